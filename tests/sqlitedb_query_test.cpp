// Row-object reads of the engine wrapper, the retry behaviour that every read path shares, and
// the timing counters.

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/time.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backoff_sleeps.h"
#include "engine_script.h"
#include "foreign_stmt.h"
#include "log.h"
#include "read_fixture.h"
#include "timing_counters.h"
#include "vek_osal_host.h"
#include "vorda/result.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"
#include "wall_clock_script.h"

namespace {

using vorda_test::EngineCall;
using vorda_test::EngineScript;
using vorda_test::ForeignStmt;
using vorda_test::kFailsOnThirdRow;
using vorda_test::lockedSleeps;
using vorda_test::StmtPtr;
using zo::vorda::resultType_t;
using zo::vorda::SQLiteDB;
using zo::vorda::VordaResult;
using zo::vorda::VordaSQLiteResult;

using vorda_test::TypedRows;

// Rows are shared objects: a caller can keep one after the variable it was read into has been
// emptied.
typedef boost::shared_ptr<VordaSQLiteResult> RowPtr;

class ResultSetTest : public vorda_test::ReadTest {};

// The counters are added to atomically and may be read while another thread adds, so the read is
// atomic too. Relaxed order is enough because the value guards no other data.
long long loadCounter(long long& counter) {
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// --- Cells and rows --------------------------------------------------------------------------

struct CellCase {
    const char* expression;
    resultType_t type;
    const char* text;
    // Stays 0 for cells that are not integers, even when their text looks like a number.
    long long value;
};

// The engine's type of the value decides, not its look: the quoted '42' is text with value 0, and
// the floating-point 2.5 is delivered as text as well. The blob x'610062' holds the bytes 61 00 62
// and its text ends at the zero byte, leaving "a". NULL has a type of its own, which is what sets
// it apart from the empty string, since both have empty text.
TEST_F(ResultSetTest, CellKindFollowsTheEngineColumnType) {
    const CellCase cases[] = {
        {"42", zo::vorda::RESULT_INTEGER, "42", 42},
        {"-7", zo::vorda::RESULT_INTEGER, "-7", -7},
        {"0", zo::vorda::RESULT_INTEGER, "0", 0},
        {"10", zo::vorda::RESULT_INTEGER, "10", 10},
        {"-100", zo::vorda::RESULT_INTEGER, "-100", -100},
        {"1009", zo::vorda::RESULT_INTEGER, "1009", 1009},
        {"9223372036854775807", zo::vorda::RESULT_INTEGER, "9223372036854775807", INT64_MAX},
        {"-9223372036854775807 - 1", zo::vorda::RESULT_INTEGER, "-9223372036854775808", INT64_MIN},
        {"2.5", zo::vorda::RESULT_TEXT, "2.5", 0},
        {"'42'", zo::vorda::RESULT_TEXT, "42", 0},
        {"x'610062'", zo::vorda::RESULT_TEXT, "a", 0},
        {"''", zo::vorda::RESULT_TEXT, "", 0},
        {"NULL", zo::vorda::RESULT_NULL, "", 0},
    };
    openFile();
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.expression);
        StmtPtr stmt = prepare(std::string("SELECT ") + c.expression + " AS cell");
        RowPtr row;
        ASSERT_EQ(0, db_->queryStatement(row, stmt, true));
        ASSERT_TRUE(row);
        ASSERT_EQ(1u, row->columns.size());
        ASSERT_EQ(1u, row->columnsByName.count("cell"));
        // A row holds each cell by position and by name. Both must carry the same type, text and
        // value, so one set of checks runs over the two.
        for (const VordaResult* cell : {&row->columns[0], &row->columnsByName.at("cell")}) {
            EXPECT_EQ(c.type, cell->type);
            EXPECT_EQ(c.text, cell->text);
            EXPECT_EQ(c.value, cell->value);
        }
    }
}

