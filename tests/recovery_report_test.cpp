// What a master tells its client of the recoveries it made: one report per creation of the file,
// rebuild and repair, through the schema's listener and by polling, with numbers that agree with
// the file as a second handle reads it afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const char* const kFavourites = "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT);";
const char* const kUniqueFavourites =
    "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT UNIQUE);";

class RecoveryReportTest : public DbTest {
  protected:
    // favourites (kept) and cache, at version, with favourites defined as given.
    static boost::shared_ptr<Schema> schemaOf(int version,
                                              const std::string& favourites = kFavourites) {
        boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(version);
        schema->setTable("favourites", favourites);
        schema->setTable("cache", "CREATE TABLE cache (k INTEGER PRIMARY KEY, v TEXT);");
        schema->setKeepRows("favourites");
        return schema;
    }

    // A version-1 file with rows favourites (names of i from nameSql) and 30 cache rows, made
    // and closed by a master of its own.
    void makeFile(int rows, const std::string& nameSql = "printf('favourite %04d %080d', i, i)") {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setSchema(schemaOf(1));
        ASSERT_EQ(db->opendb(file_, true), 0);
        db->closedb();
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " +
                              std::to_string(rows) +
                              ") INSERT INTO favourites(id, name) SELECT i, " + nameSql +
                              " FROM n; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                              "i + 1 FROM n WHERE i < 30) INSERT INTO cache(v) SELECT 'c' "
                              "FROM n;"),
                  SQLITE_OK);
    }

    // A leaf page of favourites in the middle of the table, and the rows it holds.
    int middleLeaf(long long& rows) {
        const std::string at =
            "FROM dbstat WHERE name = 'favourites' AND pagetype = 'leaf' ORDER BY path LIMIT 1 "
            "OFFSET (SELECT count(*) / 2 FROM dbstat WHERE name = 'favourites' AND pagetype = "
            "'leaf')";
        rows = rawScalar(file_, "SELECT ncell " + at);
        return static_cast<int>(rawScalar(file_, "SELECT pageno " + at));
    }

    static const RecoveredTable* tableNamed(const RecoveryReport& report, const std::string& name) {
        for (const RecoveredTable& table : report.tables) {
            if (table.name == name) {
                return &table;
            }
        }
        return nullptr;
    }
};

