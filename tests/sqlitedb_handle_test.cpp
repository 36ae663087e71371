// The engine wrapper's handle: opening, closing with its busy and locked loops, the locked
// back-off step, the free-space report and the SQL shortener of log lines.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "backoff_sleeps.h"
#include "damaged_file.h"
#include "engine_fixture.h"
#include "engine_script.h"
#include "log.h"
#include "sqlitedb_internal.h"
#include "strunc.h"

using zo::vorda::SQLiteDB;
using zo::vorda::VORDA_ERR_FAILED;
using zo::vorda::VORDA_ERR_NOT_OPEN;
using zo::vorda::VORDA_ERR_WRONG_VERSION;

namespace vorda_test {
namespace {

// Each busy wait of a close lasts the same number of microseconds, unlike the locked back-off,
// whose waits grow with the attempt.
const int64_t kCloseBusyUs = 137232;

// These tests work on the wrapper db_ and its path file_, which starts closed: a test that needs
// the file calls openFile() itself. LockedBackoffTest needs neither, as it passes its own mutex to
// the back-off step.
class SqliteDbHandleTest : public EngineTest {};
class LockedBackoffTest : public PlatformTest {};

// Opening the path that is already open answers 0 and logs a line at level 1. Another path is
// refused, and that refusal must neither create the other file nor disturb the open handle, which
// the last statement proves by still creating a table.
TEST_F(SqliteDbHandleTest, SecondOpenOfTheSamePathIsAcceptedAnotherPathRefused) {
    openFile();
    clearLines();

    EXPECT_EQ(0, db_->opendb(file_, true));
    EXPECT_TRUE(logged("Trying to open " + file_ + ", but " + file_ + " is open.", 1));

    const std::string other = path("other.db");
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->opendb(other, true));
    EXPECT_TRUE(logged("Trying to open " + other + ", but " + file_ + " is open.", 1));
    EXPECT_EQ(file_, db_->getDBFile());
    EXPECT_FALSE(fileExists(other));
    EXPECT_EQ(0, db_->runCmd("CREATE TABLE t(x);"));
}

// A missing file is reported through the result alone: nothing is logged at level 1000 and no file
// appears.
TEST_F(SqliteDbHandleTest, MissingFileWithoutCreateIsWrongVersionUntilClosed) {
    EXPECT_EQ(VORDA_ERR_WRONG_VERSION, db_->opendb(file_, false));
    EXPECT_TRUE(linesAtLevel(1000).empty()) << logText();
    EXPECT_FALSE(fileExists(file_));
    // The engine handed back a handle for the failed open; it counts as open until closed.
    EXPECT_TRUE(db_->hasdb());
    EXPECT_EQ(file_, db_->getDBFile());

    // The close has to come before the next open and be checked by itself. As the test above
    // shows, an open of the path already held also answers 0, so the result of the final open
    // would not prove that the failed handle was gone.
    db_->closedb();
    EXPECT_FALSE(db_->hasdb());
    EXPECT_EQ("", db_->getDBFile());
    EXPECT_EQ(0, db_->opendb(file_, true));
}

// Neither a close that succeeds at once nor one that is refused may enter a back-off, so no sleep
// is recorded over all three calls.
TEST_F(SqliteDbHandleTest, ClosingAClosedWrapperIsNotOpen) {
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->closedb());
    openFile();
    EXPECT_EQ(0, db_->closedb());
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->closedb());
    EXPECT_TRUE(sleepsMicros().empty());
}

// After each of the first four busy answers the close sleeps and tries again. The fifth still
// sleeps but is not followed by another try: 4 answers give 4 sleeps and result 0, while 5 and 7
// both give 5 sleeps and VORDA_ERR_FAILED.
TEST_F(SqliteDbHandleTest, CloseToleratesFiveBusyAnswersThenGivesUpClosed) {
    struct Case {
        int busyAnswers;
        int result;
        size_t sleeps;
    };
    const Case cases[] = {{4, 0, 4}, {5, VORDA_ERR_FAILED, 5}, {7, VORDA_ERR_FAILED, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busyAnswers);
        openFile();
        clearLines();
        clearSleeps();
        EngineScript script;
        script.answer(EngineCall::close, SQLITE_BUSY, c.busyAnswers);

        EXPECT_EQ(c.result, db_->closedb());
        EXPECT_EQ(std::vector<int64_t>(c.sleeps, kCloseBusyUs), sleepsMicros());
        EXPECT_EQ(static_cast<int>(c.sleeps),
                  countLines(": sqlite3_close on " + file_ + " returned 5: connection busy", 3000));
        // The closing line with the engine's code (SQLITE_BUSY is 5) belongs to giving up. A close
        // that gets through after some retries writes just the line of each busy answer.
        EXPECT_EQ(c.result == 0 ? 0 : 1, countLines("] close: 5.", 3000));
        // The wrapper counts as closed whatever the result was, so a caller has nothing to close
        // again after VORDA_ERR_FAILED, and the next pass can open the file anew.
        EXPECT_FALSE(db_->hasdb());
        EXPECT_EQ("", db_->getDBFile());
    }
}

