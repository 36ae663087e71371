#ifndef VORDA_TESTS_WALL_CLOCK_SCRIPT_H
#define VORDA_TESTS_WALL_CLOCK_SCRIPT_H

// A wall clock that jumps, for tests of code that must not follow it.
//
// The test executables are linked with -Wl,--wrap=gettimeofday, so every call the library's
// objects make to it lands here. While a jump is set, each call answers the real time plus a
// shift that grows by the jump at every call (a clock set from the broadcast, by decades at
// once, again and again); without one, the real time.

namespace vorda_test {

// Every later gettimeofday of the library's objects is secondsPerCall further off than the one
// before; 0 restores the real clock.
void setWallClockJump(long long secondsPerCall);

}  // namespace vorda_test

#endif