// One report for each kind of recovery, polled from the database object, each agreeing with the
// file; and none for a client that is not the master.
TEST_F(RecoveryReportTest, EveryRecoveryIsReportedAsTheFileHasIt) {
    struct Case {
        const char* name;
        std::function<void()> prepare;  // the file before the open
        std::function<boost::shared_ptr<Schema>()> schema;
        bool master;
        std::function<void()> act;  // after the open, before the report is read
        std::function<void(const RecoveryReport&)> check;
    };
    long long damagedRows = 0;
    std::string before;
    sqlite3* reader = nullptr;
    const Case cases[] = {
        {"new file", [&]() {}, [] { return schemaOf(1); }, true, [&]() {},
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_CREATED);
             EXPECT_EQ(r.fromVersion, 0);
             EXPECT_EQ(r.toVersion, 1);
             ASSERT_EQ(r.tables.size(), 2u);
             EXPECT_EQ(r.tables[0].name, "cache");
             EXPECT_FALSE(r.tables[0].kept);
             EXPECT_EQ(rawScalar(file_,
                                 "SELECT count(*) FROM sqlite_master WHERE type = "
                                 "'table'"),
                       2);
         }},
        {"version change with a kept and an unkept table",
         [&]() { makeFile(50, "'favourite ' || (i % 40)"); },
         [] { return schemaOf(2, kUniqueFavourites); }, true, [&]() {},
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_VERSION_REBUILD);
             EXPECT_EQ(r.fromVersion, 1);
             EXPECT_EQ(r.toVersion, 2);
             const RecoveredTable* favourites = tableNamed(r, "favourites");
             const RecoveredTable* cache = tableNamed(r, "cache");
             ASSERT_TRUE(favourites != nullptr && cache != nullptr);
             EXPECT_TRUE(favourites->kept);
             EXPECT_EQ(favourites->rowsKept, rawScalar(file_, "SELECT count(*) FROM favourites"));
             EXPECT_EQ(favourites->rowsKept, 40);
             EXPECT_EQ(favourites->rowsRefused, 10);
             EXPECT_FALSE(cache->kept);
             EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM cache"), 0);
         }},
        {"repair of two missing tables",
         [&]() {
             ASSERT_EQ(rawExec(file_, std::string(kFavourites) + "PRAGMA user_version = 1;"),
                       SQLITE_OK);
         },
         [] {
             boost::shared_ptr<Schema> schema = schemaOf(1);
             schema->setTable("extra", "CREATE TABLE extra (x);");
             return schema;
         },
         true, [&]() {},
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_REPAIR);
             EXPECT_EQ(r.tablesCreated, (std::vector<std::string>{"cache", "extra"}));
             EXPECT_EQ(rawScalar(file_,
                                 "SELECT count(*) FROM sqlite_master WHERE name IN "
                                 "('cache', 'extra')"),
                       2);
         }},
        {"damaged header",
         [&]() {
             makeFile(100);
             ASSERT_TRUE(vorda_test::damageHeader(file_));
         },
         [] { return schemaOf(1); }, true, [&]() {},
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_DAMAGE_REBUILD);
             EXPECT_EQ(r.cause, RECOVERY_CAUSE_NOT_A_DATABASE);
             const RecoveredTable* favourites = tableNamed(r, "favourites");
             ASSERT_TRUE(favourites != nullptr);
             EXPECT_FALSE(favourites->kept);
             EXPECT_NE(favourites->notKeptBecause, "");
             EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites"), 0);
         }},
        {"damaged leaf of a kept table met by a statement",
         [&]() {
             makeFile(1000);
             ASSERT_TRUE(damagePage(file_, middleLeaf(damagedRows)));
         },
         [] {
             boost::shared_ptr<Schema> schema = schemaOf(1);
             schema->setTableCheckByListing(true);  // the open reads no row
             return schema;
         },
         true, [&]() { EXPECT_EQ(query("SELECT count(*) FROM favourites"), "<none>"); },
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_DAMAGE_REBUILD);
             EXPECT_EQ(r.cause, RECOVERY_CAUSE_STATEMENT);
             EXPECT_EQ(r.fromVersion, 1);
             const RecoveredTable* favourites = tableNamed(r, "favourites");
             ASSERT_TRUE(favourites != nullptr);
             EXPECT_TRUE(favourites->kept);
             EXPECT_EQ(favourites->rowsKept, rawScalar(file_, "SELECT count(*) FROM favourites"));
             EXPECT_EQ(favourites->rowsKept, 1000 - damagedRows);
             ASSERT_EQ(favourites->rangesLost.size(), 1u);
             const RowidRange lost = favourites->rangesLost[0];
             EXPECT_EQ(lost.last - lost.first + 1, damagedRows);
             EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites WHERE id BETWEEN " +
                                            std::to_string(lost.first) + " AND " +
                                            std::to_string(lost.last)),
                       0);
             EXPECT_EQ(favourites->rangesLostText,
                       std::to_string(lost.first) + "-" + std::to_string(lost.last));
         }},
        {"integrity check at open",
         [&]() {
             makeFile(1000);
             ASSERT_TRUE(damagePage(file_, middleLeaf(damagedRows)));
         },
         [] {
             boost::shared_ptr<Schema> schema = schemaOf(1);
             schema->setTableCheckByListing(true);  // no row is read before the check
             schema->setIntegrityCheck(true);
             return schema;
         },
         true, [&]() {},
         [&](const RecoveryReport& r) {
             EXPECT_EQ(r.action, RECOVERY_DAMAGE_REBUILD);
             EXPECT_EQ(r.cause, RECOVERY_CAUSE_INTEGRITY_CHECK);
             EXPECT_FALSE(r.failed);
             EXPECT_EQ(tableNamed(r, "favourites")->rowsKept, 1000 - damagedRows);
             EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM favourites"), 1000 - damagedRows);
         }},
        {"rebuild that cannot hold the file",
         [&]() {
             makeFile(1000);
             ASSERT_TRUE(damagePage(file_, middleLeaf(damagedRows)));
             before = readFile(file_);
             ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr),
                       SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM cache;", nullptr, nullptr,
                                    nullptr),
                       SQLITE_OK);
         },
         [] {
             boost::shared_ptr<Schema> schema = schemaOf(1);
             schema->setTableCheckByListing(true);
             schema->setIntegrityCheck(true);
             return schema;
         },
         true, [&]() {},
         [&](const RecoveryReport& r) {
             sqlite3_close(reader);
             EXPECT_EQ(r.action, RECOVERY_DAMAGE_REBUILD);
             EXPECT_TRUE(r.failed);
             EXPECT_LT(r.code, 0);
             EXPECT_TRUE(readFile(file_) == before);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        db_ = Factory().createDB();
        c.prepare();
        db_->setSchema(c.schema());
        db_->opendb(file_, c.master);
        c.act();
        EXPECT_EQ(recoveryReportCount(*db_), 1u) << logText();
        RecoveryReport report;
        ASSERT_TRUE(lastRecoveryReport(*db_, report)) << logText();
        EXPECT_EQ(report.number, 1u);
        EXPECT_EQ(report.path, file_);
        db_->closedb();
        c.check(report);
        if (!report.failed) {
            EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
        }
        clearLines();
    }

    // A client that is not the master changes nothing and reports nothing.
    remove(file_.c_str());
    makeFile(1000);
    ASSERT_TRUE(damagePage(file_, middleLeaf(damagedRows)));
    db_ = Factory().createDB();
    db_->setSchema(schemaOf(1));
    EXPECT_EQ(db_->opendb(file_, false), -EAGAIN);
    RecoveryReport none;
    none.number = 42;
    EXPECT_FALSE(lastRecoveryReport(*db_, none));
    EXPECT_EQ(none.number, 42u);
    EXPECT_EQ(recoveryReportCount(*db_), 0u);
}

