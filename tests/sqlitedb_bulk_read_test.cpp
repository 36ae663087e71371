// The engine wrapper's bulk reads: rows as pointers into the engine's buffers, and every row
// into plain vectors.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_script.h"
#include "log.h"
#include "read_fixture.h"
#include "replaced_operator_new.h"
#include "vek_debug_host.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"

namespace {

using vorda_test::EngineCall;
using vorda_test::EngineScript;
using vorda_test::g_allocations;
using vorda_test::g_countAllocations;
using vorda_test::kFailsOnThirdRow;
using vorda_test::StmtPtr;
using vorda_test::TypedRows;

// Marks entries that a read must leave alone.
const char kUntouchedText[] = "untouched";
// EXPECT_EQ compares const char* by address, so the marker needs one fixed array behind it; equal
// text elsewhere does not count as untouched.
const char* const kUntouched = kUntouchedText;
const unsigned long long kUntouchedValue = 0xdeadbeefULL;

// Keeps the output arguments of the pointer read as members, so a test can look at what a call
// wrote and at what it left alone.
class BulkReadTest : public vorda_test::ReadTest {
  protected:
    // One pointer read into vectors of `size` entries marked untouched.
    int readPointers(const StmtPtr& stmt, size_t size) {
        // Both vectors are refilled before each read, so a value from an earlier row cannot pass
        // for a fresh one.
        pointers_.assign(size, kUntouched);
        values_.assign(size, kUntouchedValue);
        return db_->queryStatementByPointers(stmt, count_, pointers_, values_);
    }

    // readPointers does not reset this. A test can preset it and see whether the call wrote a
    // count.
    int count_ = -1;
    std::vector<const char*> pointers_;
    std::vector<unsigned long long> values_;
};

// --- Pointer read ----------------------------------------------------------------------------

TEST_F(BulkReadTest, PointerReadMarksEachColumnByItsEngineType) {
    openFile();
    StmtPtr stmt = prepare("SELECT 42, -7, NULL, x'00010203', '42', 2.5, x''");
    ASSERT_EQ(1, readPointers(stmt, 7));
    EXPECT_EQ(7, count_);

    EXPECT_EQ(nullptr, pointers_[0]);  // integers: null pointer and the value
    EXPECT_EQ(42u, values_[0]);
    EXPECT_EQ(nullptr, pointers_[1]);
    // Negative integers arrive as their 64-bit two's complement: -7 becomes 18446744073709551609.
    // The caller has to cast back to a signed type.
    EXPECT_EQ(static_cast<unsigned long long>(-7LL), values_[1]);

    ASSERT_NE(nullptr, pointers_[2]);  // NULL: an empty string, value untouched
    EXPECT_NE(kUntouched, pointers_[2]);
    EXPECT_STREQ("", pointers_[2]);
    EXPECT_EQ(kUntouchedValue, values_[2]);

    ASSERT_NE(nullptr, pointers_[3]);  // blob: the bytes in place and their length
    EXPECT_EQ(4u, values_[3]);
    // The blob starts with a zero byte, so a string comparison would stop at once; memcmp covers
    // all four bytes.
    EXPECT_EQ(0, memcmp("\x00\x01\x02\x03", pointers_[3], 4));

    EXPECT_STREQ("42", pointers_[4]);  // text and real: the engine's text, value untouched
    EXPECT_EQ(kUntouchedValue, values_[4]);
    EXPECT_STREQ("2.5", pointers_[5]);
    EXPECT_EQ(kUntouchedValue, values_[5]);

    EXPECT_EQ(nullptr, pointers_[6]);  // an empty blob reads like the integer 0
    EXPECT_EQ(0u, values_[6]);
}

TEST_F(BulkReadTest, NullCellPointsAtOneEmptyStringThatOutlivesTheStatement) {
    openFile();
    StmtPtr stmt = prepare("SELECT NULL, NULL");
    ASSERT_EQ(1, readPointers(stmt, 2));
    // Kept beyond the finalize and the close below. Reading it afterwards is valid only because it
    // does not point into memory owned by the statement or the connection.
    const char* empty = pointers_[0];
    EXPECT_EQ(empty, pointers_[1]);
    ASSERT_EQ(0, db_->finalizeStatement(stmt));
    ASSERT_EQ(0, db_->closedb());
    EXPECT_STREQ("", empty);
}

// One vector size against a row of five columns: narrower, equal and wider.
struct WidthCase {
    size_t size;  // entries of pointers and values
    int count;    // columns delivered
    bool truncated;
};

TEST_F(BulkReadTest, PointerReadFillsAtMostTheCallersEntries) {
    const WidthCase cases[] = {{3, 3, true}, {5, 5, false}, {7, 5, false}};
    openFile();
    StmtPtr stmt = prepare("SELECT 0, 1, 2, 3, 4");
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.size);
        clearLines();
        ASSERT_EQ(1, readPointers(stmt, c.size));
        // The query has a single row. Without the reset the next width would step past it and get
        // 0 instead of 1.
        ASSERT_EQ(0, db_->resetStatement(stmt));
        EXPECT_EQ(c.count, count_);
        for (size_t i = 0; i < c.size; ++i) {
            if (static_cast<int>(i) < c.count) {
                EXPECT_EQ(nullptr, pointers_[i]) << i;
                EXPECT_EQ(i, values_[i]) << i;
            } else {
                EXPECT_EQ(kUntouched, pointers_[i]) << i;
                EXPECT_EQ(kUntouchedValue, values_[i]) << i;
            }
        }
        // The text names size 3, so the line is expected once for the first case and not at all
        // for the two others.
        EXPECT_EQ(c.truncated ? 1 : 0,
                  countLines("truncating result: 5 > 3", zo::vorda::LOG_WARNING));
    }
}

