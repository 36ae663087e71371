// Statements of the engine wrapper: preparation with its busy and locked retries, the
// statement object's binds, and statements that outlive a close, a reopen or a rebuild.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backoff_sleeps.h"
#include "damaged_file.h"
#include "engine_fixture.h"
#include "engine_script.h"
#include "foreign_stmt.h"

using zo::vorda::VORDA_ERR_FAILED;
using zo::vorda::VORDA_ERR_NOT_OPEN;
using zo::vorda::VORDA_ERR_SCHEMA;
using zo::vorda::VordaStmt;

namespace vorda_test {
namespace {

// The nth busy answer in a row is followed by a sleep of n steps, so three answers give 43248,
// 86496 and 129744 microseconds.
const int64_t kPrepareBusyStepUs = 43248;

// Each test starts with the wrapper open on file_, an empty table t of two untyped columns and no
// captured lines, so line counts cover only what the test itself did.
class SqliteDbStatementTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        openFile();
        ASSERT_EQ(0, db_->runCmd("CREATE TABLE t(x, y);"));
        clearLines();
    }

    // The registry size that closedb reports before it closes.
    int registeredAtClose() {
        // Closing is how the size is read, so the wrapper is closed afterwards and a test that
        // goes on must call openFile() again. Earlier lines are dropped first, since exactly one
        // report is expected; any other number fails the test and gives -1, which no expected size
        // equals.
        clearLines();
        db_->closedb();
        std::vector<vek_host::CapturedLine> found = linesContaining("closeStatementsInt(): [");
        if (found.size() != 1) {
            ADD_FAILURE() << logText();
            return -1;
        }
        const std::string& text = found[0].text;
        // The offset 8 is the length of "Called, ", so atoi starts at the first digit and stops at
        // the first character after the number: "Called, 2" gives 2.
        return atoi(text.c_str() + text.rfind("Called, ") + 8);
    }
};

// Empty, blank and comment-only texts are no errors: the call returns 0 with an empty pointer.
// Callers therefore have to check the pointer as well as the result before they use the statement.
TEST_F(SqliteDbStatementTest, TextWithoutAStatementGivesNoStatement) {
    const char* const texts[] = {"", "   ", "-- only a comment", "/* block */", " ; ;"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        boost::shared_ptr<VordaStmt> out;
        EXPECT_EQ(0, db_->prepareStatement(out, text));
        EXPECT_FALSE(out);
    }
    // Nothing may have been registered for these texts, or the close would count entries that have
    // no statement.
    EXPECT_EQ(0, registeredAtClose());
}

// The pointer passed in already holds a good statement. A failed preparation must not leave it
// there, or a caller that overlooks the result would run the old SQL.
TEST_F(SqliteDbStatementTest, SyntaxErrorEmptiesTheStatementItReplaces) {
    boost::shared_ptr<VordaStmt> out;
    ASSERT_EQ(0, db_->prepareStatement(out, "SELECT x FROM t"));
    ASSERT_TRUE(out);

    EXPECT_EQ(VORDA_ERR_FAILED, db_->prepareStatement(out, "SELEC x FROM t"));
    EXPECT_FALSE(out);
    EXPECT_EQ(1, countLines("doErrorHandling(): [", 1000)) << logText();
    // The 1 is the engine's SQLITE_ERROR, and the text after the path is the engine's own message
    // for the bad word.
    EXPECT_TRUE(
        logged(" 1 (nil) " + file_ + " near \"SELEC\": syntax error [no stmt], failed.", 1000))
        << logText();
    // Zero means that the replaced statement has left the registry and that the failed one never
    // entered it.
    EXPECT_EQ(0, registeredAtClose());
}

TEST_F(SqliteDbStatementTest, PrepareOnAClosedWrapperIsNotOpen) {
    db_->closedb();
    clearLines();
    boost::shared_ptr<VordaStmt> out;
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->prepareStatement(out, "SELECT 1"));
    EXPECT_FALSE(out);
    EXPECT_EQ(1, countLines("] No db.", 4000));
}

