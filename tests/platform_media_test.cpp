// The host media service: the registry behind the lookup calls, directory creation on a
// medium, announcements on both threads, and the promise of kemo2MediaCallbackUnregister.

#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kemo2_media.h"
#include "kemo2_media_host.h"
#include "platform_fixture.h"

namespace {

// Checks the host media service through both its client calls and its host controls. Tests fill
// the registry with kemo2_host::addMedium, register listenerCallback with a Listener as user data,
// and announce media either on their own thread or on the service thread. The Listener records
// what arrives and can run an action inside the callback, which is how the later tests unregister
// or block while a delivery is in progress. A Listener must outlive every delivery to it, and
// results from the service thread are read after waitForServiceIdle. The assertions here fix the
// layout of the media record at compile time.
static_assert(sizeof(kemo2Media_t) == 236, "media record size");
static_assert(offsetof(kemo2Media_t, connectType) == 8, "connect type offset");
static_assert(offsetof(kemo2Media_t, purposes) == 16, "purposes offset");
static_assert(offsetof(kemo2Media_t, accessPath) == 20, "access path offset");
static_assert(offsetof(kemo2Media_t, name) == 120, "name offset");

// One callback call as it was received. The name is a copy, so it stays valid after the callback
// has returned, and the thread id shows who delivered it.
struct Delivery {
    int mediaId;
    int connectType;
    int purposes;
    std::string name;
    int callbackType;
    std::thread::id thread;
};

// A callback's user data: what it was called with, and an optional action run inside it.
struct Listener {
    // Guards deliveries only. The action in during is read without it and so has to be set before
    // an announcement can reach the listener.
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::function<void()> during;

    // Returns a copy made under the lock, so a test can examine it while another thread adds
    // deliveries.
    std::vector<Delivery> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
};

// Records the call first and then runs the action, so a delivery is already visible while its
// action blocks. userData must point to a live Listener, and name must not be null because it is
// turned into a std::string.
void listenerCallback(int mediaId, kemo2MediaTypes_enum, kemo2MediaConnectTypes_enum connectType,
                      kemo2MediaFunctions_enum, kemo2MediaPurposes_enum purposes, const char* name,
                      kemo2MediaCallback_enum callbackType, void* userData) {
    Listener* listener = static_cast<Listener*>(userData);
    {
        std::lock_guard<std::mutex> lock(listener->mutex);
        listener->deliveries.push_back(
            {mediaId, connectType, purposes, name, callbackType, std::this_thread::get_id()});
    }
    // Runs after the lock is released, so an action that blocks does not keep seen() waiting. An
    // empty std::function is skipped, since calling it would throw.
    if (listener->during) {
        listener->during();
    }
}

// A path that does not exist gives false, as does any other failure of stat.
bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The constants are held as int, the type Delivery stores, so they compare with recorded values
// without casts.
class MediaTest : public vorda_test::PlatformTest {
  protected:
    const int kUsb = KEMO2_MEDIA_CONNECT_USB;
    const int kInternal = KEMO2_MEDIA_CONNECT_INTERNAL;
    const int kDatabase = KEMO2_MEDIA_PURPOSE_DATABASE;
    const int kRegistered = KEMO2_MEDIA_CALLBACK_REGISTERED;
    const int kUnregistered = KEMO2_MEDIA_CALLBACK_UNREGISTERED;
};

// --- Registry ----------------------------------------------------------------------------------

TEST_F(MediaTest, LookupsAnswerFromTheRegistry) {
    kemo2_host::addMedium(7, kInternal, kDatabase | KEMO2_MEDIA_PURPOSE_RECORDING, path("flash"),
                          "flash0");
    kemo2_host::addMedium(9, kUsb, 0, path("stick"), "usb1");

    int id = -1;
    ASSERT_EQ(0, kemo2MediaGetByName("usb1", 1, &id));
    EXPECT_EQ(9, id);
    EXPECT_NE(0, kemo2MediaGetByName("absent", 1, &id));
    EXPECT_NE(0, kemo2MediaGetByName(nullptr, 1, &id));

    kemo2Media_t record;
    ASSERT_EQ(0, kemo2MediaGet(7, &record));
    EXPECT_EQ(7, record.mediaId);
    EXPECT_EQ(kInternal, record.connectType);
    // The literal also pins the two purpose flags combined above: together they must give 0x11,
    // that is 17.
    EXPECT_EQ(0x11, record.purposes);
    EXPECT_EQ(path("flash"), record.accessPath);
    EXPECT_STREQ("flash0", record.name);
    EXPECT_NE(0, kemo2MediaGet(8, &record));

    int count = -1;
    kemo2Media_t* list = nullptr;
    // The call allocates the array and the caller releases it with free, once for each successful
    // call that returned one.
    ASSERT_EQ(0, kemo2MediaListGet(&count, &list));
    ASSERT_EQ(2, count);
    EXPECT_EQ(7, list[0].mediaId);
    EXPECT_EQ(9, list[1].mediaId);
    free(list);

    kemo2_host::removeMedium(7);
    EXPECT_NE(0, kemo2MediaGet(7, &record));
    ASSERT_EQ(0, kemo2MediaListGet(&count, &list));
    ASSERT_EQ(1, count);
    EXPECT_EQ(9, list[0].mediaId);
    free(list);
}

// 300 characters are more than either field holds. Each must keep its size minus one, leaving the
// last byte for the terminator that the comparisons below rely on.
TEST_F(MediaTest, LongTextsAreCutToTheRecordAndStayTerminated) {
    kemo2_host::addMedium(1, kUsb, 0, std::string(300, 'p'), std::string(300, 'n'));
    kemo2Media_t record;
    ASSERT_EQ(0, kemo2MediaGet(1, &record));
    EXPECT_EQ(std::string(KEMO2_MEDIA_ACCESS_PATH_SIZE - 1, 'p'), record.accessPath);
    EXPECT_EQ(std::string(KEMO2_MEDIA_NAME_SIZE - 1, 'n'), record.name);
}

TEST_F(MediaTest, EmptyListIsSuccessWithoutArray) {
    int count = -1;
    // Starts as a pointer that is not null, so the test passes only if the call itself stores
    // null. The count starts at -1 for the same reason.
    kemo2Media_t* list = reinterpret_cast<kemo2Media_t*>(this);
    EXPECT_EQ(0, kemo2MediaListGet(&count, &list));
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, list);
}

