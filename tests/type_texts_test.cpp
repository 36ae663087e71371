#include "vorda/type_texts.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "vorda/types.h"

namespace {

using zo::vorda::resultText;
using zo::vorda::stateText;

TEST(TypeTextsTest, EveryResultHasTheNameItIsSpeltWith) {
    const struct {
        int result;
        const char* text;
    } cases[] = {
        {0, "OK"},
        {1, "OK"},
        {INT_MAX, "OK"},
        {zo::vorda::VORDA_ERR_WRONG_VERSION, "VORDA_ERR_WRONG_VERSION"},
        {zo::vorda::VORDA_ERR_SCHEMA, "VORDA_ERR_SCHEMA"},
        {zo::vorda::VORDA_ERR_NOT_OPEN, "VORDA_ERR_NOT_OPEN"},
        {zo::vorda::VORDA_ERR_LOCKED, "VORDA_ERR_LOCKED"},
        {zo::vorda::VORDA_ERR_MISUSE, "VORDA_ERR_MISUSE"},
        {zo::vorda::VORDA_ERR_FULL, "VORDA_ERR_FULL"},
        {zo::vorda::VORDA_ERR_CORRUPT, "VORDA_ERR_CORRUPT"},
        {zo::vorda::VORDA_ERR_FAILED, "VORDA_ERR_FAILED"},
        {-EAGAIN, "-EAGAIN"},
        {-EEXIST, "-EEXIST"},
        {-EINVAL, "-EINVAL"},
        {-EDEADLK, "-EDEADLK"},
        {-EPERM, "-EPERM"},
        {-1002, "UNKNOWN"},  // the gap in the codes
        {-1233, "UNKNOWN"},
        {-1235, "UNKNOWN"},
        {INT_MIN, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(resultText(c.result)), c.text) << "result " << c.result;
    }
}

TEST(TypeTextsTest, EveryStateHasItsEnumeratorsNameAndOthersAreUnknown) {
    const struct {
        int state;
        const char* text;
    } cases[] = {
        {zo::vorda::OPEN, "OPEN"},
        {zo::vorda::CLOSED, "CLOSED"},
        {zo::vorda::CLOSED_FOR_OPENDB, "CLOSED_FOR_OPENDB"},
        {zo::vorda::CLOSED_FOR_REBUILD, "CLOSED_FOR_REBUILD"},
        {zo::vorda::CLOSED_FOR_REPAIR, "CLOSED_FOR_REPAIR"},
        {zo::vorda::REOPENING, "REOPENING"},
        {zo::vorda::OPEN_FAILED, "OPEN_FAILED"},
        {-1, "UNKNOWN"},
        {7, "UNKNOWN"},
        {INT_MIN, "UNKNOWN"},
        {INT_MAX, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(stateText(c.state)), c.text) << "state " << c.state;
    }
}

// A client tells results and states apart by their texts: no two known values share one.
TEST(TypeTextsTest, NoTwoKnownValuesShareAText) {
    std::set<std::string> results;
    int known = 0;
    for (int result = -1300; result < 0; ++result) {
        const std::string text = resultText(result);
        if (text != "UNKNOWN") {
            ++known;
            EXPECT_TRUE(results.insert(text).second) << text << " for " << result;
        }
    }
    EXPECT_EQ(known, 13);

    std::set<std::string> states;
    for (int state = zo::vorda::OPEN; state <= zo::vorda::OPEN_FAILED; ++state) {
        EXPECT_TRUE(states.insert(stateText(state)).second) << stateText(state);
    }
}

}  // namespace
