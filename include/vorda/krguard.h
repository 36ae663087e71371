#ifndef VORDA_KRGUARD_H
#define VORDA_KRGUARD_H

/// @file
/// krGuard, the scoped lock on a POSIX mutex, and the mutex types it locks.

#include <pthread.h>

#include "vorda/export.h"
#include "vorda/thread_annotations.h"

/// A POSIX mutex as the thread-safety analysis sees it: pthread_mutex_t itself, marked as a
/// capability, for the mutex fields of the library's objects and the guard that locks them.
typedef pthread_mutex_t krPosixMutex VORDA_CAPABILITY("mutex");

/// A plain non-recursive POSIX mutex. Its POSIX mutex is its first member, so the address of a
/// krMutex is the address of that mutex.
struct VORDA_EXPORT VORDA_CAPABILITY("mutex") krMutex {
    pthread_mutex_t mutex;  ///< the POSIX mutex

    krMutex();
    ~krMutex();
    krMutex(const krMutex&) = delete;
    krMutex& operator=(const krMutex&) = delete;
};

/// A condition variable with the mutex it is used with: the outside mutex when one is given,
/// else a mutex of its own. To the thread-safety analysis the object stands for that mutex,
/// whichever it is: the analysis cannot tell the two apart.
struct VORDA_EXPORT VORDA_CAPABILITY("mutex") krConditionMutex {
    pthread_cond_t cond;       ///< the condition variable
    pthread_mutex_t* outside;  ///< the outside mutex, or null: the mutex of its own is used then
    pthread_mutex_t own;       ///< the mutex of its own

    /// Initialises the condition variable and the mutex of its own; outsideMutex is the outside
    /// mutex, or null.
    explicit krConditionMutex(pthread_mutex_t* outsideMutex = nullptr);
    ~krConditionMutex();
    krConditionMutex(const krConditionMutex&) = delete;
    krConditionMutex& operator=(const krConditionMutex&) = delete;
};

/// Scoped lock on one POSIX mutex that can be released and taken again inside its scope, so
/// that a function can hand it to internal operations which unlock while they sleep.
///
/// A guard belongs to one thread and one scope. It never throws. Misuse (no mutex, locking a
/// mutex the guard already holds, unlocking one it does not hold) is reported on standard error
/// and answered with -EINVAL without changing the guard's state. A failing pthread_mutex_lock is
/// logged with a back-trace and leaves the guard not holding the mutex.
///
/// To the thread-safety analysis a guard holds its mutex from its construction to its
/// destruction, except between an unlock() and the next lock().
class VORDA_EXPORT VORDA_SCOPED_CAPABILITY krGuard {
  public:
    /// Each constructor stores the mutex and locks it; the result of that lock() is ignored.
    /// A null pointer leaves the guard without a mutex (reported on standard error). The guard of
    /// a POSIX mutex is the one of every locked operation, and is made inline: a new guard holds
    /// nothing, so of lock()'s checks only the mutex and the result of pthread_mutex_lock are
    /// left to look at. It and the destructor are exported as well, for clients that call them
    /// out of line.
    ///@{
    // The guard's own bodies lock and unlock through POSIX calls, which the analysis does not
    // know: they are left out of it, and their marks say what they do.
    VORDA_NO_THREAD_SAFETY_ANALYSIS VORDA_EXPORT_INLINE explicit krGuard(krPosixMutex* mutex)
        VORDA_ACQUIRE(*mutex)
        : mutex_(mutex), mutexObject_(nullptr), notHeld_(1) {
        const int rc = mutex != nullptr ? pthread_mutex_lock(mutex) : -1;
        if (rc == 0) {
            notHeld_ = 0;
        } else {
            constructionFailed(rc);
        }
    }
    explicit krGuard(krMutex* mutex) VORDA_ACQUIRE(mutex);
    explicit krGuard(krMutex& mutex) VORDA_ACQUIRE(mutex);
    explicit krGuard(krConditionMutex& mutex) VORDA_ACQUIRE(mutex);
    explicit krGuard(krConditionMutex* mutex) VORDA_ACQUIRE(mutex);
    ///@}
    /// Releases the mutex if the guard holds it.
    VORDA_NO_THREAD_SAFETY_ANALYSIS VORDA_EXPORT_INLINE ~krGuard() VORDA_RELEASE() {
        if (notHeld_ == 0) {  // held: then it has a mutex, and unlock()'s checks pass
            pthread_mutex_unlock(mutex_ != nullptr ? mutex_ : &mutexObject_->mutex);
        }
    }

    krGuard(const krGuard&) = delete;
    krGuard& operator=(const krGuard&) = delete;

    /// 0 once held; -EINVAL without a mutex or when already held; the negated error of
    /// pthread_mutex_lock when that fails.
    int lock() VORDA_ACQUIRE();
    /// 0 once released; -EINVAL without a mutex or when not held.
    int unlock() VORDA_RELEASE();

  private:
    /// The report of krGuard(pthread_mutex_t*) when it got no mutex (rc -1) or when
    /// pthread_mutex_lock failed with rc. Exported: the inline constructor calls it from the
    /// clients' code.
    static void constructionFailed(int rc);

    pthread_mutex_t* mutex_;
    krMutex* mutexObject_;
    int notHeld_;  ///< 1 while the guard does not hold the mutex, 0 while it does
};

#endif
