// The host OS-abstraction library: real and virtual sleep, the clocks and their shift, time
// subtraction and the back-trace.

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform_fixture.h"
#include "vek_osal.h"
#include "vek_osal_host.h"

namespace {

// Both fields are signed and may be out of normal range: {-2, 0} gives -2000000 and {1, -1000000}
// gives 0.
int64_t micros(const vekOsalTime_t& t) {
    return t.sec * 1000000 + t.usec;
}

// The status is checked with EXPECT_EQ because an ASSERT macro needs a function returning void;
// after a failed read the caller still gets a number, but the test is marked failed.
int64_t uptimeMicros() {
    vekOsalTime_t now;
    EXPECT_EQ(0, vekOsalGetUptime(&now));
    return micros(now);
}

// Real sleeps: the platform fixture is not used, virtual sleep stays off.
class RealSleepTest : public ::testing::Test {
  protected:
    // Set before each test of this class, so that vekOsalSleep really blocks even if virtual sleep
    // was on before.
    void SetUp() override { vek_host::useVirtualSleep(false); }
};

TEST_F(RealSleepTest, NegativeOrZeroDurationReturnsAtOnce) {
    // Each pair adds up to zero or less, even where one field alone is positive: {-3600, 999999}
    // is -3599000001 microseconds and {1, -1000000} is exactly 0. Testing the sign of the seconds
    // alone would let the last one through.
    const vekOsalTime_t durations[] = {{-1, 0}, {0, -1}, {-3600, 999999}, {0, 0}, {1, -1000000}};
    for (const vekOsalTime_t& duration : durations) {
        int64_t before = uptimeMicros();
        vekOsalSleep(duration);
        // The bound of 100 ms leaves room for a slow scheduler while still catching a sleep of a
        // full second.
        EXPECT_LT(uptimeMicros() - before, 100000) << duration.sec << "s " << duration.usec;
    }
}

// The empty body matters: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt a sleep.
void ignoreSignal(int) {}

TEST_F(RealSleepTest, SleepLastsItsDurationThroughSignals) {
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: nanosleep is interrupted
    struct sigaction previous;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    const int64_t kDuration = 30000;
    // Not atomic: the sleeper writes it and the test reads it after join(), which orders the two
    // accesses.
    int64_t slept = 0;
    std::thread sleeper([&] {
        sleeping = true;
        int64_t before = uptimeMicros();
        vekOsalSleep({0, static_cast<int32_t>(kDuration)});
        slept = uptimeMicros() - before;
        done = true;
    });
    pthread_t handle = sleeper.native_handle();
    // Signals start once the thread is about to sleep. The first may still arrive before the sleep
    // begins, which is why they are sent repeatedly.
    while (!sleeping) {
        std::this_thread::yield();
    }
    while (!done) {
        // The thread may end between the check of done and this call; the handle stays valid
        // because the thread is not joined yet. One signal about every 2 ms interrupts a 30 ms
        // sleep many times.
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sleeper.join();
    // Restored after the join, when no further signal is sent that could meet the default action.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, kDuration);
}

// --- Virtual sleep -----------------------------------------------------------------------------

class OsalTest : public vorda_test::PlatformTest {};

TEST_F(OsalTest, VirtualSleepRecordsDurationAndThreadAndReturnsAtOnce) {
    int64_t before = uptimeMicros();
    vekOsalSleep({3600, 0});
    std::thread::id other;
    // Joining at once fixes the order of the records: this sleep is second and the negative one
    // below is third.
    std::thread([&other] {
        other = std::this_thread::get_id();
        vekOsalSleep({0, 137232});
    }).join();
    vekOsalSleep({-2, 0});
    // An hour was asked for, so staying under one second shows that nothing really slept.
    EXPECT_LT(uptimeMicros() - before, 1000000);

    std::vector<vek_host::RecordedSleep> sleeps = vek_host::recordedSleeps();
    ASSERT_EQ(3u, sleeps.size());
    EXPECT_EQ(3600, sleeps[0].duration.sec);
    EXPECT_EQ(std::this_thread::get_id(), sleeps[0].thread);
    EXPECT_EQ(137232, sleeps[1].micros());
    EXPECT_EQ(other, sleeps[1].thread);
    EXPECT_EQ(-2000000, sleeps[2].micros());
    EXPECT_EQ((std::vector<int64_t>{3600000000LL, 137232, -2000000}), sleepsMicros());

    vek_host::clearRecordedSleeps();
    EXPECT_TRUE(vek_host::recordedSleeps().empty());
}

TEST_F(OsalTest, SleepHookRunsOnTheSleepingThreadAndMayChangeTheControls) {
    std::vector<std::thread::id> hookThreads;
    std::vector<int64_t> hookDurations;
    // Runs on the sleeping thread, so the vectors are read after that thread is joined. Removing
    // the hook is the last step, after the captured references have been used; it would deadlock
    // if the hook ran under a lock that setSleepHook takes too.
    vek_host::setSleepHook([&](const vekOsalTime_t& duration) {
        hookThreads.push_back(std::this_thread::get_id());
        hookDurations.push_back(micros(duration));
        vek_host::setSleepHook(nullptr);  // a hook may remove itself
    });
    std::thread::id sleeper;
    std::thread([&sleeper] {
        sleeper = std::this_thread::get_id();
        vekOsalSleep({0, 43248});
    }).join();
    vekOsalSleep({0, 86496});

    ASSERT_EQ(1u, hookThreads.size());
    EXPECT_EQ(sleeper, hookThreads[0]);
    EXPECT_EQ(43248, hookDurations[0]);
    // The second sleep finds no hook but is still recorded: two records against one hook call.
    EXPECT_EQ(2u, vek_host::recordedSleeps().size());
}

TEST_F(OsalTest, SleepsOfManyThreadsAreAllRecorded) {
    const int kThreads = 8;
    const int kSleeps = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int n = 0; n < kSleeps; ++n) {
                vekOsalSleep({0, 1});
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kSleeps), vek_host::recordedSleeps().size());
    // Each sleep lasts 1 microsecond, so 8 threads with 200 sleeps give 1600 both as count and as
    // sum.
    EXPECT_EQ(kThreads * kSleeps, totalSleepMicros());
}

