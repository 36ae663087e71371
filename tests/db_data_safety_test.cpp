// What the database object never does to data: empty or rewrite a file on a failure that says
// nothing about its content, let a client that is not the master rewrite it, drop a table it
// could not read, rebuild over a file another master has just built, answer success for a
// schema it could not create, run a statement without its bound values, commit part of a
// transaction, or keep a released database's file open. Everything is seen from outside: the
// public interface, a raw handle of the test's own, file bytes and descriptors.

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "engine_script.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

class DbDataSafetyTest : public DbTest {
  protected:
    // A file of the service schema (version) with rows services of its own.
    void makeFileWithServices(int version, int rows) {
        makeFile(file_, version);
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " +
                              std::to_string(rows) +
                              ") INSERT INTO services(name, tp) SELECT 'service ' || i, i "
                              "FROM n;"),
                  SQLITE_OK);
    }

    long long rawServices() const { return rawScalar(file_, "SELECT count(*) FROM services"); }

    // Runs sql through a new connection and command of db: the command's answer.
    static int run(DBIntf& db, const std::string& sql) {
        return db.createConnection()->createCommand()->executeNonQuery(sql);
    }
};

// Opens that fail for reasons that say nothing about the file, among them the real lack of
// descriptors, leave a healthy file byte for byte as it was, and the master's open fails.
TEST_F(DbDataSafetyTest, FailedOpenLeavesAHealthyFileAsItIs) {
    makeFileWithServices(1, 500);
    const std::string before = readFile(file_);
    db_->setSchema(serviceSchema(1));

    for (int engine : {SQLITE_CANTOPEN, SQLITE_NOMEM, SQLITE_IOERR}) {
        SCOPED_TRACE(engine);
        {
            EngineScript script;
            script.answer(EngineCall::openV2, engine);
            EXPECT_EQ(db_->opendb(file_, true), VORDA_ERR_FAILED);
        }
        EXPECT_EQ(db_->getState(), OPEN_FAILED);
        EXPECT_EQ(readFile(file_), before);
    }

    // No descriptor left: the soft limit lowered a little above what the process has open,
    // and the rest taken.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    int open = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) {
            ++open;
        }
        closedir(fds);
    }
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(open + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        taken.push_back(fd);
    }
    const int rc = db_->opendb(file_, true);
    for (int fd : taken) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(db_->getState(), OPEN_FAILED);
    EXPECT_EQ(readFile(file_), before);
    EXPECT_EQ(rawServices(), 500);
    EXPECT_FALSE(logged("rebuild")) << logText();
}

// A client that is not the master never writes a file it finds damaged: a text file at a
// mistyped path stays text, a damaged page stays damaged, until a master rebuilds; then the
// client's statements work again.
TEST_F(DbDataSafetyTest, NonMasterNeverRewritesAFile) {
    { std::ofstream(file_) << "not a database, only a text file at a mistyped path\n"; }
    const std::string text = readFile(file_);
    db_->setSchema(serviceSchema(1));
    EXPECT_EQ(db_->opendb(file_, false), -EAGAIN);
    EXPECT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
    EXPECT_EQ(readFile(file_), text);

    // A sound schema over a damaged table the schema does not check.
    remove(file_.c_str());
    makeFileWithServices(1, 10);
    ASSERT_EQ(rawExec(file_,
                      "CREATE TABLE big(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM n WHERE i < 200) INSERT INTO big SELECT "
                      "randomblob(900) FROM n;"),
              SQLITE_OK);
    const long long bigRoot =
        rawScalar(file_, "SELECT rootpage FROM sqlite_master WHERE name='big'");
    ASSERT_TRUE(damagePage(file_, static_cast<int>(bigRoot)));
    const std::string damaged = readFile(file_);
    ASSERT_EQ(db_->opendb(file_, false), 0);
    EXPECT_EQ(run(*db_, "SELECT sum(length(x)) FROM big;"), VORDA_ERR_CORRUPT);
    EXPECT_EQ(readFile(file_), damaged);
    EXPECT_EQ(query("SELECT count(*) FROM services;"), "10");

    boost::shared_ptr<DBIntf> master = Factory().createDB();
    master->setSchema(serviceSchema(1));
    ASSERT_EQ(master->opendb(file_, true), 0);
    EXPECT_EQ(run(*master, "SELECT sum(length(x)) FROM big;"), VORDA_ERR_CORRUPT);  // rebuilt
    EXPECT_GE(run(*master, "INSERT INTO services(name) VALUES('after the rebuild');"), 0);
    master->closedb();

    EXPECT_EQ(query("SELECT name FROM services;"), "after the rebuild");
    EXPECT_GE(run(*db_, "INSERT INTO services(name) VALUES('from the client');"), 0);
    EXPECT_EQ(rawServices(), 2);
}

