#include "vorda/reader_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "vorda/command_impl.h"
#include "vorda/types.h"

namespace {

using vorda_test::ClientTest;
using vorda_test::TypedRows;
using zo::vorda::CommandImpl;
using zo::vorda::Reader;
using zo::vorda::ReaderImpl;
using zo::vorda::SQLiteDB;

class ReaderTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        command_ = boost::make_shared<CommandImpl>(db_);
    }

    boost::shared_ptr<Reader> query(const std::string& sql) {
        boost::shared_ptr<Reader> reader = command_->executeReader(sql);
        EXPECT_TRUE(reader) << sql;
        return reader;
    }

    int colNotFoundLines() const { return countLines("col not found"); }

    boost::shared_ptr<CommandImpl> command_;
};

// Every getter, with the default it gives when there is no row or no such column.
void expectDefaults(Reader& reader, const std::string& name, int index) {
    EXPECT_TRUE(reader.isNull(name));
    EXPECT_TRUE(reader.isNull(index));
    EXPECT_EQ(reader.getString(name), "");
    EXPECT_EQ(reader.getString(index), "");
    EXPECT_EQ(reader.getInt(name), 0);
    EXPECT_EQ(reader.getInt(index), 0);
    EXPECT_EQ(reader.getInt64(name), 0);
    EXPECT_EQ(reader.getInt64(index), 0);
}

TEST_F(ReaderTest, GettersGiveSilentDefaultsBeforeTheFirstAndAfterTheLastRow) {
    boost::shared_ptr<Reader> reader = query("SELECT 7 AS v");
    ASSERT_TRUE(reader);

    expectDefaults(*reader, "v", 0);
    ASSERT_TRUE(reader->readRow());
    EXPECT_EQ(reader->getInt("v"), 7);
    EXPECT_FALSE(reader->readRow());
    expectDefaults(*reader, "v", 0);

    EXPECT_EQ(colNotFoundLines(), 0) << logText();
}

TEST_F(ReaderTest, UnknownColumnsGiveDefaultsAndNameTheGetter) {
    boost::shared_ptr<Reader> reader = query("SELECT 1 AS a, 'x' AS b");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());

    const struct {
        std::function<bool(Reader&)> call;  // true when the default came back
        const char* line;
    } cases[] = {
        {[](Reader& r) { return r.getInt(-1) == 0; }, "getInt(): col not found -1"},
        {[](Reader& r) { return r.getInt(2) == 0; }, "getInt(): col not found 2"},
        {[](Reader& r) { return r.getInt64(-1) == 0; }, "getInt64(): col not found -1"},
        {[](Reader& r) { return r.getString(9) == ""; }, "getString(): col not found 9"},
        {[](Reader& r) { return r.isNull(-5); }, "isNull(): col not found -5"},
        {[](Reader& r) { return r.isNull("nope"); }, "isNull(): col not found: 'nope'"},
        {[](Reader& r) { return r.getString("nope") == ""; }, "getString(): col not found: 'nope'"},
        {[](Reader& r) { return r.getInt("nope") == 0; }, "getInt(): col not found nope"},
        {[](Reader& r) { return r.getInt64("nope") == 0; }, "getInt64(): col not found nope"},
        {[](Reader& r) { return r.getInt("A") == 0; }, "getInt(): col not found A"},
    };
    for (const auto& c : cases) {
        clearLines();
        EXPECT_TRUE(c.call(*reader)) << c.line;
        EXPECT_EQ(countExact(c.line, zo::vorda::LOG_WARNING), 1) << c.line << "\n" << logText();
        EXPECT_EQ(static_cast<int>(lines().size()), 1) << logText();
    }
    // The row itself is untouched by the failed look-ups.
    EXPECT_EQ(reader->getInt("a"), 1);
    EXPECT_EQ(reader->getString(1), "x");
}

