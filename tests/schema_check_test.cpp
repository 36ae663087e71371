#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "damaged_file.h"
#include "engine_script.h"
#include "vorda/connection_impl.h"
#include "vorda/schema.h"
#include "vorda/types.h"

namespace {

using vorda_test::ClientTest;
using zo::vorda::ConnectionImpl;
using zo::vorda::LOG_FAILURE;
using zo::vorda::LOG_TRACE;
using zo::vorda::LOG_WARNING;
using zo::vorda::Schema;
using zo::vorda::SQLiteDB;

// Tables a and b, index ia on a, at the given version.
boost::shared_ptr<Schema> schemaAB(int version) {
    // Table b is set before a, yet with both missing the check names a, so the order of these
    // calls does not decide the order of the probes.
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(version);
    schema->setTable("b", "CREATE TABLE b(y INTEGER)");
    schema->setTable("a", "CREATE TABLE a(x TEXT)");
    schema->setIndex("ia", "CREATE INDEX ia ON a(x)");
    return schema;
}

class SchemaCheckTest : public ClientTest {
  protected:
    // Gives the names of one type, sorted and joined by commas, such as "a,b". The inner query
    // sorts before group_concat joins, and ifnull turns the NULL of an empty list into "".
    // Automatic indices of PRIMARY KEY or UNIQUE columns would be listed too; the tables here have
    // none.
    std::string objects(const char* type) const {
        return rawValue(std::string("SELECT ifnull(group_concat(name, ','), '') FROM (SELECT "
                                    "name FROM sqlite_master WHERE type = '") +
                        type + "' ORDER BY name)");
    }
    // Returned as text, and "0" for a file whose version was not set.
    std::string version() const { return rawValue("PRAGMA user_version"); }
};

TEST_F(SchemaCheckTest, CheckDecidesRowByRow) {
    // The rows follow the order of the decisions: schema present, version readable, version equal,
    // tables readable. A negative stored version is treated like an error code: -7 comes back as
    // -7, but a stored -1234 is answered with VORDA_ERR_WRONG_VERSION. The row with version 2 has
    // both tables, so the version alone can fail it; its message gives the stored version first,
    // then that of the schema.
    const struct {
        const char* name;
        bool withSchema;
        const char* fileSql;  // run on the file before the engine opens it
        // The table stays listed in the file but cannot be read, which must come out as
        // VORDA_ERR_CORRUPT and not as the VORDA_ERR_SCHEMA of a missing table.
        bool corruptTableA;
        // The engine is opened and closed again before the check, so that reading the version is
        // what fails.
        bool closed;
        int result;
        const char* function;  // of the line that tells why
        const char* line;
        int level;
    } rows[] = {
        {"no schema", false, "", false, false, zo::vorda::VORDA_ERR_SCHEMA, "checkDatabase",
         "No schema.", LOG_WARNING},
        {"version unreadable", true, "", false, true, zo::vorda::VORDA_ERR_NOT_OPEN,
         "checkDatabase", "getSchemaVersion returned -1004.", LOG_FAILURE},
        {"stored -1234", true, "PRAGMA user_version=-1234;", false, false,
         zo::vorda::VORDA_ERR_WRONG_VERSION, "checkDatabase", "getSchemaVersion returned -1234.",
         LOG_FAILURE},
        {"stored negative", true, "PRAGMA user_version=-7;", false, false, -7, "checkDatabase",
         "getSchemaVersion returned -7.", LOG_FAILURE},
        {"version differs", true,
         "CREATE TABLE a(x TEXT);CREATE TABLE b(y INTEGER);PRAGMA user_version=2;", false, false,
         zo::vorda::VORDA_ERR_WRONG_VERSION, "checkDatabase", "Version mismatch: 2, 3.",
         LOG_FAILURE},
        {"table missing", true, "CREATE TABLE a(x TEXT);PRAGMA user_version=3;", false, false,
         zo::vorda::VORDA_ERR_SCHEMA, "checkForTableExistence", "Cannot find table b: -1003.",
         LOG_WARNING},
        {"probe fails otherwise", true,
         "CREATE TABLE a(x TEXT);CREATE TABLE b(y INTEGER);PRAGMA user_version=3;", true, false,
         zo::vorda::VORDA_ERR_CORRUPT, "checkForTableExistence", "Cannot find table a: -1008.",
         LOG_WARNING},
        {"all present", true,
         "CREATE TABLE a(x TEXT);CREATE TABLE b(y INTEGER);PRAGMA user_version=3;", false, false, 0,
         "checkDatabase", "Called.", LOG_TRACE},
    };
    int n = 0;
    for (const auto& row : rows) {
        // A separate file for each row, row0.db to row7.db, keeps damage and versions from
        // reaching the next one.
        const std::string file = path("row" + std::to_string(n++) + ".db");
        ASSERT_EQ(vorda_test::rawExec(file, row.fileSql), SQLITE_OK);
        if (row.corruptTableA) {
            // The root page of a, the first table created.
            ASSERT_TRUE(vorda_test::damagePage(file, 2));
        }
        // Each row needs its own engine because the file must be prepared, and in one case
        // damaged, before it is opened.
        boost::shared_ptr<SQLiteDB> engine = boost::make_shared<SQLiteDB>();
        ASSERT_EQ(engine->opendb(file, true), 0);
        if (row.closed) {
            engine->closedb();
        }
        ConnectionImpl connection(engine,
                                  row.withSchema ? schemaAB(3) : boost::shared_ptr<Schema>());

        clearLines();
        EXPECT_EQ(connection.checkDatabase(), row.result) << row.name;
        EXPECT_EQ(countEnding(row.function, row.line, row.level), 1) << row.name << "\n"
                                                                     << logText();
        // The row that tests a closed engine has nothing left to close here.
        if (engine->hasdb()) {
            engine->closedb();
        }
    }
}

TEST_F(SchemaCheckTest, NewFileWithSchemaVersionZeroIsRepaired) {
    // A new file has user version 0, equal to that of this schema, so the check gets past the
    // version and fails at the first missing table.
    ConnectionImpl connection(db_, schemaAB(0));
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_SCHEMA);
    EXPECT_EQ(countEnding("checkForTableExistence", "Cannot find table a: -1003."), 1) << logText();

