// krGuard: which mutex each constructor takes, the state after unlock/lock/scope end, misuse
// answered on standard error, and a failing lock.

#include "vorda/krguard.h"

#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace {

// Whether the mutex is free, leaving it as found. Trylock answers EBUSY for a default mutex
// held by anyone, the calling thread included.
bool isFree(pthread_mutex_t* mutex) {
    // A successful trylock is itself a hold, so it is given back at once; otherwise the next probe
    // of the same mutex would find it busy.
    int rc = pthread_mutex_trylock(mutex);
    if (rc == 0) {
        pthread_mutex_unlock(mutex);
        return true;
    }
    // Any other error, EINVAL for example, fails the test here but still counts as not free, since
    // a bool has no third answer.
    EXPECT_EQ(EBUSY, rc);
    return false;
}

// Gives each test a fresh default mutex. A test must leave mutex_ unlocked when it ends, because
// TearDown destroys it and destroying a locked POSIX mutex is undefined.
class KrGuardTest : public vorda_test::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        pthread_mutex_init(&mutex_, nullptr);
    }
    void TearDown() override {
        pthread_mutex_destroy(&mutex_);
        PlatformTest::TearDown();
    }

    // Runs body while standard error is captured; what it wrote.
    std::string stderrOf(const std::function<void()>& body) {
        // GoogleTest allows one stderr capture at a time, so body must not call stderrOf itself.
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }

    pthread_mutex_t mutex_;
};

TEST_F(KrGuardTest, EveryConstructorLocksItsMutexUntilScopeEnd) {
    krMutex object;
    krConditionMutex ownCondition;
    pthread_mutex_t outside;
    pthread_mutex_init(&outside, nullptr);
    // Built on a foreign mutex, this object should lead a guard to outside and leave its own
    // member alone; the untouched column checks that second half.
    krConditionMutex outsideCondition(&outside);

    struct Case {
        const char* name;
        // A factory instead of a finished guard, so that the constructor runs inside the capture
        // and its output is checked too.
        std::function<std::unique_ptr<krGuard>()> make;
        pthread_mutex_t* locked;
        pthread_mutex_t* untouched;  // may be null
    };
    // Pointer and reference forms are separate rows because they select different constructors.
    // The lambdas capture by reference, so the objects above must outlive this table.
    const Case cases[] = {
        {"pthread_mutex_t*", [&] { return std::make_unique<krGuard>(&mutex_); }, &mutex_, nullptr},
        {"krMutex*", [&] { return std::make_unique<krGuard>(&object); }, &object.mutex, nullptr},
        {"krMutex&", [&] { return std::make_unique<krGuard>(object); }, &object.mutex, nullptr},
        {"krConditionMutex& own", [&] { return std::make_unique<krGuard>(ownCondition); },
         &ownCondition.own, nullptr},
        {"krConditionMutex* own", [&] { return std::make_unique<krGuard>(&ownCondition); },
         &ownCondition.own, nullptr},
        {"krConditionMutex& outside", [&] { return std::make_unique<krGuard>(outsideCondition); },
         &outside, &outsideCondition.own},
        {"krConditionMutex* outside", [&] { return std::make_unique<krGuard>(&outsideCondition); },
         &outside, &outsideCondition.own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard lives inside the captured body, so whatever its destructor writes also lands
        // in errors, which must end up empty.
        std::string errors = stderrOf([&] {
            std::unique_ptr<krGuard> guard = c.make();
            EXPECT_FALSE(isFree(c.locked));
            if (c.untouched != nullptr) {
                EXPECT_TRUE(isFree(c.untouched));
            }
            EXPECT_EQ(0, guard->unlock());
            EXPECT_TRUE(isFree(c.locked));
            // Locking again gives the destructor something to release; without it the check after
            // the scope would pass even if the destructor did nothing.
            EXPECT_EQ(0, guard->lock());
            EXPECT_FALSE(isFree(c.locked));
        });
        EXPECT_TRUE(isFree(c.locked)) << "scope end releases";
        EXPECT_EQ("", errors);
    }
    pthread_mutex_destroy(&outside);
}

TEST_F(KrGuardTest, KrMutexAddressIsItsPosixMutex) {
    krMutex object;
    // Equal addresses mean the POSIX mutex sits at offset zero. A member or a virtual table
    // pointer placed before it would break this.
    EXPECT_EQ(static_cast<void*>(&object), static_cast<void*>(&object.mutex));
}

TEST_F(KrGuardTest, GuardWithoutMutexReportsEveryUseAndHoldsNothing) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<krGuard>()> make;
        const char* constructorMessage;
    };
    // The casts choose the overload, as a bare nullptr would fit several pointer constructors. The
    // condition mutex row expects the message of lock() where the other two expect one from the
    // constructor.
    const Case cases[] = {
        {"pthread_mutex_t*",
         [] { return std::make_unique<krGuard>(static_cast<pthread_mutex_t*>(nullptr)); },
         "krGuard(): invalid mutex handle\n"},
        {"krMutex*", [] { return std::make_unique<krGuard>(static_cast<krMutex*>(nullptr)); },
         "krGuard(): invalid mutex handle\n"},
        {"krConditionMutex*",
         [] { return std::make_unique<krGuard>(static_cast<krConditionMutex*>(nullptr)); },
         "lock(): invalid mutex handle\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the captures so that one guard lives through all of them and each
        // step's message can be compared separately.
        std::unique_ptr<krGuard> guard;
        EXPECT_EQ(c.constructorMessage, stderrOf([&] { guard = c.make(); }));
        int rc = 0;
        EXPECT_EQ("lock(): invalid mutex handle\n", stderrOf([&] { rc = guard->lock(); }));
        EXPECT_EQ(-EINVAL, rc);
        EXPECT_EQ("unlock(): invalid mutex handle\n", stderrOf([&] { rc = guard->unlock(); }));
        EXPECT_EQ(-EINVAL, rc);
        // Empty output shows that the destructor skips the unlock path, which would have reported
        // the missing mutex as the explicit unlock() just did.
        EXPECT_EQ("", stderrOf([&] { guard.reset(); })) << "the destructor does nothing";
    }
}