TEST_F(MediaTest, FailuresCanBeScriptedPerCall) {
    kemo2_host::addMedium(3, kInternal, kDatabase, path("m"), "m");
    int id = 0;
    int count = 0;
    kemo2Media_t* list = nullptr;
    kemo2Media_t record;
    // Each call gets its own code, so an answer shows which setting produced it.
    kemo2_host::setFailure(kemo2_host::MediaCall::getByName, -5);
    kemo2_host::setFailure(kemo2_host::MediaCall::get, -6);
    kemo2_host::setFailure(kemo2_host::MediaCall::listGet, -7);
    kemo2_host::setFailure(kemo2_host::MediaCall::callbackRegister, -8);
    EXPECT_EQ(-5, kemo2MediaGetByName("m", 1, &id));
    EXPECT_EQ(-6, kemo2MediaGet(3, &record));
    EXPECT_EQ(-7, kemo2MediaListGet(&count, &list));
    EXPECT_EQ(-8, kemo2MediaCallbackRegister(listenerCallback, 0, nullptr));

    // Setting 0 lifts the failure for this one call, and the lookup reaches the registry again.
    kemo2_host::setFailure(kemo2_host::MediaCall::get, 0);
    EXPECT_EQ(0, kemo2MediaGet(3, &record));
    kemo2_host::resetMedia();
    // The reset removed the medium too, so the lookup still fails; what matters is that the
    // scripted -5 is gone.
    EXPECT_NE(-5, kemo2MediaGetByName("m", 1, &id));
}

TEST_F(MediaTest, DirCreateMakesTheWholePathUnderTheAccessPath) {
    kemo2_host::addMedium(4, kInternal, kDatabase, path("disk"), "disk");
    EXPECT_EQ(0, kemo2DirCreate(4, "/tvservice/a/b", 2));
    EXPECT_TRUE(isDirectory(path("disk/tvservice/a/b")));
    EXPECT_EQ(0, kemo2DirCreate(4, "/tvservice/a", 2)) << "an existing directory is success";
    EXPECT_NE(0, kemo2DirCreate(5, "/x", 2)) << "unknown medium";

    std::vector<kemo2_host::DirCreateCall> calls = kemo2_host::dirCreateCalls();
    // The calls are recorded in order, including the failed one for the unknown medium 5.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(4, calls[0].mediaId);
    EXPECT_EQ("/tvservice/a/b", calls[0].directory);
    EXPECT_EQ(2, calls[0].mode);
    EXPECT_EQ(5, calls[2].mediaId);
}

// --- Announcements -----------------------------------------------------------------------------

