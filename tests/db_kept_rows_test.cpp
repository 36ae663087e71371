// Rows of the tables a schema keeps survive a rebuild: a version change copies them into the new
// tables by column name, and the rebuild of a damaged file reads every row the engine can still
// read, around the damage, into the file that replaces it, which reaches the disk in one commit.
// Tables not kept are rebuilt empty, as ever; a client that is not the master keeps nothing; no
// file but the database's own is ever made, read or removed.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "engine_script.h"
#include "fault_vfs.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const char* const kFavouritesV1 = "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT);";
// The name of favourite i: about 100 bytes (some 35 rows to a leaf page), and known from its id
// alone, so that a kept row can be checked column by column.
const char* const kLongName = "printf('favourite %04d %080d', i, i * 7919)";
const char* const kLongNameOfId = "printf('favourite %04d %080d', id, id * 7919)";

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
    // A file of keptSchema(1) with rows favourites, the i-th with the id idSql and the name
    // nameSql (both of i), and 30 cache rows.
    void makeVersionOne(int rows, const std::string& nameSql = "'favourite ' || i",
                        const std::string& idSql = "i") {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setJournalMode(mode_);
        db->setSyncMode(sync_);
        db->setSchema(keptSchema(1));
        ASSERT_EQ(db->opendb(file_, true), 0);
        db->closedb();
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " +
                              std::to_string(rows) + ") INSERT INTO favourites(id, name) SELECT " +
                              idSql + ", " + nameSql +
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
        db->setSyncMode(sync_);
        db->setSchema(schema);
        const int rc = db->opendb(file_, true);
        db->closedb();
        return rc;
    }

    // The leaf pages of a table or index in key order (the engine's page list gives each page's
    // path from the root), each with the number of rows it holds; and its root page.
    struct Leaf {
        int page;
        long long rows;
    };
    std::vector<Leaf> leavesOf(const std::string& name) {
        std::vector<Leaf> leaves;
        for (int i = 0;; ++i) {
            const std::string at = "FROM dbstat WHERE name = '" + name +
                                   "' AND pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET " +
                                   std::to_string(i);
            const long long page = rawScalar(file_, "SELECT pageno " + at);
            if (page < 0) {
                return leaves;
            }
            leaves.push_back(Leaf{static_cast<int>(page), rawScalar(file_, "SELECT ncell " + at)});
        }
    }
    int rootOf(const std::string& name) {
        return static_cast<int>(
            rawScalar(file_, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'"));
    }

    // The ids of favourites, in order.
    std::vector<long long> ids() {
        std::vector<long long> all;
        const std::string list =
            rawValue(file_, "SELECT group_concat(id) FROM (SELECT id FROM favourites ORDER BY id)");
        size_t at = 0;
        while (at < list.size() && list[0] != '<') {
            size_t comma = list.find(',', at);
            all.push_back(std::stoll(list.substr(at, comma - at)));
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
        return all;
    }

    // The ids of before that favourites lacks now, as the line of a rebuild names them: for each
    // run of them, the range between the ids kept on either side ("start" when none is kept
    // below it, "end" when none above), "from-to" or a single id.
    std::string missingIds(const std::vector<long long>& before) {
        const std::vector<long long> now = ids();
        auto kept = [&now](long long id) { return std::binary_search(now.begin(), now.end(), id); };
        std::string text;
        for (size_t i = 0; i < before.size(); ++i) {
            if (kept(before[i])) {
                continue;
            }
            const bool fromStart = i == 0;
            const long long from = fromStart ? 0 : before[i - 1] + 1;
            size_t last = i;
            while (last + 1 < before.size() && !kept(before[last + 1])) {
                ++last;
            }
            const bool toEnd = last + 1 == before.size();
            const long long to = toEnd ? 0 : before[last + 1] - 1;
            text += (text.empty() ? "" : ", ") +
                    (fromStart ? std::string("start") : std::to_string(from));
            if (fromStart || toEnd || to != from) {
                text += "-" + (toEnd ? std::string("end") : std::to_string(to));
            }
            i = last;
        }
        return text.empty() ? "none" : text;
    }

    long long favourites() const { return rawScalar(file_, "SELECT count(*) FROM favourites"); }

    // The journal and synchronous modes of the objects makeVersionOne and openWith open the
    // file with.
    journalMode_t mode_ = JOURNAL_DELETE;
    syncMode_t sync_ = SYNC_FULL;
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
        const char* idSql = "i";  // the v1 ids, of i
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
        // Ids three apart: a row id that did not go along would come out as 1 to 50.
        {"column name in another case",
         "CREATE TABLE favourites (id INTEGER PRIMARY KEY, Name TEXT);", "'favourite ' || i", 50, 0,
         "SELECT count(*) FROM favourites WHERE Name = 'favourite ' || (id / 3)", "50", "i * 3"},
        {"integer primary key renamed",
         "CREATE TABLE favourites (key INTEGER PRIMARY KEY, name TEXT);", "'favourite ' || i", 50,
         0, "SELECT count(*) FROM favourites WHERE name = 'favourite ' || (key / 3)", "50",
         "i * 3"},
        {"primary key of text", "CREATE TABLE favourites (code TEXT PRIMARY KEY, name TEXT);",
         "'favourite ' || i", 50, 0,
         "SELECT count(*) FROM favourites WHERE name = 'favourite ' || (rowid / 3)", "50", "i * 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeVersionOne(50, c.nameSql, c.idSql);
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

// The rebuild of a damaged file keeps every row of the kept table that the engine can still
// read, every column of it, with its own id, wherever the damage is; the line of the rebuild
// names exactly the ids it could not read.
TEST_F(DbKeptRowsTest, DamagedFileKeepsEveryReadableRow) {
    enum Damage {
        middleLeaf,
        firstLeaf,
        lastLeaf,
        twoLeavesAroundAHealthyOne,
        twoWideLeavesAroundANarrowOne,
        root,
        header,
        index
    };
    struct Case {
        const char* name;
        Damage damage;
    };
    const Case cases[] = {
        {"leaf page in the middle", middleLeaf},
        {"first leaf, the root intact", firstLeaf},
        {"last leaf", lastLeaf},
        {"two leaves with a healthy one between", twoLeavesAroundAHealthyOne},
        // The healthy leaf's ids lie closer together than those of the damaged ones around it,
        // so that a search that widens its steps from the first damaged leaf lands beyond it.
        {"two leaves of wide ids around one of narrow ids", twoWideLeavesAroundANarrowOne},
        {"root page of the table", root},
        {"header", header},
        {"index only", index},
    };
    const long long kRows = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeVersionOne(kRows, kLongName);
        std::vector<Leaf> leaves = leavesOf("favourites");
        ASSERT_GT(leaves.size(), 20u);
        if (c.damage == twoWideLeavesAroundANarrowOne) {
            // Ids ten apart in leaves 9, 10 and 12 (the rows are the same size, so the leaves
            // hold the same rows again), one apart elsewhere.
            std::string idSql = "i";
            long long first = 1;
            for (size_t leaf = 0; leaf <= 12; ++leaf) {
                const long long last = first + leaves[leaf].rows - 1;
                if (leaf == 9 || leaf == 10 || leaf == 12) {
                    idSql += " + 9 * max(0, min(i, " + std::to_string(last) + ") - " +
                             std::to_string(first) + " + 1)";
                }
                first = last + 1;
            }
            remove(file_.c_str());
            makeVersionOne(kRows,
                           "printf('favourite %04d %080d', " + idSql + ", (" + idSql + ") * 7919)",
                           idSql);
            leaves = leavesOf("favourites");
        }
        const std::vector<long long> before = ids();
        std::vector<Leaf> damaged;
        switch (c.damage) {
            case middleLeaf:
                damaged.push_back(leaves[leaves.size() / 2]);
                break;
            case firstLeaf:
                damaged.push_back(leaves.front());
                break;
            case lastLeaf:
                damaged.push_back(leaves.back());
                break;
            case twoLeavesAroundAHealthyOne:
            case twoWideLeavesAroundANarrowOne:
                damaged.push_back(leaves[10]);
                damaged.push_back(leaves[12]);
                break;
            case root:
                ASSERT_TRUE(damagePage(file_, rootOf("favourites")));
                break;
            case header:
                ASSERT_TRUE(vorda_test::damageHeader(file_));
                break;
            case index:
                ASSERT_TRUE(damagePage(file_, leavesOf("favourites_by_name")[3].page));
                break;
        }
        long long lostRows = 0;
        for (const Leaf& leaf : damaged) {
            ASSERT_TRUE(damagePage(file_, leaf.page));
            lostRows += leaf.rows;
        }
        boost::shared_ptr<Schema> schema = keptSchema(1);
        schema->setIntegrityCheck(true);
        EXPECT_EQ(openWith(schema), 0) << logText();
        EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM cache"), 0);
        EXPECT_EQ(strayFilesBeside(file_), std::vector<std::string>());
        if (c.damage == root) {
            EXPECT_EQ(
                countLines("rows of favourites not kept: it cannot be read at all.", LOG_ALWAYS), 1)
                << logText();
            EXPECT_EQ(favourites(), 0);
        } else if (c.damage == header) {
            EXPECT_EQ(countLines("rows of favourites not kept: the file's schema cannot be read",
                                 LOG_ALWAYS),
                      1)
                << logText();
            EXPECT_EQ(favourites(), 0);
        } else {
            // Every row of every readable page, each column as it was, the last one included.
            EXPECT_EQ(favourites(), kRows - lostRows);
            EXPECT_EQ(rawScalar(file_, std::string("SELECT count(*) FROM favourites WHERE name IS "
                                                   "NOT ") +
                                           kLongNameOfId),
                      0);
            EXPECT_EQ(
                countLines("kept rows of favourites: " + std::to_string(kRows - lostRows) +
                               " kept, 0 refused, rowid ranges lost: " + missingIds(before) + ".",
                           LOG_ALWAYS),
                1)
                << logText();
        }
        clearLines();
    }
}

// Kept tables of every shape keep every row through the rebuild of a damaged file (here a page
// of the table that is not kept) and through a version change: a table with a column of its
// own named rowid, one whose row id has no column, and one without row id.
TEST_F(DbKeptRowsTest, KeptTablesOfEveryShapeKeepEveryRow) {
    struct Case {
        const char* name;
        const char* favourites;  // its definition in both versions
        const char* fill;        // its 100 rows, of i
        const char* check;       // the rows as they must be after the rebuild, counted
    };
    const Case cases[] = {
        {"a column named rowid", "CREATE TABLE favourites (rowid INTEGER, name TEXT);",
         "INSERT INTO favourites(rowid, name) SELECT i % 4, 'f ' || i FROM n",
         "SELECT count(*) FROM favourites WHERE name = 'f ' || _rowid_ AND rowid = _rowid_ % 4"},
        {"no column of the row id", "CREATE TABLE favourites (name TEXT, note TEXT);",
         "INSERT INTO favourites(rowid, name, note) SELECT i * 3, 'f ' || (i * 3), NULL FROM n",
         "SELECT count(*) FROM favourites WHERE name = 'f ' || rowid AND note IS NULL"},
        {"without rowid",
         "CREATE TABLE favourites (code TEXT PRIMARY KEY, name TEXT) WITHOUT ROWID;",
         "INSERT INTO favourites SELECT printf('c%03d', i), 'f ' || i FROM n",
         "SELECT count(*) FROM favourites WHERE name = 'f ' || CAST(substr(code, 2) AS INTEGER)"},
    };
    for (const Case& c : cases) {
        for (const bool damaged : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (damaged ? ", damaged file" : ", version change"));
            remove(file_.c_str());
            ASSERT_EQ(openWith(keptSchema(1, c.favourites)), 0);
            ASSERT_EQ(rawExec(file_, std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                                 "SELECT i + 1 FROM n WHERE i < 100) ") +
                                         c.fill + "; INSERT INTO cache(v) VALUES('c');"),
                      SQLITE_OK);
            ASSERT_EQ(rawScalar(file_, c.check), 100);
            clearLines();
            boost::shared_ptr<Schema> schema = keptSchema(damaged ? 1 : 2, c.favourites);
            if (damaged) {
                ASSERT_TRUE(damagePage(file_, rootOf("cache")));
                schema->setIntegrityCheck(true);
            }
            EXPECT_EQ(openWith(schema), 0) << logText();
            EXPECT_TRUE(logged(damaged ? "Result of rebuilding" : "Wrong version, rebuilding."))
                << logText();
            EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites"), 100) << logText();
            EXPECT_EQ(rawScalar(file_, c.check), 100);
            EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        }
    }
}

// An AUTOINCREMENT table hands out no id twice: its counter is carried through a version change
// and through the rebuild of a damaged file, also when the rows of the highest ids are gone.
TEST_F(DbKeptRowsTest, AutoincrementCounterIsCarried) {
    const std::string favourites =
        "CREATE TABLE favourites (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);";
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "damaged file" : "version change");
        remove(file_.c_str());
        ASSERT_EQ(openWith(keptSchema(1, favourites)), 0);
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                          "< 10) INSERT INTO favourites(name) SELECT 'f' FROM n;"
                          "DELETE FROM favourites WHERE id > 8; INSERT INTO cache(v) VALUES('c');"),
                  SQLITE_OK);
        boost::shared_ptr<Schema> schema = keptSchema(damaged ? 1 : 2, favourites);
        if (damaged) {
            ASSERT_TRUE(damagePage(file_, rootOf("cache")));
            schema->setIntegrityCheck(true);
        }
        ASSERT_EQ(openWith(schema), 0) << logText();
        ASSERT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites"), 8);
        ASSERT_EQ(rawExec(file_, "INSERT INTO favourites(name) VALUES('new');"), SQLITE_OK);
        EXPECT_EQ(rawScalar(file_, "SELECT id FROM favourites WHERE name = 'new'"), 11);
    }
}

