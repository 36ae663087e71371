#include "wall_clock_script.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

extern "C" int __real_gettimeofday(struct timeval* tv, void* tz);
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec* tp);

namespace vorda_test {
namespace {

std::atomic<long long> jump{0};
std::atomic<long long> shift{0};

// The shift of the next wall-clock reading (0 without a jump).
long long nextShift() {
    const long long step = jump.load();
    return step != 0 ? shift.fetch_add(step) + step : 0;
}

}  // namespace

void setWallClockJump(long long secondsPerCall) {
    jump.store(secondsPerCall);
    // Drops the total built up by an earlier jump.
    shift.store(0);
}

}  // namespace vorda_test

extern "C" int __wrap_gettimeofday(struct timeval* tv, void* tz) {
    const int rc = __real_gettimeofday(tv, tz);
    if (rc == 0 && tv != nullptr) {
        tv->tv_sec += static_cast<time_t>(vorda_test::nextShift());
    }
    return rc;
}

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec* tp) {
    const int rc = __real_clock_gettime(clock, tp);
    if (rc == 0 && tp != nullptr && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        tp->tv_sec += static_cast<time_t>(vorda_test::nextShift());
    }
    return rc;
}