    EXPECT_EQ(connection.repairDatabase(), 0);
    EXPECT_EQ(objects("table"), "a,b");
    EXPECT_EQ(objects("index"), "");  // a repair creates no index
    EXPECT_EQ(version(), "0");
    EXPECT_EQ(countEnding("createOrUpdateTable", "recreate table a", LOG_WARNING), 1);
    EXPECT_EQ(countEnding("createOrUpdateTable", "recreate table b", LOG_WARNING), 1);
    // Passes although index ia is absent: the check does not look for indices.
    EXPECT_EQ(connection.checkDatabase(), 0);
}

TEST_F(SchemaCheckTest, NewFileWithSchemaVersionOneIsRebuilt) {
    // The same new file with version 0 now fails on the version, before any table is probed.
    ConnectionImpl connection(db_, schemaAB(1));
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_WRONG_VERSION);
    EXPECT_EQ(countEnding("checkDatabase", "Version mismatch: 0, 1.", LOG_FAILURE), 1) << logText();

    EXPECT_EQ(connection.rebuildDatabase(), 0);
    EXPECT_EQ(objects("table"), "a,b");
    // Unlike a repair, a rebuild creates the indices and stores the version of the schema.
    EXPECT_EQ(objects("index"), "ia");
    EXPECT_EQ(version(), "1");
    EXPECT_EQ(connection.getSchemaVersion(), 1);
    EXPECT_EQ(connection.checkDatabase(), 0);
}

