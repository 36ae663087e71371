#ifndef VORDA_TESTS_CLIENT_FIXTURE_H
#define VORDA_TESTS_CLIENT_FIXTURE_H

// Fixture for the tests of the client objects (commands, readers, connections): an engine
// wrapper open on a fresh file in the test's temporary directory, a second raw SQLite handle
// on the same file for looking behind the library's back, and helpers to match log lines.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "log.h"
#include "platform_fixture.h"
#include "vorda/sqlitedb.h"

namespace vorda_test {

class ClientTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        file_ = path("client.db");
        engine_ = boost::make_shared<zo::vorda::SQLiteDB>();
        ASSERT_EQ(engine_->opendb(file_, true), 0);
    }

    void TearDown() override {
        if (engine_ && engine_->hasdb()) {
            engine_->closedb();
        }
        engine_.reset();
        PlatformTest::TearDown();
    }

    // Runs sql on a raw handle of its own (busy timeout 0, closed afterwards): the engine's
    // result code.
    int rawExec(const std::string& sql) const {
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_close(handle);
        return rc;
    }

    // The first column of the first row of sql, read on a raw handle, as text ("<none>"
    // without a row, "<null>" for NULL, "<error N>" on failure).
    std::string rawValue(const std::string& sql) const {
        sqlite3* handle = nullptr;
        std::string value = "<none>";
        int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(
                handle, sql.c_str(),
                [](void* out, int, char** cells, char**) {
                    *static_cast<std::string*>(out) = cells[0] ? cells[0] : "<null>";
                    return 1;  // the first row is enough
                },
                &value, nullptr);
        }
        sqlite3_close(handle);
        if (rc != SQLITE_OK && rc != SQLITE_ABORT) {
            return "<error " + std::to_string(rc) + ">";
        }
        return value;
    }

    // "[<thread id> <address>]" as the library's lines print an object on this thread.
    static std::string tag(const void* object) {
        char text[64];
        snprintf(text, sizeof text, "[%d %p]", zo::vorda::threadId(), object);
        return text;
    }

    // How many captured lines end with "<function>(): <text>" (at level, when given).
    int countEnding(const std::string& function, const std::string& text, int level = -1) const {
        const std::string ending = function + "(): " + text;
        int count = 0;
        for (const vek_host::CapturedLine& line : lines()) {
            if ((level < 0 || line.level == level) && line.text.size() >= ending.size() &&
                line.text.compare(line.text.size() - ending.size(), ending.size(), ending) == 0) {
                ++count;
            }
        }
        return count;
    }

    // How many captured lines are exactly text (at level, when given).
    int countExact(const std::string& text, int level = -1) const {
        int count = 0;
        for (const vek_host::CapturedLine& line : lines()) {
            if ((level < 0 || line.level == level) && line.text == text) {
                ++count;
            }
        }
        return count;
    }

    std::string file_;
    boost::shared_ptr<zo::vorda::SQLiteDB> engine_;
};

}  // namespace vorda_test

#endif