TEST_F(SqliteDbStatementTest, BusyPreparationSleepsLongerEachTimeAndGivesUpAfterFifty) {
    struct Case {
        int busyAnswers;
        int result;
        int sleeps;
    };
    // With 3 or 49 busy answers the attempt after the last sleep succeeds. With 50 the fiftieth
    // answer ends the call at once, so there are still only 49 sleeps: no time is spent waiting
    // when no attempt follows.
    const Case cases[] = {{3, 0, 3}, {49, 0, 49}, {50, VORDA_ERR_FAILED, 49}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busyAnswers);
        clearLines();
        // The whole list of sleeps is compared below, so those of the case before must be gone.
        clearSleeps();
        EngineScript script;
        script.answer(EngineCall::prepare, SQLITE_BUSY, c.busyAnswers);
        boost::shared_ptr<VordaStmt> out;

        EXPECT_EQ(c.result, db_->prepareStatement(out, "SELECT x FROM t"));
        EXPECT_EQ(c.result == 0, static_cast<bool>(out));
        std::vector<int64_t> expected;
        for (int n = 1; n <= c.sleeps; ++n) {
            expected.push_back(n * kPrepareBusyStepUs);
        }
        EXPECT_EQ(expected, sleepsMicros());
        EXPECT_EQ(c.sleeps, countLines(": busy on (nil), ", 3000));
        // The 5 is SQLITE_BUSY. The error is logged only when the call gives up; a preparation
        // that succeeds after retries leaves just its level 3000 lines.
        EXPECT_EQ(c.result == 0 ? 0 : 1, countLines(" 5 (nil) ", 1000)) << logText();
    }
}

TEST_F(SqliteDbStatementTest, LockedPreparationBacksOffWithoutLimitWhileOthersWork) {
    EngineScript script;
    // Only this thread gets the locked answers. The insert from the other thread prepares its
    // statement too and would otherwise use up some of the twenty, or be held up itself.
    script.answerOn(std::this_thread::get_id(), EngineCall::prepare, SQLITE_LOCKED, 20);
    std::atomic<int> insertsByOthers(0);
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        // The number of recorded sleeps grows with each back-off, so this holds for one of them
        // only and a single row is inserted.
        if (vek_host::recordedSleeps().size() == 1) {
            // The wrapper is free during the back-off: another thread runs a whole text.
            EXPECT_TRUE(finishesOnOtherThread([&] {
                if (db_->runCmd("INSERT INTO t VALUES(7, 7);") == 1) {
                    ++insertsByOthers;
                }
            }));
        }
    });
    boost::shared_ptr<VordaStmt> out;

    EXPECT_EQ(0, db_->prepareStatement(out, "SELECT count(*) FROM t"));
    // The hook refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    vek_host::setSleepHook(nullptr);

    ASSERT_TRUE(out);
    // The sleeps grow up to the fifteenth and then stay at 15 * 137232 = 2058480 microseconds,
    // which the sixteenth to twentieth show. Twenty answers are enough to pass that point.
    EXPECT_EQ(lockedSleeps(20), sleepsMicros());
    // The line is written for each locked answer, also where the call goes on to succeed, so its
    // presence does not mean that the preparation failed.
    EXPECT_EQ(20, countLines("prepareStatementInt(): Locked, giving up.", 1000));
    EXPECT_EQ(1, insertsByOthers.load());
    EXPECT_EQ(1, db_->runStatement(out));
    // The count is taken when the statement runs, after the back-off, so it includes the row
    // inserted meanwhile.
    EXPECT_EQ(1, sqlite3_column_int(engineStmt(out), 0));
}