TEST_F(MediaTest, AnnounceCallsEveryCallbackOnTheCallersThread) {
    kemo2_host::addMedium(2, kInternal, kDatabase, path("m"), "flash");
    Listener first, second;
    int h1 = kemo2MediaCallbackRegister(listenerCallback, 0, &first);
    int h2 = kemo2MediaCallbackRegister(listenerCallback, 0, &second);
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(2, kemo2_host::registeredCallbacks());

    // The result is the number of callbacks called, here both.
    EXPECT_EQ(2, kemo2_host::announce(2, kRegistered));
    for (Listener* listener : {&first, &second}) {
        std::vector<Delivery> seen = listener->seen();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(2, seen[0].mediaId);
        EXPECT_EQ(kInternal, seen[0].connectType);
        EXPECT_EQ(kDatabase, seen[0].purposes);
        EXPECT_EQ("flash", seen[0].name);
        EXPECT_EQ(kRegistered, seen[0].callbackType);
        EXPECT_EQ(std::this_thread::get_id(), seen[0].thread);
    }

    // The removal of a medium can still be announced after it left the registry.
    kemo2_host::removeMedium(2);
    // The record of the removed medium is still used for the announcement, whereas a medium that
    // was never added reaches nobody and gives 0.
    EXPECT_EQ(2, kemo2_host::announce(2, kUnregistered));
    EXPECT_EQ(kUnregistered, first.seen().back().callbackType);
    EXPECT_EQ(0, kemo2_host::announce(99, kRegistered)) << "a medium never added";

    EXPECT_EQ(0, kemo2MediaCallbackUnregister(h1));
    EXPECT_EQ(1, kemo2_host::announce(2, kRegistered));
    // The first listener got the arrival and the removal; the second also got the announcement
    // made after h1 was unregistered, so it has three.
    EXPECT_EQ(2u, first.seen().size());
    EXPECT_EQ(3u, second.seen().size());
    EXPECT_NE(0, kemo2MediaCallbackUnregister(h1)) << "a handle unregisters once";

    // Two registrations are followed by two attempts to unregister h1. The failed attempt is
    // recorded as well, with result -1.
    std::vector<kemo2_host::RegistrationCall> calls = kemo2_host::registrationCalls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_TRUE(calls[0].reg);
    EXPECT_EQ(h1, calls[0].handle);
    EXPECT_EQ(&first, calls[0].userData);
    EXPECT_FALSE(calls[2].reg);
    EXPECT_EQ(h1, calls[2].handle);
    EXPECT_EQ(0, calls[2].result);
    EXPECT_EQ(-1, calls[3].result);
}

TEST_F(MediaTest, ServiceThreadDeliversInOrderOnItsOwnThread) {
    kemo2_host::addMedium(1, kUsb, 0, path("a"), "a");
    kemo2_host::addMedium(2, kUsb, 0, path("b"), "b");
    Listener listener;
    ASSERT_GE(kemo2MediaCallbackRegister(listenerCallback, 0, &listener), 0);
    kemo2_host::announceFromServiceThread(1, kRegistered);
    kemo2_host::announceFromServiceThread(2, kRegistered);
    kemo2_host::announceFromServiceThread(1, kUnregistered);
    // The announcements only queue work for the service thread, so the list is complete only after
    // this wait.
    kemo2_host::waitForServiceIdle();

    std::vector<Delivery> seen = listener.seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(1, seen[0].mediaId);
    EXPECT_EQ(2, seen[1].mediaId);
    EXPECT_EQ(kUnregistered, seen[2].callbackType);
    EXPECT_NE(std::this_thread::get_id(), seen[0].thread);
    EXPECT_EQ(seen[0].thread, seen[2].thread);
}

TEST_F(MediaTest, ResetForgetsMediaCallbacksAndRecords) {
    kemo2_host::addMedium(1, kUsb, 0, path("a"), "a");
    Listener listener;
    ASSERT_GE(kemo2MediaCallbackRegister(listenerCallback, 0, &listener), 0);
    kemo2DirCreate(1, "/d", 2);
    kemo2_host::resetMedia();

    int id;
    EXPECT_NE(0, kemo2MediaGetByName("a", 1, &id));
    EXPECT_EQ(0, kemo2_host::registeredCallbacks());
    EXPECT_TRUE(kemo2_host::dirCreateCalls().empty());
    EXPECT_TRUE(kemo2_host::registrationCalls().empty());
    // The medium is added again so that the 0 below can only mean that the callback was forgotten,
    // not that the medium is unknown.
    kemo2_host::addMedium(1, kUsb, 0, path("a"), "a");
    EXPECT_EQ(0, kemo2_host::announce(1, kRegistered));
    EXPECT_TRUE(listener.seen().empty());
}

// --- Unregistration ----------------------------------------------------------------------------

