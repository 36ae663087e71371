#ifndef VORDA_SRC_SQLITEDB_INTERNAL_H
#define VORDA_SRC_SQLITEDB_INTERNAL_H

// Helpers shared by the engine wrapper's source units; not part of the library's interface.

#include <sqlite3.h>
#include <time.h>

#include <string>

#include "log.h"
#include "own_statement.h"
#include "timing_counters.h"
#include "vorda/krguard.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

// The back-off step of every retry loop after VORDA_ERR_LOCKED (attempts counted from 1 by the
// caller): logs the attempt, releases the engine wrapper's mutex through the caller's guard,
// sleeps min(attempt, 15) x 137,232 us, and takes the mutex again. False, at once and without
// sleeping, once kLockedAttempts attempts (about a minute of back-off) have failed: the lock is
// then held by a statement of this very handle that nobody finishes (a reader left in the
// middle of a table that is being dropped), and waiting longer would hang the caller for good;
// the loops give up with VORDA_ERR_LOCKED.
// The analysis cannot follow a guard handed in by reference, which this releases and retakes.
const int kLockedAttempts = 40;
bool lockedBackoff(int attempt, krGuard& guard) VORDA_NO_THREAD_SAFETY_ANALYSIS;

// The one locked-retry loop of the engine wrapper: runs attempt() until it answers something
// other than VORDA_ERR_LOCKED, with lockedBackoff between two attempts; when the back-off gives
// up, VORDA_ERR_LOCKED is the answer. REQUIRES the wrapper's mutex held through guard; each
// attempt says so itself (VORDA_REQUIRES on the lambda), since the analysis can name neither
// that mutex here nor follow the back-off's release and retake of it.
template <typename Attempt>
VORDA_NO_THREAD_SAFETY_ANALYSIS int retryWhileLocked(krGuard& guard, Attempt attempt) {
    int rc = attempt();
    for (int n = 1; rc == VORDA_ERR_LOCKED && lockedBackoff(n, guard); ++n) {
        rc = attempt();
    }
    return rc;
}

// The step functions below REQUIRE the wrapper's mutex in words only: they are handed a
// statement, not the wrapper, so the thread-safety analysis has no name for it.

// How one step loop answers SQLITE_BUSY. The engine's own busy timeout has run out inside the
// step already; the loop then sleeps with the wrapper's mutex held, so that every user of the
// database waits for the engine together, and steps again.
struct BusySteps {
    const char* fn;          // function name of the loop's lines
    int answers;             // busy answers taken; the last of them ends the loop
    bool pauseAfterLast;     // whether the last busy answer is slept after as well
    bool yield;              // whether the processor is yielded around each sleep
    long long firstPauseUs;  // the n-th sleep lasts firstPauseUs + (n - 1) x stepPauseUs
    long long stepPauseUs;
    bool timed;       // whether every step's time is added to stepTime
    bool traceSteps;  // whether the answer of every step is traced ("retval:%d.", level 4000)
};

// One step of stmt, timed as policy says; answered, when given, is set to the monotonic reading
// taken when the engine answered. REQUIRES the wrapper's mutex.
inline int stepOnce(sqlite3_stmt* stmt, const BusySteps& policy, timespec* answered) {
    if (!policy.timed) {
        return sqlite3_step(stmt);
    }
    const timespec start = monotonicNow();
    const int rc = sqlite3_step(stmt);
    const timespec end = monotonicNow();
    addMicros(stepTime, elapsedMicros(start, end));
    if (answered != nullptr) {
        *answered = end;
    }
    return rc;
}

// The rest of stepRetryingBusy once its first step answered rc, SQLITE_BUSY or SQLITE_LOCKED
// (already traced): the sleeps and steps after busy answers with their traces, the line of a
// LOCKED answer. Out of line: a row or the end needs none of it.
int continueStepRetryingBusy(sqlite3_stmt* stmt, const BusySteps& policy, const std::string& path,
                             timespec* answered, int rc);

// The one step loop of the engine wrapper: steps stmt, sleeping after busy answers as policy
// says. Returns the engine's answer: SQLITE_ROW, SQLITE_DONE, SQLITE_LOCKED (logged as given
// up: the caller backs off with the mutex released), SQLITE_BUSY after the last busy answer,
// or an error for the error handling. answered, when given, is the monotonic reading taken when
// the engine answered (for a row, the start of its copying). REQUIRES the wrapper's mutex.
// Inline, so that the step of every row is made in its caller with the policy known there.
inline int stepRetryingBusy(sqlite3_stmt* stmt, const BusySteps& policy, const std::string& path,
                            timespec* answered) {
    const int rc = stepOnce(stmt, policy, answered);
    if (policy.traceSteps) {
        VLOG_FN(LOG_TRACE, policy.fn, "retval:%d.", rc);
    }
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        return rc;
    }
    return continueStepRetryingBusy(stmt, policy, path, answered, rc);
}

// Sleeps through the platform for a number of microseconds, given as seconds and microseconds
// below one second. The caller's mutexes stay as they are.
void sleepMicros(long long micros);

// The statement behind stmt as the wrapper runs it (see SQLiteDB::usableStatementInt): a valid
// statement of the wrapper's own, as on every row of a scan or insert, is taken here, inline in
// the caller, without recreateStatement's work; any other goes to usableStatementPreparingInt.
inline int SQLiteDB::usableStatementInt(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard,
                                        sqlite3_stmt*& handle, VordaStmtImpl** own) {
    VordaStmtImpl* impl = ownStmtImpl(stmt);
    if (impl != nullptr) {
        bool lost = false;
        sqlite3_stmt* valid = impl->stmtForRun(lost);
        if (valid != nullptr && !lost && !impl->bindRefused()) {
            handle = valid;
            if (own != nullptr) {
                *own = impl;
            }
            return 0;
        }
    }
    return usableStatementPreparingInt(stmt, guard, handle, own);
}

// Free-space log line (capacity, free, available) of the file system holding path.
void _printSpaceInfo(const std::string& path);
// _printSpaceInfo for the fixed list of directories the platform writes to.
void printAllSpaceInfo();

}  // namespace vorda
}  // namespace zo

#endif
