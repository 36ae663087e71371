#include "vorda/connection_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "engine_script.h"
#include "vorda/schema.h"
#include "vorda/types.h"

namespace {

using vorda_test::ClientTest;
using vorda_test::EngineCall;
using vorda_test::EngineScript;
using zo::vorda::Command;
using zo::vorda::ConnectionImpl;
using zo::vorda::LOG_WARNING;
using zo::vorda::Schema;
using zo::vorda::SQLiteDB;

class ConnectionTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_GE(db_->runCmd("CREATE TABLE t(v);"), 0);
        connection_ = newConnection();
    }

    // Connections made here share db_ and with it one transaction state. They carry no schema, so
    // they don't suit tests that rebuild the database.
    boost::shared_ptr<ConnectionImpl> newConnection() {
        return boost::make_shared<ConnectionImpl>(db_, boost::shared_ptr<Schema>());
    }

    // Runs on the shared handle and so joins whatever transaction is open there, no matter which
    // connection began it. Returns the number of rows changed, 1 on success.
    int insert(ConnectionImpl& connection, int value) {
        return connection.createCommand()->executeNonQuery("INSERT INTO t VALUES(" +
                                                           std::to_string(value) + ");");
    }

    // The row count of t as another process sees it (without waiting for locks).
    std::string committedRows() const { return rawValue("SELECT count(*) FROM t"); }

    boost::shared_ptr<ConnectionImpl> connection_;
};

TEST_F(ConnectionTest, EndingATransactionThatWasNeverBegunFails) {
    const struct {
        const char* name;
        std::function<int(ConnectionImpl&)> end;
    } cases[] = {
        {"commit", [](ConnectionImpl& c) { return c.commitTransaction(); }},
        {"rollback", [](ConnectionImpl& c) { return c.rollbackTransaction(); }},
    };
    for (const auto& c : cases) {
        // A new connection for each case makes the failing call the first use of its commit or
        // rollback command, so the later success shows that this first failure did no lasting
        // harm.
        boost::shared_ptr<ConnectionImpl> connection = newConnection();
        EXPECT_LT(c.end(*connection), 0) << c.name;
        // The handle stays usable, and the cached command works on the next call.
        EXPECT_GE(connection->startTransaction(), 0) << c.name;
        EXPECT_EQ(insert(*connection, 1), 1);
        EXPECT_GE(c.end(*connection), 0) << c.name;
    }
    EXPECT_EQ(committedRows(), "1");  // one committed, one rolled back
}

// A full disk inside a transaction makes the engine roll it back itself: the rollback that the
// caller then asks for has nothing left to do and succeeds, and the connection begins anew.
TEST_F(ConnectionTest, RollbackOfATransactionTheEngineRolledBackSucceeds) {
    // At SQLite's default page size of 4096 bytes, four pages hold 16384 bytes, far too few for
    // the blob of 100000 below.
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 4;"), 0);
    ASSERT_GE(connection_->startTransaction(), 0);
    EXPECT_EQ(
        connection_->createCommand()->executeNonQuery("INSERT INTO t VALUES(randomblob(100000));"),
        zo::vorda::VORDA_ERR_FULL);
    clearLines();
    EXPECT_EQ(connection_->rollbackTransaction(), 0);
    EXPECT_EQ(countLines("the engine rolled the transaction back already.", LOG_WARNING), 1)
        << logText();
    EXPECT_TRUE(linesAtLevel(1000).empty()) << logText();
    // The low page limit stays with the open handle, so it has to be raised before the next insert
    // can count on room.
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 1000;"), 0);
    ASSERT_GE(connection_->startTransaction(), 0);
    EXPECT_EQ(insert(*connection_, 1), 1);
    EXPECT_GE(connection_->commitTransaction(), 0);
    EXPECT_EQ(rawValue("SELECT count(*) FROM t"), "1");
}

