// Host build of the platform media service.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "kemo2_media.h"
#include "kemo2_media_host.h"

namespace {

using kemo2_host::MediaCall;

// Held by shared_ptr: the service's list and the snapshots taken by deliver share it, so a
// registration erased by an unregister outlives a callback still running. Guarded by the service
// mutex.
struct Registration {
    int handle;
    kemo2MediaCallback_t callback;
    void* userData;
    bool active;
    // One entry per running call, hence a multiset: a callback that announces again puts the same
    // thread here twice.
    std::multiset<std::thread::id> inFlight;  // threads running this callback now
};

// Carries only the id. The medium's record is looked up at delivery, so a change made while the
// announcement is queued is what the callbacks see.
struct Announcement {
    int mediaId;
    int callbackType;
};

// The whole state of the service, guarded by one mutex. The service thread starts with the
// first announcement queued for it and is joined when the library is unloaded.
class MediaService {
  public:
    // Announcements still queued are delivered before the join returns, because the loop ends only
    // on an empty queue.
    ~MediaService() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        queueChanged_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::mutex mutex_;
    std::condition_variable callbackDone_;  // an in-flight callback returned
    std::condition_variable queueChanged_;  // an announcement was queued or delivered

    std::vector<kemo2Media_t> media_;        // present media, in the order added
    // Not touched by removeMedium, so a removal can still be announced with the medium's name and
    // purposes.
    std::map<int, kemo2Media_t> lastKnown_;  // every medium ever added, latest record
    std::vector<std::shared_ptr<Registration>> registrations_;
    // Not reset by resetMedia, so a handle kept from before a reset never names a later
    // registration.
    int nextHandle_ = 0;
    std::map<MediaCall, int> failures_;
    std::vector<kemo2_host::DirCreateCall> dirCreates_;
    std::vector<kemo2_host::RegistrationCall> registrationCalls_;
    int unregisterWaiters_ = 0;

    std::deque<Announcement> queue_;
    // True from taking an announcement off the queue until its callbacks have returned. An empty
    // queue alone does not mean that the service is idle.
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;

    // REQUIRES mutex_ held.
    int failure(MediaCall call) const {
        auto it = failures_.find(call);
        return it == failures_.end() ? 0 : it->second;
    }

    // REQUIRES mutex_ held.
    const kemo2Media_t* present(int id) const {
        // The pointer refers into media_ and holds only until the mutex is released or media_
        // changes.
        for (const kemo2Media_t& medium : media_) {
            if (medium.mediaId == id) {
                return &medium;
            }
        }
        return nullptr;
    }

    // Runs the callbacks on the calling thread, with the mutex released around each one, and
    // returns how many were run. An id never added gives 0. The caller must not hold the mutex.
    int deliver(int id, int callbackType) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto known = lastKnown_.find(id);
        if (known == lastKnown_.end()) {
            return 0;
        }
        // Both are copies because a callback may add media, register or unregister while the mutex
        // is free. The name passed to it points into this local record.
        const kemo2Media_t medium = known->second;
        const std::vector<std::shared_ptr<Registration>> targets = registrations_;
        int made = 0;
        for (const std::shared_ptr<Registration>& target : targets) {
            // Checked again under the mutex before each call: an earlier callback of this round,
            // or another thread, may have unregistered the target since the snapshot.
            if (!target->active) {
                continue;
            }
            // Entered before the mutex is released, so an unregister that gets the mutex next sees
            // the call and waits for it.
            auto self = target->inFlight.insert(std::this_thread::get_id());
            lock.unlock();
            target->callback(medium.mediaId, static_cast<kemo2MediaTypes_enum>(medium.type),
                             static_cast<kemo2MediaConnectTypes_enum>(medium.connectType),
                             static_cast<kemo2MediaFunctions_enum>(medium.functions),
                             static_cast<kemo2MediaPurposes_enum>(medium.purposes), medium.name,
                             static_cast<kemo2MediaCallback_enum>(callbackType), target->userData);
            lock.lock();
            // Erasing by iterator removes this call's entry alone. Erasing by thread id would also
            // drop the entries of outer calls nested on the same thread.
            target->inFlight.erase(self);
            ++made;
            callbackDone_.notify_all();
        }
        return made;
    }

