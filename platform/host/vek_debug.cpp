// Host build of the platform debug library.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vek_debug.h"
#include "vek_debug_host.h"

namespace {

// Formats debug lines and writes them to a descriptor or, while a test captures, keeps them in
// memory. A caller runs the level check first, which leaves module and level in a thread-local
// record; the output call on the same thread tags a captured line from that record. The output
// call compares nothing with the threshold itself, so a line sent without a check still goes out.
// The threshold is atomic and shared by all threads, while one mutex guards the captured lines and
// the hook.
const int kDefaultThreshold = 1000;

// Read by every level check without a lock.
std::atomic<int> g_threshold{kDefaultThreshold};
std::atomic<bool> g_capturing{false};

// Guards the capture buffer and the threshold saved while capturing.
std::mutex g_captureMutex;
std::vector<vek_host::CapturedLine> g_captured;
int g_savedThreshold = kDefaultThreshold;
std::function<void(const vek_host::CapturedLine&)> g_captureHook;
// Set while this thread runs the hook: a line the hook writes is still captured but does not call
// the hook again, which would otherwise recurse.
thread_local bool t_inCaptureHook = false;

// Where lines go; set once at start-up.
int g_outputFd = STDERR_FILENO;

struct CheckedRecord {
    int module;
    int level;
};
// The level check runs at every log site of its callers, enabled or not, so the record is
// reached in the initial-exec model (one thread-pointer load, no __tls_get_addr call). That
// model holds because this library is linked by its users, never loaded with dlopen.
__attribute__((tls_model("initial-exec"))) thread_local CheckedRecord t_lastChecked = {0, 0};

// Takes a decimal number from 0 to 65535, the range of the 16-bit level field. "3000" gives 3000;
// "3000x", "-1", "70000", an empty or an unset variable give the fallback.
int parseLevel(const char* text, int fallback) {
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old value would look like an overflow.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0xffff) {
        return fallback;
    }
    return static_cast<int>(value);
}

// Runs when the library is loaded. The variables it sets are constant-initialized, so no later
// initializer overwrites them.
__attribute__((constructor)) void readEnvironment() {
    int level = parseLevel(getenv("VEK_DEBUG_LEVEL"), kDefaultThreshold);
    g_threshold.store(level);
    g_savedThreshold = level;
    const char* file = getenv("VEK_DEBUG_FILE");
    if (file != nullptr && *file != '\0') {
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            g_outputFd = fd;
        } else {
            dprintf(STDERR_FILENO,
                    "vek-debug: cannot open VEK_DEBUG_FILE %s (%s); writing to "
                    "standard error\n",
                    file, strerror(errno));
        }
    }
}

// One write(2) for the whole line; a short write (signal, full pipe) continues with the rest.
void writeLine(const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(g_outputFd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other error drops the rest of the line; the caller is not told.
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

// Splits word0: 0x00050bb8 is module 5, level 3000, which a threshold of 1000 rejects. The pair is
// remembered even then.
extern "C" int vekDebugCheckLevelGetFrameAndChunk(vekDebugLevelRecord_t* record) {
    if (record == nullptr) {
        return 0;
    }
    int level = static_cast<int>(record->word0 & 0xffffu);
    t_lastChecked.module = static_cast<int>(record->word0 >> 16);
    t_lastChecked.level = level;
    return level <= g_threshold.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" int vekDebugOutput0(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    char small[1024];
    std::string large;
    const char* text = small;

    va_list args;
    va_start(args, format);
    // The size passed is one less than the buffer, so up to 1022 characters fit and the newline
    // has room.
    int length = vsnprintf(small, sizeof(small) - 1, format, args);
    va_end(args);
    if (length < 0) {
        return -1;
    }
    if (static_cast<size_t>(length) >= sizeof(small) - 1) {
        large.resize(static_cast<size_t>(length) + 1);
        // The first pass used up the argument list, so it is started again.
        va_start(args, format);
        vsnprintf(&large[0], large.size(), format, args);
        va_end(args);
        text = large.c_str();
    }

    if (g_capturing.load()) {
        std::function<void(const vek_host::CapturedLine&)> hook;
        vek_host::CapturedLine line;
        bool captured = false;
        {
            std::lock_guard<std::mutex> lock(g_captureMutex);
            // Checked again under the lock, because stopCapture may have run since; the line is
            // then written normally.
            if (g_capturing.load()) {
                line = {t_lastChecked.module, t_lastChecked.level,
                        std::string(text, static_cast<size_t>(length))};
                g_captured.push_back(line);
                // Copied so that it can run after the lock is released and may itself call the
                // capture controls.
                hook = g_captureHook;
                captured = true;
            }
        }
        if (hook && !t_inCaptureHook) {
            t_inCaptureHook = true;
            hook(line);
            t_inCaptureHook = false;
        }
        if (captured) {
            return length;
        }
    }

    if (text == small) {
        // Replaces the terminating zero, so text and newline go out in one buffer.
        small[length] = '\n';
        writeLine(small, static_cast<size_t>(length) + 1);
    } else {
        large[static_cast<size_t>(length)] = '\n';
        writeLine(large.data(), static_cast<size_t>(length) + 1);
    }
    return length;
}

namespace vek_host {

void startCapture(int threshold) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    // A second start without a stop must not save the capture threshold as the one to restore.
    if (!g_capturing.load()) {
        g_savedThreshold = g_threshold.load();
    }
    g_threshold.store(threshold);
    g_capturing.store(true);
}

void stopCapture() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_capturing.load()) {
        g_capturing.store(false);
        g_threshold.store(g_savedThreshold);
    }
}

bool capturing() {
    return g_capturing.load();
}

std::vector<CapturedLine> capturedLines() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    return g_captured;
}

void clearCaptured() {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_captured.clear();
}

void setCaptureHook(std::function<void(const CapturedLine&)> hook) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_captureHook = std::move(hook);
}

void setThreshold(int threshold) {
    g_threshold.store(threshold);
}

int threshold() {
    return g_threshold.load();
}

}  // namespace vek_host