// A begin that fails opens nothing: the connection's statements go on running on their own,
// also after a statement fails outside any transaction and after the handle is replaced, either
// of which would cut a transaction believed open.
TEST_F(ConnectionTest, FailedBeginOpensNoTransaction) {
    const struct {
        const char* name;
        int answer;  // of the begin's step
        int times;
    } cases[] = {{"I/O error", SQLITE_IOERR, 1}, {"busy to the last attempt", SQLITE_BUSY, 50}};
    int inserted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            EngineScript script;
            script.answerWhere(EngineCall::step, "BEGIN IMMEDIATE", c.answer, c.times);
            EXPECT_EQ(connection_->startTransaction(), zo::vorda::VORDA_ERR_FAILED);
        }
        EXPECT_EQ(insert(*connection_, ++inserted), 1);
        EXPECT_EQ(connection_->createCommand()->executeNonQuery(
                      "SELECT abs(-9223372036854775807 - 1);"),  // fails in its step
                  zo::vorda::VORDA_ERR_FAILED);
        EXPECT_EQ(insert(*connection_, ++inserted), 1);
        ASSERT_EQ(db_->closedb(), 0);
        ASSERT_EQ(db_->opendb(file_, true), 0);
        EXPECT_EQ(insert(*connection_, ++inserted), 1);
        EXPECT_EQ(committedRows(), std::to_string(inserted));
        EXPECT_LT(connection_->commitTransaction(), 0);  // nothing to commit
    }
}

TEST_F(ConnectionTest, SecondBeginFailsAndTheFirstTransactionStaysOpen) {
    ASSERT_GE(connection_->startTransaction(), 0);
    // The write reservation is taken at the begin: other writers wait from now on.
    EXPECT_EQ(rawExec("INSERT INTO t VALUES(9);"), SQLITE_BUSY);
    EXPECT_LT(connection_->startTransaction(), 0);
    // The refused begin has not ended the first transaction: the row is written but stays
    // invisible outside until the commit. The final count of 1 also confirms that the outside
    // insert of 9 left nothing behind.
    EXPECT_EQ(insert(*connection_, 1), 1);
    EXPECT_EQ(committedRows(), "0");

    EXPECT_GE(connection_->commitTransaction(), 0);
    EXPECT_EQ(committedRows(), "1");
    EXPECT_LT(connection_->commitTransaction(), 0);  // nothing left to commit
}

// Transactions live in the SQLite handle, not in the connection object, so one connection can
// commit what another began.
TEST_F(ConnectionTest, TransactionBelongsToTheSharedHandle) {
    boost::shared_ptr<ConnectionImpl> other = newConnection();
    ASSERT_GE(connection_->startTransaction(), 0);
    EXPECT_EQ(insert(*other, 1), 1);  // part of the transaction, too
    connection_.reset();              // destroying the connection ends nothing
    EXPECT_EQ(committedRows(), "0");

    EXPECT_GE(other->commitTransaction(), 0);
    EXPECT_EQ(committedRows(), "1");
}

TEST_F(ConnectionTest, TransactionStatementsArePreparedOncePerConnection) {
    // This round goes before the script on purpose: it makes the connection prepare and cache both
    // statements, which would otherwise count as prepare calls below.
    ASSERT_GE(connection_->startTransaction(), 0);
    ASSERT_GE(connection_->commitTransaction(), 0);

    EngineScript script;  // counts the engine calls, answers nothing
    for (int round = 0; round < 3; ++round) {
        EXPECT_GE(connection_->startTransaction(), 0);
        EXPECT_GE(connection_->commitTransaction(), 0);
    }
    EXPECT_EQ(script.calls(EngineCall::prepare), 0);
    // Three rounds with one begin and one commit each take 6 steps.
    EXPECT_EQ(script.calls(EngineCall::step), 6);
}

TEST_F(ConnectionTest, BeginThatFailedToPrepareIsPreparedOnTheNextCall) {
    {
        EngineScript script;
        // Only the first prepare gets this error; the second reaches the engine, hence the count
        // of 2. The block ends the script before the calls that follow.
        script.answer(EngineCall::prepare, SQLITE_IOERR);
        // The command prepares its stored text again at once, and runs it.
        EXPECT_GE(connection_->startTransaction(), 0);
        EXPECT_EQ(script.calls(EngineCall::prepare), 2);
    }
    EXPECT_GE(connection_->commitTransaction(), 0);
    EXPECT_GE(connection_->startTransaction(), 0);
    EXPECT_GE(connection_->rollbackTransaction(), 0);
}