TEST_F(BulkReadTest, PointerReadNeverWritesPastTheCallersValues) {
    openFile();
    StmtPtr stmt = prepare("SELECT 0, 1, 2, 3, 4");
    // The vectors differ in length here, which readPointers cannot produce. The shorter one sets
    // the limit: two values allow two columns, although five pointers are available.
    pointers_.assign(5, kUntouched);
    values_.assign(2, kUntouchedValue);
    ASSERT_EQ(1, db_->queryStatementByPointers(stmt, count_, pointers_, values_));
    EXPECT_EQ(2, count_);
    EXPECT_EQ((std::vector<unsigned long long>{0, 1}), values_);
    EXPECT_EQ(kUntouched, pointers_[2]);
    EXPECT_EQ(1, countLines("truncating result: 5 > 2", zo::vorda::LOG_WARNING));
}

TEST_F(BulkReadTest, PointerReadOutOfRowsGivesZeroColumnsThenStartsOver) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t");
    for (unsigned long long expected : {1u, 2u, 3u}) {
        ASSERT_EQ(1, readPointers(stmt, 1));
        EXPECT_EQ(1, count_);
        EXPECT_EQ(expected, values_[0]);
    }
    // A preset that differs from 0 shows that running out of rows writes the count instead of
    // leaving it.
    count_ = 99;
    EXPECT_EQ(0, readPointers(stmt, 1));
    EXPECT_EQ(0, count_);
    // No explicit reset is needed after the end: the results run 1, 2, 3, end, then 1 again.
    ASSERT_EQ(1, readPointers(stmt, 1));
    EXPECT_EQ(1u, values_[0]);
}

TEST_F(BulkReadTest, PointerReadErrorGivesItsCodeAndZeroColumns) {
    openWithThreeRows();
    StmtPtr stmt = prepare(kFailsOnThirdRow);
    ASSERT_EQ(1, readPointers(stmt, 1));
    ASSERT_EQ(1, readPointers(stmt, 1));
    // The result has three outcomes: 1 for a row, 0 for no more rows, and an error code. After an
    // error the two rows already delivered do not show in the count.
    EXPECT_EQ(zo::vorda::VORDA_ERR_FAILED, readPointers(stmt, 1));
    EXPECT_EQ(0, count_);
}

TEST_F(BulkReadTest, PointerReadWithoutDatabaseOrStatementLeavesTheCountAlone) {
    openFile();
    StmtPtr stmt = prepare("SELECT 1");
    // A missing statement and a closed database also return 0, like the end of the rows, but they
    // leave the count at 77. Only the end of the rows sets it to 0.
    count_ = 77;
    EXPECT_EQ(0, readPointers(StmtPtr(), 1));
    EXPECT_EQ(77, count_);
    ASSERT_EQ(0, db_->closedb());
    clearLines();
    EXPECT_EQ(0, readPointers(stmt, 1));
    EXPECT_EQ(77, count_);
    EXPECT_EQ(kUntouched, pointers_[0]);
    EXPECT_EQ(1, countLines("called on closed database", zo::vorda::LOG_FAILURE)) << logText();
}