TEST_F(SchemaCheckTest, TwoMissingTablesAreReportedOnceAndBothRecreated) {
    boost::shared_ptr<Schema> schema = schemaAB(3);
    schema->setTable("m", "CREATE TABLE m(z)");
    // Version 3 matches the schema, so the check reaches the tables; m is filled to show whether a
    // repair touches a table that is present.
    ASSERT_EQ(rawExec("CREATE TABLE m(z);INSERT INTO m VALUES(1);INSERT INTO m VALUES(2);"
                      "PRAGMA user_version=3;"),
              SQLITE_OK);
    ConnectionImpl connection(db_, schema);

    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_SCHEMA);
    // The check stops at the first missing table, so b is not reported although it is missing too.
    EXPECT_EQ(countLines("Cannot find table"), 1) << logText();
    EXPECT_EQ(countEnding("checkForTableExistence", "Cannot find table a: -1003.", LOG_WARNING), 1);

    EXPECT_EQ(connection.repairDatabase(), 0);
    EXPECT_EQ(objects("table"), "a,b,m");
    EXPECT_EQ(rawValue("SELECT count(*) FROM m"), "2");  // present tables keep their rows
    // The repair does not stop there: one line for a and one for b, none for m.
    EXPECT_EQ(countLines("recreate table"), 2) << logText();
    EXPECT_EQ(version(), "3");
    EXPECT_EQ(connection.checkDatabase(), 0);
}

TEST_F(SchemaCheckTest, CheckRebuildAndRepairTraceTheirCalls) {
    ConnectionImpl connection(db_, schemaAB(1));
    const struct {
        const char* function;
        std::function<int()> call;
    } cases[] = {
        {"checkDatabase", [&] { return connection.checkDatabase(); }},
        {"rebuildDatabase", [&] { return connection.rebuildDatabase(); }},
        {"repairDatabase", [&] { return connection.repairDatabase(); }},
    };
    for (const auto& c : cases) {
        clearLines();
        // The result is ignored because the trace line is due whatever the outcome; the first
        // check fails on version 0 against 1.
        c.call();
        EXPECT_EQ(countEnding(c.function, "Called.", LOG_TRACE), 1) << c.function << "\n"
                                                                    << logText();
    }
}