TEST_F(ReaderTest, CellsOfEachKindThroughEveryGetter) {
    boost::shared_ptr<Reader> reader = query(
        "SELECT 4294967301 AS big, -7 AS neg, 2.5 AS real, '42' AS digits, NULL AS nil, "
        "x'616263' AS blob, x'610062' AS cut, x'' AS hollow, zeroblob(3) AS zeros");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());

    const struct {
        const char* name;
        bool null;
        const char* text;
        int low;
        long long whole;
    } cases[] = {
        {"big", false, "4294967301", 5, 4294967301LL},
        {"neg", false, "-7", -7, -7},
        {"real", false, "2.5", 0, 0},
        {"digits", false, "42", 0, 0},
        {"nil", true, "", 0, 0},
        // Blobs: their bytes up to the first zero byte.
        {"blob", false, "abc", 0, 0},
        {"cut", false, "a", 0, 0},
        {"hollow", false, "", 0, 0},
        {"zeros", false, "", 0, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(reader->isNull(c.name), c.null) << c.name;
        EXPECT_EQ(reader->getString(c.name), c.text) << c.name;
        EXPECT_EQ(reader->getInt(c.name), c.low) << c.name;
        EXPECT_EQ(reader->getInt64(c.name), c.whole) << c.name;
        EXPECT_EQ(reader->isNull(index), c.null) << c.name;
        EXPECT_EQ(reader->getString(index), c.text) << c.name;
        EXPECT_EQ(reader->getInt(index), c.low) << c.name;
        EXPECT_EQ(reader->getInt64(index), c.whole) << c.name;
        ++index;
    }
    EXPECT_EQ(colNotFoundLines(), 0) << logText();
}

TEST_F(ReaderTest, DuplicateAliasesReadTheLaterColumnByName) {
    boost::shared_ptr<Reader> reader = query("SELECT 1 AS v, 2 AS v");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    EXPECT_EQ(reader->getInt("v"), 2);
    EXPECT_EQ(reader->getInt(0), 1);
    EXPECT_EQ(reader->getInt(1), 2);
}

// Cells read by name come from the row just read, whatever order the names are asked in and
// whatever became of the row object since the last row: refilled in place, replaced by one of
// other column names (another connection renamed a column), or gone at the end of the rows.
TEST_F(ReaderTest, CellsByNameAreThoseOfTheRowJustRead) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(a INTEGER, b TEXT);INSERT INTO t VALUES(1, 'x');"
                          "INSERT INTO t VALUES(2, 'y');INSERT INTO t VALUES(3, 'z');"),
              0);
    boost::shared_ptr<Reader> reader = query("SELECT * FROM t ORDER BY a");
    ASSERT_TRUE(reader);

    ASSERT_TRUE(reader->readRow());
    EXPECT_EQ(reader->getInt("a"), 1);
    EXPECT_EQ(reader->getString("b"), "x");
    ASSERT_TRUE(reader->readRow());  // refilled: the same names in the same order
    EXPECT_EQ(reader->getInt("a"), 2);
    EXPECT_EQ(reader->getString("b"), "y");
    ASSERT_TRUE(reader->readRow());  // the other order, and one name twice
    EXPECT_EQ(reader->getString("b"), "z");
    EXPECT_EQ(reader->getInt("a"), 3);
    EXPECT_EQ(reader->getString("b"), "z");
    EXPECT_FALSE(reader->readRow());
    expectDefaults(*reader, "a", 0);

    ASSERT_TRUE(reader->readRow());  // the query again from its first row, in a new row object
    EXPECT_EQ(reader->getInt("a"), 1);
    EXPECT_EQ(reader->getString("b"), "x");
    EXPECT_EQ(command_->resetStatement(), 0);  // ends the read, which kept other writers out
    ASSERT_EQ(rawExec("ALTER TABLE t RENAME COLUMN b TO c"), SQLITE_OK);
    ASSERT_TRUE(reader->readRow());  // prepared again by the engine, under the new names
    EXPECT_EQ(reader->getInt("a"), 1);
    EXPECT_EQ(reader->getString("c"), "x");
    EXPECT_EQ(colNotFoundLines(), 0) << logText();
    EXPECT_EQ(reader->getString("b"), "");
    EXPECT_EQ(colNotFoundLines(), 1) << logText();
}

// Whatever the order of the names, repeats and unknown names among them, each name reads its
// own column.
TEST_F(ReaderTest, EveryOrderOfNamesReadsTheirOwnColumns) {
    boost::shared_ptr<Reader> reader = query(
        "SELECT 0 AS c0, 1 AS c1, 2 AS c2, 3 AS c3, 4 AS c4, 5 AS c5, 6 AS c6, 7 AS c7, "
        "8 AS c8, 9 AS c9");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    const char* const orders[] = {
        "0123456789", "9876543210", "0011223344", "5566778899", "0909090909",
        "1357924680", "4444444444", "3x3y43",     "9x0x1",      "2468013579",
    };
    for (const char* order : orders) {
        SCOPED_TRACE(order);
        for (const char* c = order; *c != '\0'; ++c) {
            const std::string name = std::string("c") + *c;
            EXPECT_EQ(reader->getInt(name), *c >= '0' && *c <= '9' ? *c - '0' : 0) << name;
        }
    }
    EXPECT_EQ(colNotFoundLines(), 4) << logText();
}

