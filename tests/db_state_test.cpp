/*
 * Checks the state-to-name function against a table of states and expected texts, with "UNKNOWN"
 * as the answer for the rest.
 */
#include "db_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "vorda/types.h"

namespace {

TEST(DbStateNameTest, NamesTheClosedAndOpenStatesAndNothingElse) {
    struct Case {
        int state;
        const char* name;
    };
    // REOPENING and OPEN_FAILED are real states, yet they expect "UNKNOWN", just as -1 or INT_MAX
    // does.
    const Case cases[] = {
        {zo::vorda::OPEN, "OPEN"},
        {zo::vorda::CLOSED, "CLOSED"},
        {zo::vorda::CLOSED_FOR_OPENDB, "CLOSED_FOR_OPENDB"},
        {zo::vorda::CLOSED_FOR_REBUILD, "CLOSED_FOR_REBUILD"},
        {zo::vorda::CLOSED_FOR_REPAIR, "CLOSED_FOR_REPAIR"},
        {zo::vorda::REOPENING, "UNKNOWN"},
        {zo::vorda::OPEN_FAILED, "UNKNOWN"},
        {-1, "UNKNOWN"},
        {7, "UNKNOWN"},
        {INT_MIN, "UNKNOWN"},
        {INT_MAX, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The std::string makes this compare characters, not pointer addresses.
        EXPECT_EQ(std::string(c.name), zo::vorda::dbStateName(c.state)) << "state " << c.state;
    }
}

}  // namespace