TEST_F(SchemaCheckTest, EmptyTablePassesTheProbe) {
    ASSERT_EQ(rawExec("CREATE TABLE a(x);"), SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    // A table without rows counts as present. The probe has to tell this from a missing table,
    // whereas fetchDBValue answers VORDA_ERR_SCHEMA for any query without a row.
    EXPECT_EQ(connection.checkForTableExistence("a"), 0);
    EXPECT_EQ(connection.checkForTableExistence("nowhere"), zo::vorda::VORDA_ERR_SCHEMA);
    EXPECT_EQ(countEnding("checkForTableExistence", "Called, nowhere."), 1) << logText();
}

// A file that fits the schema, with every table empty: the check passes without a word and the
// repair finds nothing to do, so no table is made anew (its own definition stays).
TEST_F(SchemaCheckTest, EmptyTablesAreNeitherMissingNorRecreated) {
    // The extra column is a marker: making the table anew from the schema would lose it. It also
    // shows that the check does not compare columns.
    ASSERT_EQ(rawExec("CREATE TABLE a(x TEXT, kept_by_the_file);CREATE TABLE b(y INTEGER);"
                      "PRAGMA user_version=3;"),
              SQLITE_OK);
    ConnectionImpl connection(db_, schemaAB(3));
    EXPECT_EQ(connection.checkDatabase(), 0);
    EXPECT_EQ(connection.repairDatabase(), 0);
    EXPECT_EQ(countLines("Cannot find table"), 0) << logText();
    EXPECT_EQ(countLines("recreate table"), 0) << logText();
    EXPECT_EQ(rawValue("SELECT sql FROM sqlite_master WHERE name = 'a'"),
              "CREATE TABLE a(x TEXT, kept_by_the_file)");
}

// A probe that fails to read is that failure: the repair answers it at once, probes no further
// table and creates nothing, not even a table that is really missing after it.
TEST_F(SchemaCheckTest, RepairStopsAtAProbeThatFailsToRead) {
    boost::shared_ptr<Schema> schema = schemaAB(3);
    schema->setTable("c", "CREATE TABLE c(z)");
    ASSERT_EQ(rawExec("CREATE TABLE a(x TEXT);CREATE TABLE b(y INTEGER);PRAGMA user_version=3;"),
              SQLITE_OK);
    ConnectionImpl connection(db_, schema);
    {
        vorda_test::EngineScript script;
        script.answerWhere(vorda_test::EngineCall::step, "FROM b", SQLITE_IOERR);
        EXPECT_EQ(connection.repairDatabaseWithMissingTables(), zo::vorda::VORDA_ERR_FAILED);
    }
    EXPECT_EQ(countEnding("checkForTableExistence", "Called, c."), 0) << logText();
    EXPECT_EQ(objects("table"), "a,b");
}

// The probe and the drops show in the log (here in the failure line of a step that the engine
// answers with an I/O error) as the schema script has them: a plain name as it is, any other
// quoted, so that log lines keep their text for plain names and every name works.
TEST_F(SchemaCheckTest, ProbesAndDropsShowAPlainNameAsItIs) {
    const struct {
        const char* name;
        const char* shown;  // also how the test writes the name in its own SQL
    } names[] = {
        {"plain_1", "plain_1"},
        {"group", "\"group\""},
        {"my table", "\"my table\""},
    };
    for (const auto& n : names) {
        const std::string shown = n.shown;
        boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(0);
        schema->setTable(n.name, "CREATE TABLE " + shown + "(x)");
        schema->setIndex(n.name, "CREATE INDEX " + shown + " ON t(x)");
        ConnectionImpl connection(db_, schema);
        const struct {
            std::string file;  // what the file holds before
            std::string sql;   // the statement whose step fails, as the log must show it
            std::function<void()> run;
        } operations[] = {
            {"CREATE TABLE " + shown + "(x);", "SELECT COUNT(*) FROM " + shown,
             [&] {
                 EXPECT_EQ(connection.checkForTableExistence(n.name), zo::vorda::VORDA_ERR_FAILED);
             }},
            {"CREATE TABLE " + shown + "(x);", "DROP TABLE IF EXISTS " + shown + ";",
             [&] { connection.createOrUpdateTable(n.name, "CREATE TABLE " + shown + "(x)"); }},
            {"CREATE TABLE t(x);CREATE INDEX " + shown + " ON t(x);",
             "DROP INDEX IF EXISTS " + shown + ";", [&] { connection.rebuildIndices(); }},
        };
        for (const auto& operation : operations) {
            ASSERT_EQ(rawExec("DROP TABLE IF EXISTS " + shown + ";DROP TABLE IF EXISTS t;" +
                              operation.file),
                      SQLITE_OK);
            clearLines();
            {
                vorda_test::EngineScript script;
                script.answerWhere(vorda_test::EngineCall::step, operation.sql, SQLITE_IOERR);
                operation.run();
            }
            EXPECT_NE(logText().find(" " + operation.sql + ", failed."), std::string::npos)
                << operation.sql << "\n"
                << logText();
        }
    }
}

TEST_F(SchemaCheckTest, FetchDBValueReadsTheFirstIntegerCell) {
    ASSERT_EQ(rawExec("CREATE TABLE e(x);"), SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    // Only an integer cell in the first column counts. Text, NULL, a blob and 2.5 give 0, where
    // SQLite's own conversion would make 2 of 2.5. A wide integer keeps its low 32 bits:
    // 4294967301 is 2^32 + 5 and gives 5.
    const struct {
        const char* sql;
        // Values and error codes share one int, so a negative cell such as -3 comes back just as
        // an error would.
        int value;
    } cases[] = {
        {"SELECT x FROM e", zo::vorda::VORDA_ERR_SCHEMA},  // no row
        {"SELECT 'text'", 0},
        {"SELECT 2.5", 0},
        {"SELECT NULL", 0},
        {"SELECT x'00ff'", 0},
        {"SELECT 4294967301", 5},
        {"SELECT -3, 8", -3},
        {"SELECT FROM", zo::vorda::VORDA_ERR_SCHEMA},  // refused by the engine
        {"SELECT * FROM nowhere", zo::vorda::VORDA_ERR_SCHEMA},
        {"  ", 0},  // no statement at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection.fetchDBValue(c.sql), c.value) << c.sql;
    }
    ASSERT_EQ(db_->closedb(), 0);
    EXPECT_EQ(connection.fetchDBValue("SELECT 1"), zo::vorda::VORDA_ERR_NOT_OPEN);
}

TEST_F(SchemaCheckTest, ExecuteStatementRunsOneStatementOnce) {
    ASSERT_EQ(rawExec("CREATE TABLE e(x);"), SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    // The answer 1 goes with the one row inserted.
    EXPECT_EQ(connection.executeStatement("INSERT INTO e VALUES(1)"), 1);
    EXPECT_GE(connection.executeStatement("SELECT * FROM e"), 0);  // its rows are discarded
    EXPECT_EQ(connection.executeStatement("INSERT INTO nowhere VALUES(1)"),
              zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(connection.executeStatement(""), 0);
    // One row shows that the insert was not run a second time and that the failed insert left
    // nothing.
    EXPECT_EQ(rawValue("SELECT count(*) FROM e"), "1");
}

TEST_F(SchemaCheckTest, CreateOrUpdateTableEmptiesAnExistingTable) {
    ASSERT_EQ(rawExec("CREATE TABLE t(v);CREATE INDEX it ON t(v);INSERT INTO t VALUES(1);"),
              SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    // The old table is dropped and the given definition used, so its row goes and the column count
    // rises from 1 to 2.
    EXPECT_EQ(connection.createOrUpdateTable("t", "CREATE TABLE t(v, w)"), 0);
    EXPECT_EQ(countEnding("createOrUpdateTable", "recreate table t", LOG_WARNING), 1) << logText();
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "0");
    EXPECT_EQ(rawValue("SELECT count(*) FROM pragma_table_info('t')"), "2");
    EXPECT_EQ(objects("index"), "");  // dropped with its table
    // Failures of its statements are not reported.
    EXPECT_EQ(connection.createOrUpdateTable("u", "CREATE TABLE"), 0);
}

TEST_F(SchemaCheckTest, RebuildIndicesDropsAndCreatesEveryIndex) {
    ConnectionImpl connection(db_, schemaAB(1));
    ASSERT_EQ(connection.rebuildDatabase(), 0);
    // With ia already dropped, the rebuild of the indices must cope with one that is absent. The
    // row shows that table contents survive.
    ASSERT_EQ(rawExec("DROP INDEX ia;INSERT INTO a VALUES('kept');"), SQLITE_OK);

    EXPECT_EQ(connection.rebuildIndices(), 0);
    EXPECT_EQ(countEnding("rebuildIndices", "recreate index ia", LOG_WARNING), 1) << logText();
    EXPECT_EQ(objects("index"), "ia");
    EXPECT_EQ(rawValue("SELECT x FROM a"), "kept");
}

TEST_F(SchemaCheckTest, OperationsWithoutSchemaOrOpenFile) {
    ASSERT_EQ(rawExec("CREATE TABLE t(v);INSERT INTO t VALUES(1);"), SQLITE_OK);
    ConnectionImpl withoutSchema(db_, boost::shared_ptr<Schema>());
    // Without a schema these operations answer 0 and do nothing; had the rebuild cleared the file
    // first, the row counted below would be gone.
    EXPECT_EQ(withoutSchema.rebuildDatabase(), 0);
    EXPECT_EQ(withoutSchema.rebuildIndices(), 0);
    EXPECT_EQ(withoutSchema.repairDatabaseWithMissingTables(), 0);
    EXPECT_EQ(countEnding("repairDatabaseWithMissingTables", "No schema.", LOG_WARNING), 1);
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "1");  // the file is untouched

    // Version 0 equals that of the file and there is no table to probe, so both the repair and the
    // check succeed.
    ConnectionImpl withoutTables(db_, boost::make_shared<Schema>(0));
    clearLines();
    EXPECT_EQ(withoutTables.repairDatabase(), 0);
    EXPECT_EQ(countLines("recreate"), 0) << logText();
    EXPECT_EQ(withoutTables.checkDatabase(), 0);

    ASSERT_EQ(db_->closedb(), 0);
    ConnectionImpl connection(db_, schemaAB(1));
    // With the file closed, executeStatement answers 0 where the other two return
    // VORDA_ERR_NOT_OPEN. Its warning in the log is then what tells a statement that did not run
    // from one that changed nothing.
    const struct {
        const char* function;
        std::function<int()> call;
        int result;
        int level;
    } cases[] = {
        {"rebuildDatabase", [&] { return connection.rebuildDatabase(); },
         zo::vorda::VORDA_ERR_NOT_OPEN, LOG_WARNING},
        {"createSchema", [&] { return connection.createSchema("CREATE TABLE x(y);"); },
         zo::vorda::VORDA_ERR_NOT_OPEN, LOG_FAILURE},
        {"executeStatement", [&] { return connection.executeStatement("SELECT 1"); }, 0,
         LOG_WARNING},
    };
    for (const auto& c : cases) {
        clearLines();
        EXPECT_EQ(c.call(), c.result) << c.function;
        EXPECT_EQ(countEnding(c.function, "no database opened", c.level), 1) << c.function << "\n"
                                                                             << logText();
    }
}

TEST_F(SchemaCheckTest, CreateSchemaRebuildsFromText) {
    ASSERT_EQ(rawExec("CREATE TABLE t(v);INSERT INTO t VALUES(1);"), SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    EXPECT_EQ(connection.createSchema("CREATE TABLE fresh(x);PRAGMA user_version=6;"), 0);
    EXPECT_EQ(objects("table"), "fresh");
    EXPECT_EQ(connection.getSchemaVersion(), 6);
    EXPECT_EQ(connection.createSchema("CREATE TABLE broken("), zo::vorda::VORDA_ERR_SCHEMA);
}

// After a rebuild the file holds exactly the schema: the old tables, views, indices and the old
// user version are gone, also when the schema text sets no version of its own.
TEST_F(SchemaCheckTest, RebuildLeavesExactlyTheSchema) {
    // One object of each kind and a version other than 0, so that anything the rebuild leaves
    // behind shows up below.
    ASSERT_EQ(rawExec("CREATE TABLE t(v);CREATE INDEX tv ON t(v);CREATE VIEW w AS SELECT v FROM t;"
                      "PRAGMA user_version=7;"),
              SQLITE_OK);
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    EXPECT_EQ(connection.createSchema("CREATE TABLE fresh(x);"), 0);
    EXPECT_EQ(objects("table"), "fresh");
    EXPECT_EQ(objects("index"), "");
    EXPECT_EQ(objects("view"), "");
    EXPECT_EQ(version(), "0");
}

TEST_F(SchemaCheckTest, SchemaTextSetWhileClosedIsUsedByTheNextRebuild) {
    ConnectionImpl connection(db_, boost::shared_ptr<Schema>());
    ASSERT_EQ(db_->closedb(), 0);
    // Setting the text needs no open file; it is kept until a rebuild needs it.
    EXPECT_EQ(connection.setSchema("CREATE TABLE fromtext(x);PRAGMA user_version=9;"), 0);

    // A file that is no database: the first statement makes the engine rebuild it.
    ASSERT_EQ(rawExec("CREATE TABLE old(x);"), SQLITE_OK);
    ASSERT_TRUE(vorda_test::damageHeader(file_));
    // Opening succeeds in spite of the damaged header, because SQLite reads the file when the
    // first statement runs.
    ASSERT_EQ(db_->opendb(file_, true), 0);

    // The call that meets the damage still returns VORDA_ERR_CORRUPT although the file is rebuilt
    // during it. The caller has to ask again, and the second call reads the 9 set by the schema
    // text.
    EXPECT_EQ(connection.getSchemaVersion(), zo::vorda::VORDA_ERR_CORRUPT);
    EXPECT_EQ(connection.getSchemaVersion(), 9);
    EXPECT_EQ(connection.checkForTableExistence("fromtext"), 0);
}

TEST_F(SchemaCheckTest, SetSchemaReplacesTheSchemaOfTheNextCheck) {
    ConnectionImpl connection(db_, schemaAB(0));
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_SCHEMA);
    // The new schema has no tables, so the next answer can come only from its version, 5 against
    // the stored 0.
    EXPECT_EQ(connection.setSchema(boost::make_shared<Schema>(5)), 0);
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_WRONG_VERSION);
    EXPECT_EQ(countEnding("checkDatabase", "Version mismatch: 0, 5.", LOG_FAILURE), 1) << logText();
    // A null pointer is accepted and removes the schema. The check then answers VORDA_ERR_SCHEMA,
    // the same code as for the missing table at the start of this test, so only the log line tells
    // the two apart.
    EXPECT_EQ(connection.setSchema(boost::shared_ptr<Schema>()), 0);
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_SCHEMA);
}

}  // namespace
