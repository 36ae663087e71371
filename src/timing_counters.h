#ifndef VORDA_SRC_TIMING_COUNTERS_H
#define VORDA_SRC_TIMING_COUNTERS_H

// Arithmetic of the process-wide timing counters rowTime and stepTime.
//
// Elapsed times are read off the monotonic clock: the wall clock of a device is set from the
// broadcast some time after boot, often by decades at once, and may be set back, which would
// add years to a counter or make a difference negative.

#include <time.h>

namespace zo {
namespace vorda {

// A reading of the monotonic clock.
inline timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Microseconds from one reading to a later one. Computed in signed 64 bits: on the 32-bit
// target time_t is 32 bits wide, and seconds x 1000000 would overflow it.
inline long long elapsedMicros(const timespec& from, const timespec& to) {
    return (static_cast<long long>(to.tv_sec) - static_cast<long long>(from.tv_sec)) * 1000000LL +
           (static_cast<long long>(to.tv_nsec) - static_cast<long long>(from.tv_nsec)) / 1000;
}

// Adds micros to a counter that readers of several databases on several threads add to at the
// same time. Atomic, so that no addition is lost, also where a 64-bit add takes two words;
// relaxed, because the counters order nothing else.
inline void addMicros(long long& counter, long long micros) {
    __atomic_fetch_add(&counter, micros, __ATOMIC_RELAXED);
}

// Adds the time from start until now to counter.
inline void addElapsedSince(long long& counter, const timespec& start) {
    addMicros(counter, elapsedMicros(start, monotonicNow()));
}

}  // namespace vorda
}  // namespace zo

#endif
