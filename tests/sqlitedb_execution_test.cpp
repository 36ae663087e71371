// Execution through the engine wrapper: texts of several statements, single steps of prepared
// statements with the busy and locked retries, change counts, row ids, the schema text, the
// settings of every new handle.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "backoff_sleeps.h"
#include "damaged_file.h"
#include "engine_fixture.h"
#include "engine_script.h"
#include "vorda/schema.h"

using zo::vorda::Schema;
using zo::vorda::VORDA_ERR_FAILED;
using zo::vorda::VORDA_ERR_NOT_OPEN;
using zo::vorda::VordaStmt;

namespace vorda_test {
namespace {

// Wait n lasts 223214 + (n - 1) * 23214 microseconds: the second is 246428 and the fiftieth
// 1360700.
const int64_t kStepBusyFirstUs = 223214;
const int64_t kStepBusyStepUs = 23214;

// Each test starts with the file open; tests of a closed wrapper or of a new handle call closedb()
// themselves.
class SqliteDbExecutionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        openFile();
    }
};

TEST_F(SqliteDbExecutionTest, TextsOfSeveralStatements) {
    struct Case {
        const char* name;
        const char* text;
        // The sum of the statements' change counts, or the error code if one of them failed.
        int result;
        long long rowsAfter;  // rows of a afterwards
        const char* line;     // expected level-3000 line, or ""
    };
    // Every case starts with the row 0 in a UNIQUE column, so inserting 0 again fails at run time.
    // The failing middle statement still leaves 0, 10 and 11. The syntax error leaves 0 and 20,
    // because the rest of the text cannot be compiled. With trailing blanks the result is 0
    // although row 30 is stored, so 0 does not mean that nothing changed.
    const Case cases[] = {
        {"change counts add up", "INSERT INTO a VALUES(1); INSERT INTO a VALUES(2);", 2, 3, ""},
        {"a failing middle statement does not stop the text",
         "INSERT INTO a VALUES(10); INSERT INTO a VALUES(0); INSERT INTO a VALUES(11);",
         VORDA_ERR_FAILED, 3, "] Result -1234."},
        {"a syntax error stops the text",
         "INSERT INTO a VALUES(20); INSERTX INTO a VALUES(21); INSERT INTO a VALUES(22);",
         VORDA_ERR_FAILED, 2,
         "] failed -1234  INSERTX INTO a VALUES(21); INSERT INTO a VALUES(22);."},
        {"blanks after the last statement", "INSERT INTO a VALUES(30); \n ", 0, 2, ""},
        {"blanks after a failing statement keep the failure",
         "INSERT INTO a VALUES(0); INSERT INTO a VALUES(31);  ", VORDA_ERR_FAILED, 2,
         "] Result -1234."},
        {"nothing at all", "  -- nothing\n", 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the table makes the cases independent. Only the sign is checked, since the
        // sum can include counts left over from the previous case.
        ASSERT_GE(db_->runCmd("DROP TABLE IF EXISTS a; CREATE TABLE a(x UNIQUE);"
                              "INSERT INTO a VALUES(0);"),
                  0);
        clearLines();
        EXPECT_EQ(c.result, db_->runCmd(c.text)) << logText();
        EXPECT_EQ(c.rowsAfter, scalar("SELECT count(*) FROM a"));
        if (*c.line != '\0') {
            EXPECT_EQ(1, countLines(c.line, 3000)) << logText();
        } else {
            EXPECT_TRUE(linesAtLevel(3000).empty()) << logText();
        }
    }
    EXPECT_EQ(1, scalar("SELECT count(*) FROM a WHERE x = 0"));
}

TEST_F(SqliteDbExecutionTest, CreateTableAndTwoInsertsCountTwo) {
    EXPECT_EQ(2,
              db_->runCmd("CREATE TABLE a(x); INSERT INTO a VALUES(1); INSERT INTO a VALUES(2);"));
}

TEST_F(SqliteDbExecutionTest, BusyStepSleepsFiftyTimesThenGivesUp) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE a(x);"));
    struct Case {
        int busyAnswers;
        int result;
        int sleeps;
    };
    // With 49 busy answers the fiftieth step succeeds. With 50, a further step would succeed too,
    // so the failure shows that none is made after the fiftieth sleep.
    const Case cases[] = {{2, 1, 2}, {49, 1, 49}, {50, VORDA_ERR_FAILED, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busyAnswers);
        clearLines();
        clearSleeps();
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_BUSY, c.busyAnswers);

        EXPECT_EQ(c.result, db_->runCmd("INSERT INTO a VALUES(1);"));
        std::vector<int64_t> expected;
        for (int n = 1; n <= c.sleeps; ++n) {
            expected.push_back(kStepBusyFirstUs + (n - 1) * kStepBusyStepUs);
        }
        EXPECT_EQ(expected, sleepsMicros());
        EXPECT_EQ(c.sleeps, countLines(": busy on 0x", 3000));
        EXPECT_EQ(c.result < 0 ? 1 : 0, countLines(", giving up.", 1000)) << logText();
    }
    // The first two cases insert a row each; the one that gave up adds nothing.
    EXPECT_EQ(2, scalar("SELECT count(*) FROM a"));
}