// Two rebuilds in a row on one open object, each keeping the rows: the second finds none of
// what the first set aside left behind, and keeps the rows again.
TEST_F(DbKeptRowsTest, TwoRebuildsInARowBothKeepTheRows) {
    makeVersionOne(300, kLongName);
    db_->setSchema(keptSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Connection> connection = db_->createConnection();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(connection->rebuildDatabase(), 0) << logText();
        EXPECT_EQ(query("SELECT count(*) FROM favourites"), "300");
        EXPECT_EQ(query("SELECT count(*) FROM sqlite_temp_master"), "0");
    }
    EXPECT_EQ(countLines("kept rows of favourites: 300 kept, 0 refused.", LOG_ALWAYS), 2)
        << logText();
}

// A rebuild that cannot hold the damaged file (another connection is reading it) changes nothing
// and leaves nothing behind: the master's open answers the failure, a client that has the file
// open goes on writing into its readable part, and the next master open rebuilds it with the
// client's rows.
TEST_F(DbKeptRowsTest, RebuildThatCannotHoldTheFileLeavesItToTheClients) {
    makeVersionOne(1000, kLongName);
    boost::shared_ptr<DBIntf> client = Factory().createDB();
    client->setSchema(keptSchema(1));
    ASSERT_EQ(client->opendb(file_, false), 0);
    const std::vector<Leaf> leaves = leavesOf("favourites");
    ASSERT_TRUE(damagePage(file_, leaves[leaves.size() / 2].page));
    const std::string damaged = readFile(file_);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM cache;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    boost::shared_ptr<Schema> schema = keptSchema(1);
    schema->setIntegrityCheck(true);
    EXPECT_LT(openWith(schema), 0) << logText();
    EXPECT_GE(countLines("cannot hold " + file_ + " alone: 5 "), 1) << logText();
    EXPECT_FALSE(sleepsMicros().empty());  // it waited for the reader a while
    EXPECT_TRUE(readFile(file_) == damaged);
    EXPECT_EQ(strayFilesBeside(file_), std::vector<std::string>());
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_EQ(client->createConnection()->createCommand()->executeNonQuery(
                  "INSERT INTO favourites(id, name) VALUES (5000, 'written while damaged');"),
              1);
    client->closedb();
    EXPECT_EQ(openWith(schema), 0) << logText();
    EXPECT_EQ(rawValue(file_, "SELECT name FROM favourites WHERE id = 5000"),
              "written while damaged");
    EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
}

