// Host build of the platform OS-abstraction library.

#include <errno.h>
#include <execinfo.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "vek_debug.h"
#include "vek_osal.h"
#include "vek_osal_host.h"

namespace {

// Provides sleeping, clocks, time subtraction and backtraces on top of POSIX and glibc calls, with
// switches that let tests control time. The sleep mode and both clock shifts are atomics read on
// each call, while the recorded sleeps and the hook share a mutex. Shifts are whole seconds added
// to the real clock, so time keeps running from the shifted point. Virtual sleep does not advance
// either clock; a test that needs that shifts them itself, for instance from the sleep hook.
std::atomic<bool> g_virtualSleep{false};
std::atomic<int64_t> g_wallClockShift{0};
std::atomic<int64_t> g_uptimeShift{0};

// Guards the recorded sleeps and the hook.
std::mutex g_sleepMutex;
std::vector<vek_host::RecordedSleep> g_sleeps;
std::function<void(const vekOsalTime_t&)> g_sleepHook;

const int64_t kMicrosPerSecond = 1000000;

// Splits the microseconds for nanosleep: 1500000 becomes 1 s and 500000000 ns.
void realSleep(int64_t micros) {
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(micros / kMicrosPerSecond);
    remaining.tv_nsec = static_cast<long>((micros % kMicrosPerSecond) * 1000);
    // An interrupted nanosleep stores the time left in its second argument, so the retry sleeps
    // only the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" void vekOsalSleep(vekOsalTime_t duration) {
    std::function<void(const vekOsalTime_t&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        // Copied under the lock and called after it, since the hook may use controls that take the
        // same mutex.
        hook = g_sleepHook;
        if (g_virtualSleep.load()) {
            g_sleeps.push_back({duration, std::this_thread::get_id()});
        }
    }
    if (hook) {
        hook(duration);
    }
    // Read again after the hook, so a hook that switches the mode decides whether this very call
    // blocks.
    if (g_virtualSleep.load()) {
        return;
    }
    int64_t micros = duration.sec * kMicrosPerSecond + duration.usec;
    if (micros > 0) {
        realSleep(micros);
    }
}

extern "C" int vekOsalGetTime(vekOsalTime_t* now) {
    if (now == nullptr) {
        return -1;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return -1;
    }
    now->sec = static_cast<int64_t>(tv.tv_sec) + g_wallClockShift.load();
    now->usec = static_cast<int32_t>(tv.tv_usec);
    return 0;
}

extern "C" int vekOsalGetUptime(vekOsalTime_t* now) {
    if (now == nullptr) {
        return -1;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return -1;
    }
    now->sec = static_cast<int64_t>(ts.tv_sec) + g_uptimeShift.load();
    now->usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

// Works in 64 bits and borrows a second when the microseconds turn negative: 5 s 200000 minus 3 s
// 700000 gives 2 s and -500000, then 1 s 500000. A null argument leaves a unchanged.
extern "C" void vekOsalSubtractTime(vekOsalTime_t* a, const vekOsalTime_t* b) {
    if (a == nullptr || b == nullptr) {
        return;
    }
    int64_t sec = a->sec - b->sec;
    int64_t usec = static_cast<int64_t>(a->usec) - b->usec;
    sec += usec / kMicrosPerSecond;
    usec %= kMicrosPerSecond;
    if (usec < 0) {
        usec += kMicrosPerSecond;
        sec -= 1;
    }
    a->sec = sec;
    a->usec = static_cast<int32_t>(usec);
}

extern "C" void vekOsalWriteBacktrace(void) {
    void* frames[64];
    int count = backtrace(frames, 64);
    // Null when its memory cannot be allocated; the raw addresses are printed instead.
    char** symbols = backtrace_symbols(frames, count);
    vekDebugOutput0("backtrace of %d frames:", count);
    for (int i = 0; i < count; ++i) {
        if (symbols != nullptr) {
            vekDebugOutput0("  #%d %s", i, symbols[i]);
        } else {
            vekDebugOutput0("  #%d %p", i, frames[i]);
        }
    }
    // The strings lie in the same block as the array, so one free releases them all.
    free(symbols);
}

namespace vek_host {

void useVirtualSleep(bool on) {
    g_virtualSleep.store(on);
}

bool virtualSleep() {
    return g_virtualSleep.load();
}

std::vector<RecordedSleep> recordedSleeps() {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    return g_sleeps;
}

void clearRecordedSleeps() {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleeps.clear();
}

void setSleepHook(std::function<void(const vekOsalTime_t&)> hook) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleepHook = std::move(hook);
}

void shiftWallClock(int64_t seconds) {
    g_wallClockShift.fetch_add(seconds);
}

void resetWallClock() {
    g_wallClockShift.store(0);
}

void shiftUptime(int64_t seconds) {
    g_uptimeShift.fetch_add(seconds);
}

void resetUptime() {
    g_uptimeShift.store(0);
}

}  // namespace vek_host
