#ifndef VORDA_TESTS_READ_FIXTURE_H
#define VORDA_TESTS_READ_FIXTURE_H

// Fixture for the engine wrapper's read paths: a database file in the test's temporary
// directory, filled by a connection of the test's own, and an engine wrapper opening it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdint.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "vorda/sqlitedb.h"
#include "vorda/vorda_stmt.h"

namespace vorda_test {

typedef boost::shared_ptr<zo::vorda::VordaStmt> StmtPtr;

// On the table of openWithThreeRows: delivers 1 and 2, then the engine fails the third step
// (abs() of the smallest integer overflows). Without ORDER BY: a sort would compute every row,
// and fail, before the first one is delivered.
const char* const kFailsOnThirdRow =
    "SELECT CASE WHEN v < 3 THEN v ELSE abs(v - v - 9223372036854775807 - 1) END FROM t";

class ReadTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        file_ = path("read.db");
    }

    void TearDown() override {
        db_.closedb();
        PlatformTest::TearDown();
    }

    // Runs sql on the file through a connection of the test's own (call before openDb).
    void populate(const std::string& sql) {
        sqlite3* handle = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file_.c_str(), &handle,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
        char* message = nullptr;
        const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(SQLITE_OK, rc) << (message != nullptr ? message : "");
        sqlite3_free(message);
        sqlite3_close(handle);
    }

    void openDb() { ASSERT_EQ(0, db_.opendb(file_, true)); }

    // Opens the file with a table t(v) holding 1, 2 and 3, in this order of rowid.
    void openWithThreeRows() {
        populate("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
        openDb();
    }

    StmtPtr prepare(const std::string& sql) {
        StmtPtr stmt;
        EXPECT_EQ(0, db_.prepareStatement(stmt, sql));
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

    // The back-off sleeps of `attempts` locked answers in a row.
    static std::vector<int64_t> lockedSleeps(int attempts) {
        std::vector<int64_t> sleeps;
        for (int n = 1; n <= attempts; ++n) {
            sleeps.push_back(137232LL * std::min(n, 15));
        }
        return sleeps;
    }

    std::string file_;
    zo::vorda::SQLiteDB db_;
};

}  // namespace vorda_test

#endif