TEST_F(KrGuardTest, SecondUnlockIsRefusedAndScopeEndDoesNothing) {
    std::string errors = stderrOf([&] {
        krGuard guard(&mutex_);
        EXPECT_EQ(0, guard.unlock());
        // The refusal has to come from the guard's own record, since unlocking an unlocked default
        // mutex is undefined in POSIX.
        EXPECT_EQ(-EINVAL, guard.unlock());
        EXPECT_TRUE(isFree(&mutex_));
        pthread_mutex_lock(&mutex_);  // someone else's hold must survive the guard's scope
    });
    EXPECT_EQ("unlock(): unlock of unlocked mutex\n", errors);
    // Still busy after the scope, so the destructor did not release the hold taken by hand. That
    // hold is then dropped for TearDown's sake.
    EXPECT_FALSE(isFree(&mutex_));
    pthread_mutex_unlock(&mutex_);
}

TEST_F(KrGuardTest, LockOfAHeldGuardIsRefusedWithoutDeadlock) {
    std::string errors = stderrOf([&] {
        krGuard guard(&mutex_);
        // Passing this on to pthread_mutex_lock could block the thread on itself for good, so the
        // guard must answer before it gets there.
        EXPECT_EQ(-EINVAL, guard.lock());
        EXPECT_FALSE(isFree(&mutex_)) << "still held after the refused lock";
        EXPECT_EQ(0, guard.unlock());
        // The refused lock is not counted: two lock attempts, one of them refused, need one
        // unlock.
        EXPECT_TRUE(isFree(&mutex_)) << "one unlock releases it";
    });
    EXPECT_EQ("lock(): lock of locked mutex\n", errors);
    EXPECT_TRUE(isFree(&mutex_));
}

TEST_F(KrGuardTest, UnlockedGuardLetsAnotherThreadIn) {
    krGuard guard(&mutex_);
    // Without this unlock the other thread would wait in its constructor and join() would never
    // return.
    guard.unlock();
    bool entered = false;
    std::thread other([&] {
        krGuard inner(&mutex_);
        entered = true;
    });
    // The join also orders the write to entered before the read below, which is why a plain bool
    // is enough.
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(0, guard.lock());
}

TEST_F(KrGuardTest, FailingLockIsLoggedWithBacktraceAndLeavesTheGuardNotHolding) {
    // An error-checking mutex already held by this thread makes pthread_mutex_lock fail.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t checked;
    pthread_mutex_init(&checked, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Fatal on failure, because the expected EDEADLK depends on this thread already owning the
    // mutex.
    ASSERT_EQ(0, pthread_mutex_lock(&checked));

    std::string errors = stderrOf([&] {
        krGuard guard(&checked);
        EXPECT_EQ(-EDEADLK, guard.lock());
        EXPECT_EQ(-EINVAL, guard.unlock()) << "the guard does not hold the mutex";
    });
    // One line per step: the constructor's failed lock, the explicit lock() that fails again, then
    // the unlock() of a guard that holds nothing.
    EXPECT_EQ(
        "lock(): mutex lock failed\n"
        "lock(): mutex lock failed\n"
        "unlock(): unlock of unlocked mutex\n",
        errors);
    // An error-checking mutex answers EPERM to a thread that does not own it, so 0 proves the
    // guard's destructor left this hold alone.
    EXPECT_EQ(0, pthread_mutex_unlock(&checked)) << "still held by this thread only";
    pthread_mutex_destroy(&checked);

    std::vector<vek_host::CapturedLine> failed = linesContaining("mutex lock failed");
    ASSERT_EQ(2u, failed.size()) << logText();
    for (const vek_host::CapturedLine& line : failed) {
        EXPECT_EQ(1, line.module);
        EXPECT_EQ(1000, line.level);
        // Position 0 means the text starts with the source file name; the next check finds the
        // function and message further along.
        EXPECT_EQ(0u, line.text.find("krguard.cpp:")) << line.text;
        EXPECT_NE(std::string::npos, line.text.find(":lock(): mutex lock failed")) << line.text;
    }
    // Two backtraces for three messages: the failed locks bring one each, the refused unlock none.
    EXPECT_EQ(2, countLines("backtrace of")) << logText();
}

}  // namespace
