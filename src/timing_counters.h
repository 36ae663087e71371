#ifndef VORDA_SRC_TIMING_COUNTERS_H
#define VORDA_SRC_TIMING_COUNTERS_H

// Arithmetic of the process-wide timing counters rowTime and stepTime.

#include <sys/time.h>

namespace zo {
namespace vorda {

// Microseconds from one wall-clock reading to a later one. Computed in signed 64 bits: on the
// 32-bit target time_t and suseconds_t are 32 bits wide, and seconds x 1000000 would overflow
// them after 35 minutes.
inline long long elapsedMicros(const timeval& from, const timeval& to) {
    return (static_cast<long long>(to.tv_sec) - static_cast<long long>(from.tv_sec)) * 1000000LL +
           (static_cast<long long>(to.tv_usec) - static_cast<long long>(from.tv_usec));
}

// Adds micros to a counter that readers of several databases on several threads add to at the
// same time. Atomic, so that no addition is lost, also where a 64-bit add takes two words;
// relaxed, because the counters order nothing else.
inline void addMicros(long long& counter, long long micros) {
    __atomic_fetch_add(&counter, micros, __ATOMIC_RELAXED);
}

// Adds the time from start until now to counter.
inline void addElapsedSince(long long& counter, const timeval& start) {
    timeval now;
    gettimeofday(&now, nullptr);
    addMicros(counter, elapsedMicros(start, now));
}

}  // namespace vorda
}  // namespace zo

#endif
