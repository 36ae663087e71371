/*
 * Runs CommandImpl against a real SQLite file and checks each step by up to three things: the
 * value returned, the lines logged, and the rows then found in the file. The rules it holds are
 * that a command keeps one statement text, that a refused or lost binding stops the statement
 * until a reset, and that a statement can be prepared again after a close or a rebuild. The log
 * checks compare exact text, so a changed message format fails them. Captured lines add up within
 * a test, which is why clearLines comes before a step whose lines are counted alone.
 */
#include "vorda/command_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "vorda/connection_impl.h"
#include "vorda/schema.h"
#include "vorda/types.h"

namespace {

using vorda_test::ClientTest;
using zo::vorda::Command;
using zo::vorda::CommandImpl;
using zo::vorda::ConnectionImpl;
using zo::vorda::LOG_FAILURE;
using zo::vorda::LOG_TRACE;
using zo::vorda::LOG_WARNING;
using zo::vorda::Reader;
using zo::vorda::Schema;
using zo::vorda::SQLiteDB;

// Gives each test a new command and an empty table t. Its column has no declared type, so SQLite
// stores a bound value without converting it.
class CommandTest : public ClientTest {
  protected:
    // The base class goes first, since db_ is used on the very next line.
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_GE(db_->runCmd("CREATE TABLE t(v);"), 0);
        command_ = boost::make_shared<CommandImpl>(db_);
    }

    // The values of t in insertion order, "NULL" for NULL, comma-separated.
    std::string values() const {
        // group_concat skips NULLs, so the inner ifnull turns them into text first; over no rows
        // it gives NULL, which the outer ifnull turns into an empty string. Rows 1, NULL, 3 read
        // "1,NULL,3", and an empty table reads "".
        return rawValue(
            "SELECT ifnull(group_concat(ifnull(v, 'NULL'), ','), '') FROM "
            "(SELECT v FROM t ORDER BY rowid)");
    }

    boost::shared_ptr<CommandImpl> command_;
};

