// A media binding deleted while one of its calls runs: by the open that call makes, by a
// closedb on a client thread, or by the destruction of the database object, with the media
// service calling back from its own thread. Meant to be run under the thread and address
// sanitizers as well.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db_fixture.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const int kDiskId = 3;
const char* const kDiskName = "disk";

class MediaRaceTest : public DbTest {
  protected:
    void addDisk() {
        kemo2_host::addMedium(kDiskId, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE,
                              mountPoint("mnt"), kDiskName);
    }

    // Polls until condition holds; false after 20 s.
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
};

// The announced medium's open finds another file open and closes it, which deletes the very
// binding whose callback is running on the service thread.
TEST_F(MediaRaceTest, CallbackWhoseOpenDeletesItsOwnBinding) {
    ASSERT_EQ(db_->opendb(path("before.db"), true), 0);
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    addDisk();
    kemo2_host::announceFromServiceThread(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    kemo2_host::waitForServiceIdle();

    EXPECT_EQ(countLines("opendb(): Closing DB for opendb.", LOG_WARNING), 1) << logText();
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("mnt") + "/a.db"));
    EXPECT_EQ(query("PRAGMA user_version;"), "0");
}

// The same on the registering thread, with the internal registration walking on through the
// service's list after the binding left the database object.
TEST_F(MediaRaceTest, RegistrationWhoseOpenDeletesItsOwnBinding) {
    kemo2_host::addMedium(1, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("one"), "one");
    kemo2_host::addMedium(2, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("two"), "two");
    ASSERT_EQ(db_->opendb(path("before.db"), true), 0);

    EXPECT_EQ(db_->registerInternalDBFS("/a.db", true), 0);
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    EXPECT_EQ(countLines("mediaProcess: database /a.db already opened.", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("one") + "/a.db"));
}

// A client closes the database while the service thread delivers the medium. Whichever comes
// first, nothing deadlocks, the binding is gone afterwards, and the state matches the handle.
TEST_F(MediaRaceTest, CloseOnAClientThreadWhileTheServiceCallsBack) {
    addDisk();
    kemo2_host::removeMedium(kDiskId);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        ASSERT_EQ(db->registerDBFS(kDiskName, "/a.db", true), 0);
        addDisk();
        kemo2_host::announceFromServiceThread(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
        std::thread client([&db] { db->closedb(); });
        client.join();
        kemo2_host::waitForServiceIdle();

        EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
        EXPECT_EQ(db->getState() == OPEN, db->hasdb());
        db->closedb();
        kemo2_host::removeMedium(kDiskId);
        clearLines();
    }
}

// The callback is held inside the database object's opendb (another thread keeps the engine
// busy) while the object is destroyed: the destruction waits in the service for that callback,
// with no lock held that the callback needs, and the callback finishes on a live object.
TEST_F(MediaRaceTest, DestructionWaitsForACallbackInFlight) {
    ASSERT_EQ(db_->opendb(path("before.db"), true), 0);
    boost::shared_ptr<Command> busy = db_->createConnection()->createCommand();
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    // The announced medium's open is made to fail (its path is a directory): the object is
    // gone before anyone could close a file opened there.
    mkdir(path("mnt").c_str(), 0700);
    mkdir(path("mnt/a.db").c_str(), 0700);

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::atomic<bool> go(false);
    std::thread holder([&] {
        while (!go) {
            std::this_thread::yield();
        }
        busy->executeNonQuery("CREATE TABLE t (x);");
    });
    const std::thread::id holderId = holder.get_id();
    // The holder's step answers "busy" once; its retry sleeps with the engine's mutex held.
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        if (std::this_thread::get_id() != holderId) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    EngineScript script;
    script.answerOn(holderId, EngineCall::step, SQLITE_BUSY);
    go = true;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }

    addDisk();
    kemo2_host::announceFromServiceThread(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    const std::string opening = "opendb(): Called: " + path("mnt") + "/a.db.";
    ASSERT_TRUE(eventually([&] { return logged(opening); })) << logText();

    // Once the destruction waits for the callback, let the engine go.
    std::thread releaser([&] {
        EXPECT_TRUE(eventually([] { return kemo2_host::unregisterWaiters() > 0; }));
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    db_.reset();
    releaser.join();
    holder.join();
    kemo2_host::waitForServiceIdle();

    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    EXPECT_TRUE(logged("opendb(): opendb failed")) << logText();
    vek_host::setSleepHook(nullptr);
}

}  // namespace
}  // namespace vorda_test