TEST_F(BulkReadTest, PointerReadAllocatesNothingPerRow) {
    const int kRows = 1000;
    populate(
        "CREATE TABLE t(i INTEGER, s TEXT, b BLOB, n);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
        "INSERT INTO t SELECT x, 'row ' || x, randomblob(16), NULL FROM c;");
    openFile();
    StmtPtr stmt = prepare("SELECT i, s, b, n FROM t");
    // The first row is read before counting starts, which keeps the sizing of the vectors and any
    // work of the first step out of the total.
    ASSERT_EQ(1, readPointers(stmt, 4));

    // As on the device: trace lines are checked for and skipped, not formatted.
    vek_host::setThreshold(zo::vorda::LOG_FAILURE);
    // Starts at 1 for the row read above; the loop has to deliver the other 999.
    int delivered = 1;
    g_allocations.store(0);
    g_countAllocations.store(true);
    while (db_->queryStatementByPointers(stmt, count_, pointers_, values_) == 1) {
        ++delivered;
    }
    // Counting stops before anything else runs, since the checks below may allocate themselves.
    g_countAllocations.store(false);
    vek_host::setThreshold(zo::vorda::LOG_TRACE);

    EXPECT_EQ(kRows, delivered);
    EXPECT_EQ(0, g_allocations.load());
}

// --- By-type read ----------------------------------------------------------------------------

TEST_F(BulkReadTest, ByTypeReadCopiesEveryRowAndResetsTheStatement) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v, 'r' || v FROM t WHERE v >= ?");
    ASSERT_EQ(0, stmt->bind(1, 1));
    TypedRows rows;
    {
        // The inner scope limits the script to this one read, so the later read does not add to
        // the reset count.
        EngineScript script;  // no answers: only counts the resets
        db_->queryStatementAllByType(stmt, 3, rows);
        EXPECT_EQ(1, script.calls(EngineCall::reset));
    }
    ASSERT_EQ(3u, rows.size());
    // Each row is a pair of vectors with one entry per column. For v = 2 the texts are {"", "r2"}
    // and the values {2, 0}: a cell fills one side and the other keeps its default.
    for (unsigned long long v = 1; v <= 3; ++v) {
        const std::vector<std::string> texts = {"", "r" + std::to_string(v)};
        const std::vector<unsigned long long> values = {v, 0};
        EXPECT_EQ(texts, rows[v - 1].first);
        EXPECT_EQ(values, rows[v - 1].second);
    }
    EXPECT_EQ(3, countLines("retval:100.", zo::vorda::LOG_TRACE));
    EXPECT_EQ(1, countLines("retval:101.", zo::vorda::LOG_TRACE));
    // Four steps in all: three that return a row (100) and the one that finds the end (101).
    EXPECT_EQ(4, countLines("retval:", zo::vorda::LOG_TRACE));

    // The reset cleared the binding: nothing matches NULL.
    db_->queryStatementAllByType(stmt, 3, rows);
    // The vector still held three rows from the first read, so this also shows that old rows are
    // removed.
    EXPECT_TRUE(rows.empty());
}