TEST_F(SqliteDbHandleTest, HandleThatCloseGaveUpOnGoesWithItsLastStatement) {
    openFile();
    ASSERT_EQ(1, db_->runCmd("CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
    // This statement serves to reach the engine's handle through sqlite3_db_handle. It is still
    // held when the descriptor count falls to 0 below, so closedb must have finalised it itself.
    boost::shared_ptr<zo::vorda::VordaStmt> registered;
    ASSERT_EQ(0, db_->prepareStatement(registered, "SELECT 1"));
    // A statement on the wrapper's handle that its registry does not know, as the statement of
    // a text is while its run backs off; it sits on a row, so it holds the file's read lock.
    sqlite3_stmt* unregistered = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(sqlite3_db_handle(engineStmt(registered)),
                                            "SELECT x FROM t", -1, &unregistered, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(unregistered));
    clearSleeps();

    // Nothing is scripted here: sqlite3_close really answers busy while a statement of the handle
    // is not finalised, so all five waits are used up.
    EXPECT_EQ(VORDA_ERR_FAILED, db_->closedb());
    EXPECT_EQ(std::vector<int64_t>(5, kCloseBusyUs), sleepsMicros());
    EXPECT_FALSE(db_->hasdb());
    // The wrapper has let go of the handle, but the engine keeps it, and its file descriptor, for
    // the statement still in use. Finalising that statement releases both, and with them the read
    // lock that would stand in the way of the insert below.
    EXPECT_EQ(1, openDescriptors(file_));

    sqlite3_finalize(unregistered);
    EXPECT_EQ(0, openDescriptors(file_));
    EXPECT_EQ(0, db_->opendb(file_, false));
    EXPECT_EQ(1, db_->runCmd("INSERT INTO t VALUES(2);"));
}

TEST_F(SqliteDbHandleTest, CloseBacksOffWhileLockedWithTheMutexReleased) {
    openFile();
    clearLines();
    EngineScript script;
    // Sixteen answers go one past the fifteenth attempt, where the wait stops growing and the line
    // "15x locked." is written, so the test sees both the growth and the cap.
    script.answer(EngineCall::close, SQLITE_LOCKED, 16);
    std::atomic<int> othersThrough(0);
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        // Another user of the wrapper gets through during every back-off.
        if (finishesOnOtherThread([&] { db_->getDBFile(); })) {
            ++othersThrough;
        }
    });

    EXPECT_EQ(0, db_->closedb());
    // The hook refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    vek_host::setSleepHook(nullptr);

    EXPECT_EQ(lockedSleeps(16), sleepsMicros());
    EXPECT_EQ(16, othersThrough.load());
    EXPECT_EQ(1, countLines("operator()(): 15x locked.", 1));
    EXPECT_EQ(16, countLines(": Locked (", 3000));
    EXPECT_FALSE(db_->hasdb());
}

// A close that stays locked through the whole back-off gives up as every locked loop does:
// forty back-offs, then VORDA_ERR_LOCKED, and the wrapper is closed (the handle goes when the
// statement that keeps it locked is finalised) instead of retrying at once, over and over.
TEST_F(SqliteDbHandleTest, CloseThatStaysLockedGivesUpAfterTheBackOff) {
    openFile();
    clearLines();
    EngineScript script;
    script.answer(EngineCall::close, SQLITE_LOCKED, 1000);

    EXPECT_EQ(zo::vorda::VORDA_ERR_LOCKED, db_->closedb());
    // Forty calls are each followed by a back-off and a retry. The forty-first finds the attempts
    // used up and returns without sleeping, hence 41 calls but 40 sleeps.
    EXPECT_EQ(41, script.calls(EngineCall::close));
    EXPECT_EQ(lockedSleeps(40), sleepsMicros());
    EXPECT_EQ(1, countLines("Locked 40 times, giving up.", 1)) << logText();
    EXPECT_FALSE(db_->hasdb());
    script.clear();
    EXPECT_EQ(0, openDescriptors(file_));
}

