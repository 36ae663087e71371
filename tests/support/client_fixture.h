#ifndef VORDA_TESTS_CLIENT_FIXTURE_H
#define VORDA_TESTS_CLIENT_FIXTURE_H

// Fixture for the tests of the client objects (commands, readers, connections): the engine
// wrapper's fixture with its wrapper open on a fresh file, a second raw SQLite handle on the same
// file for looking behind the library's back, and helpers to match log lines.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "engine_fixture.h"
#include "log.h"
#include "raw_sql.h"
#include "vorda/sqlitedb.h"

namespace vorda_test {

class ClientTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        openFile();
    }

    // Runs sql on a raw handle of its own (see raw_sql.h): the engine's result code.
    int rawExec(const std::string& sql) const { return vorda_test::rawExec(file_, sql); }

    // The first column of the first row of sql, read on a raw handle, as text (see raw_sql.h).
    std::string rawValue(const std::string& sql) const { return vorda_test::rawValue(file_, sql); }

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
};

}  // namespace vorda_test

#endif