TEST_F(BulkReadTest, ByTypeReadGivesIntegersAsValuesAndEverythingElseAsText) {
    openFile();
    TypedRows rows;
    db_->queryStatementAllByType(
        prepare("SELECT 42, NULL, '42', 2.5, x'616263', x'610062', x'', zeroblob(2)"), 1, rows);
    ASSERT_EQ(1u, rows.size());
    // Blobs: their bytes up to the first zero byte.
    const std::vector<std::string> texts = {"", "", "42", "2.5", "abc", "a", "", ""};
    // Blob lengths are not reported here, unlike in the pointer read. x'610062' gives just "a",
    // and zeroblob(2) looks the same as an empty blob.
    const std::vector<unsigned long long> values = {42, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(texts, rows[0].first);
    EXPECT_EQ(values, rows[0].second);
}

TEST_F(BulkReadTest, ByTypeReadReusesOnlyTheCallersFirstPair) {
    openFile();
    StmtPtr stmt = prepare("SELECT 5, NULL, 'new' UNION ALL SELECT 6, NULL, 'next'");
    // Two rows of three columns meet five old pairs of differing widths, so both the number of
    // pairs and their lengths have to shrink.
    TypedRows rows(5);
    rows[0].first = {"old0", "old1", "old2", "old3"};
    rows[0].second = {10, 11, 12, 13};
    for (size_t i = 1; i < rows.size(); ++i) {
        rows[i].first = {"stale", "stale", "stale"};
        rows[i].second = {90, 91, 92};
    }
    db_->queryStatementAllByType(stmt, 0, rows);
    ASSERT_EQ(2u, rows.size());
    // Integer and NULL cells leave the text, text and NULL cells the number, as it was.
    const std::vector<std::string> firstTexts = {"old0", "old1", "new"};
    const std::vector<unsigned long long> firstValues = {5, 11, 12};
    EXPECT_EQ(firstTexts, rows[0].first);
    EXPECT_EQ(firstValues, rows[0].second);
    // The second row starts from empty entries: neither "stale" nor 91 comes through from the
    // caller's old pair.
    const std::vector<std::string> secondTexts = {"", "", "next"};
    const std::vector<unsigned long long> secondValues = {6, 0, 0};
    EXPECT_EQ(secondTexts, rows[1].first);
    EXPECT_EQ(secondValues, rows[1].second);
}

TEST_F(BulkReadTest, ByTypeReadWithoutRowsEmptiesTheRows) {
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t WHERE v > 3");
    TypedRows rows(2);
    db_->queryStatementAllByType(stmt, 10, rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(1, countLines("retval:101.", zo::vorda::LOG_TRACE));
}

TEST_F(BulkReadTest, ByTypeReadKeepsTheRowsBeforeAnEngineError) {
    openWithThreeRows();
    StmtPtr stmt = prepare(kFailsOnThirdRow);
    TypedRows rows;
    EngineScript script;
    db_->queryStatementAllByType(stmt, 0, rows);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(1u, rows[0].second[0]);
    EXPECT_EQ(2u, rows[1].second[0]);
    EXPECT_EQ(1, countLines(std::string("Failed: -1234, ") + kFailsOnThirdRow + ".",
                            zo::vorda::LOG_FAILURE))
        << logText();
    // The statement is reset after a failure as well, not only after the last row.
    EXPECT_EQ(1, script.calls(EngineCall::reset));
}

struct ReserveCase {
    int expectedRows;
    bool reserved;
};

TEST_F(BulkReadTest, ByTypeReadReservesOnlyForAPositiveRowCount) {
    // A negative count must not reach reserve: -5 converted to size_t is huge, and reserve would
    // throw std::length_error.
    const ReserveCase cases[] = {{100, true}, {0, false}, {-5, false}};
    openWithThreeRows();
    StmtPtr stmt = prepare("SELECT v FROM t");
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.expectedRows);
        // A fresh vector for each case, because clearing a vector keeps its capacity and the 100
        // would carry over.
        TypedRows rows;
        db_->queryStatementAllByType(stmt, c.expectedRows, rows);
        EXPECT_EQ(3u, rows.size());
        if (c.reserved) {
            EXPECT_GE(rows.capacity(), 100u);
        } else {
            EXPECT_LT(rows.capacity(), 100u);
        }
    }
}

TEST_F(BulkReadTest, ByTypeReadWithoutDatabaseOrStatementLeavesTheRowsAlone) {
    openFile();
    StmtPtr stmt = prepare("SELECT 1");
    TypedRows rows(2);
    db_->queryStatementAllByType(StmtPtr(), 10, rows);
    // Nothing was read, so the two pairs stay. A query that runs but finds no rows empties the
    // vector instead.
    EXPECT_EQ(2u, rows.size());
    ASSERT_EQ(0, db_->closedb());
    clearLines();
    db_->queryStatementAllByType(stmt, 10, rows);
    EXPECT_EQ(2u, rows.size());
    EXPECT_EQ(1, countLines("called on closed database", zo::vorda::LOG_FAILURE)) << logText();
}

}  // namespace