TEST_F(ConnectionTest, LockDBKeepsOtherHandlesOutUntilUnlockDB) {
    EXPECT_EQ(connection_->lockDB(), 0);
    // lockDB alone does not yet shut others out; the first write does. Without this insert the
    // checks below would find the file still readable.
    EXPECT_EQ(insert(*connection_, 1), 1);  // takes the exclusive lock, and keeps it
    // 5 is the value of SQLITE_BUSY: even reading is refused while the exclusive lock is held.
    EXPECT_EQ(committedRows(), "<error 5>");
    EXPECT_EQ(rawExec("INSERT INTO t VALUES(2);"), SQLITE_BUSY);

    EXPECT_EQ(connection_->unlockDB(), 0);
    // Reading works at once, with no further statement on the connection, so the lock is gone by
    // the time unlockDB returns.
    EXPECT_EQ(committedRows(), "1");
    EXPECT_EQ(rawExec("INSERT INTO t VALUES(2);"), SQLITE_OK);
    EXPECT_EQ(countLines("cannot lock database") + countLines("cannot unlock database"), 0)
        << logText();
}

// In WAL mode the engine's exclusive locking needs the file to itself: lockDB takes that lock at
// once, without waiting. While another connection has the file open it cannot be had: lockDB
// warns and leaves the handle in normal locking, so that the next write goes through at once
// instead of waiting, with the engine wrapper held, for as long as the other keeps the file
// open, and no lock of the attempt is left to keep a new connection out. Once the file is free,
// lockDB holds it until unlockDB.
TEST_F(ConnectionTest, LockDBInWalModeTakesTheLockAtOnceOrLeavesNormalLocking) {
    ASSERT_GE(db_->runCmd("PRAGMA journal_mode = WAL;"), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(connection_->lockDB(), 0);
    EXPECT_EQ(countEnding("lockDB", "cannot lock database", LOG_WARNING), 1) << logText();
    EXPECT_GE(connection_->startTransaction(), 0);
    EXPECT_EQ(insert(*connection_, 1), 1);
    EXPECT_GE(connection_->commitTransaction(), 0);
    EXPECT_TRUE(sleepsMicros().empty());
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES(2);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Nor does the refused lock keep a connection opened now from reading the file at once.
    EXPECT_EQ(committedRows(), "2");
    sqlite3_close(other);

    clearLines();
    EXPECT_EQ(connection_->lockDB(), 0);
    EXPECT_EQ(countLines("cannot lock database"), 0) << logText();
    EXPECT_EQ(committedRows(), "<error 5>");
    EXPECT_EQ(insert(*connection_, 3), 1);
    EXPECT_EQ(connection_->unlockDB(), 0);
    EXPECT_EQ(committedRows(), "3");
}

TEST_F(ConnectionTest, LockingWithoutOpenDatabaseOnlyWarns) {
    ASSERT_EQ(db_->closedb(), 0);
    ConnectionImpl withoutEngine((boost::shared_ptr<SQLiteDB>()), boost::shared_ptr<Schema>());
    // Covers both ways of having no database: an engine that is closed, and no engine object at
    // all. Locking and unlocking return 0 in all four cases, so the warning is the one sign that
    // nothing happened.
    const struct {
        ConnectionImpl* connection;
        bool lock;
    } cases[] = {
        {connection_.get(), true},
        {connection_.get(), false},
        {&withoutEngine, true},
        {&withoutEngine, false},
    };
    for (const auto& c : cases) {
        clearLines();
        const int rc = c.lock ? c.connection->lockDB() : c.connection->unlockDB();
        EXPECT_EQ(rc, 0);
        const char* warning = c.lock ? "cannot lock database" : "cannot unlock database";
        EXPECT_EQ(countEnding(c.lock ? "lockDB" : "unlockDB", warning, LOG_WARNING), 1)
            << warning << "\n"
            << logText();
    }
}

TEST_F(ConnectionTest, CommandListKeepsOnlyLiveCommands) {
    std::vector<boost::shared_ptr<Command> > commands;
    for (int i = 0; i < 3; ++i) {
        commands.push_back(connection_->createCommand());
    }
    EXPECT_EQ(connection_->commandCount(), 3u);
    // The connection does not own the commands it lists: dropping these pointers is enough to end
    // them. After the next createCommand the count is 1, not 4.
    commands.clear();

    boost::shared_ptr<Command> kept = connection_->createCommand();
    EXPECT_EQ(connection_->commandCount(), 1u);
    boost::shared_ptr<Command> second = connection_->createCommand();
    EXPECT_EQ(connection_->commandCount(), 2u);
    // The cached transaction commands are not listed.
    ASSERT_GE(connection_->startTransaction(), 0);
    ASSERT_GE(connection_->commitTransaction(), 0);
    EXPECT_EQ(connection_->commandCount(), 2u);
}

TEST_F(ConnectionTest, ThreadsShareOneConnection) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                // Each round uses a command of its own, so the threads share the connection and
                // the engine but no statement or bound values.
                boost::shared_ptr<Command> command = connection_->createCommand();
                command->prepareStatement("INSERT INTO t VALUES(?)");
                command->bind(1, t * 100 + i);
                EXPECT_EQ(command->executeNonQuery(), 1);
            }
        });
    }
    // The threads use the fixture's connection, so all must have ended before the counts are read
    // and the fixture is torn down.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(committedRows(), "100");
    // A thread has at most one live command at a time, so with four threads no more than 4 entries
    // can remain, although 100 commands were created.
    EXPECT_LE(connection_->commandCount(), 4u);
}

