#ifndef VORDA_TESTS_READ_FIXTURE_H
#define VORDA_TESTS_READ_FIXTURE_H

// Fixture for the engine wrapper's read paths: the engine wrapper's fixture, with its file filled
// by a connection of the test's own before the wrapper opens it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "raw_sql.h"
#include "vorda/sqlitedb.h"
#include "vorda/vorda_stmt.h"

namespace vorda_test {

typedef boost::shared_ptr<zo::vorda::VordaStmt> StmtPtr;

// On the table of openWithThreeRows: delivers 1 and 2, then the engine fails the third step
// (abs() of the smallest integer overflows). Without ORDER BY: a sort would compute every row,
// and fail, before the first one is delivered.
const char* const kFailsOnThirdRow =
    "SELECT CASE WHEN v < 3 THEN v ELSE abs(v - v - 9223372036854775807 - 1) END FROM t";

class ReadTest : public EngineTest {
  protected:
    // Runs sql on the file through a connection of the test's own (call before openFile).
    void populate(const std::string& sql) { EXPECT_EQ(SQLITE_OK, rawExec(file_, sql)) << sql; }

    // Opens the file with a table t(v) holding 1, 2 and 3, in this order of rowid.
    void openWithThreeRows() {
        populate("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
        openFile();
    }

    StmtPtr prepare(const std::string& sql) {
        StmtPtr stmt;
        EXPECT_EQ(0, db_->prepareStatement(stmt, sql));
        EXPECT_TRUE(stmt) << sql;
        return stmt;
    }

    // The sleeps of a read that met SQLITE_BUSY on every one of its 50 attempts.
    static std::vector<int64_t> busySleeps() {
        std::vector<int64_t> sleeps;
        for (int n = 1; n <= 49; ++n) {
            sleeps.push_back(23238LL * n);
        }
        return sleeps;
    }
};

}  // namespace vorda_test

#endif