// Reading by position loses nothing, but the map has one entry for a name. Here "v" is first 1 and
// then 2, so columns has three cells, columnsByName has two entries, and "v" gives 2.
TEST_F(ResultSetTest, DuplicateColumnNameKeepsBothCellsAndNamesTheLater) {
    openFile();
    StmtPtr stmt = prepare("SELECT 1 AS v, 'x' AS w, 2 AS v");
    RowPtr row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
    ASSERT_TRUE(row);
    ASSERT_EQ(3u, row->columns.size());
    EXPECT_EQ(1, row->columns[0].value);
    EXPECT_EQ("x", row->columns[1].text);
    EXPECT_EQ(2, row->columns[2].value);
    ASSERT_EQ(2u, row->columnsByName.size());
    EXPECT_EQ(2, row->columnsByName.at("v").value);
    EXPECT_EQ("x", row->columnsByName.at("w").text);
}

TEST_F(ResultSetTest, RowsComeInOrderThenEndThenStartOver) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t ORDER BY v");
    RowPtr row;
    for (long long expected : {1, 2, 3}) {
        ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
        ASSERT_TRUE(row);
        EXPECT_EQ(expected, row->columns[0].value);
    }
    const RowPtr kept = row;
    // The end of the rows is no error: the result is still 0 and the empty row pointer is the
    // sign. Callers must therefore test both, or they take the end for a row.
    EXPECT_EQ(0, db_->queryStatement(row, stmt, false));
    EXPECT_FALSE(row);
    EXPECT_EQ(3, kept->columns[0].value);  // a row someone still holds stays as it was

    ASSERT_EQ(0, db_->queryStatement(row, stmt, false));
    ASSERT_TRUE(row);
    EXPECT_EQ(1, row->columns[0].value);
}

TEST_F(ResultSetTest, ReadWithResetClearsTheBindings) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t WHERE v >= ? ORDER BY v");
    // The first argument is the parameter's number, counted from 1, and the second is the value,
    // so the query reads v >= 2.
    ASSERT_EQ(0, stmt->bind(1, 2));
    RowPtr row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, true));
    ASSERT_TRUE(row);
    EXPECT_EQ(2, row->columns[0].value);
    // Reset with its bindings cleared, the statement now compares with NULL and finds nothing.
    EXPECT_EQ(0, db_->queryStatement(row, stmt, true));
    EXPECT_FALSE(row);
}

TEST_F(ResultSetTest, ReadAllGathersEveryRowAndResetsTheStatement) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t WHERE v >= ? ORDER BY v");
    ASSERT_EQ(0, stmt->bind(1, 2));
    // The vector starts with a stale entry to show that the read replaces the content instead of
    // adding to it: two rows match, and the size afterwards is 2, not 3.
    std::vector<RowPtr> results(1, boost::make_shared<VordaSQLiteResult>());
    {
        EngineScript script;  // no answers: only counts the resets
        EXPECT_EQ(0, db_->queryStatementAll(results, stmt));
        EXPECT_EQ(1, script.calls(EngineCall::reset));
    }
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(2, results[0]->columns[0].value);
    EXPECT_EQ(3, results[1]->columns[0].value);
    // The trace line gives the number of rows and then the result, here 2 and 0.
    EXPECT_TRUE(logged("query: 2 0.", zo::vorda::LOG_TRACE)) << logText();

    // The reset cleared the binding: no row matches NULL, and the empty read resets as well.
    EngineScript script;
    // The results still hold the two rows of the first read, so an empty vector here also shows
    // that a read without a match clears old rows.
    EXPECT_EQ(0, db_->queryStatementAll(results, stmt));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(1, script.calls(EngineCall::reset));
}