    void serviceLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ended with nothing queued, so stopping_ is set. While work remains, it is
            // delivered first even when stopping.
            if (queue_.empty()) {
                return;
            }
            Announcement next = queue_.front();
            queue_.pop_front();
            delivering_ = true;
            lock.unlock();
            deliver(next.mediaId, next.callbackType);
            lock.lock();
            delivering_ = false;
            queueChanged_.notify_all();
        }
    }
};

MediaService& service() {
    static MediaService instance;
    return instance;
}

// Truncates to size - 1 characters. The buffer is zeroed first, so the result is always
// terminated; size must be at least 1.
void copyText(char* target, size_t size, const std::string& text) {
    memset(target, 0, size);
    strncpy(target, text.c_str(), size - 1);
}

// mkdir -p; 0 when the directory exists afterwards.
int makeDirectories(const std::string& path) {
    // The search starts at 1 to skip a leading slash. For "/a/b" the parts are "/a" and then, with
    // npos, the whole "/a/b".
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    // EEXIST is also reported when a plain file has the name, so only this check shows that the
    // path is a directory. An empty path fails here.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

}  // namespace

extern "C" int kemo2MediaCallbackRegister(kemo2MediaCallback_t callback, int /*flags*/,
                                          void* userData) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    int result = s.failure(MediaCall::callbackRegister);
    if (result == 0 && callback == nullptr) {
        result = -1;
    }
    if (result == 0) {
        result = s.nextHandle_++;
        s.registrations_.push_back(
            std::make_shared<Registration>(Registration{result, callback, userData, true, {}}));
    } else if (result > 0) {
        // Handles are 0 or greater, so a positive failure code is negated to keep it from being
        // taken for a handle.
        result = -result;
    }
    s.registrationCalls_.push_back({true, result, userData, result});
    return result;
}

// Once this returns 0, no callback of the registration is running on another thread and none will
// start, so userData may then be destroyed. An unknown or already unregistered handle gives -1
// without waiting.
extern "C" int kemo2MediaCallbackUnregister(int handle) {
    MediaService& s = service();
    std::unique_lock<std::mutex> lock(s.mutex_);
    std::shared_ptr<Registration> target;
    for (auto it = s.registrations_.begin(); it != s.registrations_.end(); ++it) {
        if ((*it)->handle == handle) {
            target = *it;
            s.registrations_.erase(it);
            break;
        }
    }
    if (!target) {
        s.registrationCalls_.push_back({false, handle, nullptr, -1});
        return -1;
    }
    // Must precede the wait, which releases the mutex: a deliver holding an older snapshot would
    // otherwise start a new call.
    target->active = false;
    // A callback running on this thread is the caller itself: waiting for it would never end.
    const std::thread::id self = std::this_thread::get_id();
    // With calls in flight on threads A, A and B, an unregister from A compares 3 > 2 and waits;
    // once B returns, 2 > 2 is false and it goes on.
    auto othersInFlight = [&target, self] {
        return target->inFlight.size() > target->inFlight.count(self);
    };
    if (othersInFlight()) {
        ++s.unregisterWaiters_;
        s.callbackDone_.wait(lock, [&othersInFlight] { return !othersInFlight(); });
        --s.unregisterWaiters_;
    }
    s.registrationCalls_.push_back({false, handle, target->userData, 0});
    return 0;
}

extern "C" int kemo2MediaGetByName(const char* name, int /*which*/, int* mediaId) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    // A failure set by setFailure comes before the argument checks and is returned unchanged,
    // leaving the outputs untouched.
    if (int rc = s.failure(MediaCall::getByName)) {
        return rc;
    }
    if (name == nullptr || mediaId == nullptr) {
        return -1;
    }
    for (const kemo2Media_t& medium : s.media_) {
        if (strcmp(medium.name, name) == 0) {
            *mediaId = medium.mediaId;
            return 0;
        }
    }
    return -1;
}

extern "C" int kemo2MediaGet(int mediaId, kemo2Media_t* record) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (int rc = s.failure(MediaCall::get)) {
        return rc;
    }
    const kemo2Media_t* medium = s.present(mediaId);
    if (medium == nullptr || record == nullptr) {
        return -1;
    }
    *record = *medium;
    return 0;
}

// The array is a malloc block handed over to the caller; the service keeps no pointer to it. With
// no media present the answer is 0, with a count of 0 and a null list.
extern "C" int kemo2MediaListGet(int* count, kemo2Media_t** list) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (int rc = s.failure(MediaCall::listGet)) {
        return rc;
    }
    if (count == nullptr || list == nullptr) {
        return -1;
    }
    *count = 0;
    *list = nullptr;
    if (s.media_.empty()) {
        return 0;
    }
    kemo2Media_t* array =
        static_cast<kemo2Media_t*>(malloc(s.media_.size() * sizeof(kemo2Media_t)));
    if (array == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < s.media_.size(); ++i) {
        array[i] = s.media_[i];
    }
    *count = static_cast<int>(s.media_.size());
    *list = array;
    return 0;
}

