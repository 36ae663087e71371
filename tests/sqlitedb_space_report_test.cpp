// The free-space report of the first engine wrapper of a process. This executable holds one
// test only, so that no other wrapper was made in its process before.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "engine_script.h"
#include "platform_fixture.h"
#include "vorda/sqlitedb.h"

namespace vorda_test {
namespace {

class SqliteDbSpaceReportTest : public PlatformTest {};

TEST_F(SqliteDbSpaceReportTest, OnlyTheFirstWrapperOfTheProcessReports) {
    // Nothing scripted: the engine answers every call (the script also links the harness that
    // the test executables' wrapped engine calls go through).
    EngineScript script;
    auto first = boost::make_shared<zo::vorda::SQLiteDB>();
    const std::vector<std::string> directories = {"/tmp",       "/",        "/var/run",
                                                  "/var/local", "/var/tmp", "/usr/tmp"};
    std::vector<vek_host::CapturedLine> report = linesContaining("_printSpaceInfo(): ");
    ASSERT_EQ(directories.size(), report.size()) << logText();
    for (size_t i = 0; i < directories.size(); ++i) {
        SCOPED_TRACE(directories[i]);
        EXPECT_EQ(1, report[i].level);
        EXPECT_EQ(6, report[i].module);
        const std::string& text = report[i].text;
        const std::string prefix = "_printSpaceInfo(): " + directories[i];
        const size_t at = text.find(prefix);
        ASSERT_NE(std::string::npos, at) << text;
        const std::string rest = text.substr(at + prefix.size());
        EXPECT_TRUE(rest.rfind(":c", 0) == 0 || rest == ": Free space could not be retrieved.")
            << text;
    }

    clearLines();
    auto second = boost::make_shared<zo::vorda::SQLiteDB>();
    EXPECT_EQ(0, countLines("_printSpaceInfo(): ")) << logText();
}

}  // namespace
}  // namespace vorda_test
