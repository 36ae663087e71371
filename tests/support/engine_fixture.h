#ifndef VORDA_TESTS_ENGINE_FIXTURE_H
#define VORDA_TESTS_ENGINE_FIXTURE_H

// Fixture for the tests of the engine wrapper: a fresh SQLiteDB per test, a database file in
// the test's directory, reads through the wrapper's own statements (or through a separate raw
// handle, see raw_sql.h), and a check that another thread gets through the wrapper's mutex.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform_fixture.h"
#include "raw_sql.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace vorda_test {

// The rows of a read by type: per row, the texts and the numbers of its cells.
typedef std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >
    TypedRows;

class EngineTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        file_ = path("engine.db");
        db_ = boost::make_shared<zo::vorda::SQLiteDB>();
    }

    void TearDown() override {
        if (db_ && db_->hasdb()) {
            db_->closedb();
        }
        db_.reset();
        PlatformTest::TearDown();
    }

    // Opens file_ (created when missing) and expects success.
    void openFile() { ASSERT_EQ(0, db_->opendb(file_, true)); }

    // The engine statement behind a statement of the wrapper (null while invalid).
    static sqlite3_stmt* engineStmt(const boost::shared_ptr<zo::vorda::VordaStmt>& stmt) {
        return static_cast<zo::vorda::VordaStmtImpl*>(stmt.get())->stmtGet();
    }

    // The first column of the first row of sql, read through the wrapper; -1 without a row.
    long long scalar(const std::string& sql) {
        boost::shared_ptr<zo::vorda::VordaStmt> stmt;
        EXPECT_EQ(0, db_->prepareStatement(stmt, sql)) << sql;
        if (!stmt) {
            return -1;
        }
        EXPECT_GE(db_->runStatement(stmt), 0) << sql;
        sqlite3_stmt* engine = engineStmt(stmt);
        if (engine == nullptr || sqlite3_data_count(engine) == 0) {
            return -1;
        }
        return sqlite3_column_int64(engine, 0);
    }

    // Runs work on another thread and reports whether it finished. It waits in real time only
    // when the work is stuck (behind a mutex that should have been free): then the thread is
    // left behind and false returned.
    static bool finishesOnOtherThread(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void> >();
        std::future<void> finished = done->get_future();
        std::thread worker([work, done] {
            work();
            done->set_value();
        });
        if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            worker.detach();
            return false;
        }
        worker.join();
        return true;
    }

    std::string file_;
    boost::shared_ptr<zo::vorda::SQLiteDB> db_;
};

}  // namespace vorda_test

#endif
