// What libvorda is for, in seven steps on a service list: a database that creates itself from
// its schema, takes a thousand rows in one transaction and reads them back three ways, lets a
// second client wait until it is usable, rebuilds itself after a software update and after
// its file was damaged, opens itself on a storage medium when the platform announces it, and
// keeps the user's favourites through an upgrade and a damaged page.
//
// Usage: vorda_example [[--data] DIR]
// DIR (default: example-data in the build folder) is emptied at the start of every run; a
// folder that holds anything but an earlier run's files is refused, never emptied. The report goes
// to standard output, the library's log lines (failures and the most important events) to standard
// error. The exit status is 0 when every step behaved as the report says.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kemo2_media_host.h"
#include "vorda/vorda.h"

using namespace zo::vorda;
namespace fs = std::filesystem;

namespace {

const char* const kMarker = ".vorda-example";

int failures = 0;

// One line of the report: what was expected and whether it happened.
void check(bool ok, const std::string& what) {
    std::printf("    [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) {
        ++failures;
    }
}

void showState(const char* who, DBIntf& db) {
    std::printf("    state of %s: %s\n", who, stateText(db.getState()));
}

double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string millisText(double millis) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", millis);
    return text;
}

// The service list as the TV software of one version expects it.
boost::shared_ptr<Schema> serviceListSchema(int version) {
    boost::shared_ptr<Schema> schema(new Schema(version));
    schema->setTable("transponders",
                     "CREATE TABLE transponders (id INTEGER PRIMARY KEY, frequency INTEGER NOT "
                     "NULL, symbolrate INTEGER);");
    std::string services =
        "CREATE TABLE services (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "transponder INTEGER REFERENCES transponders(id), lcn INTEGER";
    if (version >= 2) {
        services += ", favourite INTEGER DEFAULT 0";  // new in version 2
    }
    schema->setTable("services", services + ");");
    schema->setTable("bouquets", "CREATE TABLE bouquets (id INTEGER PRIMARY KEY, name TEXT);");
    schema->setIndex("services_by_lcn", "CREATE INDEX services_by_lcn ON services(lcn);");
    return schema;
}

// The first column of the first row of sql as text ("" without a row).
std::string valueOf(DBIntf& db, const std::string& sql) {
    boost::shared_ptr<Reader> reader = db.createConnection()->createCommand()->executeReader(sql);
    return reader && reader->readRow() ? reader->getString(0) : std::string();
}

// Empties dir for a new run; creates it when missing. A folder with other content than a
// previous run's is left alone.
bool prepareDataFolder(const fs::path& dir) {
    std::error_code error;
    if (fs::exists(dir, error)) {
        if (!fs::is_directory(dir, error) ||
            (!fs::is_empty(dir, error) && !fs::exists(dir / kMarker, error))) {
            std::fprintf(stderr, "%s is not a data folder of this program; not emptying it\n",
                         dir.c_str());
            return false;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            fs::remove_all(entry.path(), error);
        }
    }
    fs::create_directories(dir, error);
    std::FILE* marker = std::fopen((dir / kMarker).c_str(), "w");
    if (marker == nullptr) {
        std::fprintf(stderr, "cannot use %s as data folder\n", dir.c_str());
        return false;
    }
    std::fclose(marker);
    return true;
}