// Rows that break a CHECK or NOT NULL constraint (written with the checks off, or before the
// constraint was declared) are no damage: the integrity check reports them, and the master's
// open logs them and opens the file as it is, every row there.
TEST_F(DbDataSafetyTest, BrokenConstraintsAreNoDamage) {
    const struct {
        const char* name;
        const char* sql;  // on a file of the service schema with 500 services
    } cases[] = {
        {"CHECK",
         "CREATE TABLE checked(v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints "
         "= ON; INSERT INTO checked VALUES (-1);"},
        {"NOT NULL",
         "CREATE TABLE checked(v INTEGER); INSERT INTO checked VALUES (NULL);"
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE "
         "checked(v INTEGER NOT NULL)' WHERE name = 'checked';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeFileWithServices(1, 500);
        ASSERT_EQ(rawExec(file_, c.sql), SQLITE_OK);
        ASSERT_NE(rawValue(file_, "PRAGMA quick_check"), "ok");
        const std::string before = readFile(file_);
        boost::shared_ptr<Schema> schema = serviceSchema(1);
        schema->setIntegrityCheck(true);
        db_->setSchema(schema);
        EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
        EXPECT_EQ(countLines("finds constraints broken", LOG_FAILURE), 1) << logText();
        EXPECT_FALSE(logged("try to rebuild")) << logText();
        EXPECT_EQ(query("SELECT count(*) FROM services;"), "500");
        db_->closedb();
        EXPECT_TRUE(readFile(file_) == before);
        clearLines();
    }
}

// A table probe that fails to read (an I/O error) is a failure, not a missing table: nothing is
// dropped or created, and the master's open answers the failure instead of success.
TEST_F(DbDataSafetyTest, ReadErrorOfATableProbeDropsNothing) {
    makeFileWithServices(1, 500);
    db_->setSchema(serviceSchema(1));
    {
        EngineScript script;
        script.answerWhere(EngineCall::step, "services", SQLITE_IOERR, 2);
        EXPECT_EQ(db_->opendb(file_, true), VORDA_ERR_FAILED);
    }
    EXPECT_EQ(db_->getState(), OPEN_FAILED);
    EXPECT_FALSE(logged("recreate table")) << logText();
    EXPECT_EQ(rawServices(), 500);

    // Once the fault clears, the same open finds everything in place.
    EXPECT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(query("SELECT count(*) FROM services;"), "500");
}

// A rebuild that cannot lock the file for itself (here: a transaction of the object's own
// handle is open) changes nothing and answers the failure; the rows stay.
TEST_F(DbDataSafetyTest, RebuildThatCannotLockTheFileLeavesIt) {
    makeFileWithServices(1, 50);
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Connection> writer = db_->createConnection();
    ASSERT_GE(writer->startTransaction(), 0);
    ASSERT_EQ(writer->createCommand()->executeNonQuery("INSERT INTO services(name) VALUES('x');"),
              1);

    boost::shared_ptr<ConnectionImpl> rebuilder =
        boost::dynamic_pointer_cast<ConnectionImpl>(db_->createConnection());
    rebuilder->setSchema(serviceSchema(2));
    EXPECT_LT(rebuilder->rebuildDatabase(), 0);

    EXPECT_GE(writer->commitTransaction(), 0);
    EXPECT_EQ(query("SELECT count(*) FROM services;"), "51");
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
}

// A connection's rebuild that fails part-way (the schema script is refused, an I/O error)
// commits nothing of it and keeps no lock: the old tables keep their rows and version, another
// process writes at once, and the object goes on working.
TEST_F(DbDataSafetyTest, FailedRebuildOfAConnectionLeavesTheFileAndNoLock) {
    struct Case {
        const char* name;
        bool brokenScript;  // the script is refused, else a statement of it meets an I/O error
    };
    const Case cases[] = {{"schema script refused", true}, {"I/O error in the script", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeFileWithServices(1, 50);
        db_->setSchema(serviceSchema(1));
        ASSERT_EQ(db_->opendb(file_, true), 0);
        boost::shared_ptr<Schema> next = serviceSchema(2);
        if (c.brokenScript) {
            next->setTable("broken", "CREATE TABLE broken (x INTEGER PRIMARY KEY PRIMARY KEY);");
        }
        boost::shared_ptr<ConnectionImpl> rebuilder =
            boost::dynamic_pointer_cast<ConnectionImpl>(db_->createConnection());
        rebuilder->setSchema(next);
        {
            EngineScript script;
            if (!c.brokenScript) {
                script.answerWhere(EngineCall::step, "CREATE TABLE transponders", SQLITE_IOERR);
            }
            EXPECT_LT(rebuilder->rebuildDatabase(), 0);
        }
        EXPECT_EQ(rawExec(file_, "INSERT INTO services(name) VALUES('another process');"),
                  SQLITE_OK);
        EXPECT_EQ(rawServices(), 51);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM transponders"), 0);
        EXPECT_EQ(rawScalar(file_, "PRAGMA user_version"), 1);
        EXPECT_EQ(run(*db_, "INSERT INTO services(name) VALUES('after');"), 1);
        EXPECT_EQ(rawServices(), 52);
        db_->closedb();
    }
}

// Two masters open the same new file. The second one read version 0 (or a table missing)
// before the first built the file, and rebuilds (or repairs) after the first one's clients
// committed rows: deciding again under the lock, it leaves them alone.
TEST_F(DbDataSafetyTest, SecondMasterOfANewFileKeepsTheFirstOnesRows) {
    struct Case {
        const char* name;
        int version;          // a version-0 schema is repaired, any other rebuilt
        const char* cue;      // the second master's line just before its exclusive transaction
        const char* decided;  // its line, or the first one's lines, that show what happened
        int times;
    };
    // The check stops at the first missing table: the probe of the second one is the repair's.
    const Case cases[] = {
        {"rebuild", 1, "Wrong version, rebuilding.", "holds the schema already", 1},
        {"repair", 0, "Cannot find table transponders", "recreate table", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        boost::shared_ptr<DBIntf> first = Factory().createDB();
        first->setSchema(serviceSchema(c.version));
        db_->setSchema(serviceSchema(c.version));
        bool firstOpened = false;
        vek_host::setCaptureHook([&](const vek_host::CapturedLine& line) {
            if (!firstOpened && line.text.find(c.cue) != std::string::npos) {
                firstOpened = true;
                ASSERT_EQ(first->opendb(file_, true), 0);
                for (int i = 0; i < 20; ++i) {
                    ASSERT_EQ(run(*first, "INSERT INTO services(name) VALUES('acknowledged');"), 1);
                }
            }
        });

        EXPECT_EQ(db_->opendb(file_, true), 0);
        vek_host::setCaptureHook(nullptr);
        ASSERT_TRUE(firstOpened);
        EXPECT_EQ(query("SELECT count(*) FROM services;"), "20") << logText();
        EXPECT_EQ(query(*first, "SELECT count(*) FROM services;"), "20");
        EXPECT_EQ(countLines(c.decided), c.times) << logText();
        first->closedb();
        db_->closedb();
        clearLines();
    }
}

// A master whose rebuild or repair could not create the schema answers that failure, and the
// database is not open: a script that fails, and a lock that never comes.
TEST_F(DbDataSafetyTest, SchemaThatCannotBeCreatedFailsTheOpen) {
    boost::shared_ptr<Schema> broken = serviceSchema(1);
    broken->setTable("broken", "CREATE TABLE broken (x INTEGER PRIMARY KEY PRIMARY KEY);");
    db_->setSchema(broken);
    EXPECT_EQ(db_->opendb(file_, true), VORDA_ERR_SCHEMA);
    EXPECT_EQ(db_->getState(), OPEN_FAILED);
    EXPECT_FALSE(db_->hasdb());
    EXPECT_EQ(countLines("Cannot create database schema. Error -1003.", LOG_ALWAYS), 1)
        << logText();
    EXPECT_EQ(openDescriptors(file_), 0);

    remove(file_.c_str());
    db_->setSchema(serviceSchema(1));
    {
        EngineScript script;
        script.answerWhere(EngineCall::step, "BEGIN EXCLUSIVE", SQLITE_LOCKED, 1000);
        EXPECT_EQ(db_->opendb(file_, true), VORDA_ERR_LOCKED);
    }
    EXPECT_EQ(db_->getState(), OPEN_FAILED);
    EXPECT_EQ(openDescriptors(file_), 0);
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM sqlite_master"), 0);
}

// Values bound to a prepared command land in the statement that runs, also when a close and
// open came between the prepare and the binds; when the close comes between the binds and the
// execution, the execution refuses instead of writing NULLs.
TEST_F(DbDataSafetyTest, BoundValuesAreNeverDropped) {
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Command> insert = db_->createConnection()->createCommand();
    ASSERT_EQ(insert->prepareStatement("INSERT INTO services(name, tp) VALUES(?, ?);"), 0);

    db_->closedb();
    ASSERT_EQ(db_->opendb(file_, true), 0);
    insert->bind(1, std::string("bound after the reopen"));
    insert->bind(2, 8);
    EXPECT_EQ(insert->executeNonQuery(), 1);
    EXPECT_EQ(query("SELECT name || ',' || tp FROM services;"), "bound after the reopen,8");
    insert->resetStatement();

    insert->bind(1, std::string("bound before the reopen"));
    insert->bind(2, 9);
    db_->closedb();
    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(insert->executeNonQuery(), VORDA_ERR_SCHEMA);
    EXPECT_EQ(query("SELECT count(*) FROM services WHERE name IS NULL OR tp IS NULL;"), "0");
    insert->resetStatement();
    insert->bind(1, std::string("bound again"));
    insert->bind(2, 10);
    EXPECT_EQ(insert->executeNonQuery(), 1);
    EXPECT_EQ(query("SELECT count(*) FROM services;"), "2");

    // A command whose first preparation failed (the file was closed): a bind once the file is
    // open prepares it and lands; a bind while it is still closed is dropped, and the execution
    // that prepares it later refuses instead of writing NULLs.
    db_->closedb();
    boost::shared_ptr<Command> late = db_->createConnection()->createCommand();
    EXPECT_EQ(late->prepareStatement("INSERT INTO services(name, tp) VALUES(?, ?);"),
              VORDA_ERR_NOT_OPEN);
    late->bind(1, std::string("dropped"));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    late->bind(2, 11);
    EXPECT_EQ(late->executeNonQuery(), VORDA_ERR_SCHEMA);
    late->resetStatement();
    late->bind(1, std::string("bound once open"));
    late->bind(2, 12);
    EXPECT_EQ(late->executeNonQuery(), 1);
    EXPECT_EQ(query("SELECT count(*) FROM services WHERE name IS NULL OR tp IS NULL;"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM services;"), "3");
}

// A transaction whose engine handle is closed or replaced under it commits no part of itself:
// its later statements and its commit are refused until it rolls back, after which the
// connection works again.
TEST_F(DbDataSafetyTest, TransactionCutByAReopenCommitsNothing) {
    struct Case {
        const char* name;
        bool schemaError;  // the handle replaced by the reopen after SQLITE_SCHEMA
    };
    const Case cases[] = {{"closedb and opendb", false}, {"reopen after a schema error", true}};
    db_->setSchema(serviceSchema(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(db_->opendb(file_, true), 0);
        boost::shared_ptr<Connection> connection = db_->createConnection();
        boost::shared_ptr<Command> command = connection->createCommand();
        boost::shared_ptr<Command> prepared = connection->createCommand();
        ASSERT_EQ(prepared->prepareStatement("INSERT INTO services(name) VALUES('prepared');"), 0);
        ASSERT_GE(connection->startTransaction(), 0);
        ASSERT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('first');"), 1);
        if (c.schemaError) {
            EngineScript script;
            script.answerWhere(EngineCall::step, "transponders", SQLITE_SCHEMA);
            EXPECT_EQ(run(*db_, "SELECT count(*) FROM transponders;"), VORDA_ERR_SCHEMA);
        } else {
            db_->closedb();
            ASSERT_EQ(db_->opendb(file_, true), 0);
        }

        EXPECT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('second');"),
                  VORDA_ERR_SCHEMA);
        EXPECT_EQ(prepared->executeNonQuery(), VORDA_ERR_SCHEMA);
        boost::shared_ptr<Reader> reader = command->executeReader("SELECT count(*) FROM services");
        ASSERT_TRUE(reader);
        EXPECT_FALSE(reader->readRow());
        EXPECT_EQ(connection->commitTransaction(), VORDA_ERR_SCHEMA);

        // Another connection's transaction, begun on the new handle, is not what the cut one's
        // rollback ends.
        boost::shared_ptr<Connection> other = db_->createConnection();
        ASSERT_GE(other->startTransaction(), 0);
        ASSERT_EQ(run(*db_, "INSERT INTO services(name) VALUES('other');"), 1);
        EXPECT_EQ(connection->rollbackTransaction(), 0);
        EXPECT_GE(other->commitTransaction(), 0);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services WHERE name <> 'other'"), 0);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services WHERE name = 'other'"), 1);

        ASSERT_GE(connection->startTransaction(), 0);
        EXPECT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('third');"), 1);
        EXPECT_GE(connection->commitTransaction(), 0);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services WHERE name = 'third'"), 1);
        ASSERT_GE(run(*db_, "DELETE FROM services;"), 0);
        db_->closedb();
    }
}

// The cut is decided where the statement meets the engine: a handle that another thread's
// statement replaces while this one is on its way to the engine (it has entered the engine
// wrapper, not yet its mutex) still refuses it, and no part of the transaction is committed.
TEST_F(DbDataSafetyTest, TransactionCutWhileAStatementIsOnItsWayCommitsNothing) {
    struct Case {
        const char* name;
        bool damaged;  // the handle replaced by a rebuild of a damaged table a read meets, else
                       // by the reopen after a schema error
    };
    const Case cases[] = {{"reopen after a schema error", false},
                          {"rebuild of a damaged file met by a read", true}};
    db_->setSchema(serviceSchema(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeFile(file_, 1);
        if (c.damaged) {
            // A table the schema does not check, damaged at its root: only a read of it meets it.
            ASSERT_EQ(rawExec(file_,
                              "CREATE TABLE big(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                              "SELECT i + 1 FROM n WHERE i < 200) INSERT INTO big SELECT "
                              "randomblob(900) FROM n;"),
                      SQLITE_OK);
            const long long root =
                rawScalar(file_, "SELECT rootpage FROM sqlite_master WHERE name='big'");
            ASSERT_TRUE(damagePage(file_, static_cast<int>(root)));
        }
        ASSERT_EQ(db_->opendb(file_, true), 0);
        boost::shared_ptr<Connection> connection = db_->createConnection();
        boost::shared_ptr<Command> first = connection->createCommand();
        boost::shared_ptr<Command> second = connection->createCommand();
        ASSERT_EQ(first->prepareStatement("INSERT INTO services(name) VALUES('first');"), 0);
        ASSERT_EQ(second->prepareStatement("INSERT INTO services(name) VALUES('second');"), 0);
        ASSERT_GE(connection->startTransaction(), 0);
        ASSERT_EQ(first->executeNonQuery(), 1);

        std::unique_ptr<EngineScript> script;
        if (!c.damaged) {
            script.reset(new EngineScript());
            script->answerWhere(EngineCall::step, "transponders", SQLITE_SCHEMA);
        }
        const std::function<void()> replace = [&] {
            if (c.damaged) {
                EXPECT_EQ(run(*db_, "SELECT sum(length(x)) FROM big;"), VORDA_ERR_CORRUPT);
            } else {
                EXPECT_EQ(run(*db_, "SELECT count(*) FROM transponders;"), VORDA_ERR_SCHEMA);
            }
        };
        std::atomic<bool> armed(true);
        vek_host::setCaptureHook([&](const vek_host::CapturedLine& line) {
            if (line.text.find("runStatement(): [") != std::string::npos &&
                line.text.find("] Called, ") != std::string::npos && armed.exchange(false)) {
                std::thread other(replace);
                other.join();
            }
        });
        EXPECT_EQ(second->executeNonQuery(), VORDA_ERR_SCHEMA);
        vek_host::setCaptureHook(nullptr);
        EXPECT_FALSE(armed);
        EXPECT_EQ(connection->commitTransaction(), VORDA_ERR_SCHEMA);
        EXPECT_EQ(connection->rollbackTransaction(), 0);
        EXPECT_EQ(rawServices(), 0) << logText();

        ASSERT_GE(connection->startTransaction(), 0);
        EXPECT_EQ(second->executeNonQuery(), 1);
        EXPECT_GE(connection->commitTransaction(), 0);
        EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services WHERE name = 'second'"), 1);
        db_->closedb();
    }
}

// A statement that fails inside a transaction can make the engine roll the whole transaction
// back (here: the file reached its size limit). The transaction is then cut, whichever of the
// database object's commands the failure came through: its later statements and its commit are
// refused instead of each committing on its own, until it rolls back.
TEST_F(DbDataSafetyTest, TransactionTheEngineRolledBackCommitsNothingMore) {
    struct Case {
        const char* name;
        bool prepared;         // the failing statement is a prepared command, else a text
        bool otherConnection;  // it runs through another connection's command
    };
    const Case cases[] = {{"text of the connection", false, false},
                          {"prepared command of the connection", true, false},
                          {"command of another connection", false, true}};
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    const std::string overflow = "INSERT INTO services(name) VALUES(randomblob(200000));";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(run(*db_, "DELETE FROM services;"), 0);
        ASSERT_GE(db_->setDBSize(static_cast<int>(rawScalar(file_, "PRAGMA page_count"))), 0);
        boost::shared_ptr<Connection> connection = db_->createConnection();
        boost::shared_ptr<Command> command = connection->createCommand();
        boost::shared_ptr<Command> credit = connection->createCommand();
        ASSERT_EQ(credit->prepareStatement("INSERT INTO services(name) VALUES('credit');"), 0);
        boost::shared_ptr<Command> failing =
            (c.otherConnection ? db_->createConnection() : connection)->createCommand();
        if (c.prepared) {
            ASSERT_EQ(failing->prepareStatement(overflow), 0);
        }

        ASSERT_GE(connection->startTransaction(), 0);
        ASSERT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('debit');"), 1);
        EXPECT_EQ(c.prepared ? failing->executeNonQuery() : failing->executeNonQuery(overflow),
                  VORDA_ERR_FULL);
        EXPECT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('credit');"),
                  VORDA_ERR_SCHEMA);
        EXPECT_EQ(credit->executeNonQuery(), VORDA_ERR_SCHEMA);
        EXPECT_EQ(connection->commitTransaction(), VORDA_ERR_SCHEMA);
        EXPECT_EQ(rawServices(), 0);
        EXPECT_EQ(connection->rollbackTransaction(), 0);
        EXPECT_EQ(countLines("the engine rolled the transaction back already.", LOG_WARNING), 1)
            << logText();
        clearLines();

        ASSERT_GE(db_->setDBSize(100000), 0);
        ASSERT_GE(connection->startTransaction(), 0);
        EXPECT_EQ(command->executeNonQuery("INSERT INTO services(name) VALUES('debit');"), 1);
        EXPECT_EQ(credit->executeNonQuery(), 1);
        EXPECT_GE(connection->commitTransaction(), 0);
        EXPECT_EQ(rawServices(), 2);
    }
}

// A database object let go without closedb closes its file when the last object sharing its
// engine goes: no descriptor stays behind, and no lock it held keeps others out.
TEST_F(DbDataSafetyTest, ReleasedDatabasesCloseTheirFiles) {
    makeFile(file_, 1);
    for (int i = 0; i < 20; ++i) {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        ASSERT_EQ(db->opendb(file_, true), 0);
    }
    EXPECT_EQ(openDescriptors(file_), 0);

    {
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        ASSERT_EQ(db->opendb(file_, true), 0);
        boost::shared_ptr<Connection> connection = db->createConnection();
        connection->lockDB();
        ASSERT_EQ(connection->createCommand()->executeNonQuery("INSERT INTO keep VALUES(1);"), 1);
    }
    EXPECT_EQ(countLines("released without closedb; closing it.", LOG_WARNING), 21) << logText();
    EXPECT_EQ(openDescriptors(file_), 0);
    // A handle that waits for no lock can write at once.
    EXPECT_EQ(rawExec(file_, "INSERT INTO keep VALUES(2);"), SQLITE_OK);
}

// Table and index names are the client's: keywords, blanks and quotes work in every step of the
// check, the rebuild and the repair, and a second open finds the file as the first left it.
TEST_F(DbDataSafetyTest, NamesThatNeedQuotingWork) {
    boost::shared_ptr<Schema> schema = boost::make_shared<Schema>(1);
    schema->setTable("group", "CREATE TABLE \"group\" (id INTEGER PRIMARY KEY, name TEXT);");
    schema->setTable("my \"quoted\" table", "CREATE TABLE [my \"quoted\" table] (x);");
    schema->setIndex("order", "CREATE INDEX \"order\" ON \"group\"(name);");
    db_->setSchema(schema);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    ASSERT_EQ(run(*db_, "INSERT INTO \"group\"(name) VALUES('kept');"), 1);
    db_->closedb();
    clearLines();

    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(query("SELECT name FROM \"group\";"), "kept");
    EXPECT_FALSE(logged("rebuilding")) << logText();
    EXPECT_FALSE(logged("Repair needed")) << logText();

    // The repair of one of them missing.
    db_->closedb();
    ASSERT_EQ(rawExec(file_, "DROP TABLE [my \"quoted\" table];"), SQLITE_OK);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(query("SELECT name FROM \"group\";"), "kept");
    EXPECT_EQ(query("SELECT count(*) FROM [my \"quoted\" table];"), "0");
}

}  // namespace
}  // namespace vorda_test
