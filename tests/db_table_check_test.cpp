// The open's table check by the schema table's list (Schema::setTableCheckByListing): a table is
// there when the schema table lists a table of its name, no row of a table is read, a failure
// to read the list is answered as it came with the file as it was, and damage inside a table is
// met by the statement that reads it or by the integrity check.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "damaged_file.h"
#include "db_fixture.h"
#include "engine_script.h"
#include "fault_vfs.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

typedef std::vector<std::pair<std::string, std::string> > Tables;

const char* const kListing = "SELECT name FROM sqlite_master WHERE type = 'table'";

// A schema of version 3 holding tables, with the check by the list, or (counts) by default.
boost::shared_ptr<Schema> schemaOf(const Tables& tables, bool listing = true) {
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(3);
    for (const auto& table : tables) {
        schema->setTable(table.first, table.second);
    }
    schema->setTableCheckByListing(listing);
    return schema;
}

// The names of the file's tables in name order, comma-separated.
std::string tablesOf(const std::string& file) {
    return rawValue(file,
                    "SELECT ifnull(group_concat(name, ','), '') FROM (SELECT name FROM "
                    "sqlite_master WHERE type = 'table' ORDER BY name)");
}

class DbTableCheckTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        vfs_ = &FaultVfs::install();
        vfs_->reset();
    }
    void TearDown() override {
        vfs_->reset();
        DbTest::TearDown();
    }

    // The reads of the database file that a master's open of file with schema makes.
    long long readsOfOpen(const std::string& file, boost::shared_ptr<Schema> schema) {
        db_->setSchema(schema);
        vfs_->resetCounters();
        EXPECT_EQ(db_->opendb(file, true), 0) << logText();
        const long long reads = vfs_->calls(Call::Read);
        db_->closedb();
        return reads;
    }

    FaultVfs* vfs_ = nullptr;
};