// The result and the rows have to be looked at separately. The error comes on the third row, so
// the caller gets VORDA_ERR_FAILED together with the two rows already read.
TEST_F(ResultSetTest, ReadAllKeepsTheRowsBeforeAnEngineError) {
    openWithThreeRows();
    StmtPtr stmt = prepare(kFailsOnThirdRow);
    std::vector<RowPtr> results;
    EngineScript script;
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatementAll(results, stmt));
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(1, results[0]->columns[0].value);
    EXPECT_EQ(2, results[1]->columns[0].value);
    EXPECT_EQ(1, countLines("failed.", zo::vorda::LOG_FAILURE)) << logText();
    // The failed read resets the statement too, and just once, so the caller need not do it after
    // an error.
    EXPECT_EQ(1, script.calls(EngineCall::reset));
}

TEST_F(ResultSetTest, ClosedDatabaseReadsReturnNotOpen) {
    openFile();
    StmtPtr stmt = prepare("SELECT 1");
    ASSERT_EQ(0, db_->closedb());
    clearLines();

    // The row is filled beforehand so that the check can tell a read that empties it from one that
    // leaves it alone. On a closed database the single read empties it and logs nothing.
    RowPtr row = boost::make_shared<VordaSQLiteResult>();
    EXPECT_EQ(zo::vorda::VORDA_ERR_NOT_OPEN, db_->queryStatement(row, stmt, true));
    EXPECT_FALSE(row);
    EXPECT_TRUE(lines().empty()) << logText();

    // Reading all rows differs in both respects: the vector keeps its two old entries and a
    // warning is written. A caller must go by the result, since rows left from an earlier read may
    // still be there.
    std::vector<RowPtr> results(2, boost::make_shared<VordaSQLiteResult>());
    EXPECT_EQ(zo::vorda::VORDA_ERR_NOT_OPEN, db_->queryStatementAll(results, stmt));
    EXPECT_EQ(2u, results.size());
    EXPECT_EQ(1, countLines("no db.", zo::vorda::LOG_WARNING)) << logText();
}

TEST_F(ResultSetTest, EmptyStatementFailsWithoutTouchingTheEngine) {
    openFile();
    EngineScript script;
    RowPtr row = boost::make_shared<VordaSQLiteResult>();
    // An empty pointer fails before any step of the engine. As on a closed database, the single
    // row is emptied while the vector below keeps its entry.
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatement(row, StmtPtr(), true));
    EXPECT_FALSE(row);
    std::vector<RowPtr> results(1, boost::make_shared<VordaSQLiteResult>());
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatementAll(results, StmtPtr()));
    EXPECT_EQ(1u, results.size());
    EXPECT_EQ(0, script.calls(EngineCall::step));
}

TEST_F(ResultSetTest, ForeignStatementIsRefusedByEveryRead) {
    openFile();
    // ForeignStmt fits the statement interface but was not prepared by this wrapper. The reads
    // have to notice that before they use it as an engine statement, hence no step may be counted
    // at the end.
    const StmtPtr foreign(new ForeignStmt);
    EngineScript script;
    RowPtr row;
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatement(row, foreign, true));
    std::vector<RowPtr> results;
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatementAll(results, foreign));
    int count = 3;
    std::vector<const char*> pointers(1);
    std::vector<unsigned long long> values(1);
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED,
              db_->queryStatementByPointers(foreign, count, pointers, values));
    // A refused read leaves the caller's count as it was, so the 3 must not be taken for a number
    // of columns.
    EXPECT_EQ(3, count);
    TypedRows rows(2);
    // No result is looked at for this read. That the two old entries are still there is what shows
    // the refusal, unlike a failed step, which empties the vector.
    db_->queryStatementAllByType(foreign, 0, rows);
    EXPECT_EQ(2u, rows.size());
    EXPECT_EQ(0, script.calls(EngineCall::step));
}

// --- What every read path shares -------------------------------------------------------------

// One read path, reading the first row of "SELECT 7": true when it delivered a row whose first
// cell is the integer 7.
struct ReadPath {
    const char* name;
    std::function<bool(SQLiteDB&, const StmtPtr&)> readsSeven;
};