// The library keeps no side file of rows any more, and a file at the path where an earlier
// version of it kept one is never the library's to use: another service's database of that
// name stays whole and usable through every open, rebuild and removal of the database beside
// it; one of the earlier version's own, holding rows, is never copied in (rows deleted since stay
// deleted) and never removed.
TEST_F(DbKeptRowsTest, FileAtTheOldSideFilesPathIsNeverTouched) {
    const std::string other = file_ + "-kept";
    sqlite3* service = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &service), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(service,
                           "PRAGMA journal_mode = WAL; CREATE TABLE recordings(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < 100) INSERT INTO recordings SELECT i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    int inserts = 0;
    auto serviceWrites = [&] {
        EXPECT_EQ(
            sqlite3_exec(service, "INSERT INTO recordings VALUES(0);", nullptr, nullptr, nullptr),
            SQLITE_OK);
        ++inserts;
    };
    makeVersionOne(300, kLongName);
    serviceWrites();
    EXPECT_EQ(openWith(keptSchema(1)), 0) << logText();
    serviceWrites();
    ASSERT_TRUE(damagePage(file_, leavesOf("favourites")[3].page));
    boost::shared_ptr<Schema> checked = keptSchema(1);
    checked->setIntegrityCheck(true);
    EXPECT_EQ(openWith(checked), 0) << logText();
    EXPECT_TRUE(logged("Result of rebuilding " + file_ + ": 0.")) << logText();
    serviceWrites();
    db_->setSchema(keptSchema(1));
    db_->setRemoveOnOpen(true);
    EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
    EXPECT_EQ(query("SELECT count(*) FROM favourites"), "0");
    db_->closedb();
    serviceWrites();
    sqlite3_close(service);
    EXPECT_EQ(rawScalar(other, "SELECT count(*) FROM recordings"), 100 + inserts);
    EXPECT_EQ(rawValue(other, "PRAGMA integrity_check"), "ok");

    // A side file of the earlier version, its rows set aside for a rebuild and never copied
    // back: its rows are not this file's any more.
    remove(other.c_str());
    remove((other + "-wal").c_str());
    remove((other + "-shm").c_str());
    makeVersionOne(50);
    ASSERT_EQ(rawExec(other,
                      "CREATE TABLE vorda_kept_state(state TEXT); INSERT INTO vorda_kept_state "
                      "VALUES('salvaged'); CREATE TABLE vorda_kept_tables(name TEXT, aside TEXT, "
                      "rows INTEGER, lost TEXT, skipped TEXT); INSERT INTO vorda_kept_tables "
                      "VALUES('favourites', 'kept_1', 200, '', ''); CREATE TABLE kept_1("
                      "vorda_kept_rowid, id, name); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM n WHERE i < 200) INSERT INTO kept_1 SELECT i, i, 'old' "
                      "FROM n;"),
              SQLITE_OK);
    const std::string leftBehind = readFile(other);
    ASSERT_EQ(rawExec(file_, "DELETE FROM favourites WHERE id > 40;"), SQLITE_OK);
    EXPECT_EQ(openWith(checked), 0) << logText();
    EXPECT_EQ(favourites(), 40);
    db_->setRemoveOnOpen(true);
    EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
    EXPECT_EQ(query("SELECT count(*) FROM favourites"), "0");
    db_->closedb();
    EXPECT_TRUE(readFile(other) == leftBehind);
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
        ASSERT_TRUE(damagePage(file_, leavesOf(damaged)[3].page));
        const std::string before = readFile(file_);
        if (std::string(damaged) == "favourites") {
            EXPECT_EQ(db_->opendb(file_, false), -EAGAIN);
            EXPECT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
        } else {
            EXPECT_EQ(db_->opendb(file_, false), 0);
            EXPECT_EQ(countLines("opened as it is, for the master to rebuild.", LOG_FAILURE), 1)
                << logText();
        }
        EXPECT_TRUE(readFile(file_) == before);
        EXPECT_EQ(strayFilesBeside(file_), std::vector<std::string>());
        EXPECT_FALSE(logged("rebuild the database")) << logText();
        db_->closedb();
        clearLines();
    }
}