// --- Clocks ------------------------------------------------------------------------------------

TEST_F(OsalTest, WallClockFollowsTheSystemClockAndItsShift) {
    struct timeval before;
    // Read before the clock under test, so its seconds are a lower bound; the 2 seconds of slack
    // cover a second boundary and a slow run.
    gettimeofday(&before, nullptr);
    vekOsalTime_t now;
    ASSERT_EQ(0, vekOsalGetTime(&now));
    EXPECT_LE(before.tv_sec, now.sec);
    EXPECT_LE(now.sec, before.tv_sec + 2);
    EXPECT_GE(now.usec, 0);
    EXPECT_LE(now.usec, 999999);

    int64_t uptime = uptimeMicros();
    vek_host::shiftWallClock(3600);
    // Shifts add up: 3600 - 600 = 3000. If the second call replaced the first, the clock would be
    // 600 seconds behind and the lower bound would fail.
    vek_host::shiftWallClock(-600);
    vekOsalTime_t shifted;
    ASSERT_EQ(0, vekOsalGetTime(&shifted));
    EXPECT_GE(shifted.sec, before.tv_sec + 3000);
    EXPECT_LE(shifted.sec, before.tv_sec + 3002);
    EXPECT_LT(uptimeMicros() - uptime, 2000000) << "uptime must not follow the shift";

    vek_host::resetWallClock();
    ASSERT_EQ(0, vekOsalGetTime(&now));
    EXPECT_LE(now.sec, before.tv_sec + 2);
}

TEST_F(OsalTest, UptimeNeverGoesBack) {
    int64_t last = uptimeMicros();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = uptimeMicros();
        // Equal values are allowed, since two reads can fall within the same microsecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(OsalSubtractTest, ResultKeepsMicrosecondsInRange) {
    struct Case {
        vekOsalTime_t a, b, expected;
    };
    // The microseconds of a result lie in 0 to 999999 and the seconds carry the sign. For {3, 0} -
    // {10, 1} the fields give -7 and -1; borrowing one second turns them into -8 and 999999, which
    // is still -7.000001 seconds.
    const Case cases[] = {
        {{10, 500000}, {3, 200000}, {7, 300000}},
        {{10, 200000}, {3, 500000}, {6, 700000}},  // borrow
        {{10, 0}, {10, 0}, {0, 0}},
        {{3, 0}, {10, 1}, {-8, 999999}},        // negative result
        {{0, 2500000}, {0, 0}, {2, 500000}},    // microseconds beyond a second
        {{0, -1500000}, {0, 0}, {-2, 500000}},  // negative microseconds
        {{1LL << 40, 1}, {0, 2}, {(1LL << 40) - 1, 999999}},
    };
    for (const Case& c : cases) {
        // The result is written over the first argument, so a copy is passed and the messages can
        // still print the original operands.
        vekOsalTime_t a = c.a;
        vekOsalSubtractTime(&a, &c.b);
        EXPECT_EQ(c.expected.sec, a.sec) << c.a.sec << "." << c.a.usec << " - " << c.b.sec;
        EXPECT_EQ(c.expected.usec, a.usec) << c.a.sec << "." << c.a.usec << " - " << c.b.sec;
    }
}

// --- Back-trace --------------------------------------------------------------------------------

TEST_F(OsalTest, BacktraceIsWrittenThroughTheDebugOutput) {
    vekOsalWriteBacktrace();
    std::vector<vek_host::CapturedLine> written = lines();
    ASSERT_GE(written.size(), 3u) << logText();
    EXPECT_NE(std::string::npos, written[0].text.find("backtrace")) << logText();
    // Frame 0 appears once; the search text with its # and blank does not match frames such as
    // #10.
    EXPECT_EQ(1u, linesContaining("#0 ").size()) << logText();
}

}  // namespace
