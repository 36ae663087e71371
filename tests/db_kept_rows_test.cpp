// Rows of the tables a schema keeps survive a rebuild: a version change copies them into the new
// tables by column name, and the rebuild of a damaged file first sets aside every row the engine
// can still read, around the damage, in a side file that survives a power cut. Tables not kept
// are rebuilt empty, as ever, and a client that is not the master sets nothing aside.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "engine_script.h"
#include "fault_vfs.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const char* const kFavouritesV1 = "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT);";

// favourites (kept, with the definition given) and cache (not kept), at version; the first
// version also has an index of the favourites' names.
boost::shared_ptr<Schema> keptSchema(int version, const std::string& favourites = kFavouritesV1) {
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(version);
    schema->setTable("favourites", favourites);
    schema->setTable("cache", "CREATE TABLE cache (k INTEGER PRIMARY KEY, v TEXT);");
    if (version == 1) {
        schema->setIndex("favourites_by_name",
                         "CREATE INDEX favourites_by_name ON favourites(name);");
    }
    schema->setKeepRows("favourites");
    return schema;
}

class DbKeptRowsTest : public DbTest {
  protected:
    // A file of keptSchema(1) with rows favourites named by nameSql (of i) and 30 cache rows.
    void makeVersionOne(int rows, const std::string& nameSql = "'favourite ' || i") {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setJournalMode(mode_);
        db->setSchema(keptSchema(1));
        ASSERT_EQ(db->opendb(file_, true), 0);
        db->closedb();
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " +
                              std::to_string(rows) +
                              ") INSERT INTO favourites(id, name) SELECT i, " + nameSql +
                              " FROM n;"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                              "n WHERE i < 30) INSERT INTO cache(v) SELECT 'c' FROM n;"),
                  SQLITE_OK);
        clearLines();
    }

    // Opens the file as master with schema and closes it again: the open's answer.
    int openWith(const boost::shared_ptr<Schema>& schema) {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setJournalMode(mode_);
        db->setSchema(schema);
        const int rc = db->opendb(file_, true);
        db->closedb();
        return rc;
    }

    // A page of the favourites table (or of its index) as the engine's page list shows it: the
    // leaf in the middle, or the table's first (root) page; and how many rows it holds.
    int pageOf(const std::string& name, bool root, long long* cells = nullptr) {
        const std::string where = "FROM dbstat WHERE name = '" + name + "'";
        const long long page =
            root
                ? rawScalar(file_, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'")
                : rawScalar(file_, "SELECT pageno " + where +
                                       " AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET "
                                       "(SELECT count(*) / 2 " +
                                       where + " AND pagetype = 'leaf')");
        if (cells != nullptr) {
            *cells =
                rawScalar(file_, "SELECT ncell " + where + " AND pageno = " + std::to_string(page));
        }
        return static_cast<int>(page);
    }

    long long favourites() const { return rawScalar(file_, "SELECT count(*) FROM favourites"); }

    // The journal mode of the objects makeVersionOne and openWith open the file with.
    journalMode_t mode_ = JOURNAL_DELETE;
};

