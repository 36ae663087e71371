#ifndef KEMO2_MEDIA_HOST_H
#define KEMO2_MEDIA_HOST_H

// Controls of the host build of the media service, for tests.
//
// The host service keeps an in-process registry of media records that tests fill. It announces
// a medium only when a test asks: on the test's own thread (announce) or on a service thread of
// its own (announceFromServiceThread). kemo2DirCreate creates the directory under the medium's
// access path on the host file system. Every control is thread-safe.

#include <string>
#include <vector>

#include "kemo2_media.h"

namespace kemo2_host {

// Adds or replaces the record of medium id. Type and functions are those of a storage disk
// unless given.
void addMedium(int id, int connectType, int purposes, const std::string& accessPath,
               const std::string& name, int type = KEMO2_MEDIA_TYPE_DISK,
               int functions = KEMO2_MEDIA_FUNCTION_STORAGE);
// Removes medium id from the registry. Its record is still used by a later announce, so that a
// test can announce the removal after it.
void removeMedium(int id);

// Calls every registered callback for medium id, one after another on the calling thread, and
// returns once they all returned. The number of callbacks made; 0 for a medium never added.
int announce(int id, int callbackType);
// Queues the same announcement for the service thread and returns at once.
void announceFromServiceThread(int id, int callbackType);
// Returns once the service thread has delivered everything queued so far.
void waitForServiceIdle();

// Waits for the service thread, then forgets all media, callbacks, records and failures.
void resetMedia();

// Service calls that a test can make fail.
enum class MediaCall { getByName, get, listGet, dirCreate, callbackRegister };
// From now on the call returns rc (non-zero) without doing anything; 0 makes it work again.
void setFailure(MediaCall call, int rc);

struct DirCreateCall {
    int mediaId;
    std::string directory;
    int mode;
};
// Every kemo2DirCreate call, in order, also failed ones.
std::vector<DirCreateCall> dirCreateCalls();

struct RegistrationCall {
    bool reg;        // true: kemo2MediaCallbackRegister, false: kemo2MediaCallbackUnregister
    int handle;      // the handle returned or passed
    void* userData;  // of the registration (null for an unknown handle)
    int result;      // what the call returned (the handle, or 0 / -1)
};
// Every register and unregister call, in order.
std::vector<RegistrationCall> registrationCalls();
// Callbacks registered and not unregistered.
int registeredCallbacks();
// Threads currently waiting inside kemo2MediaCallbackUnregister for a callback in flight.
int unregisterWaiters();

}  // namespace kemo2_host

#endif