// A client of the file, not the master, on a thread of its own with a database object of its
// own: inserts one favourite (ids from 10001 up) whenever it is asked to, and keeps each answer.
class InsertingClient {
  public:
    InsertingClient(const std::string& file, journalMode_t mode) : db_(Factory().createDB()) {
        db_->setJournalMode(mode);
        db_->setSchema(keptSchema(1));
        opened_ = db_->opendb(file, false);
        thread_ = std::thread([this] { run(); });
    }
    ~InsertingClient() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        db_->closedb();
    }
    InsertingClient(const InsertingClient&) = delete;
    InsertingClient& operator=(const InsertingClient&) = delete;

    int opened() const { return opened_; }
    // Asks for one insert unless one is under way, then waits at most bound for the client to
    // be idle again: whether it is.
    bool insertAndWait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!busy_) {
            busy_ = true;
            changed_.notify_all();
        }
        return changed_.wait_for(lock, bound, [this] { return !busy_; });
    }
    // The answer of each insert by id, once the one under way has answered.
    std::vector<std::pair<long long, int> > answers() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return answers_;
    }

  private:
    void run() {
        boost::shared_ptr<Command> insert = db_->createConnection()->createCommand();
        insert->prepareStatement("INSERT INTO favourites(id, name) VALUES(?, 'from the client')");
        std::unique_lock<std::mutex> lock(mutex_);
        for (long long id = 10001;; ++id) {
            changed_.wait(lock, [this] { return busy_ || stop_; });
            if (stop_) {
                return;
            }
            lock.unlock();
            insert->resetStatement();
            insert->bind(1, id);
            const int rc = insert->executeNonQuery();
            lock.lock();
            answers_.push_back({id, rc});
            busy_ = false;
            changed_.notify_all();
        }
    }

    boost::shared_ptr<DBIntf> db_;
    int opened_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    bool stop_ = false;
    std::vector<std::pair<long long, int> > answers_;
    std::thread thread_;
};