// The four reads differ in arguments and results. Wrapping each in the same signature lets one
// test body check the shared retry and preparation rules on all of them.
std::vector<ReadPath> readPaths() {
    return {
        {"queryStatement",
         [](SQLiteDB& db, const StmtPtr& stmt) {
             RowPtr row;
             return db.queryStatement(row, stmt, true) == 0 && row && row->columns[0].value == 7;
         }},
        {"queryStatementAll",
         [](SQLiteDB& db, const StmtPtr& stmt) {
             std::vector<RowPtr> rows;
             return db.queryStatementAll(rows, stmt) == 0 && rows.size() == 1 &&
                    rows[0]->columns[0].value == 7;
         }},
        {"queryStatementByPointers",
         [](SQLiteDB& db, const StmtPtr& stmt) {
             int count = -1;
             std::vector<const char*> pointers(1);
             std::vector<unsigned long long> values(1);
             // This read answers 1 for a delivered row, where the others answer 0. An integer cell
             // arrives in values, and its slot in pointers is null.
             const bool seven = db.queryStatementByPointers(stmt, count, pointers, values) == 1 &&
                                count == 1 && pointers[0] == nullptr && values[0] == 7;
             // This read leaves the statement on its row. Without the reset, the next path to use
             // the same statement would go on to the end of the rows instead of finding the 7.
             db.resetStatement(stmt);
             return seven;
         }},
        {"queryStatementAllByType",
         [](SQLiteDB& db, const StmtPtr& stmt) {
             TypedRows rows;
             db.queryStatementAllByType(stmt, 1, rows);
             return rows.size() == 1 && rows[0].second.size() == 1 && rows[0].second[0] == 7;
         }},
    };
}

TEST_F(ResultSetTest, EveryReadRetriesALockUntilItGoesAway) {
    const int kLockedAnswers = 16;  // one past the attempt at which the back-off stops growing
    openFile();
    StmtPtr stmt = prepare("SELECT 7");
    for (const ReadPath& path : readPaths()) {
        SCOPED_TRACE(path.name);
        clearLines();
        clearSleeps();
        EngineScript script;
        // After sixteen locked answers the script is used up and the seventeenth step reaches the
        // real engine, which delivers the 7.
        script.answer(EngineCall::step, SQLITE_LOCKED, kLockedAnswers);
        EXPECT_TRUE(path.readsSeven(*db_, stmt));
        EXPECT_EQ(0, script.pending(EngineCall::step));
        EXPECT_EQ(lockedSleeps(kLockedAnswers), sleepsMicros());
        // The line is written for each locked answer, although the read goes on trying. Its words
        // tell of one failed step, not of the end of the read.
        EXPECT_EQ(kLockedAnswers, countLines("Locked, giving up.", zo::vorda::LOG_FAILURE));
        EXPECT_EQ(kLockedAnswers, countLines(": Locked (", zo::vorda::LOG_WARNING));
        EXPECT_EQ(1, countLines("15x locked.", zo::vorda::LOG_ALWAYS));
    }
}

TEST_F(ResultSetTest, EveryReadPreparesAFinalizedStatementAgain) {
    openFile();
    StmtPtr stmt = prepare("SELECT 7");
    for (const ReadPath& path : readPaths()) {
        SCOPED_TRACE(path.name);
        // The object keeps its SQL after the engine's statement is gone, so a read can prepare it
        // again. The finalising is repeated for each path because the path before has left a
        // freshly prepared statement.
        ASSERT_EQ(0, db_->finalizeStatement(stmt));
        clearLines();
        EXPECT_TRUE(path.readsSeven(*db_, stmt));
        EXPECT_EQ(1, countLines("prepare: 0 SELECT 7.", zo::vorda::LOG_TRACE)) << logText();
    }
}

// One read path of "SELECT 7" under a scripted condition that makes it fail, with the checks of
// what it answers and leaves for its caller.
struct ReadCase {
    const char* name;
    bool answers;  // false for queryStatementAllByType: it returns nothing, its log tells
    std::function<void(SQLiteDB&, const StmtPtr&)> readAndCheck;
};