TEST_F(SqliteDbExecutionTest, LockedStepIsRetriedWithBackoff) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE a(x);"));
    boost::shared_ptr<VordaStmt> insert;
    ASSERT_EQ(0, db_->prepareStatement(insert, "INSERT INTO a VALUES(1)"));
    {
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_LOCKED, 3);
        EXPECT_EQ(1, db_->runStatement(insert));
    }
    EXPECT_EQ(lockedSleeps(3), sleepsMicros());
    // The line is logged for each locked answer, not once for a failed run: three appear here
    // although the insert then succeeds and returns 1.
    EXPECT_EQ(3, countLines("runStatementInt(): Locked, giving up.", 1000));
    EXPECT_EQ(1, countLines("runStatement(): run: 1.", 4000));

    // The first three sleeps have to go, or they would be counted with the two of the runCmd path.
    clearSleeps();
    {
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_LOCKED, 2);
        EXPECT_EQ(1, db_->runCmd("INSERT INTO a VALUES(2);"));
    }
    EXPECT_EQ(lockedSleeps(2), sleepsMicros());
    // One row for each insert: the retries did not run either of them twice.
    EXPECT_EQ(2, scalar("SELECT count(*) FROM a"));
}

TEST_F(SqliteDbExecutionTest, SelectRunAdvancesOneRowPerCall) {
    ASSERT_EQ(3, db_->runCmd("CREATE TABLE a(x); INSERT INTO a VALUES(1), (2), (3);"));
    boost::shared_ptr<VordaStmt> select;
    ASSERT_EQ(0, db_->prepareStatement(select, "SELECT x FROM a ORDER BY x"));
    clearLines();

    for (int row = 1; row <= 3; ++row) {
        // runStatement makes one step and does not reset, so the row stays current and its column
        // can be read on the next line.
        EXPECT_EQ(3, db_->runStatement(select));  // the change count of the last INSERT
        EXPECT_EQ(row, sqlite3_column_int(engineStmt(select), 0));
    }
    EXPECT_EQ(3, countLines("statement returned a row: SELECT x FROM a ORDER BY x", 4000));
    // The fourth call finds the end but returns the same 3. The result does not tell a row from
    // the end; sqlite3_data_count does, with 0.
    EXPECT_EQ(3, db_->runStatement(select));
    EXPECT_EQ(0, sqlite3_data_count(engineStmt(select)));
}

TEST_F(SqliteDbExecutionTest, ChangeCountAndRowIds) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE a(id INTEGER PRIMARY KEY, x);"));
    ASSERT_EQ(1, db_->runCmd("INSERT INTO a VALUES(4294967297, 1);"));
    // The 64-bit row id is cut to its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while
    // 4294967295 has all 32 bits set and gives -1. A negative result is therefore not always an
    // error.
    EXPECT_EQ(1, db_->getLastPK());
    ASSERT_EQ(1, db_->runCmd("INSERT INTO a VALUES(4294967295, 1);"));
    EXPECT_EQ(-1, db_->getLastPK());
    EXPECT_EQ(2, countLines("getLastPK(): [", 4000));
    ASSERT_EQ(2, db_->runCmd("UPDATE a SET x = 2;"));
    EXPECT_EQ(2, db_->numChanges());
    // A statement that changes nothing leaves the count of the last change in place.
    EXPECT_EQ(2, db_->runCmd("PRAGMA user_version = 3;"));

    db_->closedb();
    EXPECT_EQ(VORDA_ERR_FAILED, db_->numChanges());
    EXPECT_EQ(VORDA_ERR_FAILED, db_->getLastPK());
}