TEST_F(ReaderTest, ReadPositionIsSharedWithTheCommandAndItsReaders) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(v INTEGER);INSERT INTO t VALUES(1);"
                          "INSERT INTO t VALUES(2);INSERT INTO t VALUES(3);"),
              0);
    boost::shared_ptr<Reader> first = query("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(first);
    boost::shared_ptr<Reader> second = command_->executeReader();
    ASSERT_TRUE(second);

    ASSERT_TRUE(first->readRow());
    EXPECT_EQ(first->getInt(0), 1);
    ASSERT_TRUE(second->readRow());
    EXPECT_EQ(second->getInt(0), 2);
    EXPECT_EQ(first->getInt(0), 1);  // a reader's row stays until it reads again

    EXPECT_EQ(command_->resetStatement(), 0);
    ASSERT_TRUE(first->readRow());
    EXPECT_EQ(first->getInt(0), 1);
    ASSERT_TRUE(first->readRow());
    ASSERT_TRUE(first->readRow());
    EXPECT_EQ(first->getInt(0), 3);
    EXPECT_FALSE(second->readRow());  // the end, seen by the other reader
    ASSERT_TRUE(first->readRow());    // and the query starts over
    EXPECT_EQ(first->getInt(0), 1);
}

// A reset from the command's thread must never land between the engine's step and its copy of
// the row on the reader's thread: the row would come back as NULLs, or its text would be copied
// from memory the reset already freed (the thread sanitizer sees the race).
TEST_F(ReaderTest, ResetOnAnotherThreadNeverTearsARowBeingRead) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(v INTEGER, s TEXT);"
                          "INSERT INTO t VALUES(1, 'one');INSERT INTO t VALUES(2, 'two');"
                          "INSERT INTO t VALUES(3, 'three');"),
              0);
    boost::shared_ptr<Reader> reader = query("SELECT v, s FROM t ORDER BY v");
    ASSERT_TRUE(reader);

    std::thread resetting([this] {
        for (int i = 0; i < 2000; ++i) {
            command_->resetStatement();
        }
    });
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        if (reader->readRow() && (reader->isNull(0) || reader->getString(1).empty())) {
            ++torn;
        }
    }
    resetting.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(ReaderTest, ReadAllWithoutStatementOrEngineLeavesRowsUntouched) {
    TypedRows rows;
    rows.push_back({{"kept"}, {42}});
    clearLines();

    ReaderImpl withoutStatement(db_);
    withoutStatement.readAll(10, rows);
    ReaderImpl withoutEngine((boost::shared_ptr<SQLiteDB>()));
    withoutEngine.readAll(10, rows);

    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, std::vector<std::string>{"kept"});
    EXPECT_FALSE(withoutStatement.readRow());
    EXPECT_FALSE(withoutEngine.readRow());
    int count = 7;
    std::vector<const char*> pointers(2);
    std::vector<unsigned long long> values(2);
    EXPECT_FALSE(withoutStatement.readRowByFixedColumnPointers(count, pointers, values));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(lines().empty()) << logText();
}

TEST_F(ReaderTest, ReadAllCopiesTheRemainingRows) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(v INTEGER, s TEXT);INSERT INTO t VALUES(1,'a');"
                          "INSERT INTO t VALUES(2,'b');INSERT INTO t VALUES(3,'c');"),
              0);
    boost::shared_ptr<Reader> reader = query("SELECT v, s FROM t ORDER BY v");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());

    TypedRows rows;
    reader->readAll(0, rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second[0], 2u);
    EXPECT_EQ(rows[1].first[1], "c");

    ASSERT_TRUE(reader->readRow());  // left reset: the next read is the first row again
    EXPECT_EQ(reader->getInt(0), 1);
}

TEST_F(ReaderTest, PointerReadDeliversRowsUntilTheEnd) {
    boost::shared_ptr<Reader> reader = query("SELECT 5, 'five'");
    ASSERT_TRUE(reader);
    int count = 0;
    std::vector<const char*> pointers(2);
    std::vector<unsigned long long> values(2);

    ASSERT_TRUE(reader->readRowByFixedColumnPointers(count, pointers, values));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(values[0], 5u);
    EXPECT_STREQ(pointers[1], "five");
    EXPECT_FALSE(reader->readRowByFixedColumnPointers(count, pointers, values));
    expectDefaults(*reader, "x", 0);  // the row of readRow is not touched
}

TEST_F(ReaderTest, ClosedDatabaseReadEndsTheLoop) {
    boost::shared_ptr<Reader> reader = query("SELECT 11 AS v");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    ASSERT_EQ(db_->closedb(), 0);

    int reads = 0;
    while (reader->readRow() && reads < 5) {
        ++reads;
    }
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(countEnding("readRow", "Failed: -1004, SELECT 11 AS v.", zo::vorda::LOG_FAILURE), 1)
        << logText();
    expectDefaults(*reader, "v", 0);  // the row before the failure is gone
}