TEST_F(DbTableCheckTest, ListedCheckDecidesByTheSchemaTable) {
    const Tables ab = {{"a", "CREATE TABLE a(x)"}, {"b", "CREATE TABLE b(y)"}};
    const Tables quoted = {{"group", "CREATE TABLE \"group\"(x)"},
                           {"two words", "CREATE TABLE \"two words\"(x)"},
                           {"it's", "CREATE TABLE \"it's\"(x)"},
                           {"say \"hi\"", "CREATE TABLE \"say \"\"hi\"\"\"(x)"}};
    enum ListFault { NO_FAULT, PREPARE_FAILS, STEP_FAILS };
    const struct {
        const char* name;
        const char* fileSql;  // the file before the open, made behind the library's back
        Tables tables;        // of the schema
        bool master;
        ListFault fault;  // of the engine, whenever the library asks for the list of tables
        int rc;           // of opendb
        int state;
        bool repaired;      // "Repair needed." was written
        const char* after;  // the file's tables afterwards
        bool unchanged;     // the file byte for byte as it was
        const char* line;   // written once by the open ("" for none in particular)
    } cases[] = {
        {"all there", "CREATE TABLE a(x);CREATE TABLE b(y);INSERT INTO a VALUES(1);", ab, true,
         NO_FAULT, 0, OPEN, false, "a,b", true, ""},
        {"one missing, master", "CREATE TABLE a(x);INSERT INTO a VALUES(1);", ab, true, NO_FAULT, 0,
         OPEN, true, "a,b", false, "Cannot find table b: -1003."},
        {"one missing, client", "CREATE TABLE a(x);INSERT INTO a VALUES(1);", ab, false, NO_FAULT,
         -EAGAIN, CLOSED_FOR_REPAIR, false, "a", true,
         "checkDatabase() returns -1003, but I'm not dbMaster."},
        // A read error is no missing table: nothing is created, also for the table that is
        // really missing, and nothing is dropped.
        {"the list fails to read", "CREATE TABLE a(x);INSERT INTO a VALUES(1);", ab, true,
         STEP_FAILS, VORDA_ERR_FAILED, OPEN_FAILED, false, "a", true,
         "Cannot create database schema. Error -1234."},
        {"the list fails to prepare", "CREATE TABLE a(x);INSERT INTO a VALUES(1);", ab, true,
         PREPARE_FAILS, VORDA_ERR_FAILED, OPEN_FAILED, false, "a", true,
         "Cannot create database schema. Error -1234."},
        // A view or an index of the table's name is no table, and the master cannot create the
        // table under a name that is taken: the failure is the answer, and neither is dropped.
        {"a view of the name", "CREATE TABLE a(x);CREATE VIEW b AS SELECT x FROM a;", ab, true,
         NO_FAULT, VORDA_ERR_FAILED, OPEN_FAILED, true, "a", true, "Cannot find table b: -1003."},
        {"an index of the name", "CREATE TABLE a(x);CREATE INDEX b ON a(x);", ab, true, NO_FAULT,
         VORDA_ERR_FAILED, OPEN_FAILED, true, "a", true, "Cannot find table b: -1003."},
        {"names that need quoting",
         "CREATE TABLE \"group\"(x);CREATE TABLE \"it's\"(x);CREATE TABLE \"say \"\"hi\"\"\"(x);",
         quoted, true, NO_FAULT, 0, OPEN, true, "group,it's,say \"hi\",two words", false,
         "Cannot find table two words: -1003."},
        // The engine takes names that differ in ASCII case only for one table.
        {"a name in other case", "CREATE TABLE A(x);CREATE TABLE b(y);", ab, true, NO_FAULT, 0,
         OPEN, false, "A,b", true, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("case" + std::to_string(n++) + ".db");
        ASSERT_EQ(rawExec(file, std::string(c.fileSql) + "PRAGMA user_version=3;"), SQLITE_OK);
        const std::string before = readFile(file);
        db_->setSchema(schemaOf(c.tables));
        clearLines();
        {
            EngineScript script;
            if (c.fault != NO_FAULT) {
                script.answerWhere(c.fault == STEP_FAILS ? EngineCall::step : EngineCall::prepare,
                                   kListing, SQLITE_IOERR, 100);
            }
            EXPECT_EQ(db_->opendb(file, c.master), c.rc) << logText();
        }
        EXPECT_EQ(db_->getState(), c.state);
        db_->closedb();
        EXPECT_EQ(countLines("Repair needed.", LOG_ALWAYS), c.repaired ? 1 : 0) << logText();
        if (*c.line != '\0') {
            EXPECT_GE(countLines(c.line), 1) << logText();
        }
        EXPECT_EQ(tablesOf(file), c.after);
        EXPECT_EQ(readFile(file) == before, c.unchanged);
        if (c.repaired && c.rc == 0) {
            // The next open finds every table.
            ASSERT_EQ(db_->opendb(file, c.master), 0);
            db_->closedb();
            EXPECT_EQ(countLines("Repair needed.", LOG_ALWAYS), 1) << logText();
        }
    }
    // The repair leaves the tables that were there with their rows.
    EXPECT_EQ(rawValue(path("case1.db"), "SELECT count(*) FROM a"), "1");
}

// What the open reads does not grow with the tables: the list of tables is all it reads of a
// file beyond its header, where the default check's counts read every page of every table.
TEST_F(DbTableCheckTest, ListedCheckReadsNoRowOfATable) {
    const Tables tables = {{"services", "CREATE TABLE services(id INTEGER PRIMARY KEY, name)"},
                           {"transponders", "CREATE TABLE transponders(id INTEGER PRIMARY KEY)"}};
    const std::string empty = path("empty.db");
    const std::string filled = path("filled.db");
    for (const std::string& file : {empty, filled}) {
        ASSERT_EQ(rawExec(file,
                          "CREATE TABLE services(id INTEGER PRIMARY KEY, name);CREATE TABLE "
                          "transponders(id INTEGER PRIMARY KEY);PRAGMA user_version=3;"),
                  SQLITE_OK);
    }
    ASSERT_EQ(rawExec(filled,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "2000) INSERT INTO services(name) SELECT printf('%0200d', i) FROM n;"),
              SQLITE_OK);
    ASSERT_GT(rawScalar(filled, "PRAGMA page_count"), 100);

    const struct {
        const char* name;
        bool listing;
        bool grows;  // the filled file costs more reads than the empty one
    } cases[] = {
        {"by the list", true, false},
        {"by the counts", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long emptyReads = readsOfOpen(empty, schemaOf(tables, c.listing));
        const long long filledReads = readsOfOpen(filled, schemaOf(tables, c.listing));
        EXPECT_GT(emptyReads, 0);
        if (c.grows) {
            EXPECT_GT(filledReads, emptyReads + 100);
        } else {
            EXPECT_EQ(filledReads, emptyReads);
        }
    }
}

// A damaged page inside a table: the counts meet it at open, and the master rebuilds the file
// there and then. The list does not, and the open leaves every byte in place: the first
// statement that reads the page meets it and the master rebuilds then, or the integrity check
// at open does.
TEST_F(DbTableCheckTest, DamageInsideATableIsMetByTheStatementThatReadsIt) {
    const struct {
        const char* name;
        bool listing;
        bool integrityCheck;
        bool rebuiltAtOpen;
    } cases[] = {
        {"by the counts", false, false, true},
        {"by the list", true, false, false},
        {"by the list, with the integrity check", true, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("damaged" + std::to_string(n++) + ".db");
        // No index: the engine counts the rows of a table with an index in the index.
        boost::shared_ptr<Schema> schema = schemaOf(
            {{"services", "CREATE TABLE services(id INTEGER PRIMARY KEY, name TEXT)"}}, c.listing);
        schema->setIntegrityCheck(c.integrityCheck);
        db_->setSchema(schema);
        ASSERT_EQ(rawExec(file,
                          "CREATE TABLE services(id INTEGER PRIMARY KEY, name TEXT);WITH "
                          "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                          "500) INSERT INTO services(id, name) SELECT i, printf('%0200d', i) FROM "
                          "n;PRAGMA user_version=3;"),
                  SQLITE_OK);
        const long long leaf = rawScalar(file,
                                         "SELECT pageno FROM dbstat WHERE name = 'services' AND "
                                         "pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 3");
        ASSERT_GT(leaf, 1);
        ASSERT_TRUE(damagePage(file, static_cast<int>(leaf)));
        const std::string damaged = readFile(file);
        const std::string rebuilt = "Result of rebuilding " + file + ": 0.";
        clearLines();

        EXPECT_EQ(db_->opendb(file, true), 0) << logText();
        EXPECT_EQ(countLines(rebuilt, LOG_ALWAYS), c.rebuiltAtOpen ? 1 : 0) << logText();
        EXPECT_EQ(readFile(file) == damaged, !c.rebuiltAtOpen);
        if (!c.rebuiltAtOpen) {
            EXPECT_EQ(query("SELECT count(*) FROM services"), "<none>");
            EXPECT_EQ(countLines(rebuilt, LOG_ALWAYS), 1) << logText();
        }
        EXPECT_EQ(rawValue(file, "PRAGMA integrity_check"), "ok");
        db_->closedb();
    }
}

}  // namespace
}  // namespace vorda_test