TEST_F(ConnectionTest, EngineServicesAreForwarded) {
    // 4294967297 is 2^32 + 1, so the key returned as an int is 1.
    ASSERT_GE(db_->runCmd("INSERT INTO t(rowid, v) VALUES(4294967297, 1);"), 0);
    EXPECT_EQ(connection_->getLastPK(), 1);  // the low 32 bits
    EXPECT_EQ(connection_->reduceDB(), 0);

    ASSERT_EQ(db_->closedb(), 0);
    EXPECT_EQ(connection_->getLastPK(), zo::vorda::VORDA_ERR_FAILED);
    EXPECT_EQ(connection_->reduceDB(), 0);
}

TEST_F(ConnectionTest, EmptyEngineWrapperIsNeverDereferenced) {
    // A schema is supplied so that the errors below stem from the absent engine and not from an
    // absent schema.
    ConnectionImpl connection((boost::shared_ptr<SQLiteDB>()), boost::make_shared<Schema>(1));
    EXPECT_EQ(connection.reduceDB(), 0);
    EXPECT_EQ(connection.getLastPK(), 0);
    EXPECT_TRUE(connection.createCommand());
    EXPECT_EQ(connection.startTransaction(), 0);  // the command has nothing to run on
    EXPECT_EQ(connection.commitTransaction(), 0);
    EXPECT_EQ(connection.executeStatement("SELECT 1"), 0);
    // From here to rebuildDatabase the calls must deliver a value or a verdict and answer with an
    // error. The others return 0, so a 0 from them does not prove that anything ran.
    EXPECT_EQ(connection.fetchDBValue("SELECT 1"), zo::vorda::VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(connection.getSchemaVersion(), zo::vorda::VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(connection.checkDatabase(), zo::vorda::VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(connection.rebuildDatabase(), zo::vorda::VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(countEnding("rebuildDatabase", "no sqldb", LOG_WARNING), 1) << logText();
    EXPECT_EQ(connection.createSchema("CREATE TABLE x(y);"), 0);
    EXPECT_EQ(connection.setSchema("CREATE TABLE x(y);"), 0);
}

}  // namespace