// The mode is only recorded; makeDirectories creates with 0755. The call is recorded even when it
// then fails.
extern "C" int kemo2DirCreate(int mediaId, const char* directory, int mode) {
    MediaService& s = service();
    std::string target;
    {
        // The lock covers only the lookup. The access path is copied out, so the file system work
        // runs without blocking the service.
        std::lock_guard<std::mutex> lock(s.mutex_);
        s.dirCreates_.push_back({mediaId, directory != nullptr ? directory : "", mode});
        if (int rc = s.failure(MediaCall::dirCreate)) {
            return rc;
        }
        const kemo2Media_t* medium = s.present(mediaId);
        if (medium == nullptr || directory == nullptr) {
            return -1;
        }
        target = medium->accessPath;
    }
    // An access path "/m" with directory "db/x" gives "/m/db/x", the same as with "/db/x".
    if (*directory != '/') {
        target += '/';
    }
    target += directory;
    return makeDirectories(target);
}

namespace kemo2_host {

// Changes the records only; callbacks hear of the medium through announce or
// announceFromServiceThread.
void addMedium(int id, int connectType, int purposes, const std::string& accessPath,
               const std::string& name, int type, int functions) {
    kemo2Media_t record;
    memset(&record, 0, sizeof(record));
    record.mediaId = id;
    record.type = type;
    record.connectType = connectType;
    record.functions = functions;
    record.purposes = purposes;
    copyText(record.accessPath, sizeof(record.accessPath), accessPath);
    copyText(record.name, sizeof(record.name), name);

    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.lastKnown_[id] = record;
    for (kemo2Media_t& medium : s.media_) {
        if (medium.mediaId == id) {
            // Replacing in place keeps the medium's position, and with it the order that
            // kemo2MediaListGet reports.
            medium = record;
            return;
        }
    }
    s.media_.push_back(record);
}

void removeMedium(int id) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    for (auto it = s.media_.begin(); it != s.media_.end(); ++it) {
        if (it->mediaId == id) {
            s.media_.erase(it);
            return;
        }
    }
}

int announce(int id, int callbackType) {
    return service().deliver(id, callbackType);
}

void announceFromServiceThread(int id, int callbackType) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.queue_.push_back({id, callbackType});
    // Not joinable means never started, as only the destructor joins. The new thread blocks on the
    // mutex until this function returns.
    if (!s.thread_.joinable()) {
        s.thread_ = std::thread([&s] { s.serviceLoop(); });
    }
    s.queueChanged_.notify_all();
}

// Must not be called from a callback on the service thread: delivering_ stays true until that
// callback returns, so the wait would never end. The same holds for resetMedia.
void waitForServiceIdle() {
    MediaService& s = service();
    std::unique_lock<std::mutex> lock(s.mutex_);
    s.queueChanged_.wait(lock, [&s] { return s.queue_.empty() && !s.delivering_; });
}

void resetMedia() {
    waitForServiceIdle();
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.media_.clear();
    s.lastKnown_.clear();
    // Clearing the list is not enough, since a deliver on another thread may hold a snapshot; the
    // flag makes it skip these.
    for (const std::shared_ptr<Registration>& registration : s.registrations_) {
        registration->active = false;
    }
    s.registrations_.clear();
    s.failures_.clear();
    s.dirCreates_.clear();
    s.registrationCalls_.clear();
}

// The failure applies to every later call of that kind until it is set to 0 or resetMedia runs.
void setFailure(MediaCall call, int rc) {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (rc == 0) {
        s.failures_.erase(call);
    } else {
        s.failures_[call] = rc;
    }
}

std::vector<DirCreateCall> dirCreateCalls() {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    return s.dirCreates_;
}

std::vector<RegistrationCall> registrationCalls() {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    return s.registrationCalls_;
}

int registeredCallbacks() {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    return static_cast<int>(s.registrations_.size());
}

// A count above 0 shows that an unregister is blocked behind a callback in flight.
int unregisterWaiters() {
    MediaService& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    return s.unregisterWaiters_;
}

}  // namespace kemo2_host