// A refused preparation is a failure: a caller that took it for success would bind and run the
// statement held instead of its own.
TEST_F(CommandTest, SecondPrepareIsRefusedAndTheFirstStatementStays) {
    ASSERT_EQ(command_->prepareStatement("SELECT 1"), 0);
    clearLines();
    EXPECT_EQ(command_->prepareStatement("SELECT 2"), zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(countEnding("prepareStatement", tag(command_.get()) + " Failed.", LOG_WARNING), 1)
        << logText();

    // Without an argument the reader runs the statement held, so the 1 shows that "SELECT 1"
    // survived the refused "SELECT 2".
    boost::shared_ptr<Reader> reader = command_->executeReader();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readRow());
    EXPECT_EQ(reader->getInt(0), 1);

    // An insert held, a delete refused: the caller learns it before its binds run the insert.
    boost::shared_ptr<CommandImpl> insert = boost::make_shared<CommandImpl>(db_);
    // Both texts take one parameter, so the bind below would succeed for either; only the refusal
    // tells the caller which one is held. The 9 ends up inserted and not used as the key of a
    // delete.
    ASSERT_EQ(insert->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    EXPECT_EQ(insert->prepareStatement("DELETE FROM t WHERE v = ?"), zo::vorda::VORDA_ERR_FAILED);
    insert->bind(1, 9);
    EXPECT_EQ(insert->executeNonQuery(), 1);  // the statement held, as it was
    EXPECT_EQ(values(), "9");
}

// A text that does not prepare is still remembered. Here it fails only because the table is
// missing, so the same text works once the table exists, without another prepareStatement.
TEST_F(CommandTest, RejectedTextIsPreparedAgainByExecuteNonQuery) {
    const std::string sql = "INSERT INTO later VALUES(1)";
    EXPECT_EQ(command_->prepareStatement(sql), zo::vorda::VORDA_ERR_FAILED);
    // The number is the value of VORDA_ERR_FAILED, and "(nil)" is how glibc prints a null pointer:
    // no statement came out of the preparation.
    EXPECT_EQ(countEnding("prepareStatement",
                          tag(command_.get()) + " Failed: -1234 " + sql + " (nil).", LOG_FAILURE),
              1)
        << logText();
    EXPECT_FALSE(command_->executeReader());  // the text still does not prepare

    ASSERT_GE(db_->runCmd("CREATE TABLE later(x);"), 0);
    clearLines();
    // This run prepares the remembered text first, which the "Refresh." line shows, and then
    // inserts the row.
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(countEnding("executeNonQuery", "Refresh.", LOG_TRACE), 1) << logText();
    EXPECT_EQ(rawValue("SELECT count(*) FROM later"), "1");

    clearLines();
    EXPECT_EQ(command_->executeNonQuery(), 1);  // prepared now: no second refresh
    EXPECT_EQ(countEnding("executeNonQuery", "Refresh."), 0) << logText();
}

// With no text ever given, executeNonQuery answers 0 with a warning, while executeReader gives a
// null reader and logs a failure.
TEST_F(CommandTest, NewCommandHasNothingToRun) {
    char expected[128];
    // The expected line has a null statement, the engine's address and then an empty SQL text,
    // hence the space right before the full stop.
    snprintf(expected, sizeof expected, "Failed: (nil) %p .", static_cast<void*>(db_.get()));
    EXPECT_EQ(command_->executeNonQuery(), 0);
    EXPECT_EQ(countEnding("executeNonQuery", expected, LOG_WARNING), 1) << logText();
    EXPECT_FALSE(command_->executeReader());
    EXPECT_EQ(countEnding("executeReader", "Prepare failed: 0, .", LOG_FAILURE), 1) << logText();
}

TEST_F(CommandTest, CommandWithoutEngineDoesNothing) {
    // The extra parentheses are needed: without them C++ would read the line as the declaration of
    // a function named command.
    CommandImpl command((boost::shared_ptr<SQLiteDB>()));
    EXPECT_EQ(command.prepareStatement("SELECT 1"), 0);
    EXPECT_EQ(command.executeNonQuery("SELECT 1"), 0);
    EXPECT_EQ(command.executeNonQuery(), 0);
    // Unlike a failed preparation, a missing engine gives a reader that is not null, so a caller
    // must look at readRow to learn that there are no rows.
    boost::shared_ptr<Reader> reader = command.executeReader("SELECT 1");
    ASSERT_TRUE(reader);  // a reader that reads nothing
    EXPECT_FALSE(reader->readRow());
    EXPECT_EQ(command.resetStatement(), 0);
    EXPECT_EQ(command.bind(1, 5), 0);
}

// The statement has one parameter and SQLite counts from 1, so 0, 2, -1 and 9 are all out of
// range. The return value of 0 does not show the refusal; the log and the next run do.
TEST_F(CommandTest, RefusedBindsReturnZeroAndLogBothLines) {
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    const std::string cmd = tag(command_.get());
    static const char blob[] = "ab";
    char blobText[64];
    snprintf(blobText, sizeof blobText, "%p 2", static_cast<const void*>(blob));

    // The cases go through each bind overload. The value 4294967301 is 2^32 + 5, so a cut to 32
    // bits would show as 5 in the logged line.
    const struct {
        int index;
        std::function<int(Command&, int)> bind;
        std::string shown;  // what the command's failure line shows after the index
    } cases[] = {
        {0, [](Command& c, int i) { return c.bindNull(i); }, ""},
        {2, [](Command& c, int i) { return c.bindNull(i); }, ""},
        {0, [](Command& c, int i) { return c.bind(i, std::string("text")); }, " text"},
        {2, [](Command& c, int i) { return c.bind(i, 17); }, " 17"},
        {-1, [](Command& c, int i) { return c.bind(i, 4294967301LL); }, " 4294967301"},
        {9, [](Command& c, int i) { return c.bind(i, blob, 2); }, std::string(" ") + blobText},
    };
    for (const auto& c : cases) {
        clearLines();
        EXPECT_EQ(c.bind(*command_, c.index), 0);
        // For index 2 and value 17 this is "failed, 2 17 INSERT INTO t VALUES(?)." after the
        // command's tag; bindNull has no value to show, so the SQL follows the index directly.
        const std::string failure =
            cmd + " failed, " + std::to_string(c.index) + c.shown + " INSERT INTO t VALUES(?).";
        // The first line comes from the statement object, which words it alike for bindNull and
        // bind; the second is the command's own.
        EXPECT_EQ(countLines("bind failed: " + std::to_string(c.index) + ",", LOG_WARNING), 1)
            << c.shown << "\n"
            << logText();
        EXPECT_EQ(countLines(failure, LOG_WARNING), 1) << failure << "\n" << logText();
    }

    // In range and accepted: nothing is logged above the trace. The statement still does not
    // run with the binds that were refused since its last reset; after a reset it does.
    clearLines();
    EXPECT_EQ(command_->bind(1, 3), 0);
    EXPECT_TRUE(linesAtLevel(LOG_WARNING).empty()) << logText();
    // The accepted bind does not make up for the refused ones: only a reset lifts the refusal.
    EXPECT_EQ(command_->executeNonQuery(), zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(values(), "");
    EXPECT_EQ(command_->resetStatement(), 0);
    // Bound once more because the reset also clears the bindings; without this the row would hold
    // NULL.
    EXPECT_EQ(command_->bind(1, 3), 0);
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(values(), "3");
}

// Five binds and one reset without a statement answer 0 and leave one warning each, which makes
// the 6 counted at the end. The argument types choose the overload: 1LL takes the long long one,
// and a pointer with a size the blob one.
TEST_F(CommandTest, BindsWithoutStatementOnlyLog) {
    const std::string failed = tag(command_.get()) + " Failed.";
    EXPECT_EQ(command_->bindNull(1), 0);
    EXPECT_EQ(command_->bind(1, std::string("x")), 0);
    EXPECT_EQ(command_->bind(1, 1), 0);
    EXPECT_EQ(command_->bind(1, 1LL), 0);
    EXPECT_EQ(command_->bind(1, "x", 1), 0);
    EXPECT_EQ(command_->resetStatement(), 0);
    EXPECT_EQ(countLines(failed, LOG_WARNING), 6) << logText();
}

// The engine refuses a bind on a statement that ran and was not reset, and the command's bind
// answers 0 all the same: the statement then holds the value bound before, and is not run, by
// the command or by its readers, until a reset, after which the new binds land.
TEST_F(CommandTest, RefusedBindKeepsTheStatementFromRunningUntilAReset) {
    ASSERT_GE(db_->runCmd("INSERT INTO t VALUES(1);INSERT INTO t VALUES(2);"
                          "INSERT INTO t VALUES(3);"),
              0);
    using Read = std::function<std::string(CommandImpl&)>;  // the values read, or "<failed>"
    // The three ways of reading give the same form, each value followed by a comma, so one
    // expectation serves them all. A null reader and a reader that refuses its first row both come
    // out as an empty string.
    const Read byRows = [](CommandImpl& command) {
        boost::shared_ptr<Reader> reader = command.executeReader();
        std::string read;
        while (reader && reader->readRow()) {
            read += reader->getString(0) + ",";
        }
        return read;
    };
    // The vectors have one element for the query's single column, and its integer is taken from
    // the numeric one.
    const Read byPointers = [](CommandImpl& command) {
        boost::shared_ptr<Reader> reader = command.executeReader();
        std::vector<const char*> pointers(1);
        std::vector<unsigned long long> values(1);
        int count = 0;
        std::string read;
        while (reader && reader->readRowByFixedColumnPointers(count, pointers, values)) {
            read += std::to_string(values[0]) + ",";
        }
        return read;
    };
    // The result of readAll is not looked at: a refused run shows as no rows.
    const Read atOnce = [](CommandImpl& command) {
        boost::shared_ptr<Reader> reader = command.executeReader();
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > rows;
        reader->readAll(0, rows);
        std::string read;
        for (const auto& row : rows) {
            read += std::to_string(row.second[0]) + ",";
        }
        return read;
    };
    const struct {
        const char* name;
        Read read;
    } cases[] = {{"readRow", byRows}, {"pointer read", byPointers}, {"readAll", atOnce}};
    // Each way of reading gets a new command, so the refusal met by one cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<CommandImpl> query = boost::make_shared<CommandImpl>(db_);
        ASSERT_EQ(query->prepareStatement("SELECT v FROM t WHERE v >= ? ORDER BY v"), 0);
        query->bind(1, 1);
        // One row is read and the statement is left in the middle of its run, the state in which
        // SQLite refuses a bind.
        boost::shared_ptr<Reader> first = query->executeReader();
        ASSERT_TRUE(first && first->readRow());
        EXPECT_EQ(query->bind(1, 3), 0);  // refused: the query is on its first row
        // Had the statement run with the old value 1, this would read "1,2,3,".
        EXPECT_EQ(c.read(*query), "");    // not the rows of v >= 1
        // The refusal holds for the statement, so the reader that was already on its first row
        // stops too.
        EXPECT_FALSE(first->readRow());

        query->resetStatement();
        query->bind(1, 2);
        // The reset ended the old run and lifted the refusal, so the new value counts: of 1, 2 and
        // 3, those from 2 up are read.
        EXPECT_EQ(c.read(*query), "2,3,");
    }

    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command_->bind(1, 4);
    ASSERT_EQ(command_->executeNonQuery(), 1);
    // An insert that has run to its end is refused a bind just like a query halfway through; what
    // counts is the missing reset.
    EXPECT_EQ(command_->bind(1, 5), 0);  // refused: run and not reset
    clearLines();
    EXPECT_EQ(command_->executeNonQuery(), zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(
        countLines("the engine refused a value bound since its last reset; not run", LOG_FAILURE),
        1)
        << logText();
    // A second 4 would stand here if the insert had run again with the value it still held.
    EXPECT_EQ(values(), "1,2,3,4");
    command_->resetStatement();
    command_->bind(1, 5);
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(values(), "1,2,3,4,5");
}

// The plain cycle a caller has to follow: bind, run, reset, bind again. The bind without a reset
// is logged with its index 1 and value 2, and that value reaches the table only when it is bound
// after the reset.
TEST_F(CommandTest, BindingAgainNeedsAReset) {
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command_->bind(1, 1);
    ASSERT_EQ(command_->executeNonQuery(), 1);
    clearLines();
    command_->bind(1, 2);  // stepped and not reset: the engine refuses
    EXPECT_EQ(countLines("] failed, 1 2 INSERT INTO t VALUES(?).", LOG_WARNING), 1) << logText();

    EXPECT_EQ(command_->resetStatement(), 0);
    command_->bind(1, 2);
    ASSERT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(values(), "1,2");
}

TEST_F(CommandTest, EveryCallIsTracedWithItsArguments) {
    const std::string cmd = tag(command_.get());
    const std::string sql = "INSERT INTO t VALUES(?)";
    clearLines();
    boost::shared_ptr<Reader> reader = command_->executeReader(sql);
    ASSERT_TRUE(reader);
    EXPECT_EQ(countEnding("executeReader", cmd + " " + sql + ".", LOG_TRACE), 1) << logText();

    // "Reader <reader>, statement <statement>.": the statement's address is what the binds show.
    char readerText[32];
    snprintf(readerText, sizeof readerText, "%p", static_cast<void*>(reader.get()));
    // The statement's address is taken from the trace, as the command's calls used here do not
    // hand it out; the bind lines below must show the same one.
    const std::string handedOut = cmd + " Reader " + readerText + ", statement 0x";
    const std::vector<vek_host::CapturedLine> traced = linesContaining(handedOut);
    ASSERT_EQ(traced.size(), 1u) << logText();
    EXPECT_EQ(traced[0].level, LOG_TRACE);
    const std::string& line = traced[0].text;
    ASSERT_EQ(line.back(), '.');
    // The 12 is the length of ", statement ", so at is where the address starts. The substring
    // below leaves out the closing full stop.
    const size_t at = line.find(", statement ") + 12;
    const std::string stmt = line.substr(at, line.size() - at - 1);

    static const char blob[] = "ab";
    char blobText[32];
    snprintf(blobText, sizeof blobText, "%p", static_cast<const void*>(blob));
    // The order of the cases matters. prepareStatement is refused, as the insert is already held,
    // but it is traced and leaves the statement to the binds. The first DELETE empties t, so the
    // second one finds nothing and its result is 0.
    const struct {
        const char* function;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"prepareStatement", [&] { command_->prepareStatement("SELECT 1"); }, cmd + " SELECT 1."},
        {"bindNull", [&] { command_->bindNull(1); }, cmd + " " + stmt + " 1."},
        {"bind", [&] { command_->bind(1, std::string("text")); }, cmd + " " + stmt + " 1 text."},
        {"bind", [&] { command_->bind(1, 17); }, cmd + " " + stmt + " 1 17."},
        {"bind", [&] { command_->bind(1, 4294967301LL); }, cmd + " " + stmt + " 1 4294967301."},
        {"bind", [&] { command_->bind(1, blob, 2); }, cmd + " " + stmt + " 1 " + blobText + " 2."},
        {"executeNonQuery", [&] { command_->executeNonQuery(); }, cmd + " " + sql + "."},
        {"executeNonQuery", [&] { command_->executeNonQuery("DELETE FROM t"); },
         cmd + " DELETE FROM t."},
        {"executeNonQuery", [&] { command_->executeNonQuery("DELETE FROM t"); },
         cmd + " Result 0."},
    };
    for (const auto& c : cases) {
        clearLines();
        c.call();
        EXPECT_EQ(countEnding(c.function, c.text, LOG_TRACE), 1) << c.text << "\n" << logText();
    }
}

// The lengths stand on both sides of the limit: 60 characters are shown whole, 61 lose one, and
// 200 is far beyond.
TEST_F(CommandTest, FailureLinesCutSqlToSixtyCharacters) {
    const struct {
        size_t length;
        bool cut;
    } cases[] = {{60, false}, {61, true}, {200, true}};
    for (const auto& c : cases) {
        // "INSERT INTO missing VALUES(1)" padded with a comment to the wanted length.
        std::string sql = "INSERT INTO missing VALUES(1) --";
        // The text so far has 32 characters, so 28, 29 or 168 are added. They belong to an SQL
        // comment, and the preparation still fails only for the missing table.
        sql.append(c.length - sql.size(), 'x');
        ASSERT_EQ(sql.size(), c.length);

        CommandImpl command(db_);
        clearLines();
        EXPECT_EQ(command.prepareStatement(sql), zo::vorda::VORDA_ERR_FAILED);
        const std::string shown = sql.substr(0, 60);
        EXPECT_EQ(countEnding("prepareStatement",
                              tag(&command) + " Failed: -1234 " + shown + " (nil).", LOG_FAILURE),
                  1)
            << c.length << "\n"
            << logText();
        // When the text is cut, its full form is traced once, so the log still has it; at 60
        // characters there is no such line.
        EXPECT_EQ(countEnding("_strunc", sql + ".", LOG_TRACE), c.cut ? 1 : 0) << c.length << "\n"
                                                                               << logText();
    }
}

// The three statements run one by one and not as a unit: the first row stays, the second statement
// fails, and the third is not reached.
TEST_F(CommandTest, FailedOneOffSqlIsLoggedCut) {
    const std::string sql =
        "INSERT INTO t VALUES(1);INSERT INTO nowhere VALUES(2);INSERT INTO t VALUES(3);";
    EXPECT_EQ(command_->executeNonQuery(sql), zo::vorda::VORDA_ERR_FAILED);
    // The text has 78 characters, so the line ends after the 60th, just behind the third INSERT.
    EXPECT_EQ(
        countEnding("executeNonQuery", "sql failed: -1234, " + sql.substr(0, 60), LOG_FAILURE), 1)
        << logText();
    EXPECT_EQ(countEnding("executeNonQuery", tag(command_.get()) + " Result -1234.", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(values(), "1");
}

TEST_F(CommandTest, SecondExecuteReaderEndsTheFirstReadersBoundStatement) {
    ASSERT_GE(db_->runCmd("INSERT INTO t VALUES(1);INSERT INTO t VALUES(2);"), 0);
    // The parameter stands among the result columns, so every row gives back the bound value and
    // shows that it is in force.
    ASSERT_EQ(command_->prepareStatement("SELECT v, ? FROM t ORDER BY v"), 0);
    command_->bind(1, std::string("bound"));
    boost::shared_ptr<Reader> first = command_->executeReader();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->readRow());
    ASSERT_TRUE(first->readRow());
    EXPECT_EQ(first->getInt(0), 2);
    EXPECT_EQ(first->getString(1), "bound");

    // Giving the command new SQL ends its old statement. A value had been bound to that since its
    // last reset, so finalising it marks the bindings as lost, and the first reader is refused its
    // next row.
    boost::shared_ptr<Reader> second = command_->executeReader("SELECT 'other'");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->readRow());
    EXPECT_EQ(second->getString(0), "other");

    // The first reader's statement was finalised with its value: it is never read again
    // without it, as a query that would quietly match nothing.
    EXPECT_FALSE(first->readRow());
    EXPECT_EQ(countLines("readRow(): Failed: -1003, SELECT v, ? FROM t ORDER BY v.", LOG_FAILURE),
              1)
        << logText();
}

// A text that fails to prepare in executeReader replaces the one held: the command does not fall
// back to "SELECT 1".
TEST_F(CommandTest, FailedExecuteReaderLeavesNoStatement) {
    ASSERT_EQ(command_->prepareStatement("SELECT 1"), 0);
    EXPECT_FALSE(command_->executeReader("SELECT FROM"));
    EXPECT_EQ(countEnding("executeReader", "Prepare failed: -1234, SELECT FROM.", LOG_FAILURE), 1)
        << logText();
    // The rejected text is the one remembered now.
    EXPECT_FALSE(command_->executeReader());
    // No lines were cleared in between, so the count of 2 takes in the failure of the first call
    // as well.
    EXPECT_EQ(countEnding("executeReader", "Prepare failed: -1234, SELECT FROM.", LOG_FAILURE), 2)
        << logText();
}

TEST_F(CommandTest, OneOffSqlLeavesThePreparedStatementUntouched) {
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command_->bind(1, 7);
    // The result adds up the rows of both inserts. SQL given with the call runs apart from the
    // statement held, whose text and bound 7 stay.
    EXPECT_EQ(command_->executeNonQuery("INSERT INTO t VALUES(100);INSERT INTO t VALUES(101);"), 2);
    clearLines();
    EXPECT_EQ(command_->executeNonQuery(), 1);  // still bound to 7
    EXPECT_EQ(countEnding("executeNonQuery", tag(command_.get()) + " INSERT INTO t VALUES(?).",
                          LOG_TRACE),
              1)
        << logText();
    EXPECT_EQ(values(), "100,101,7");
}

TEST_F(CommandTest, CommandWorksAfterItsConnectionIsGone) {
    boost::shared_ptr<Command> command;
    {
        // The connection lives only in this block; the command made by it must go on working after
        // it is destroyed.
        boost::shared_ptr<ConnectionImpl> connection =
            boost::make_shared<ConnectionImpl>(db_, boost::shared_ptr<Schema>());
        command = connection->createCommand();
    }
    ASSERT_TRUE(command);
    EXPECT_EQ(command->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command->bind(1, 5);
    EXPECT_EQ(command->executeNonQuery(), 1);
    EXPECT_EQ(values(), "5");
}

// Closing finalises the statement, but the command keeps the text. While the file is closed a run
// answers VORDA_ERR_NOT_OPEN; after the reopen the text is prepared again, yet the lost value
// still stops it.
TEST_F(CommandTest, PreparedStatementRunsAgainAfterCloseAndOpen) {
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command_->bind(1, 1);
    ASSERT_EQ(command_->executeNonQuery(), 1);

    ASSERT_EQ(db_->closedb(), 0);
    EXPECT_EQ(command_->executeNonQuery(), zo::vorda::VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(
        countEnding("executeNonQuery", "Run failed: -1004, INSERT INTO t VALUES(?).", LOG_FAILURE),
        1)
        << logText();
    ASSERT_EQ(db_->opendb(file_, true), 0);

    // Prepared again, but the value bound before the close is gone: not run without it.
    EXPECT_EQ(command_->executeNonQuery(), zo::vorda::VORDA_ERR_SCHEMA);
    // The reset clears the mark of the lost value. Had the run before it gone through unbound, the
    // values would be "1,NULL,3" at the end.
    command_->resetStatement();
    command_->bind(1, 3);
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(values(), "1,3");
}

TEST_F(CommandTest, PreparedStatementRunsAgainAfterARebuild) {
    // The 4 is the schema's version, which the rebuild writes to the file; it is read back as
    // user_version in the last check.
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(4);
    schema->setTable("t", "CREATE TABLE t(v)");
    ConnectionImpl connection(db_, schema);
    ASSERT_EQ(command_->prepareStatement("INSERT INTO t VALUES(?)"), 0);
    command_->bind(1, 1);
    ASSERT_EQ(command_->executeNonQuery(), 1);

    ASSERT_EQ(connection.rebuildDatabase(), 0);
    EXPECT_EQ(values(), "");  // the rebuild emptied the file

    // This reset also drops the mark left by the value 1, which was bound before the rebuild and
    // lost with the old statement.
    command_->resetStatement();  // prepares the statement the rebuild finalised
    command_->bind(1, 2);
    EXPECT_EQ(command_->executeNonQuery(), 1);
    // A second round shows that the newly prepared statement goes through the usual cycle of
    // reset, bind and run, not just its first run.
    command_->resetStatement();
    command_->bind(1, 3);
    EXPECT_EQ(command_->executeNonQuery(), 1);
    EXPECT_EQ(values(), "2,3");
    EXPECT_EQ(rawValue("PRAGMA user_version"), "4");
}

}  // namespace
