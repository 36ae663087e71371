#include "vorda/krguard.h"

#include <errno.h>
#include <stdio.h>

#include "log.h"
#include "vek_osal.h"

krMutex::krMutex() {
    pthread_mutex_init(&mutex, nullptr);
}

krMutex::~krMutex() {
    pthread_mutex_destroy(&mutex);
}

krConditionMutex::krConditionMutex(pthread_mutex_t* outsideMutex) : outside(outsideMutex) {
    pthread_cond_init(&cond, nullptr);
    pthread_mutex_init(&own, nullptr);
}

krConditionMutex::~krConditionMutex() {
    pthread_mutex_destroy(&own);
    pthread_cond_destroy(&cond);
}

namespace {

// The guard's misuse messages go to standard error, not through the debug library.
void _reportMisuse(const char* function, const char* what) {
    fprintf(stderr, "%s(): %s\n", function, what);
}

// The report of a pthread_mutex_lock that failed with rc; returns lock()'s result for it.
int _lockFailed(int rc) {
    VORDA_LOG_FN_MODULE(zo::vorda::LOG_MODULE_GUARD, zo::vorda::LOG_FAILURE, "lock",
                        "mutex lock failed");
    vekOsalWriteBacktrace();
    _reportMisuse("lock", "mutex lock failed");
    return -rc;
}

pthread_mutex_t* _conditionMutex(krConditionMutex& mutex) {
    return mutex.outside != nullptr ? mutex.outside : &mutex.own;
}

}  // namespace

void krGuard::constructionFailed(int rc) {
    if (rc < 0) {
        _reportMisuse("krGuard", "invalid mutex handle");
    } else {
        _lockFailed(rc);
    }
}

krGuard::krGuard(krMutex* mutex) : mutex_(nullptr), mutexObject_(nullptr), notHeld_(1) {
    if (mutex == nullptr) {
        _reportMisuse("krGuard", "invalid mutex handle");
        return;
    }
    mutexObject_ = mutex;
    lock();
}

krGuard::krGuard(krMutex& mutex) : mutex_(nullptr), mutexObject_(&mutex), notHeld_(1) {
    lock();
}

krGuard::krGuard(krConditionMutex& mutex)
    : mutex_(_conditionMutex(mutex)), mutexObject_(nullptr), notHeld_(1) {
    lock();
}

krGuard::krGuard(krConditionMutex* mutex)
    : mutex_(mutex != nullptr ? _conditionMutex(*mutex) : nullptr),
      mutexObject_(nullptr),
      notHeld_(1) {
    lock();
}

int krGuard::lock() {
    if (mutex_ == nullptr && mutexObject_ == nullptr) {
        _reportMisuse("lock", "invalid mutex handle");
        return -EINVAL;
    }
    pthread_mutex_t* mutex = mutex_ != nullptr ? mutex_ : &mutexObject_->mutex;
    if (notHeld_ != 1) {
        _reportMisuse("lock", "lock of locked mutex");
        return -EINVAL;
    }
    int rc = pthread_mutex_lock(mutex);
    if (rc == 0) {
        notHeld_ = 0;
        return 0;
    }
    return _lockFailed(rc);
}

int krGuard::unlock() {
    if (mutex_ == nullptr && mutexObject_ == nullptr) {
        _reportMisuse("unlock", "invalid mutex handle");
        return -EINVAL;
    }
    if (notHeld_ != 0) {
        _reportMisuse("unlock", "unlock of unlocked mutex");
        return -EINVAL;
    }
    pthread_mutex_unlock(mutex_ != nullptr ? mutex_ : &mutexObject_->mutex);
    notHeld_ = 1;
    return 0;
}