// How the reads of failingReads fail, where the conditions differ.
struct ReadFailure {
    int answer;     // the code that every read path with an answer returns
    bool reset;     // queryStatement's reset argument
    int countLeft;  // queryStatementByPointers' count afterwards (5 before the read)
};

// Every read path, failing as failure says, with no row, rows or typed rows left behind.
std::vector<ReadCase> failingReads(const ReadFailure& failure) {
    return {
        {"queryStatement", true,
         [failure](SQLiteDB& db, const StmtPtr& stmt) {
             RowPtr row = boost::make_shared<VordaSQLiteResult>();
             EXPECT_EQ(failure.answer, db.queryStatement(row, stmt, failure.reset));
             EXPECT_FALSE(row);
         }},
        {"queryStatementAll", true,
         [failure](SQLiteDB& db, const StmtPtr& stmt) {
             std::vector<RowPtr> rows(1, boost::make_shared<VordaSQLiteResult>());
             EXPECT_EQ(failure.answer, db.queryStatementAll(rows, stmt));
             EXPECT_TRUE(rows.empty());
         }},
        {"queryStatementByPointers", true,
         [failure](SQLiteDB& db, const StmtPtr& stmt) {
             int count = 5;
             std::vector<const char*> pointers(1);
             std::vector<unsigned long long> values(1);
             EXPECT_EQ(failure.answer, db.queryStatementByPointers(stmt, count, pointers, values));
             EXPECT_EQ(failure.countLeft, count);
         }},
        {"queryStatementAllByType", false,
         [](SQLiteDB& db, const StmtPtr& stmt) {
             TypedRows rows(1);  // the row that did not come leaves no slot behind
             db.queryStatementAllByType(stmt, 0, rows);
             EXPECT_TRUE(rows.empty());
         }},
    };
}

TEST_F(ResultSetTest, EveryReadGivesUpAfter49BusySleeps) {
    openFile();
    StmtPtr stmt = prepare("SELECT 7");
    for (const ReadCase& c : failingReads({zo::vorda::VORDA_ERR_FAILED, false, 0})) {
        SCOPED_TRACE(c.name);
        clearLines();
        clearSleeps();
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_BUSY, 50);
        c.readAndCheck(*db_, stmt);
        if (!c.answers) {
            EXPECT_EQ(1, countLines("Failed: -1234, SELECT 7.", zo::vorda::LOG_FAILURE));
        }
        EXPECT_EQ(0, script.pending(EngineCall::step));
        EXPECT_EQ(busySleeps(), sleepsMicros());
        const std::vector<vek_host::CapturedLine> busy = linesContaining(": busy on ");
        ASSERT_EQ(49u, busy.size());
        for (size_t n = 0; n < busy.size(); ++n) {
            EXPECT_EQ(zo::vorda::LOG_WARNING, busy[n].level);
            const std::string tail = ", " + std::to_string(n + 1) + ", " + file_;
            EXPECT_NE(std::string::npos, busy[n].text.find(tail)) << busy[n].text;
        }
        // The 50th busy answer goes to the error handler, which reports SQLITE_BUSY as failed.
        const std::vector<vek_host::CapturedLine> failed = linesContaining(", failed.");
        ASSERT_EQ(1u, failed.size()) << logText();
        EXPECT_EQ(zo::vorda::LOG_FAILURE, failed[0].level);
        EXPECT_NE(std::string::npos, failed[0].text.find("] 5 ")) << failed[0].text;
    }
}

