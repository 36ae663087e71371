#ifndef VORDA_TESTS_WALL_CLOCK_SCRIPT_H
#define VORDA_TESTS_WALL_CLOCK_SCRIPT_H

// A wall clock that jumps, for tests of code that must not follow it.
//
// The test executables are linked with -Wl,--wrap=gettimeofday and -Wl,--wrap=clock_gettime,
// so every call the library's objects make to them lands here. While a jump is set, each reading
// of the wall clock (gettimeofday, and clock_gettime of CLOCK_REALTIME or CLOCK_REALTIME_COARSE)
// answers the real time plus a shift that grows by the jump at every such call (a clock set from
// the broadcast, by decades at once, again and again); without one, the real time. Every other
// clock of clock_gettime (the monotonic ones) is answered as it is.

namespace vorda_test {

// Every later reading of the wall clock by the library's objects is secondsPerCall further off
// than the one before; 0 restores the real clock.
void setWallClockJump(long long secondsPerCall);

}  // namespace vorda_test

#endif