TEST_F(SqliteDbExecutionTest, ClosedWrapperRunsNothing) {
    boost::shared_ptr<VordaStmt> stmt;
    // Prepared while the database is open, so the refusal below comes from the closed wrapper and
    // not from an empty statement.
    ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT 1"));
    db_->closedb();
    clearLines();
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->runStatement(stmt));
    EXPECT_EQ(1, countLines("runStatement(): called on closed database", 1000));
    clearLines();
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->runCmd("SELECT 1;"));
    // runCmd returns the same code as runStatement but logs no line at level 1000.
    EXPECT_TRUE(linesAtLevel(1000).empty());
    EXPECT_EQ(0, db_->reduceDB());
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->createTables("CREATE TABLE a(x);"));
}

TEST_F(SqliteDbExecutionTest, CreateTablesReplacesTheContent) {
    ASSERT_EQ(1, db_->runCmd("CREATE TABLE old(x); INSERT INTO old VALUES(1);"));
    EXPECT_EQ(0, db_->createTables("CREATE TABLE a(x);PRAGMA user_version=4;"));
    // The text holds no DROP for this table, so createTables itself has to clear the old content.
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name = 'old'"));
    EXPECT_EQ(4, scalar("PRAGMA user_version"));

    auto schema = boost::make_shared<Schema>(5);
    schema->setTable("b", "CREATE TABLE b(y);");
    EXPECT_EQ(0, db_->createTables(schema));
    EXPECT_EQ(1, countLines("createTables(): Done: 0.", 4000));
    EXPECT_EQ(5, scalar("PRAGMA user_version"));
    // A schema that names only b renders no drop for a, so here too the clearing does not depend
    // on the script.
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name = 'a'"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM b"));
    EXPECT_EQ(0, db_->reduceDB());
    EXPECT_EQ(1, countLines("reduceDB(): Called.", 1));
}

TEST_F(SqliteDbExecutionTest, EveryNewHandleGetsTheSettings) {
    db_->closedb();
    // Settings are stored while closed and take effect at the next open.
    ASSERT_EQ(0, db_->setHandleSettings("PRAGMA synchronous = OFF; PRAGMA cache_size = 77;"));
    openFile();
    EXPECT_EQ(0, scalar("PRAGMA synchronous"));
    EXPECT_EQ(77, scalar("PRAGMA cache_size"));

    // Failing settings are only logged: the open stands.
    db_->closedb();
    ASSERT_EQ(0, db_->setHandleSettings("PRAGMA cache_size = 66; NOT SQL;"));
    clearLines();
    EXPECT_EQ(0, db_->opendb(file_, true));
    EXPECT_EQ(1, countLines("handle settings failed: -1234.", 3000)) << logText();
    // The statement before the bad one has already run, so settings that fail can still be applied
    // in part.
    EXPECT_EQ(66, scalar("PRAGMA cache_size"));

    // Empty settings run nothing.
    db_->closedb();
    ASSERT_EQ(0, db_->setHandleSettings(""));
    clearLines();
    openFile();
    EXPECT_EQ(0, countLines("doErrorHandling(): ")) << logText();
    // cache_size lasts only as long as its connection, so 66 would mean that the earlier settings
    // had been run again.
    EXPECT_NE(66, scalar("PRAGMA cache_size"));
}

TEST_F(SqliteDbExecutionTest, SchemaTextIsStoredForRebuilds) {
    auto schema = boost::make_shared<Schema>(2);
    schema->setTable("s", "CREATE TABLE s(z);");
    EXPECT_EQ(0, db_->setSchema(schema));
    // The header is damaged behind the open wrapper. Closing and reopening makes the new handle
    // meet the damage when it first reads the file, not while opening.
    ASSERT_TRUE(damageHeader(file_));
    db_->closedb();
    openFile();
    // The damaged file is rebuilt from the stored text on its first use.
    EXPECT_EQ(zo::vorda::VORDA_ERR_CORRUPT, db_->runCmd("SELECT 1 FROM s;"));
    // Version 2 comes from the Schema object, which shows that the stored script was run. The call
    // that triggered the rebuild still reports the corruption, so the caller has to repeat its
    // work.
    EXPECT_EQ(2, rawScalar(file_, "PRAGMA user_version"));

    // The same wrapper works on the rebuilt file without another open.
    EXPECT_EQ(1, db_->runCmd("INSERT INTO s VALUES(1);"));

    // The plain text form replaces the stored schema, so the second rebuild creates r.
    EXPECT_EQ(0, db_->setSchema(std::string("CREATE TABLE r(q);")));
    ASSERT_TRUE(damageHeader(file_));
    db_->closedb();
    openFile();
    EXPECT_EQ(zo::vorda::VORDA_ERR_CORRUPT, db_->runCmd("SELECT 1 FROM s;"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM r"));
}

}  // namespace
}  // namespace vorda_test