TEST_F(ResultSetTest, ReadWaitingForALockEndsWhenTheFileIsClosedMeanwhile) {
    // Closed, queryStatementByPointers leaves the count as it was.
    for (const ReadCase& c : failingReads({zo::vorda::VORDA_ERR_NOT_OPEN, true, 5})) {
        SCOPED_TRACE(c.name);
        openFile();
        StmtPtr stmt = prepare("SELECT 7");
        clearLines();
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_LOCKED);
        // The back-off sleeps with the mutex released: another user closes the file meanwhile.
        vek_host::setSleepHook([this](const vekOsalTime_t&) { EXPECT_EQ(0, db_->closedb()); });
        c.readAndCheck(*db_, stmt);
        vek_host::setSleepHook(nullptr);
        EXPECT_FALSE(db_->hasdb());
    }
}

// --- Timing counters -------------------------------------------------------------------------

struct ElapsedCase {
    long fromSec, fromUsec, toSec, toUsec;
    long long micros;
};

// Seconds and fractions have to be combined with their signs: from 10.999999 to 11.0 is 1000000 -
// 999999 = 1 microsecond, and the reverse gives -1 instead of being cut to 0. The span of 3000
// seconds is 3000000000 microseconds, above the 2147483647 that a signed 32-bit number holds.
TEST(TimingCounters, ElapsedTimeIsComputedInSixtyFourBits) {
    const ElapsedCase cases[] = {
        {10, 500, 10, 700, 200},
        {10, 999999, 11, 0, 1},
        {11, 0, 10, 999999, -1},
        {100, 0, 3100, 0, 3000000000LL},  // beyond 32 bits, as after 50 minutes
        {1700000000, 250000, 1700003600, 0, 3599750000LL},
    };
    for (const ElapsedCase& c : cases) {
        timespec from;
        from.tv_sec = c.fromSec;
        // The cases are written in microseconds, but timespec counts nanoseconds.
        from.tv_nsec = c.fromUsec * 1000;
        timespec to;
        to.tv_sec = c.toSec;
        to.tv_nsec = c.toUsec * 1000;
        EXPECT_EQ(c.micros, zo::vorda::elapsedMicros(from, to))
            << c.fromSec << "." << c.fromUsec << " -> " << c.toSec << "." << c.toUsec;
    }
}

// The wall clock of a device is set from the broadcast after boot, by decades at once and back
// again: the counters measure elapsed time on the monotonic clock and never follow it, read
// through gettimeofday or through clock_gettime alike.
TEST_F(ResultSetTest, TimingCountersIgnoreAWallClockThatJumps) {
    openWithThreeRows();
    // The jumps are 630720000 seconds forward and as many back. A counter on the wall clock would
    // show the first as a huge increase and the second as a negative one, which the upper and
    // lower bounds below would catch.
    for (long long jump : {20LL * 365 * 24 * 3600, -20LL * 365 * 24 * 3600}) {
        SCOPED_TRACE(jump);
        // The counters are shared by the whole process and are not set back between tests, so only
        // the differences can be checked.
        const long long stepsBefore = stepTime;
        const long long rowsBefore = rowTime;
        vorda_test::setWallClockJump(jump);
        vek_host::shiftWallClock(jump);
        StmtPtr select;
        ASSERT_EQ(0, db_->prepareStatement(select, "SELECT v FROM t"));
        RowPtr row;
        int rows = 0;
        while (db_->queryStatement(row, select, false) == 0 && row) {
            ++rows;
        }
        // The loop above also ends on an error, so the count makes sure that all three rows were
        // really read and timed.
        EXPECT_EQ(3, rows);
        std::vector<const char*> pointers(1);
        std::vector<unsigned long long> values(1);
        int count = 0;
        // The pointer read uses the same statement and has to start at its first row, whatever
        // state the loop above left it in.
        select->reset();
        while (db_->queryStatementByPointers(select, count, pointers, values) == 1) {
        }
        vorda_test::setWallClockJump(0);
        // A few reads of a small table take well under a minute, whatever the wall clock says.
        EXPECT_GE(stepTime - stepsBefore, 0);
        // The counters are in microseconds, so this bound is one minute.
        EXPECT_LT(stepTime - stepsBefore, 60LL * 1000000);
        EXPECT_GE(rowTime - rowsBefore, 0);
        EXPECT_LT(rowTime - rowsBefore, 60LL * 1000000);
    }
}

