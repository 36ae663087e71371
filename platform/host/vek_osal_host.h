#ifndef VEK_OSAL_HOST_H
#define VEK_OSAL_HOST_H

// Controls of the host build of the OS-abstraction library, for tests.
//
// vekOsalSleep sleeps for real (restarting after signals) unless virtual sleep is on: then every
// call is recorded with its duration and calling thread and returns at once. vekOsalGetTime is
// the wall clock plus an offset that tests may shift.

#include <stdint.h>

#include <functional>
#include <thread>
#include <vector>

#include "vek_osal.h"

namespace vek_host {

struct RecordedSleep {
    vekOsalTime_t duration;  // as passed to vekOsalSleep
    std::thread::id thread;  // the thread that asked to sleep

    // The duration in microseconds.
    int64_t micros() const { return duration.sec * 1000000 + duration.usec; }
};

// On: every sleep is recorded and returns at once. Off (the default): sleeps are real.
void useVirtualSleep(bool on);
bool virtualSleep();
std::vector<RecordedSleep> recordedSleeps();
void clearRecordedSleeps();

// Called on the sleeping thread for every vekOsalSleep, before it sleeps (or returns, when
// virtual), with the duration asked for. An empty function removes the hook. The hook runs
// without any lock of this library held, so it may call any control here.
void setSleepHook(std::function<void(const vekOsalTime_t&)> hook);

// Moves the clock of vekOsalGetTime by seconds (added to earlier shifts); reset removes them.
void shiftWallClock(int64_t seconds);
void resetWallClock();
// Moves the clock of vekOsalGetUptime forward by seconds (added to earlier shifts), as if that
// much time had passed; reset removes the shifts.
void shiftUptime(int64_t seconds);
void resetUptime();

}  // namespace vek_host

#endif
