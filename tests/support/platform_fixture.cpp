/*
 * Puts the host platform's shared state into a known condition before each test and again after
 * it, and gives the test a directory of its own. The queries in between keep no copy: each one
 * asks vek_host again, so its answer covers what was recorded up to that call. The counting and
 * summing helpers build on the filtering ones.
 */
#include "platform_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace vorda_test {

namespace {

const int kCaptureThreshold = 4000;

std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp, giving /tmp/vorda-test-XXXXXX.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorda-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
    // pattern then holds the final name.
    if (mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
        // The empty string tells TearDown that there is no directory to remove.
        return std::string();
    }
    return pattern;
}

}  // namespace

void PlatformTest::SetUp() {
    vek_host::startCapture(kCaptureThreshold);
    vek_host::clearCaptured();
    vek_host::useVirtualSleep(true);
    vek_host::clearRecordedSleeps();
    vek_host::setSleepHook(nullptr);
    vek_host::setCaptureHook(nullptr);
    vek_host::resetWallClock();
    vek_host::resetUptime();
    kemo2_host::resetMedia();
    tempDir_ = makeTempDir();
}

void PlatformTest::TearDown() {
    // Must come before clearCaptured below, which drops the lines that logText prints.
    if (HasFailure()) {
        std::cerr << "captured log lines:\n" << logText();
    }
    kemo2_host::resetMedia();
    vek_host::setSleepHook(nullptr);
    vek_host::setCaptureHook(nullptr);
    vek_host::resetWallClock();
    vek_host::resetUptime();
    vek_host::clearRecordedSleeps();
    vek_host::clearCaptured();
    vek_host::stopCapture();
    if (!tempDir_.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, so leftovers don't
        // fail the test.
        std::filesystem::remove_all(tempDir_, ignored);
    }
}

std::string PlatformTest::path(const std::string& name) const {
    return tempDir_ + "/" + name;
}

std::vector<vek_host::CapturedLine> PlatformTest::lines() const {
    return vek_host::capturedLines();
}

std::vector<vek_host::CapturedLine> PlatformTest::linesAtLevel(int level) const {
    std::vector<vek_host::CapturedLine> found;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        if (line.level == level) {
            found.push_back(line);
        }
    }
    return found;
}

std::vector<vek_host::CapturedLine> PlatformTest::linesContaining(const std::string& text) const {
    std::vector<vek_host::CapturedLine> found;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        if (line.text.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

int PlatformTest::countLines(const std::string& text, int level) const {
    int count = 0;
    for (const vek_host::CapturedLine& line : linesContaining(text)) {
        // A negative level matches every level. A line counts once, however often it contains the
        // text.
        if (level < 0 || line.level == level) {
            ++count;
        }
    }
    return count;
}

std::string PlatformTest::logText() const {
    std::string text;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        text += std::to_string(line.level) + " " + line.text + "\n";
    }
    return text;
}

std::vector<int64_t> PlatformTest::sleepsMicros() const {
    std::vector<int64_t> micros;
    for (const vek_host::RecordedSleep& sleep : vek_host::recordedSleeps()) {
        micros.push_back(sleep.micros());
    }
    return micros;
}

// Recorded sleeps of 23238 and 46476 microseconds give 69714.
int64_t PlatformTest::totalSleepMicros() const {
    int64_t total = 0;
    for (int64_t micros : sleepsMicros()) {
        total += micros;
    }
    return total;
}

}  // namespace vorda_test