// With a plain addition, two threads could read the same old value and one of the two additions
// would vanish. The exact total of 3 * 8 * 200000 = 4800000 shows that none did.
TEST(TimingCounters, ConcurrentAdditionsAreNeverLost) {
    const int kThreads = 8;
    const int kAdditions = 200000;
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < kAdditions; ++i) {
                zo::vorda::addMicros(counter, 3);
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must be done before the counter is read. Joining them also makes their
        // additions visible here, which is why the plain read below is enough.
        thread.join();
    }
    EXPECT_EQ(3LL * kThreads * kAdditions, counter);
}

// A step that runs for milliseconds before the engine reports an error.
const char* const kSlowFailingQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
    "SELECT abs(max(x) - max(x) - 9223372036854775807 - 1) FROM c";

TEST_F(ResultSetTest, StepTimeCountsFailedStepsAndRowTimeOnlyDeliveredRows) {
    openFile();
    // The maximum is needed for the result, so all 300000 rows are generated first. It then
    // cancels itself out and leaves -9223372036854775808, whose absolute value does not fit into
    // 64 bits, so abs() reports an overflow. The work before the error makes the step long enough
    // to show in a microsecond counter.
    StmtPtr stmt = prepare(kSlowFailingQuery);

    long long steps = loadCounter(stepTime);
    long long rows = loadCounter(rowTime);
    RowPtr row;
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, db_->queryStatement(row, stmt, true));
    EXPECT_GT(loadCounter(stepTime), steps);
    // The step failed before there was a row to copy, so the row counter must be exactly where it
    // was.
    EXPECT_EQ(rows, loadCounter(rowTime));

    // The first read has already raised the step counter, so a new starting value is taken. The
    // one for rows stays valid because that counter did not move.
    steps = loadCounter(stepTime);
    int count = 0;
    std::vector<const char*> pointers(1);
    std::vector<unsigned long long> values(1);
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED,
              db_->queryStatementByPointers(stmt, count, pointers, values));
    EXPECT_GT(loadCounter(stepTime), steps);
    EXPECT_EQ(rows, loadCounter(rowTime));
}

TEST_F(ResultSetTest, RowTimeCountsTheCopyingOfADeliveredRow) {
    openFile();
    // A 20 MB text takes milliseconds to copy into the row object.
    StmtPtr stmt = prepare("SELECT hex(zeroblob(10000000)) AS big");
    const long long rows = loadCounter(rowTime);
    RowPtr row;
    ASSERT_EQ(0, db_->queryStatement(row, stmt, true));
    ASSERT_TRUE(row);
    // hex() writes two characters for each byte, so 10000000 bytes become 20000000 characters. The
    // check makes sure that the whole text was copied within the time being measured.
    EXPECT_EQ(20000000u, row->columns[0].text.size());
    EXPECT_GT(loadCounter(rowTime), rows);
}

// The two queries are those that move the counters in the tests above, the first the step time and
// the second the row time. Equal values afterwards therefore mean that this read does not count,
// not that it was too quick to show.
TEST_F(ResultSetTest, ByTypeReadLeavesTheCountersAlone) {
    openFile();
    const long long steps = loadCounter(stepTime);
    const long long rows = loadCounter(rowTime);
    TypedRows typed;
    db_->queryStatementAllByType(prepare(kSlowFailingQuery), 0, typed);
    db_->queryStatementAllByType(prepare("SELECT hex(zeroblob(10000000))"), 1, typed);
    // The failing query leaves no entry and the second delivers one, so the size shows that a row
    // really was read.
    ASSERT_EQ(1u, typed.size());
    EXPECT_EQ(steps, loadCounter(stepTime));
    EXPECT_EQ(rows, loadCounter(rowTime));
}

}  // namespace
