#ifndef VEK_DEBUG_HOST_H
#define VEK_DEBUG_HOST_H

// Controls of the host build of the debug library, for tests.
//
// The host library writes a line when the record's level (word0 & 0xffff) is at most the
// threshold. At start-up the threshold is read from VEK_DEBUG_LEVEL (default 1000) and lines go
// to the file named by VEK_DEBUG_FILE (opened for appending) or else to standard error. Every
// line is written with one write(2) at once, so lines of several threads and processes never
// interleave and a crash loses none that were written.
//
// The level and module of an output line are those of the last level check made on the same
// thread, which the calling convention puts right before the output.

#include <functional>
#include <string>
#include <vector>

namespace vek_host {

struct CapturedLine {
    int module;
    int level;
    std::string text;  // the formatted line, without the newline
};

// Lines at or below threshold are kept in memory from now on instead of being written.
void startCapture(int threshold);
// Writes lines again, at the threshold that was in force before startCapture. The captured
// lines are kept until clearCaptured.
void stopCapture();
bool capturing();
std::vector<CapturedLine> capturedLines();
void clearCaptured();

// Called on the writing thread for every captured line, after it was captured and with no lock
// of this library held, so that a test can act at the moment a line is written (the hook may
// write lines itself; it is not called again for those). An empty function removes it.
void setCaptureHook(std::function<void(const CapturedLine&)> hook);

// The highest level written (or captured).
void setThreshold(int threshold);
int threshold();

}  // namespace vek_host

#endif