// The wait is the attempt number times kLockedStepUs, held at 15 steps: attempt 2 waits 2 steps,
// attempts 16 and 40 wait 15.
TEST_F(LockedBackoffTest, SleepsGrowToFifteenStepsAndReleaseTheMutex) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool releasedWhileAsleep = true;
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        // A default mutex refuses trylock even to the thread that holds it, so this succeeds only
        // if the back-off released the mutex before it slept.
        if (pthread_mutex_trylock(&mutex) == 0) {
            pthread_mutex_unlock(&mutex);
        } else {
            releasedWhileAsleep = false;
        }
    });
    // The values cover the start of the growth, both sides of the cap at 15, and the last attempt
    // that a locked close makes.
    const int attempts[] = {1, 2, 14, 15, 16, 40};
    {
        krGuard guard(&mutex);
        for (int attempt : attempts) {
            zo::vorda::lockedBackoff(attempt, guard);
            // Held again after the step.
            EXPECT_NE(0, pthread_mutex_trylock(&mutex));
        }
    }
    vek_host::setSleepHook(nullptr);

    EXPECT_EQ((std::vector<int64_t>{1 * kLockedStepUs, 2 * kLockedStepUs, 14 * kLockedStepUs,
                                    15 * kLockedStepUs, 15 * kLockedStepUs, 15 * kLockedStepUs}),
              sleepsMicros());
    EXPECT_TRUE(releasedWhileAsleep);
    // The line at level 1 is tied to attempt 15 exactly. Attempts 16 and 40 do not repeat it,
    // which keeps a long lock from filling the log.
    EXPECT_EQ(1, countLines("operator()(): 15x locked.", 1)) << logText();
    EXPECT_EQ(
        1, countLines("operator()(): " + std::to_string(zo::vorda::threadId()) + ": Locked (40).",
                      3000))
        << logText();
    pthread_mutex_destroy(&mutex);
}

TEST_F(SqliteDbHandleTest, SpaceLineOfAMissingDirectorySaysSo) {
    zo::vorda::_printSpaceInfo(path("no/such/dir"));
    EXPECT_EQ(1, countLines("_printSpaceInfo(): " + path("no/such/dir") +
                                ": Free space could not be retrieved.",
                            1));
    zo::vorda::_printSpaceInfo(tempDir());
    std::vector<vek_host::CapturedLine> found =
        linesContaining("_printSpaceInfo(): " + tempDir() + ":c");
    ASSERT_EQ(1u, found.size());
    unsigned long long capacity = 0, free = 0, available = 0;
    const std::string& text = found[0].text;
    ASSERT_EQ(3, sscanf(text.c_str() + text.find(":c") + 1, "c%llu,f%llu,a%llu.", &capacity, &free,
                        &available))
        << text;
    // Free space may exceed available space, because a file system can reserve blocks for root, so
    // the three numbers may be equal but must not rise.
    EXPECT_GT(capacity, 0u);
    EXPECT_GE(capacity, free);
    EXPECT_GE(free, available);
}

// Sixty characters pass unchanged and without a log line. At 61 the last one is dropped, and the
// whole text goes to the log at level 4000, so the full SQL can still be found there.
TEST_F(SqliteDbHandleTest, SqlInLogLinesIsCutAtSixtyCharacters) {
    clearLines();  // the fixture's wrapper may have written the free-space report
    const std::string sixty(60, 'x');
    EXPECT_EQ(sixty, zo::vorda::_strunc(sixty));
    EXPECT_TRUE(lines().empty()) << logText();

    const std::string sixtyOne = sixty + "y";
    EXPECT_EQ(sixty, zo::vorda::_strunc(sixtyOne));
    EXPECT_EQ(1, countLines("_strunc(): " + sixtyOne + ".", 4000));
    EXPECT_EQ("", zo::vorda::_strunc(""));
}

TEST_F(SqliteDbHandleTest, HasdbTracesTheHandle) {
    EXPECT_FALSE(db_->hasdb());
    EXPECT_EQ(1, countLines("hasdb(): [", 4000));
    openFile();
    EXPECT_TRUE(db_->hasdb());
    // The log is not cleared in between, so the count of 2 means one line for each hasdb() call
    // and none from opening the file.
    EXPECT_EQ(2, countLines("hasdb(): [", 4000));
}

}  // namespace
}  // namespace vorda_test
