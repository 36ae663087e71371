// The SQLite build the library runs on must offer what the library relies on.

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

TEST(EngineBuildTest, IsThreadSafe) {
    // 0 would mean a build without mutexes: the library's handles are used from many threads.
    EXPECT_NE(0, sqlite3_threadsafe());
}

TEST(EngineBuildTest, IsAtLeastTheInterfaceVersionUsed) {
    EXPECT_GE(sqlite3_libversion_number(), 3008011) << sqlite3_libversion();
}

TEST(EngineBuildTest, StepAfterTheEndStartsTheStatementAgain) {
    // The read paths step a finished statement again and rely on the engine resetting it.
    EXPECT_EQ(0, sqlite3_compileoption_used("OMIT_AUTORESET"));
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr));
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
