#include "vorda/vorda_kemo2.h"

#include <errno.h>
#include <libgen.h>
#include <stdlib.h>

#include <vector>

#include "log.h"
#include "vorda/krguard.h"

namespace zo {
namespace vorda {

std::string VordaKEMO2::DBNAMESVL = "/tvservice/servicelist.db";
std::string VordaKEMO2::LOCALADDRSVL = "/var/tvservice/servicelist.db";

namespace {

const int kConnectInternal = KEMO2_MEDIA_CONNECT_INTERNAL;
const int kPurposeDatabase = KEMO2_MEDIA_PURPOSE_DATABASE;

// The directory part of path, as POSIX dirname() gives it.
std::string _directoryOf(const std::string& path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return std::string(dirname(copy.data()));
}

}  // namespace

VordaKEMO2::VordaKEMO2(DBIntf* owner, bool dbMaster)
    : internal_(false), callbackHandle_(-1), owner_(owner), opened_(false), dbMaster_(dbMaster) {
    pthread_mutex_init(&mutex_, nullptr);
}

VordaKEMO2::~VordaKEMO2() {
    // No lock here: a callback in flight may be waiting for this binding's mutex, and the
    // service does not return from the unregistration before that callback has ended.
    if (callbackHandle_ >= 0) {
        kemo2MediaCallbackUnregister(callbackHandle_);
    }
    pthread_mutex_destroy(&mutex_);
}

void VordaKEMO2::registerCallbackInt() {
    if (callbackHandle_ < 0) {
        callbackHandle_ = kemo2MediaCallbackRegister(vordaKemo2MediaCallback, 0, this);
    }
}

int VordaKEMO2::registerDatabaseFS(const std::string& medium, const std::string& path) {
    VLOG(LOG_TRACE, "open database %s on %s", medium.c_str(), path.c_str());
    {
        krGuard guard(&mutex_);
        if (!path_.empty()) {
            VLOG_RAW(LOG_WARNING, "%s(): fs already registered", "registerDatabaseFS");
            return -EEXIST;
        }
        medium_ = medium;
        path_ = path;
        internal_ = false;
        registerCallbackInt();
    }
    int mediaId = 0;
    if (kemo2MediaGetByName(medium.c_str(), 1, &mediaId) == 0) {
        mediaProcess(mediaId);  // may delete this binding: the last use of it
    }
    return 0;
}

int VordaKEMO2::registerInternalDatabaseFS(const std::string& path) {
    VLOG(LOG_TRACE, "open database on %s", path.c_str());
    {
        krGuard guard(&mutex_);
        if (!path_.empty()) {
            VLOG_RAW(LOG_WARNING, "%s(): fs already registered", "registerInternalDatabaseFS");
            return -EEXIST;
        }
        internal_ = true;
        path_ = path;
        registerCallbackInt();
    }
    int count = 0;
    kemo2Media_t* list = nullptr;
    const int listed = kemo2MediaListGet(&count, &list);
    VLOG_RAW(LOG_TRACE, "%s(): found %i media registered in kemo2", "registerInternalDatabaseFS",
             count);
    if (listed != 0) {
        return 0;
    }
    // Once the database is open every further medium only logs "already opened"; an open that
    // deleted this binding never returns here with the binding gone, because the database
    // object keeps it alive for the length of this call.
    for (int i = 0; i < count; ++i) {
        const kemo2Media_t& media = list[i];
        if (media.connectType == kConnectInternal && (media.purposes & kPurposeDatabase) != 0) {
            mediaProcess(media.mediaId);
        } else {
            VLOG(LOG_TRACE, "%s(): ignore media %i with name '%s' at '%s'",
                 "registerInternalDatabaseFS", media.mediaId, media.name, media.accessPath);
        }
    }
    free(list);
    return 0;
}

int VordaKEMO2::mediaProcess(int mediaId) {
    std::string path;
    {
        krGuard guard(&mutex_);
        path = path_;
        if (opened_) {
            guard.unlock();
            VLOG(LOG_TRACE, "%s: database %s already opened.", "mediaProcess", path.c_str());
            return 0;
        }
    }
    kemo2Media_t record = kemo2Media_t();
    if (kemo2MediaGet(mediaId, &record) != 0) {
        return 0;
    }
    record.accessPath[KEMO2_MEDIA_ACCESS_PATH_SIZE - 1] = '\0';
    record.name[KEMO2_MEDIA_NAME_SIZE - 1] = '\0';
    if (record.accessPath[0] == '\0') {
        VLOG(LOG_WARNING, "%s(): got media '%s' without access path", "mediaProcess", record.name);
        return 0;
    }
    const std::string dbPath =
        path == DBNAMESVL ? LOCALADDRSVL : std::string(record.accessPath) + path;
    kemo2DirCreate(mediaId, _directoryOf(path).c_str(), 2);
    VLOG(LOG_TRACE, "got media registration for '%s'. Open database on '%s'", record.name,
         dbPath.c_str());

    // Test and set under the mutex: of two arrivals (registering thread and callback) only
    // one opens.
    {
        krGuard guard(&mutex_);
        if (opened_) {
            guard.unlock();
            VLOG(LOG_TRACE, "%s: database %s already opened.", "mediaProcess", path.c_str());
            return 0;
        }
        opened_ = true;
    }
    DBIntf* const owner = owner_;
    const bool dbMaster = dbMaster_;
    // The open may delete this binding: nothing below touches a member.
    owner->opendb(dbPath, dbMaster);
    return 0;
}

int VordaKEMO2::mediaCallback(int mediaId, kemo2MediaConnectTypes_enum connectType,
                              kemo2MediaPurposes_enum purposes, const char* name,
                              kemo2MediaCallback_enum callbackType) {
    const bool announced = callbackType == KEMO2_MEDIA_CALLBACK_REGISTERED;
    const bool forDatabase = (purposes & kPurposeDatabase) != 0;
    if (connectType == kConnectInternal && announced && forDatabase) {
        bool internal;
        {
            krGuard guard(&mutex_);
            internal = internal_;
        }
        if (internal) {
            return mediaProcess(mediaId);  // may delete this binding
        }
    }
    bool wanted;
    {
        krGuard guard(&mutex_);
        wanted = name != nullptr && medium_ == name;
    }
    if (wanted && announced) {
        if (!forDatabase) {
            VLOG(LOG_WARNING,
                 "%s: found registered media without database purpose. MediaID: %i; Name: %s",
                 "mediaCallback", mediaId, name);
        }
        return mediaProcess(mediaId);  // may delete this binding
    }
    VLOG(LOG_TRACE, "%s(): ignored media '%s' with id %i", "mediaCallback",
         name != nullptr ? name : "", mediaId);
    return 0;
}

}  // namespace vorda
}  // namespace zo

extern "C" void vordaKemo2MediaCallback(int mediaId, kemo2MediaTypes_enum type,
                                        kemo2MediaConnectTypes_enum connectType,
                                        kemo2MediaFunctions_enum functions,
                                        kemo2MediaPurposes_enum purposes, const char* name,
                                        kemo2MediaCallback_enum callbackType, void* userData) {
    (void)type;
    (void)functions;
    if (userData == nullptr) {
        return;
    }
    static_cast<zo::vorda::VordaKEMO2*>(userData)->mediaCallback(mediaId, connectType, purposes,
                                                                 name, callbackType);
}