// A reader made the two-step way: on the engine wrapper alone, then given a statement
// and its text. Every read path reads that statement, a second setStatement replaces it (the
// current row stays until the next read), and failure lines show the text given.
TEST_F(ReaderTest, SetStatementGivesAReaderMadeWithoutOneItsStatement) {
    boost::shared_ptr<zo::vorda::VordaStmt> first;
    boost::shared_ptr<zo::vorda::VordaStmt> second;
    ASSERT_EQ(db_->prepareStatement(first, "SELECT 1 AS v UNION ALL SELECT 2"), 0);
    ASSERT_EQ(db_->prepareStatement(second, "SELECT 'x' AS w"), 0);

    ReaderImpl reader(db_);
    EXPECT_FALSE(reader.readRow());  // no statement yet: nothing to read
    EXPECT_EQ(reader.setStatement(first, "the first query"), 0);
    ASSERT_TRUE(reader.readRow());
    EXPECT_EQ(reader.getInt("v"), 1);

    EXPECT_EQ(reader.setStatement(second, "the second query"), 0);
    EXPECT_EQ(reader.getInt("v"), 1);  // the current row stays
    ASSERT_TRUE(reader.readRow());
    EXPECT_EQ(reader.getString("w"), "x");
    EXPECT_FALSE(reader.readRow());

    int count = 0;
    std::vector<const char*> pointers(1);
    std::vector<unsigned long long> values(1);
    ASSERT_TRUE(reader.readRowByFixedColumnPointers(count, pointers, values));
    EXPECT_EQ(std::string(pointers[0]), "x");
    TypedRows rows;
    reader.readAll(0, rows);  // from the statement's position: after its only row
    EXPECT_TRUE(rows.empty());

    ASSERT_EQ(db_->closedb(), 0);
    EXPECT_FALSE(reader.readRow());  // a failed read, logged with the text given
    EXPECT_EQ(countEnding("readRow", "Failed: -1004, the second query.", zo::vorda::LOG_FAILURE), 1)
        << logText();
}

TEST_F(ReaderTest, FailingStatementReadEndsTheLoop) {
    // abs() of the smallest 64-bit integer fails while the statement is stepped.
    boost::shared_ptr<Reader> reader = query("SELECT abs(-9223372036854775807 - 1) AS v");
    ASSERT_TRUE(reader);

    int reads = 0;
    while (reader->readRow() && reads < 5) {
        ++reads;
    }
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(countEnding("readRow", "Failed: -1234, SELECT abs(-9223372036854775807 - 1) AS v.",
                          zo::vorda::LOG_FAILURE),
              1)
        << logText();
    expectDefaults(*reader, "v", 0);
}

TEST_F(ReaderTest, FailedPointerReadIsLoggedAndDeliversNothing) {
    // abs() of the smallest 64-bit integer fails while the statement is stepped.
    const std::string sql = "SELECT abs(-9223372036854775807 - 1), 'x'";
    boost::shared_ptr<Reader> reader = query(sql);
    ASSERT_TRUE(reader);

    int count = 0;
    std::vector<const char*> pointers(2);
    std::vector<unsigned long long> values(2);
    EXPECT_FALSE(reader->readRowByFixedColumnPointers(count, pointers, values));
    EXPECT_EQ(countEnding("readRowByFixedColumnPointers", "Failed: -1234, " + sql + ".",
                          zo::vorda::LOG_FAILURE),
              1)
        << logText();
}

TEST_F(ReaderTest, FailedPreparationAgainDropsTheEarlierRow) {
    ASSERT_GE(db_->runCmd("CREATE TABLE t(v INTEGER);INSERT INTO t VALUES(3);"), 0);
    boost::shared_ptr<Reader> reader = query("SELECT v FROM t");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    ASSERT_EQ(reader->getInt(0), 3);

    // Closing finalises the statement; with its table gone it cannot be prepared again.
    ASSERT_EQ(db_->closedb(), 0);
    ASSERT_EQ(rawExec("DROP TABLE t;"), SQLITE_OK);
    ASSERT_EQ(db_->opendb(file_, true), 0);

    EXPECT_FALSE(reader->readRow());
    EXPECT_EQ(countEnding("readRow", "Failed: -1234, SELECT v FROM t.", zo::vorda::LOG_FAILURE), 1)
        << logText();
    expectDefaults(*reader, "v", 0);
}

}  // namespace