// The listener is called once per report, on the thread whose statement started the rebuild,
// after the rebuild committed and with no mutex of the library held: it can count the rows of
// the rebuilt file through the same database object and through the very command whose read
// met the damage.
TEST_F(RecoveryReportTest, ListenerCallsBackIntoTheDatabaseOnTheWorkingThread) {
    makeFile(1000);
    long long damaged = 0;
    ASSERT_TRUE(damagePage(file_, middleLeaf(damaged)));
    boost::shared_ptr<Schema> schema = schemaOf(1);
    schema->setTableCheckByListing(true);  // the open reads no row of the damaged table
    db_->setSchema(schema);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Command> command = db_->createConnection()->createCommand();
    struct Heard {
        std::thread::id thread;
        recoveryAction_t action;
        std::string rowsThroughTheObject;
        int rowsThroughTheCommand;
    };
    std::vector<Heard> heard;
    schema->setRecoveryListener([&](const RecoveryReport& report) {
        boost::shared_ptr<Reader> reader =
            command->executeReader("SELECT count(*) FROM favourites;");
        heard.push_back(Heard{std::this_thread::get_id(), report.action,
                              query("SELECT count(*) FROM favourites"),
                              reader && reader->readRow() ? reader->getInt(0) : -1});
    });
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        boost::shared_ptr<Reader> reader = command->executeReader("SELECT * FROM favourites;");
        while (reader && reader->readRow()) {
        }
    }).join();
    ASSERT_EQ(heard.size(), 1u) << logText();
    EXPECT_EQ(heard[0].thread, worker);
    EXPECT_EQ(heard[0].action, RECOVERY_DAMAGE_REBUILD);
    const std::string rows = std::to_string(1000 - damaged);
    EXPECT_EQ(heard[0].rowsThroughTheObject, rows);
    EXPECT_EQ(heard[0].rowsThroughTheCommand, 1000 - damaged);
    EXPECT_EQ(rawValue(file_, "SELECT count(*) FROM favourites"), rows);

    // A listener that throws is caught and logged, and the next one is called again.
    schema->setRecoveryListener([](const RecoveryReport&) { throw std::runtime_error("no"); });
    EXPECT_EQ(db_->createConnection()->rebuildDatabase(), 0);
    EXPECT_EQ(countLines("recovery listener of " + file_ + " threw: no; ignored.", LOG_FAILURE), 1)
        << logText();
    EXPECT_EQ(recoveryReportCount(*db_), 2u);
}

}  // namespace
}  // namespace vorda_test
