/*
 * Adds a running shift, held in atomics, to successful gettimeofday results obtained through the
 * linker's __real_ symbol.
 */
#include "wall_clock_script.h"

#include <sys/time.h>

#include <atomic>

extern "C" int __real_gettimeofday(struct timeval* tv, void* tz);

namespace vorda_test {
namespace {

std::atomic<long long> jump{0};
std::atomic<long long> shift{0};

}  // namespace

void setWallClockJump(long long secondsPerCall) {
    jump.store(secondsPerCall);
    // Drops the total built up by an earlier jump.
    shift.store(0);
}

}  // namespace vorda_test

extern "C" int __wrap_gettimeofday(struct timeval* tv, void* tz) {
    const int rc = __real_gettimeofday(tv, tz);
    const long long step = vorda_test::jump.load();
    if (rc == 0 && tv != nullptr && step != 0) {
        // fetch_add returns the old total, hence the second step: a jump of 10 adds 10, then 20.
        tv->tv_sec += static_cast<time_t>(vorda_test::shift.fetch_add(step) + step);
    }
    return rc;
}
