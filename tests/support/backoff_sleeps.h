#ifndef VORDA_TESTS_BACKOFF_SLEEPS_H
#define VORDA_TESTS_BACKOFF_SLEEPS_H

// The sleeps the engine wrapper's locked back-off is expected to make: one step longer at each
// attempt, up to fifteen steps.

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace vorda_test {

const int64_t kLockedStepUs = 137232;

// The back-off sleeps of `attempts` locked answers in a row, in microseconds.
inline std::vector<int64_t> lockedSleeps(int attempts) {
    std::vector<int64_t> sleeps;
    for (int n = 1; n <= attempts; ++n) {
        sleeps.push_back(kLockedStepUs * std::min(n, 15));
    }
    return sleeps;
}

}  // namespace vorda_test

#endif