// A client commits a row of a kept table while the master rebuilds the damaged file: at each
// moment the master takes the file's lock afresh (it holds none then, and the client's commit
// goes through at once), and at each sync of the file while it writes the replacement (the
// client's commit then waits, at most a bounded pause of the master's). Every insert answered 1
// is in the rebuilt file, whether it came before the engine's verdict, while the file was held
// or after the rebuild; the kept rows are there beside them.
TEST_F(DbKeptRowsTest, ClientCommitDuringTheRebuildIsNeverLost) {
    struct Case {
        const char* name;
        bool byStatement;  // else by the master's open
        journalMode_t mode;
    };
    const Case cases[] = {
        {"rebuilt by the open", false, JOURNAL_DELETE},
        {"rebuilt by a statement", true, JOURNAL_DELETE},
        {"rebuilt by the open, without journal", false, JOURNAL_OFF},
    };
    FaultVfs& vfs = FaultVfs::install();
    const std::thread::id master = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_ = c.mode;
        remove(file_.c_str());
        makeVersionOne(300, kLongName);
        boost::shared_ptr<Schema> schema = keptSchema(1);
        schema->setIntegrityCheck(true);
        db_->setJournalMode(c.mode);
        db_->setSchema(schema);
        // Opened before the damage, which their checks would meet.
        InsertingClient client(file_, c.mode);
        ASSERT_EQ(client.opened(), 0);
        if (c.byStatement) {
            ASSERT_EQ(db_->opendb(file_, true), 0);
        }
        const Leaf damaged = leavesOf("favourites")[4];
        ASSERT_TRUE(damagePage(file_, damaged.page));
        // A commit of another table: the handles open on the file read its pages afresh.
        ASSERT_EQ(rawExec(file_, "UPDATE cache SET v = 'd' WHERE k = 1;"), SQLITE_OK);

        std::atomic<bool> rebuilding{false};
        vek_host::setCaptureHook([&](const vek_host::CapturedLine& line) {
            if (line.text.find("try to rebuild the database") != std::string::npos) {
                rebuilding = true;
            } else if (line.text.find("Result of rebuilding") != std::string::npos) {
                rebuilding = false;
            }
        });
        int freshLocks = 0;
        int syncsOutwaited = 0;
        vfs.setCallHook(file_, [&](Call kind, const std::string&, int level) {
            if (!rebuilding || std::this_thread::get_id() != master) {
                return;
            }
            if (kind == Call::Lock && level == SQLITE_LOCK_SHARED) {
                ++freshLocks;
                EXPECT_TRUE(client.insertAndWait(std::chrono::seconds(20)));
            } else if (kind == Call::Sync) {
                syncsOutwaited += client.insertAndWait(std::chrono::milliseconds(100)) ? 0 : 1;
            }
        });
        if (c.byStatement) {
            EXPECT_EQ(query("SELECT count(*) FROM favourites NOT INDEXED"), "<none>") << logText();
        } else {
            EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
        }
        vfs.clearCallHook();
        vek_host::setCaptureHook(nullptr);
        db_->closedb();
        EXPECT_TRUE(logged("Result of rebuilding " + file_ + ": 0.")) << logText();

        const std::vector<std::pair<long long, int> > answers = client.answers();
        long long acknowledged = 0;
        for (const auto& answer : answers) {
            const long long there = rawScalar(file_, "SELECT count(*) FROM favourites WHERE id = " +
                                                         std::to_string(answer.first));
            EXPECT_EQ(there, answer.second == 1 ? 1 : 0)
                << "insert of " << answer.first << " answered " << answer.second;
            acknowledged += answer.second == 1 ? 1 : 0;
        }
        EXPECT_GT(freshLocks, 0);
        EXPECT_GT(acknowledged, 0);
        EXPECT_EQ(favourites(), 300 - damaged.rows + acknowledged);
        EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        printf(
            "%s: %d fresh locks, %d syncs the client's commit waited through, %lld of %zu "
            "inserts acknowledged\n",
            c.name, freshLocks, syncsOutwaited, acknowledged, answers.size());
        clearLines();
    }
}

