#ifndef VORDA_TESTS_PLATFORM_FIXTURE_H
#define VORDA_TESTS_PLATFORM_FIXTURE_H

// Base fixture for tests that run the library on the host platform libraries.
//
// For each test: log lines up to level 4000 are captured in memory (nothing is written), every
// platform sleep is recorded and returns at once, the sleep hook is removed, the wall clock is
// unshifted, the media service is empty, and an empty temporary directory exists (removed
// afterwards). A failing test prints the lines it captured.

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "kemo2_media_host.h"
#include "vek_debug_host.h"
#include "vek_osal_host.h"

namespace vorda_test {

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The test's temporary directory, and a path inside it.
    const std::string& tempDir() const { return tempDir_; }
    std::string path(const std::string& name) const;

    // Captured log lines: all, at exactly one level, containing a text.
    std::vector<vek_host::CapturedLine> lines() const;
    std::vector<vek_host::CapturedLine> linesAtLevel(int level) const;
    std::vector<vek_host::CapturedLine> linesContaining(const std::string& text) const;
    // How many captured lines contain text (at the given level, when one is given).
    int countLines(const std::string& text, int level = -1) const;
    bool logged(const std::string& text, int level = -1) const {
        return countLines(text, level) > 0;
    }
    // All captured lines, one per row, prefixed with their level: for failure messages.
    std::string logText() const;
    void clearLines() { vek_host::clearCaptured(); }

    // Durations of the recorded sleeps in microseconds, in order.
    std::vector<int64_t> sleepsMicros() const;
    int64_t totalSleepMicros() const;
    void clearSleeps() { vek_host::clearRecordedSleeps(); }

  private:
    std::string tempDir_;
};

}  // namespace vorda_test

#endif