// A callback that blocks until released, so that a test can unregister while it runs.
struct Gate {
    // Guards both flags. They are only ever set, so a gate works once: after release, a later
    // enterAndWait returns immediately.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    // Called inside the callback. It reports the entry before it sleeps, and the predicate keeps a
    // release that came earlier from being lost.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    // Called by the test to be sure that the callback is running before the next step. It returns
    // at once if the callback has already entered.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(MediaTest, UnregisterWaitsForACallbackInFlightOnAnotherThread) {
    kemo2_host::addMedium(1, kInternal, kDatabase, path("a"), "a");
    Listener listener;
    Gate gate;
    std::atomic<bool> unregistered{false};
    // Starts as true so that the test also fails if the callback never gets past the gate.
    bool unregisteredWhileRunning = true;
    listener.during = [&] {
        gate.enterAndWait();
        // Read after the gate opens, as the callback's last act: if unregister had returned by
        // then, it did not wait.
        unregisteredWhileRunning = unregistered.load();
    };
    int handle = kemo2MediaCallbackRegister(listenerCallback, 0, &listener);
    ASSERT_GE(handle, 0);

    kemo2_host::announceFromServiceThread(1, kRegistered);
    // Without this wait the handle could be unregistered before the delivery started, and nothing
    // would be in flight.
    gate.waitEntered();
    std::thread unregistering([&] {
        EXPECT_EQ(0, kemo2MediaCallbackUnregister(handle));
        unregistered = true;
    });
    // Waits until the other thread is blocked in unregister. The second condition ends the loop if
    // unregister returned too early, so that the test fails below instead of hanging.
    while (kemo2_host::unregisterWaiters() == 0 && !unregistered) {
        std::this_thread::yield();
    }
    // No new delivery reaches the callback once unregistration began.
    kemo2_host::announceFromServiceThread(1, kRegistered);
    gate.release();
    unregistering.join();
    kemo2_host::waitForServiceIdle();

    EXPECT_FALSE(unregisteredWhileRunning) << "unregister returned while the callback ran";
    EXPECT_TRUE(unregistered);
    // Two announcements were made but only the first was delivered.
    EXPECT_EQ(1u, listener.seen().size());
}

TEST_F(MediaTest, UnregisterFromInsideTheCallbackDoesNotWaitForItself) {
    kemo2_host::addMedium(1, kInternal, kDatabase, path("a"), "a");
    Listener listener;
    int handle = -1;
    int result = 1;
    // handle is captured by reference because it is assigned only after this action is set. result
    // starts at 1, so a 0 proves that the call was made and succeeded.
    listener.during = [&] { result = kemo2MediaCallbackUnregister(handle); };
    handle = kemo2MediaCallbackRegister(listenerCallback, 0, &listener);
    ASSERT_GE(handle, 0);

    // Both on the announcing thread and on the service thread.
    EXPECT_EQ(1, kemo2_host::announce(1, kRegistered));
    EXPECT_EQ(0, result);
    // The callback removed itself during the first announcement, so nobody is left to call.
    EXPECT_EQ(0, kemo2_host::announce(1, kRegistered));

    result = 1;
    handle = kemo2MediaCallbackRegister(listenerCallback, 0, &listener);
    kemo2_host::announceFromServiceThread(1, kRegistered);
    kemo2_host::waitForServiceIdle();
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, kemo2_host::registeredCallbacks());
    // One delivery on each of the two threads, although three announcements were made.
    EXPECT_EQ(2u, listener.seen().size());
}

TEST_F(MediaTest, ConcurrentAnnouncementsAndUnregistrationsNeverReachAnUnregisteredCallback) {
    kemo2_host::addMedium(1, kInternal, kDatabase, path("a"), "a");
    const int kRounds = 200;
    std::atomic<bool> stop{false};
    // Announces without pause, so that registering and unregistering below meet deliveries at
    // arbitrary moments.
    std::thread announcer([&] {
        while (!stop) {
            kemo2_host::announce(1, kRegistered);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        struct Owned {
            Listener listener;
            std::atomic<bool> gone{false};
        };
        // Each round has its own heap object, so a late callback would reach memory of a finished
        // round and not a reused local.
        auto* owned = new Owned;
        owned->listener.during = [owned] { EXPECT_FALSE(owned->gone.load()); };
        int handle = kemo2MediaCallbackRegister(listenerCallback, 0, &owned->listener);
        ASSERT_GE(handle, 0);
        // Adds a second source of deliveries, so the service thread and the announcer can both be
        // inside the callback when unregister is called.
        kemo2_host::announceFromServiceThread(1, kRegistered);
        EXPECT_EQ(0, kemo2MediaCallbackUnregister(handle));
        // Set only after unregister has returned, when no delivery may be running or still to
        // come. A callback that overlaps this point fails the check in during.
        owned->gone = true;
        delete owned;  // any callback still running would now touch freed memory
    }
    stop = true;
    announcer.join();
    // Announcements queued by the last rounds may still be waiting, so the service thread is
    // allowed to finish before the test ends.
    kemo2_host::waitForServiceIdle();
}

}  // namespace