// A failed bind logs the parameter index, the value, the engine's code and the SQL. The codes here
// are 25, SQLITE_RANGE, for an index beyond the two parameters, and 21, SQLITE_MISUSE, for the
// negative size.
TEST_F(SqliteDbStatementTest, FailedBindsAreLoggedWithTheirValues) {
    const std::string sql = "INSERT INTO t VALUES(?, ?)";
    boost::shared_ptr<VordaStmt> stmt;
    ASSERT_EQ(0, db_->prepareStatement(stmt, sql));
    const char blob[] = "bytes";
    char blobLine[64];
    // A blob is logged by its address and not by its bytes, so the expected line can only be built
    // at run time.
    snprintf(blobLine, sizeof blobLine, "bind(): bind failed: 3, %p, 25, ",
             static_cast<const void*>(blob));
    // A negative blob size never reaches the engine, which would read past the buffer.
    char negativeBlobLine[64];
    snprintf(negativeBlobLine, sizeof negativeBlobLine, "bind(): bind failed: 1, %p, 21, ",
             static_cast<const void*>(blob));
    struct Case {
        std::function<int()> bind;
        std::string line;
    };
    // The value 1LL << 40 does not fit into 32 bits; its full decimal form in the line shows that
    // the wide overload was chosen and nothing was cut off.
    const Case cases[] = {
        {[&] { return stmt->bindNull(3); }, "bindNull(): bind failed: 3, 25, "},
        {[&] { return stmt->bind(3, std::string("text")); }, "bind(): bind failed: 3, text, 25, "},
        {[&] { return stmt->bind(3, 42); }, "bind(): bind failed: 3, 42, 25, "},
        {[&] { return stmt->bind(3, 1LL << 40); }, "bind(): bind failed: 3, 1099511627776, 25, "},
        {[&] { return stmt->bind(3, blob, 5); }, blobLine},
        {[&] { return stmt->bind(1, blob, -1); }, negativeBlobLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        clearLines();
        EXPECT_EQ(VORDA_ERR_FAILED, c.bind());
        EXPECT_EQ(1, countLines(c.line + sql + ".", 3000)) << logText();
    }
    // In range they bind; on a finalised statement they are accepted and do nothing.
    EXPECT_EQ(0, stmt->bind(1, 5));
    EXPECT_EQ(0, stmt->bind(2, std::string("five")));
    EXPECT_EQ(0, db_->finalizeStatement(stmt));
    clearLines();
    EXPECT_EQ(0, stmt->bind(1, 6));
    // Index 9 would be out of range for this SQL, but with no engine statement left there is
    // nothing to check it against, so the result is 0 and no line appears.
    EXPECT_EQ(0, stmt->bindNull(9));
    EXPECT_TRUE(lines().empty()) << logText();
}

// The SQL has 30 characters before the 80 letters, 110 in all, and the line keeps the first 60:
// the statement and 30 of the letters.
TEST_F(SqliteDbStatementTest, LongSqlIsCutInBindFailureLines) {
    const std::string sql = "INSERT INTO t VALUES(?, ?) -- " + std::string(80, 'c');
    boost::shared_ptr<VordaStmt> stmt;
    ASSERT_EQ(0, db_->prepareStatement(stmt, sql));
    EXPECT_EQ(VORDA_ERR_FAILED, stmt->bind(9, 1));
    EXPECT_EQ(1, countLines("bind failed: 9, 1, 25, " + sql.substr(0, 60) + ".", 3000));
}

// Texts and blobs are bound as they were at the bind: the caller's buffer may change or go right
// after it, and a parameter bound again takes the new value, whatever was bound before.
TEST_F(SqliteDbStatementTest, BoundTextsAndBlobsAreTheValuesOfTheBind) {
    // Forty characters are more than the usual std::string implementations store inside the
    // object, so this text lives on the heap while "b" and "one" do not. Both kinds of storage
    // have to survive the bind.
    const std::string longText(40, 'l');
    struct Case {
        const char* name;
        std::function<void(VordaStmt&)> bind;
        std::string shown;  // quote(?1) | quote(?2)
    };
    const Case cases[] = {
        {"text changed after the bind",
         [&](VordaStmt& stmt) {
             std::string text = longText;
             ASSERT_EQ(0, stmt.bind(1, text));
             // The new text has the same length and so fits the buffer already there. A bind that
             // had kept only the pointer would now show forty times x.
             text.assign(40, 'x');
             ASSERT_EQ(0, stmt.bind(2, std::string("b")));
         },
         "'" + longText + "'|'b'"},
        {"blob overwritten after the bind",
         [](VordaStmt& stmt) {
             unsigned char bytes[] = {1, 2, 0, 4};
             ASSERT_EQ(0, stmt.bind(1, bytes, 4));
             memset(bytes, 'z', sizeof bytes);
             ASSERT_EQ(0, stmt.bindNull(2));
         },
         "X'01020004'|NULL"},
        {"a parameter bound three times",
         [&](VordaStmt& stmt) {
             ASSERT_EQ(0, stmt.bind(1, std::string("one")));
             ASSERT_EQ(0, stmt.bind(2, std::string("kept")));
             ASSERT_EQ(0, stmt.bind(1, longText));
             ASSERT_EQ(0, stmt.bind(1, std::string("three")));
         },
         "'three'|'kept'"},
        {"a text, then an integer",
         [](VordaStmt& stmt) {
             ASSERT_EQ(0, stmt.bind(1, std::string("text")));
             ASSERT_EQ(0, stmt.bind(1, 7));
             ASSERT_EQ(0, stmt.bind(2, std::string("text")));
         },
         "7|'text'"},
        {"empty text and empty blob",
         [](VordaStmt& stmt) {
             ASSERT_EQ(0, stmt.bind(1, std::string()));
             // A valid pointer with size 0 gives an empty blob, X'', while a null pointer gives
             // NULL whatever the size, as the last case shows.
             ASSERT_EQ(0, stmt.bind(2, "", 0));
         },
         "''|X''"},
        {"blob without bytes",
         [](VordaStmt& stmt) {
             ASSERT_EQ(0, stmt.bind(1, std::string("x")));
             ASSERT_EQ(0, stmt.bind(1, nullptr, 3));
             ASSERT_EQ(0, stmt.bind(2, nullptr, 0));
         },
         "NULL|NULL"},
    };
    boost::shared_ptr<VordaStmt> stmt;
    // quote() shows the type along with the value: text in quotes, a blob as X'..' in hex, an
    // integer bare and NULL as a word. The zero byte inside 1, 2, 0, 4 is therefore visible as 00
    // and does not end the result.
    ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT quote(?1) || '|' || quote(?2)"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement is shared by all cases and was left on its row by the one before. Without
        // the reset the engine would refuse the new binds.
        ASSERT_EQ(0, db_->resetStatement(stmt));
        c.bind(*stmt);
        ASSERT_GE(db_->runStatement(stmt), 0);
        const unsigned char* row = sqlite3_column_text(engineStmt(stmt), 0);
        EXPECT_EQ(c.shown, row != nullptr ? reinterpret_cast<const char*>(row) : "<none>");
    }
}

