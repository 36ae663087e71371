#ifndef VEK_OSAL_H
#define VEK_OSAL_H

// The platform OS-abstraction library (libvek-osal-common), as this library calls it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A time value or a duration.
typedef struct vekOsalTime {
    int64_t sec;
    int32_t usec;
} vekOsalTime_t;

// Blocks the calling thread for the duration. A negative duration returns at once.
void vekOsalSleep(vekOsalTime_t duration);
// Current wall-clock time, comparable with the deadlines of pthread_cond_timedwait. 0 on
// success.
int vekOsalGetTime(vekOsalTime_t* now);
// Monotonic time since start-up. 0 on success.
int vekOsalGetUptime(vekOsalTime_t* now);
// a = a - b, microseconds kept in 0..999999.
void vekOsalSubtractTime(vekOsalTime_t* a, const vekOsalTime_t* b);
// Writes the calling thread's call stack to the debug output.
void vekOsalWriteBacktrace(void);

#ifdef __cplusplus
}
#endif

#endif