// A client is in the middle of a write transaction when the master sets out to rebuild the
// damaged file: the master waits for it, without keeping it from committing meanwhile (its commit
// needs every other connection's shared lock gone), and then rebuilds; the client's row is in the
// rebuilt file beside the kept ones.
TEST_F(DbKeptRowsTest, RebuildWaitsForAClientsWriteTransactionToCommit) {
    makeVersionOne(300, kLongName);
    sqlite3* client = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &client, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(client, 1000);
    ASSERT_EQ(sqlite3_exec(client,
                           "BEGIN IMMEDIATE; INSERT INTO favourites(id, name) VALUES(10001, "
                           "'from the client');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const Leaf damaged = leavesOf("favourites")[4];
    ASSERT_TRUE(damagePage(file_, damaged.page));
    // The client commits while the master waits for the file.
    int committed = -1;
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        if (committed == -1) {
            committed = sqlite3_exec(client, "COMMIT;", nullptr, nullptr, nullptr);
            if (committed != SQLITE_OK) {
                sqlite3_exec(client, "ROLLBACK;", nullptr, nullptr, nullptr);
            }
        }
    });
    boost::shared_ptr<Schema> schema = keptSchema(1);
    schema->setIntegrityCheck(true);
    EXPECT_EQ(openWith(schema), 0) << logText();
    vek_host::setSleepHook(nullptr);
    sqlite3_close(client);
    EXPECT_EQ(committed, SQLITE_OK);
    EXPECT_EQ(countLines("Result of rebuilding " + file_ + ": 0.", LOG_ALWAYS), 1) << logText();
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites WHERE id = 10001"), 1);
    EXPECT_EQ(favourites(), 300 - damaged.rows + 1);
    EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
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

// A power cut at any write or sync of a rebuild that keeps rows loses no row it had read, in every
// journal and synchronous mode: the next master open ends with exactly the rows an uncut rebuild
// keeps. For a damaged file that is the building of its replacement and the one transaction that
// writes it over the file; for a version change, its one exclusive transaction.
TEST_F(DbKeptRowsTest, PowerCutDuringACopyLosesNoKeptRow) {
    if (getenv("VORDA_UNDER_EMULATION") != nullptr) {
        GTEST_SKIP() << "forks a child per cut; covered natively";
    }
    struct Case {
        const char* name;
        bool damaged;  // else a version change
        journalMode_t mode;
        syncMode_t sync;
    };
    const Case cases[] = {
        {"damaged file", true, JOURNAL_DELETE, SYNC_FULL},
        {"damaged file in WAL mode", true, JOURNAL_WAL, SYNC_FULL},
        {"damaged file in WAL mode, synchronous NORMAL", true, JOURNAL_WAL, SYNC_NORMAL},
        {"damaged file without journal", true, JOURNAL_OFF, SYNC_OFF},
        {"version change", false, JOURNAL_DELETE, SYNC_FULL},
        {"version change in WAL mode", false, JOURNAL_WAL, SYNC_FULL},
        {"version change in WAL mode, synchronous NORMAL", false, JOURNAL_WAL, SYNC_NORMAL},
        {"version change without journal", false, JOURNAL_OFF, SYNC_OFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_ = c.mode;
        sync_ = c.sync;
        remove(file_.c_str());
        makeVersionOne(300, kLongName);
        if (c.damaged) {
            ASSERT_TRUE(damagePage(file_, leavesOf("favourites")[4].page));
        }
        const std::string before = readFile(file_);
        boost::shared_ptr<Schema> schema = keptSchema(c.damaged ? 1 : 2);
        schema->setIntegrityCheck(true);
        auto restore = [&] {
            for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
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
            EXPECT_EQ(rawScalar(file_, std::string("SELECT count(*) FROM favourites WHERE name IS "
                                                   "NOT ") +
                                           kLongNameOfId),
                      0);
            EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(strayFilesBeside(file_), std::vector<std::string>());
            if (HasFailure()) {
                break;
            }
        }
        EXPECT_GT(cuts, 5);
        printf(
            "power cuts during a rebuild with kept rows, %s: %d, every kept row there after "
            "each\n",
            c.name, cuts);
    }
}

}  // namespace
}  // namespace vorda_test