// The engine reads a bound text or blob where the statement keeps it until the next reset. Binds
// that the engine refuses, since the statement is running, must leave those bytes as they are:
// the statement's next row still reads the value bound before.
TEST_F(SqliteDbStatementTest, RefusedBindsLeaveTheBoundValueToTheRunningStatement) {
    const struct {
        const char* name;
        std::string first;
        std::string second;
        std::string third;
    } cases[] = {
        {"short texts", "ab", "cd", "ef"},
        {"long texts", std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool blob : {false, true}) {
            SCOPED_TRACE(blob ? "as blobs" : "as texts");
            boost::shared_ptr<VordaStmt> stmt;
            // Each half of the UNION ALL gives one row and reads ?1 for itself, so the second row
            // is computed after the refused binds and would show a value they had overwritten.
            ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT ?1 UNION ALL SELECT ?1"));
            const auto bind = [&](const std::string& value) {
                return blob ? stmt->bind(1, value.data(), static_cast<int>(value.size()))
                            : stmt->bind(1, value);
            };
            const auto row = [&] {
                sqlite3_stmt* engine = engineStmt(stmt);
                // Reading the bytes with their size works for texts and blobs alike, since a blob
                // has no terminator.
                return std::string(static_cast<const char*>(sqlite3_column_blob(engine, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(engine, 0)));
            };
            ASSERT_EQ(0, bind(c.first));
            ASSERT_GE(db_->runStatement(stmt), 0);
            EXPECT_EQ(c.first, row());
            clearLines();
            EXPECT_EQ(VORDA_ERR_FAILED, bind(c.second));
            // A second refusal follows because the first must not leave the statement in a state
            // where the next bind overwrites the value in use.
            EXPECT_EQ(VORDA_ERR_FAILED, bind(c.third));
            EXPECT_EQ(2, countLines(", 21, SELECT ?1 UNION ALL SELECT ?1.", 3000)) << logText();
            ASSERT_GE(db_->runStatement(stmt), 0);
            EXPECT_EQ(c.first, row());

            ASSERT_EQ(0, db_->resetStatement(stmt));
            // The same bind that was refused above is accepted after the reset, so the refusals
            // did no lasting harm to the statement.
            ASSERT_EQ(0, bind(c.second));
            ASSERT_GE(db_->runStatement(stmt), 0);
            EXPECT_EQ(c.second, row());
        }
    }
}

// Values bound since the last reset are gone once the statement is finalised (by a close,
// reopen or rebuild of the file): the statement is prepared again but not run without them, in
// every way they can be lost, until a reset; a bind on the finalised statement itself is lost
// too.
TEST_F(SqliteDbStatementTest, StatementIsNeverRunWithoutValuesBoundBeforeItWasFinalised) {
    struct Case {
        const char* name;
        bool bindBefore;  // bound before the finalise
        bool bindAfter;   // bound (through the statement itself) while finalised
        bool resetAfter;  // reset through the wrapper before running
        int result;
        const char* row;  // the row the run left, "<none>" for none
    };
    // NULL|NULL is the row of an insert that ran with both parameters unbound. It is right where a
    // reset had cleared the values or none were bound, but after a lost bind it would be silent
    // data loss, hence VORDA_ERR_SCHEMA and no row.
    const Case cases[] = {
        {"bound, finalised", true, false, false, VORDA_ERR_SCHEMA, "<none>"},
        {"finalised, bound", false, true, false, VORDA_ERR_SCHEMA, "<none>"},
        {"bound, finalised, reset", true, false, true, 1, "NULL|NULL"},
        {"finalised, nothing bound", false, false, false, 1, "NULL|NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is shared by all cases and rawValue reads a single row, so a row left by an
        // earlier case would be taken for this one's.
        ASSERT_GE(db_->runCmd("DELETE FROM t;"), 0);
        boost::shared_ptr<VordaStmt> stmt;
        ASSERT_EQ(0, db_->prepareStatement(stmt, "INSERT INTO t VALUES(?, ?)"));
        if (c.bindBefore) {
            ASSERT_EQ(0, stmt->bind(1, 1));
            ASSERT_EQ(0, stmt->bind(2, 2));
        }
        EXPECT_EQ(0, db_->finalizeStatement(stmt));
        EXPECT_EQ(nullptr, engineStmt(stmt));
        if (c.bindAfter) {
            EXPECT_EQ(0, stmt->bind(1, 1));  // accepted, as ever, and lost
        }
        if (c.resetAfter) {
            EXPECT_EQ(0, db_->resetStatement(stmt));
        }
        clearLines();

        EXPECT_EQ(c.result, db_->runStatement(stmt));
        EXPECT_NE(nullptr, engineStmt(stmt));  // prepared again either way
        // Joining NULL with || gives NULL for the whole expression, so each column is replaced by
        // a word first.
        EXPECT_EQ(c.row, rawValue(file_,
                                  "SELECT coalesce(x, 'NULL') || '|' || "
                                  "coalesce(y, 'NULL') FROM t"));
        if (c.result == VORDA_ERR_SCHEMA) {
            EXPECT_EQ(1, countLines("were lost to a close, reopen or rebuild", 1000)) << logText();
            // Until the next reset, which clears the bindings anyway.
            EXPECT_EQ(VORDA_ERR_SCHEMA, db_->runStatement(stmt));
            EXPECT_EQ(0, db_->resetStatement(stmt));
            ASSERT_EQ(0, stmt->bind(1, 3));
            ASSERT_EQ(0, stmt->bind(2, 4));
            EXPECT_EQ(1, db_->runStatement(stmt));
            // Exactly the new values are stored: the two refused runs before the reset added no
            // row.
            EXPECT_EQ("3|4", rawValue(file_, "SELECT x || '|' || y FROM t"));
        }
    }
}

TEST_F(SqliteDbStatementTest, ResetOfAnInvalidStatementOnlyWarns) {
    boost::shared_ptr<VordaStmt> stmt;
    ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT x FROM t"));
    // This finalises the statement object directly and not through the wrapper. The object alone
    // cannot prepare itself again, so its own reset has nothing to act on and still returns 0.
    stmt->finalize();
    EXPECT_EQ(0, stmt->reset());
    EXPECT_EQ(1, countLines("reset(): Statement not valid.", 3000));
    // Through the wrapper it is prepared again first.
    clearLines();
    EXPECT_EQ(0, db_->resetStatement(stmt));
    EXPECT_NE(nullptr, engineStmt(stmt));
    EXPECT_EQ(0, countLines("Statement not valid."));
}

TEST_F(SqliteDbStatementTest, ResetClearsBindingsAndRestarts) {
    ASSERT_EQ(2, db_->runCmd("INSERT INTO t VALUES(1, 1); INSERT INTO t VALUES(2, 2);"));
    boost::shared_ptr<VordaStmt> stmt;
    // An unbound ?1 is NULL and lets every row through, so the first row tells whether the binding
    // is gone: 2 while ?1 is 2, and 1 once the reset has cleared it and restarted the scan.
    ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT x FROM t WHERE ?1 IS NULL OR x = ?1"));
    ASSERT_EQ(0, stmt->bind(1, 2));
    db_->runStatement(stmt);
    EXPECT_EQ(2, sqlite3_column_int(engineStmt(stmt), 0));
    EXPECT_EQ(0, db_->resetStatement(stmt));
    db_->runStatement(stmt);
    EXPECT_EQ(1, sqlite3_column_int(engineStmt(stmt), 0));
    db_->closedb();
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->resetStatement(stmt));
    EXPECT_EQ(1, countLines("resetStatement(): called on closed database", 1000));
}

// The second pointer is not empty but holds a VordaStmt of another class, so a check for null
// alone would not be enough. Both are refused by the result only, without an error line.
TEST_F(SqliteDbStatementTest, EmptyOrForeignStatementIsRefused) {
    const boost::shared_ptr<VordaStmt> statements[] = {boost::shared_ptr<VordaStmt>(),
                                                       boost::make_shared<ForeignStmt>()};
    for (const boost::shared_ptr<VordaStmt>& stmt : statements) {
        SCOPED_TRACE(stmt ? "foreign" : "empty");
        EXPECT_EQ(VORDA_ERR_FAILED, db_->runStatement(stmt));
        EXPECT_EQ(VORDA_ERR_FAILED, db_->resetStatement(stmt));
    }
    EXPECT_TRUE(linesAtLevel(1000).empty()) << logText();
}

TEST_F(SqliteDbStatementTest, StatementsOutliveCloseAndReopenWithoutTheirBindings) {
    boost::shared_ptr<VordaStmt> insert;
    boost::shared_ptr<VordaStmt> dropped;
    ASSERT_EQ(0, db_->prepareStatement(insert, "INSERT INTO t VALUES(?, 9)"));
    ASSERT_EQ(0, db_->prepareStatement(dropped, "SELECT 1"));
    ASSERT_EQ(0, insert->bind(1, 5));
    dropped.reset();

    // Finalised at close; the destroyed one leaves the registry there, the live one stays.
    EXPECT_EQ(2, registeredAtClose());
    EXPECT_EQ(nullptr, engineStmt(insert));
    EXPECT_EQ(VORDA_ERR_NOT_OPEN, db_->runStatement(insert));
    openFile();
    // The live statement is still registered after a close and a reopen, although it was not used
    // in between, so this close counts it again.
    EXPECT_EQ(1, registeredAtClose());

    openFile();
    clearLines();
    // Prepared again, but not run without the value bound before the close.
    EXPECT_EQ(VORDA_ERR_SCHEMA, db_->runStatement(insert));
    EXPECT_EQ(1, countLines("recreateStatement(): prepare: 0 INSERT INTO t VALUES(?, 9).", 4000));
    // The reset accepts the loss of the value 5. The insert then runs with its parameter unbound,
    // which is why the stored row has NULL for x beside the literal 9.
    EXPECT_EQ(0, db_->resetStatement(insert));
    EXPECT_EQ(1, db_->runStatement(insert));
    EXPECT_EQ(1, rawScalar(file_, "SELECT count(*) FROM t WHERE x IS NULL AND y = 9"));
}

TEST_F(SqliteDbStatementTest, DestroyedStatementLeavesNoEngineStatementBehind) {
    ASSERT_EQ(1, db_->runCmd("INSERT INTO t VALUES(1, 1);"));
    {
        boost::shared_ptr<VordaStmt> stmt;
        ASSERT_EQ(0, db_->prepareStatement(stmt, "SELECT x FROM t"));
        // The statement is destroyed in the middle of its read, the state in which a leftover
        // engine statement would also keep its read lock.
        ASSERT_EQ(1, db_->runStatement(stmt));  // left on its row
    }
    boost::shared_ptr<VordaStmt> next;
    ASSERT_EQ(0, db_->prepareStatement(next, "SELECT 2"));
    next.reset();
    // A statement still alive in the engine would keep the handle from closing at once.
    clearSleeps();
    // A close that had found the handle busy would have slept before trying again, so the empty
    // list shows that the first attempt succeeded.
    EXPECT_EQ(0, db_->closedb());
    EXPECT_TRUE(sleepsMicros().empty());
}

}  // namespace
}  // namespace vorda_test