// Overwrites the first 100 bytes of file (the database header) with junk. An open handle in
// write-ahead-log mode serves pages from its log and cache, so the damage is made visible to it
// as a crash would: the log is dropped and its index invalidated.
bool damageHeader(const std::string& file) {
    const std::vector<char> junk(100, '\x5a');
    int fd = open(file.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool written = pwrite(fd, junk.data(), junk.size(), 0) == 100;
    close(fd);
    if (truncate((file + "-wal").c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    fd = open((file + "-shm").c_str(), O_WRONLY);
    if (fd >= 0) {
        const std::vector<char> zeros(136, '\0');
        if (pwrite(fd, zeros.data(), zeros.size(), 0) != 136) {
            close(fd);
            return false;
        }
        close(fd);
    }
    return written;
}

// --- The steps ------------------------------------------------------------------------------

const int kServices = 1000;

void createAndConfigure(DBIntf& master, const std::string& file) {
    std::printf("\n1. A master creates the service list from its schema (version 1)\n");
    master.setSchema(serviceListSchema(1));
    // Remembered while nothing is open (-1004), applied by the open and on every new handle.
    master.setJournalMode(JOURNAL_WAL);
    master.setSyncMode(SYNC_NORMAL);
    const int rc = master.opendb(file, true);
    check(rc == 0, "opendb(" + file + ", master) returned " + resultText(rc));
    check(fs::exists(file), "the file was created");
    check(valueOf(master, "PRAGMA user_version;") == "1", "its stored version is 1");
    check(valueOf(master, "SELECT COUNT(*) FROM sqlite_master WHERE type='table';") == "3",
          "it holds the schema's three tables");
    check(valueOf(master, "PRAGMA journal_mode;") == "wal" &&
              valueOf(master, "PRAGMA synchronous;") == "1",
          "journal mode WAL and synchronous NORMAL are in force");
    showState("the master", master);
}

void writeAndRead(DBIntf& master) {
    std::printf("\n2. %d services in one transaction, read back three ways\n", kServices);
    boost::shared_ptr<Connection> connection = master.createConnection();
    boost::shared_ptr<Command> insert = connection->createCommand();
    insert->prepareStatement(
        "INSERT INTO services (id, name, transponder, lcn) VALUES (?, ?, ?, ?);");

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool allWritten = connection->startTransaction() >= 0;
    for (int i = 1; i <= kServices; ++i) {
        insert->resetStatement();
        insert->bind(1, i);
        insert->bind(2, std::string("Service ") + std::to_string(i));
        insert->bindNull(3);
        insert->bind(4, i);
        allWritten = insert->executeNonQuery() == 1 && allWritten;
    }
    allWritten = connection->commitTransaction() >= 0 && allWritten;
    check(allWritten, "written and committed in " + millisText(millisSince(start)));

    boost::shared_ptr<Command> select = connection->createCommand();
    const std::string sql = "SELECT id, name, lcn FROM services ORDER BY lcn;";

    // Row objects, by column name.
    start = std::chrono::steady_clock::now();
    boost::shared_ptr<Reader> reader = select->executeReader(sql);
    int rows = 0;
    bool inOrder = true;
    while (reader && reader->readRow()) {
        ++rows;
        inOrder = inOrder && reader->getInt("lcn") == rows;
    }
    check(rows == kServices && inOrder,
          "readRow: " + std::to_string(rows) + " rows in " + millisText(millisSince(start)));

    // Pointers into the engine's buffers: no copy, no allocation per row.
    start = std::chrono::steady_clock::now();
    select->resetStatement();
    reader = select->executeReader();
    std::vector<const char*> pointers(3);
    std::vector<unsigned long long> values(3);
    int count = 0;
    rows = 0;
    while (reader && reader->readRowByFixedColumnPointers(count, pointers, values)) {
        ++rows;
        inOrder = inOrder && count == 3 && values[2] == static_cast<unsigned long long>(rows);
    }
    check(rows == kServices && inOrder, "readRowByFixedColumnPointers: " + std::to_string(rows) +
                                            " rows in " + millisText(millisSince(start)));

    // Everything at once into plain vectors.
    start = std::chrono::steady_clock::now();
    select->resetStatement();
    reader = select->executeReader();
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > all;
    if (reader) {
        reader->readAll(kServices, all);
    }
    check(all.size() == static_cast<size_t>(kServices) && all.back().second[2] == kServices,
          "readAll: " + std::to_string(all.size()) + " rows in " + millisText(millisSince(start)));
    showState("the master", master);
}

void secondClientWaits(DBIntf& master, DBIntf& client, const std::string& file) {
    std::printf("\n3. A second client, not master: its worker waits until the database is open\n");
    client.setSchema(serviceListSchema(1));
    // Every client of a file uses the file's journal mode: leaving write-ahead logging needs
    // the file to itself, and the engine would report it busy while the master has it open.
    client.setJournalMode(JOURNAL_WAL);
    client.setSyncMode(SYNC_NORMAL);
    bool woken = false;
    int rows = 0;
    double waited = 0;
    std::atomic<bool> started(false);
    std::thread worker([&] {
        started = true;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        woken = client.waitForDB(30);
        waited = millisSince(start);
        rows = std::atoi(valueOf(client, "SELECT COUNT(*) FROM services;").c_str());
    });
    while (!started) {
        std::this_thread::yield();
    }
    // The client's own start-up opens the database a little later, once the master's open is
    // done (it is, since step 1).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int rc = master.getState() == OPEN ? client.opendb(file, false) : -1;
    worker.join();
    check(rc == 0, std::string("the client's opendb(not master) returned ") + resultText(rc));
    check(woken, "waitForDB woke its worker after " + millisText(waited));
    check(rows == kServices, "the worker read " + std::to_string(rows) + " services");
    showState("the client", client);
}

void softwareUpdate(DBIntf& master, DBIntf& client, const std::string& file) {
    std::printf("\n4. A software update brings schema version 2\n");
    client.setSchema(serviceListSchema(2));
    int rc = client.opendb(file, false);
    check(rc == -EAGAIN && client.getState() == CLOSED_FOR_REBUILD,
          std::string("the client finds version 1: opendb returned ") + resultText(rc) +
              ", state " + stateText(client.getState()));

    master.setSchema(serviceListSchema(2));
    rc = master.opendb(file, true);
    check(rc == 0 && valueOf(master, "PRAGMA user_version;") == "2",
          "the master's open rebuilt the file to version 2");
    check(valueOf(master, "SELECT COUNT(*) FROM services;") == "0",
          "a rebuild starts empty: the services are to be scanned again");

    client.reopendb(REOPEN_FILE, false);
    check(client.getState() == OPEN,
          std::string("the client's reopendb brought it back: ") + stateText(client.getState()));
    check(valueOf(client, "SELECT COUNT(favourite) FROM services;") == "0",
          "the client sees the new column");
    client.closedb();
    showState("the master", master);
    showState("the client", client);
}

void damagedFile(DBIntf& master, const std::string& file) {
    std::printf("\n5. The file's header is overwritten behind the library's back\n");
    boost::shared_ptr<Command> insert = master.createConnection()->createCommand();
    insert->prepareStatement("INSERT INTO services (name, lcn) VALUES ('News', 1);");
    check(insert->executeNonQuery() == 1, "a service is written");
    check(damageHeader(file), "the header is overwritten");

    int rc = insert->executeNonQuery();
    check(rc == VORDA_ERR_CORRUPT, std::string("the next statement answers ") + resultText(rc) +
                                       ": the file was rebuilt from the schema");
    check(valueOf(master, "PRAGMA user_version;") == "2" &&
              valueOf(master, "PRAGMA journal_mode;") == "wal",
          "the new file has the schema's version and the settings");
    rc = insert->executeNonQuery();
    check(rc == 1, "the same command succeeds on its next call (" + std::to_string(rc) + ")");
    check(valueOf(master, "SELECT COUNT(*) FROM services;") == "1",
          "the rebuilt file holds that one service");
    showState("the master", master);
}

void internalMedium(DBIntf& db, const fs::path& data) {
    std::printf("\n6. A database on the internal medium the platform announces\n");
    const fs::path mount = data / "flash";
    fs::create_directories(mount);
    db.setSchema(serviceListSchema(2));
    int rc = db.registerInternalDBFS("/epg/epg.db", true);
    check(rc == 0 && db.getState() == CLOSED,
          "registered before the medium is there: waiting, state " +
              std::string(stateText(db.getState())));

    // The platform's media service announces its internal flash, marked for databases.
    kemo2_host::addMedium(1, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mount.string(), "internal-flash");
    kemo2_host::announceFromServiceThread(1, KEMO2_MEDIA_CALLBACK_REGISTERED);
    const bool open = db.waitForDB(30);
    kemo2_host::waitForServiceIdle();
    const std::string file = (mount / "epg" / "epg.db").string();
    check(open, "opened on the service's announcement");
    check(fs::exists(file), "the database is " + file);
    check(valueOf(db, "PRAGMA user_version;") == "2", "created from its schema");
    showState("the medium's database", db);
}

// The user's favourites, kept across rebuilds, beside a cache that is not.
boost::shared_ptr<Schema> favouritesSchema(int version) {
    boost::shared_ptr<Schema> schema(new Schema(version));
    std::string favourites = "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT NOT NULL";
    if (version >= 2) {
        favourites += ", position INTEGER DEFAULT 0";  // new in version 2
    }
    schema->setTable("favourites", favourites + ");");
    schema->setTable("epg_cache", "CREATE TABLE epg_cache (id INTEGER PRIMARY KEY, event TEXT);");
    schema->setKeepRows("favourites");
    // A master's open reads the whole file and rebuilds it when the engine finds damage.
    schema->setIntegrityCheck(true);
    return schema;
}

// Junk over one page of file.
bool damagePage(const std::string& file, long long page, long long pageSize) {
    const std::vector<char> junk(static_cast<size_t>(pageSize), '\x5a');
    const int fd = open(file.c_str(), O_WRONLY);
    const bool written = fd >= 0 && pwrite(fd, junk.data(), junk.size(), (page - 1) * pageSize) ==
                                        static_cast<ssize_t>(junk.size());
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

// What a recovery report says, on one line per report and one per table.
void printReport(const RecoveryReport& report) {
    static const char* const kActions[] = {"created from the schema", "rebuilt for a new version",
                                           "repaired", "rebuilt after damage"};
    static const char* const kCauses[] = {"", ": its header is not a database's",
                                          ": a statement met a damaged page",
                                          ": the integrity check at open found damage"};
    std::printf("   report %llu: %s, version %d to %d%s%s\n", report.number,
                kActions[report.action], report.fromVersion, report.toVersion,
                kCauses[report.cause], report.failed ? ", FAILED" : "");
    for (const RecoveredTable& table : report.tables) {
        if (table.kept) {
            std::printf("     %s: %lld rows kept, %lld refused, row ids lost: %s\n",
                        table.name.c_str(), table.rowsKept, table.rowsRefused,
                        table.rangesLostText.empty() ? "none" : table.rangesLostText.c_str());
        } else {
            std::printf("     %s: built empty\n", table.name.c_str());
        }
    }
}

void keptFavourites(const fs::path& data) {
    std::printf("\n7. The user's favourites survive a software update and a damaged page\n");
    const std::string file = (data / "favourites.db").string();
    const int kFavourites = 500;
    {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setSchema(favouritesSchema(1));
        const int rc = db->opendb(file, true);
        boost::shared_ptr<Connection> connection = db->createConnection();
        boost::shared_ptr<Command> insert = connection->createCommand();
        insert->prepareStatement("INSERT INTO favourites (name) VALUES (?);");
        bool written = rc == 0 && connection->startTransaction() >= 0;
        for (int i = 1; i <= kFavourites; ++i) {
            insert->resetStatement();
            insert->bind(1, "Favourite channel " + std::to_string(i) + " of the living-room TV");
            written = insert->executeNonQuery() == 1 && written;
        }
        written = connection->createCommand()->executeNonQuery(
                      "INSERT INTO epg_cache (event) VALUES ('news'), ('film');") == 2 &&
                  written;
        written = connection->commitTransaction() >= 0 && written;
        check(written, std::to_string(kFavourites) + " favourites and a cache in version 1");
        db->closedb();
    }

    boost::shared_ptr<DBIntf> db = Factory().createDB();
    boost::shared_ptr<Schema> versionTwo = favouritesSchema(2);
    // Told of every rebuild: the client would restore what it lost, here it prints the report.
    versionTwo->setRecoveryListener(printReport);
    db->setSchema(versionTwo);
    int rc = db->opendb(file, true);
    check(rc == 0 && valueOf(*db, "PRAGMA user_version;") == "2",
          "the update's master rebuilt the file to version 2");
    check(valueOf(*db, "SELECT COUNT(*) FROM favourites WHERE position = 0;") ==
              std::to_string(kFavourites),
          "every favourite was kept, with the new column's default");
    check(valueOf(*db, "SELECT COUNT(*) FROM epg_cache;") == "0",
          "the cache, not kept, starts empty");

    // One page of the favourites in the middle of the file, as the engine's page list shows it.
    const long long page = std::atoll(
        valueOf(*db,
                "SELECT pageno FROM dbstat WHERE name = 'favourites' AND pagetype = 'leaf' "
                "ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM dbstat WHERE name "
                "= 'favourites' AND pagetype = 'leaf');")
            .c_str());
    const long long onPage = std::atoll(
        valueOf(*db, "SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(page) + ";")
            .c_str());
    const long long pageSize = std::atoll(valueOf(*db, "PRAGMA page_size;").c_str());
    db->closedb();
    check(page > 1 && damagePage(file, page, pageSize), "page " + std::to_string(page) + " (" +
                                                            std::to_string(onPage) +
                                                            " favourites) is overwritten");

    rc = db->opendb(file, true);
    const long long kept = std::atoll(valueOf(*db, "SELECT COUNT(*) FROM favourites;").c_str());
    check(rc == 0 && valueOf(*db, "PRAGMA integrity_check;") == "ok",
          "the master's open found the damage and rebuilt the file");
    check(kept == kFavourites - onPage,
          std::to_string(kept) + " favourites kept: every one of the other pages");
    bool onlyItsOwn = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        const std::string base = fs::path(file).filename().string();
        onlyItsOwn = onlyItsOwn &&
                     (name.compare(0, base.size(), base) != 0 || name == base ||
                      name == base + "-journal" || name == base + "-wal" || name == base + "-shm");
    }
    check(onlyItsOwn, "no file but the database's own was made beside it");
    RecoveryReport last;
    check(recoveryReportCount(*db) == 2 && lastRecoveryReport(*db, last) &&
              last.action == RECOVERY_DAMAGE_REBUILD && last.tables.size() == 2 &&
              last.tables[1].rowsKept == kept,
          "two reports of the object, the last one of the damaged page");
    db->closedb();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data = VORDA_EXAMPLE_DATA_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" && i + 1 < argc) {
            data = argv[++i];
        } else if (argc == 2 && !arg.empty() && arg[0] != '-') {
            data = arg;
        } else {
            std::fprintf(stderr, "usage: %s [[--data] DIR]\n", argv[0]);
            return 2;
        }
    }
    if (!prepareDataFolder(data)) {
        return 2;
    }
    const std::string file = (data / "servicelist.db").string();
    std::printf("libvorda example, data folder %s\n", data.c_str());

    Factory factory;
    boost::shared_ptr<DBIntf> master = factory.createDB();
    boost::shared_ptr<DBIntf> client = factory.createDB();
    boost::shared_ptr<DBIntf> medium = factory.createDB();

    createAndConfigure(*master, file);
    writeAndRead(*master);
    secondClientWaits(*master, *client, file);
    softwareUpdate(*master, *client, file);
    damagedFile(*master, file);
    internalMedium(*medium, data);
    keptFavourites(data);

    medium->closedb();
    client->closedb();
    master->closedb();
    std::printf("\n%s\n", failures == 0 ? "Every step behaved as shown."
                                        : "Some steps did not behave as shown.");
    return failures == 0 ? 0 : 1;
}