// A version change keeps the kept table's rows by column name; the table not kept starts empty.
TEST_F(DbKeptRowsTest, VersionChangeCopiesKeptRowsByColumnName) {
    struct Case {
        const char* name;
        const char* favouritesV2;
        const char* nameSql;  // the v1 names, of i (1 to 50)
        long long kept;
        long long refused;
        const char* check;  // a query on the new file and its answer
        const char* answer;
    };
    const Case cases[] = {
        {"column added",
         "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT, added TEXT DEFAULT 'new');",
         "'favourite ' || i", 50, 0,
         "SELECT count(*) FROM favourites WHERE added = 'new' AND name = 'favourite ' || id", "50"},
        {"column removed", "CREATE TABLE favourites (id INTEGER PRIMARY KEY);", "'favourite ' || i",
         50, 0, "SELECT sum(id) FROM favourites", "1275"},
        {"column renamed", "CREATE TABLE favourites (id INTEGER PRIMARY KEY, title TEXT);",
         "'favourite ' || i", 50, 0, "SELECT count(title) || '/' || count(*) FROM favourites",
         "0/50"},
        {"new NOT NULL column without default",
         "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT, must TEXT NOT NULL);",
         "'favourite ' || i", 0, 50, "SELECT count(*) FROM favourites", "0"},
        {"UNIQUE conflict", "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT UNIQUE);",
         "'favourite ' || (i % 40)", 40, 10, "SELECT count(DISTINCT name) FROM favourites", "40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeVersionOne(50, c.nameSql);
        ASSERT_EQ(openWith(keptSchema(2, c.favouritesV2)), 0) << logText();
        EXPECT_EQ(countLines("kept rows of favourites: " + std::to_string(c.kept) + " kept, " +
                                 std::to_string(c.refused) + " refused.",
                             LOG_ALWAYS),
                  1)
            << logText();
        EXPECT_EQ(rawValue(file_, c.check), c.answer);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM cache"), 0);  // not kept
        EXPECT_EQ(rawValue(file_, "PRAGMA user_version"), "2");
        EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM sqlite_temp_master"), 0);
    }
}

// The rebuild of a damaged file keeps what the engine can still read of the kept table.
TEST_F(DbKeptRowsTest, DamagedFileKeepsEveryReadableRow) {
    struct Case {
        const char* name;
        int damage;  // 0 leaf in the middle, 1 the table's first page, 2 the header, 3 the index
        const char* line;
    };
    const Case cases[] = {
        {"leaf page in the middle", 0, "kept rows of favourites: "},
        {"first page of the table", 1, "rows of favourites not kept: it cannot be read at all."},
        {"header", 2, "rows of favourites not kept: the file's schema cannot be read"},
        {"index only", 3,
         "kept rows of favourites: 1000 kept, 0 refused, rowid ranges lost: none."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeVersionOne(1000, "printf('favourite %04d %s', i, hex(randomblob(40)))");
        long long lostRows = 0;
        switch (c.damage) {
            case 0:
                ASSERT_TRUE(damagePage(file_, pageOf("favourites", false, &lostRows)));
                break;
            case 1:
                ASSERT_TRUE(damagePage(file_, pageOf("favourites", true)));
                break;
            case 2:
                ASSERT_TRUE(vorda_test::damageHeader(file_));
                break;
            default:
                ASSERT_TRUE(damagePage(file_, pageOf("favourites_by_name", false)));
                break;
        }
        boost::shared_ptr<Schema> schema = keptSchema(1);
        schema->setIntegrityCheck(true);
        EXPECT_EQ(openWith(schema), 0) << logText();
        EXPECT_EQ(countLines(c.line, LOG_ALWAYS), 1) << logText();
        EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM cache"), 0);
        EXPECT_FALSE(fileExists(file_ + "-kept"));
        switch (c.damage) {
            case 0:
                // Every row of every other page, with its own id; the lost ids are logged.
                EXPECT_GE(favourites(), 1000 - lostRows);
                EXPECT_LT(favourites(), 1000);
                EXPECT_EQ(rawScalar(file_,
                                    "SELECT count(*) FROM favourites WHERE name <> "
                                    "printf('favourite %04d', id) || substr(name, 15)"),
                          0);
                EXPECT_EQ(countLines(", rowid ranges lost: none.", LOG_ALWAYS), 0) << logText();
                break;
            case 3:
                EXPECT_EQ(favourites(), 1000);
                break;
            default:
                EXPECT_EQ(favourites(), 0);
                break;
        }
        clearLines();
    }
}

// Another master is setting the rows aside (it holds the side file's write lock until all are
// there, and then empties the database on their strength): neither this master's open nor its
// rebuild of the damaged file removes or rewrites that side file, and the damaged file stays as
// it is for the next attempt.
TEST_F(DbKeptRowsTest, SideFileAnotherMasterIsWritingStays) {
    makeVersionOne(1000, "printf('favourite %04d %s', i, hex(randomblob(40)))");
    const std::string side = file_ + "-kept";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(side.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode = DELETE; BEGIN; CREATE TABLE vorda_kept_state("
                           "state TEXT); INSERT INTO vorda_kept_state VALUES('reading');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    // The open of a sound file finds the side file and leaves it.
    EXPECT_EQ(openWith(keptSchema(1)), 0) << logText();
    EXPECT_TRUE(fileExists(side));
    EXPECT_EQ(countLines("is in use by another rebuild; left as it is."), 1) << logText();

    // The rebuild of the damaged file sets nothing aside and so empties nothing.
    ASSERT_TRUE(damagePage(file_, pageOf("favourites", false)));
    const std::string damaged = readFile(file_);
    boost::shared_ptr<Schema> schema = keptSchema(1);
    schema->setIntegrityCheck(true);
    EXPECT_LT(openWith(schema), 0) << logText();
    EXPECT_EQ(readFile(file_), damaged);
    EXPECT_TRUE(fileExists(side));

    // The other master's rows are still its own to commit.
    EXPECT_EQ(sqlite3_exec(other, "UPDATE vorda_kept_state SET state = 'salvaged'; COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(rawValue(side, "SELECT state FROM vorda_kept_state"), "salvaged");
}

// Two masters upgrade the same file at once: the second one, deciding again under the lock,
// finds the upgrade done and keeps nothing a second time.
TEST_F(DbKeptRowsTest, TwoMastersUpgradingKeepTheRowsOnce) {
    makeVersionOne(50);
    boost::shared_ptr<DBIntf> first = Factory().createDB();
    first->setSchema(keptSchema(2));
    db_->setSchema(keptSchema(2));
    bool firstDone = false;
    vek_host::setCaptureHook([&](const vek_host::CapturedLine& line) {
        if (!firstDone && line.text.find("Wrong version, rebuilding.") != std::string::npos) {
            firstDone = true;
            ASSERT_EQ(first->opendb(file_, true), 0);
            first->createConnection()->createCommand()->executeNonQuery(
                "INSERT INTO favourites(name) VALUES('added after the upgrade');");
        }
    });
    EXPECT_EQ(db_->opendb(file_, true), 0);
    vek_host::setCaptureHook(nullptr);
    ASSERT_TRUE(firstDone);
    EXPECT_EQ(query("SELECT count(*) FROM favourites;"), "51");
    EXPECT_EQ(countLines("kept rows of favourites: 50 kept, 0 refused.", LOG_ALWAYS), 1)
        << logText();
    first->closedb();
}

// A client that is not the master never sets rows aside, rebuilds or removes anything: not when
// its check meets the damage, and not when only the integrity check finds it.
TEST_F(DbKeptRowsTest, NonMasterSetsNothingAside) {
    boost::shared_ptr<Schema> schema = keptSchema(1);
    schema->setIntegrityCheck(true);
    db_->setSchema(schema);
    for (const char* damaged : {"favourites", "unlisted"}) {
        SCOPED_TRACE(damaged);
        remove(file_.c_str());
        makeVersionOne(1000, "printf('favourite %04d %s', i, hex(randomblob(40)))");
        // A table the schema does not know: its check never reads it.
        ASSERT_EQ(rawExec(file_, "CREATE TABLE unlisted AS SELECT * FROM favourites;"), SQLITE_OK);
        ASSERT_TRUE(damagePage(file_, pageOf(damaged, false)));
        const std::string before = readFile(file_);
        if (std::string(damaged) == "favourites") {
            EXPECT_EQ(db_->opendb(file_, false), -EAGAIN);
            EXPECT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
        } else {
            EXPECT_EQ(db_->opendb(file_, false), 0);
            EXPECT_EQ(countLines("opened as it is, for the master to rebuild.", LOG_FAILURE), 1)
                << logText();
        }
        EXPECT_EQ(readFile(file_), before);
        EXPECT_FALSE(fileExists(file_ + "-kept"));
        EXPECT_FALSE(logged("rebuild the database")) << logText();
        db_->closedb();
        clearLines();
    }
}

// A table the schema does not hold cannot be kept: said at the open, and nothing else changes.
TEST_F(DbKeptRowsTest, KeepingATableTheSchemaLacksIsIgnored) {
    boost::shared_ptr<Schema> schema = keptSchema(1);
    schema->setKeepRows("nowhere");
    db_->setSchema(schema);
    EXPECT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(
        countLines("setKeepRows(nowhere): the schema holds no such table; ignored.", LOG_WARNING),
        1)
        << logText();
    EXPECT_EQ(schema->toString(), keptSchema(1)->toString());
}

// A power cut at any write or sync of either copy loses no row the copy had read: the next
// master open ends with exactly the rows an uncut rebuild keeps. For a damaged file that is
// setting the rows aside, emptying the file, copying them back and removing the side file; for
// a version change, its one exclusive transaction.
TEST_F(DbKeptRowsTest, PowerCutDuringACopyLosesNoKeptRow) {
    if (getenv("VORDA_UNDER_EMULATION") != nullptr) {
        GTEST_SKIP() << "forks a child per cut; covered natively";
    }
    struct Case {
        const char* name;
        bool damaged;  // else a version change
        journalMode_t mode;
    };
    const Case cases[] = {{"damaged file", true, JOURNAL_DELETE},
                          {"damaged file in WAL mode", true, JOURNAL_WAL},
                          {"version change", false, JOURNAL_DELETE},
                          {"version change in WAL mode", false, JOURNAL_WAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_ = c.mode;
        remove(file_.c_str());
        makeVersionOne(300, "printf('favourite %04d %s', i, hex(randomblob(40)))");
        if (c.damaged) {
            ASSERT_TRUE(damagePage(file_, pageOf("favourites", false)));
        }
        const std::string before = readFile(file_);
        boost::shared_ptr<Schema> schema = keptSchema(c.damaged ? 1 : 2);
        schema->setIntegrityCheck(true);
        auto restore = [&] {
            for (const char* suffix : {"", "-journal", "-wal", "-shm", "-kept", "-kept-journal"}) {
                remove((file_ + suffix).c_str());
            }
            std::ofstream(file_, std::ios::binary) << before;
        };
        const std::string idsSql =
            "SELECT group_concat(id) FROM (SELECT id FROM favourites ORDER BY id)";
        ASSERT_EQ(openWith(schema), 0);
        const std::string expected = rawValue(file_, idsSql);
        ASSERT_NE(expected, "<none>");

        int cuts = 0;
        for (long long n = 1; n < 400; ++n) {
            SCOPED_TRACE(n);
            restore();
            fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                FaultVfs& vfs = FaultVfs::install();
                vfs.setRealSyncs(false);
                vfs.armPowerCut(
                    PowerCut{CutAt::SyncOrWrite, n, static_cast<unsigned>(n), TornWrites::Random});
                _exit(openWith(schema) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) {
                break;  // the rebuild ran to its end before the n-th write or sync
            }
            ASSERT_EQ(WEXITSTATUS(status), kPowerCutExitStatus);
            ++cuts;
            clearLines();
            ASSERT_EQ(openWith(schema), 0) << logText();
            EXPECT_EQ(rawValue(file_, idsSql), expected) << logText();
            EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
            EXPECT_FALSE(fileExists(file_ + "-kept"));
            if (HasFailure()) {
                break;
            }
        }
        EXPECT_GT(cuts, 5);
        printf(
            "power cuts during the kept rows' copy of a %s: %d, every kept row there after each\n",
            c.name, cuts);
    }
}

}  // namespace
}  // namespace vorda_test
