// Error recovery of the engine wrapper: the mapping of engine results, the reopen after a
// schema error, the rebuild after corruption (with and without schema text, nested, beside
// stale journal files), full disks and the settings of rebuilt handles.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "engine_fixture.h"
#include "engine_script.h"

using zo::vorda::VORDA_ERR_CORRUPT;
using zo::vorda::VORDA_ERR_FAILED;
using zo::vorda::VORDA_ERR_FULL;
using zo::vorda::VORDA_ERR_LOCKED;
using zo::vorda::VORDA_ERR_MISUSE;
using zo::vorda::VORDA_ERR_SCHEMA;
using zo::vorda::VordaStmt;

namespace vorda_test {
namespace {

const char kSchema[] = "CREATE TABLE t(x);PRAGMA user_version=3;";

void writeGarbageFile(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < bytes; ++i) {
        out.put(static_cast<char>(0x5A ^ (i * 13)));
    }
}

// Opens path in WAL mode and commits a table with one row, which stays in the WAL (never
// checkpointed) while the returned handle is open; null on failure.
sqlite3* openWriterWithCommittedWal(const std::string& path) {
    sqlite3* writer = nullptr;
    if (sqlite3_open(path.c_str(), &writer) != SQLITE_OK ||
        sqlite3_exec(writer,
                     "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                     "CREATE TABLE old(x); INSERT INTO old VALUES('secret');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot write a WAL into " << path << ": " << sqlite3_errmsg(writer);
        sqlite3_close(writer);
        return nullptr;
    }
    return writer;
}

class SqliteDbRecoveryTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        openFile();
        ASSERT_EQ(0, db_->runCmd("CREATE TABLE t(x);"));
        clearLines();
    }
};

TEST_F(SqliteDbRecoveryTest, EngineResultsMapToCodesAndLines) {
    struct Case {
        int rc;
        bool withStmt;
        int result;
        int level;         // of the handler's first line below trace; 0: no such line
        std::string line;  // how that line ends
    };
    const std::string sql = "INSERT INTO t VALUES(1)";
    const Case cases[] = {
        {SQLITE_OK, true, 0, 0, ""},
        {SQLITE_DONE, true, 0, 0, ""},
        {SQLITE_LOCKED, true, VORDA_ERR_LOCKED, 1000, ", locked."},
        {SQLITE_FULL, true, VORDA_ERR_FULL, 1000, ", db full, stmt " + sql + "."},
        {SQLITE_FULL, false, VORDA_ERR_FULL, 1000, ", db full, stmt ."},
        {SQLITE_MISUSE, true, VORDA_ERR_MISUSE, 3000, " " + sql + ", misuse."},
        {SQLITE_MISUSE, false, VORDA_ERR_MISUSE, 3000, " , misuse."},
        {SQLITE_BUSY, true, VORDA_ERR_FAILED, 1000, " " + sql + ", failed."},
        {SQLITE_ERROR, false, VORDA_ERR_FAILED, 1000, " [no stmt], failed."},
        {SQLITE_CONSTRAINT, true, VORDA_ERR_FAILED, 1000, " " + sql + ", failed."},
        {SQLITE_ROW, true, VORDA_ERR_FAILED, 1000, " " + sql + ", failed."},
        {-1, true, VORDA_ERR_FAILED, 1000, " " + sql + ", failed."},
        {SQLITE_CORRUPT, true, VORDA_ERR_CORRUPT, 1000, ", rebuilding."},
        {SQLITE_NOTADB, false, VORDA_ERR_CORRUPT, 1000, ", rebuilding."},
        {SQLITE_EMPTY, true, VORDA_ERR_SCHEMA, 1000, ", reopen."},
        {SQLITE_SCHEMA, false, VORDA_ERR_SCHEMA, 1000, ", reopen."},
    };
    pthread_mutex_t unused = PTHREAD_MUTEX_INITIALIZER;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        boost::shared_ptr<VordaStmt> stmt;
        ASSERT_EQ(0, db_->prepareStatement(stmt, sql));
        sqlite3_stmt* engine = c.withStmt ? engineStmt(stmt) : nullptr;
        clearLines();
        int result;
        {
            krGuard guard(&unused);
            result = db_->doErrorHandling(c.rc, engine, guard);
        }
        EXPECT_EQ(c.result, result);

        char called[64];
        snprintf(called, sizeof called, "] Called, %d %p.", c.rc, static_cast<void*>(engine));
        EXPECT_EQ(1, countLines(called, 4000));
        std::vector<vek_host::CapturedLine> handlerLines;
        for (const vek_host::CapturedLine& line : linesContaining("doErrorHandling(): ")) {
            if (line.level < 4000) {
                handlerLines.push_back(line);
            }
        }
        if (c.rc == SQLITE_CORRUPT || c.rc == SQLITE_NOTADB) {
            // No schema text: nothing could be rebuilt and the file stays as it was.
            EXPECT_EQ(1,
                      countLines("no schema available to rebuild database '" + file_ + "'", 3000));
            EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": -1003.", 1));
        }
        if (c.level == 0) {
            EXPECT_TRUE(handlerLines.empty()) << logText();
            continue;
        }
        ASSERT_FALSE(handlerLines.empty()) << logText();
        EXPECT_EQ(c.level, handlerLines[0].level);
        const std::string& text = handlerLines[0].text;
        EXPECT_NE(std::string::npos, text.find(file_)) << text;
        EXPECT_EQ(text.size() - c.line.size(), text.rfind(c.line)) << text;
    }
    EXPECT_EQ(1, scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"));
    pthread_mutex_destroy(&unused);
}

TEST_F(SqliteDbRecoveryTest, ConstraintFailureShowsAtMostSixtyCharactersOfItsSql) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE u(x UNIQUE);"));
    const std::string insert = "INSERT INTO u VALUES(1) /* " + std::string(70, 'c') + " */;";
    ASSERT_EQ(1, db_->runCmd(insert));
    clearLines();

    EXPECT_EQ(VORDA_ERR_FAILED, db_->runCmd(insert));
    std::vector<vek_host::CapturedLine> failed = linesContaining(", failed.");
    ASSERT_EQ(1u, failed.size()) << logText();
    EXPECT_EQ(1000, failed[0].level);
    const std::string shown = " 19 0x";
    EXPECT_NE(std::string::npos, failed[0].text.find(shown)) << failed[0].text;
    EXPECT_NE(std::string::npos, failed[0].text.find(" " + insert.substr(0, 60) + ", failed."))
        << failed[0].text;
}

TEST_F(SqliteDbRecoveryTest, DamagedFileIsRebuiltAndTheStatementWorksOnItsNextCall) {
    ASSERT_EQ(1, db_->runCmd("INSERT INTO t VALUES('old');"));
    ASSERT_EQ(0, db_->setSchema(kSchema));
    boost::shared_ptr<VordaStmt> insert;
    ASSERT_EQ(0, db_->prepareStatement(insert, "INSERT INTO t VALUES(7)"));
    ASSERT_TRUE(damageHeader(file_));

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runStatement(insert));
    EXPECT_EQ(1, countLines("26 0x", 1000)) << logText();
    EXPECT_EQ(1, countLines("try to rebuild the database '" + file_ + "'", 3000));
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": 0.", 1));
    EXPECT_EQ(nullptr, engineStmt(insert));

    clearLines();
    EXPECT_EQ(1, db_->runStatement(insert));
    EXPECT_EQ(1, countLines("prepare: 0 INSERT INTO t VALUES(7).", 4000));
    // Only the schema and the row of the second call: the old row is gone.
    EXPECT_EQ(1, scalar("SELECT count(*) FROM t"));
    EXPECT_EQ(1, scalar("SELECT count(*) FROM t WHERE x = 7"));
    EXPECT_EQ(3, scalar("PRAGMA user_version"));
}

TEST_F(SqliteDbRecoveryTest, GarbageFileIsRebuiltOnTheFirstPreparation) {
    db_->closedb();
    writeGarbageFile(file_, 8192);
    ASSERT_EQ(0, db_->opendb(file_, true));
    ASSERT_EQ(0, db_->setSchema(kSchema));
    boost::shared_ptr<VordaStmt> select;

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->prepareStatement(select, "SELECT count(*) FROM t"));
    EXPECT_FALSE(select);
    EXPECT_EQ(0, db_->prepareStatement(select, "SELECT count(*) FROM t"));
    ASSERT_TRUE(select);
    EXPECT_EQ(0, db_->runStatement(select));
    EXPECT_EQ(0, sqlite3_column_int(engineStmt(select), 0));
}

// Only the master rebuilds: another client's schema may be older than the file's. A client
// that is not the master answers corrupt and leaves every byte where it is, and once a master
// has rebuilt the file its statements work again on the same handle.
TEST_F(SqliteDbRecoveryTest, NonMasterLeavesACorruptFileAsItIs) {
    struct Case {
        const char* name;
        bool garbage;  // the whole file, else a damaged page under a sound header
    };
    const Case cases[] = {{"not a database", true}, {"damaged page", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->closedb();
        remove(file_.c_str());
        if (c.garbage) {
            writeGarbageFile(file_, 8192);
        } else {
            ASSERT_EQ(SQLITE_OK, rawExec(file_,
                                         "CREATE TABLE t(x); CREATE TABLE big(x);"
                                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                         "FROM n WHERE i < 200) INSERT INTO big SELECT "
                                         "randomblob(900) FROM n;"));
            ASSERT_TRUE(damagePage(file_, 3));  // the root page of "big"
        }
        const std::string before = readFile(file_);
        ASSERT_EQ(0, db_->opendb(file_, false));
        ASSERT_EQ(0, db_->setSchema(kSchema));
        clearLines();

        boost::shared_ptr<VordaStmt> select;
        const char* sql = c.garbage ? "SELECT count(*) FROM t" : "SELECT sum(length(x)) FROM big";
        if (c.garbage) {
            EXPECT_EQ(VORDA_ERR_CORRUPT, db_->prepareStatement(select, sql));
        } else {
            ASSERT_EQ(0, db_->prepareStatement(select, sql));
            EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runStatement(select));
        }
        EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd(std::string(sql) + ";"));
        // Asked to check the whole file, and to rebuild it on damage: a client only answers.
        EXPECT_EQ(VORDA_ERR_CORRUPT, db_->checkIntegrity(true));
        EXPECT_EQ(before, readFile(file_));
        EXPECT_FALSE(fileExists(file_ + "-journal"));
        EXPECT_FALSE(fileExists(file_ + "-wal"));
        EXPECT_EQ(0, countLines("try to rebuild")) << logText();
        EXPECT_EQ(2, countLines("corrupt; left for the master to rebuild.", 1000)) << logText();

        // A master rebuilds it; the client's next statement works on its handle.
        {
            zo::vorda::SQLiteDB master;
            ASSERT_EQ(0, master.opendb(file_, true));
            ASSERT_EQ(0, master.setSchema(kSchema));
            EXPECT_EQ(VORDA_ERR_CORRUPT, master.runCmd(std::string(sql) + ";"));
            EXPECT_EQ(0, master.closedb());
        }
        EXPECT_EQ(0, db_->runCmd("INSERT INTO t VALUES(1);") < 0 ? -1 : 0) << logText();
        EXPECT_EQ(1, scalar("SELECT count(*) FROM t"));
        EXPECT_EQ(3, scalar("PRAGMA user_version"));
    }
}

TEST_F(SqliteDbRecoveryTest, WithoutSchemaTextTheDamagedFileStaysUntouched) {
    db_->closedb();
    writeGarbageFile(file_, 4096);
    const std::string before = readFile(file_);
    ASSERT_EQ(0, db_->opendb(file_, true));

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd("SELECT * FROM t;"));
    EXPECT_EQ(1, countLines("no schema available to rebuild database '" + file_ + "'", 3000));
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": -1003.", 1));
    EXPECT_EQ(0, countLines("try to rebuild"));
    EXPECT_EQ(before, readFile(file_));
    EXPECT_TRUE(db_->hasdb());
}

TEST_F(SqliteDbRecoveryTest, DamagedPageFoundByATextIsRebuiltWithoutLeavingTheOldHandle) {
    ASSERT_GT(db_->runCmd("CREATE TABLE big(x);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 200) INSERT INTO big SELECT randomblob(900) FROM n;"),
              0);
    db_->closedb();
    // Page 3 is the root page of "big".
    ASSERT_TRUE(damagePage(file_, 3));
    openFile();
    ASSERT_EQ(0, db_->setSchema(kSchema));

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd("SELECT sum(length(x)) FROM big;"));
    EXPECT_EQ(1, countLines("11 (nil) " + file_, 1000)) << logText();
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": 0.", 1));
    EXPECT_EQ(3, rawScalar(file_, "PRAGMA user_version"));
    EXPECT_EQ(0, rawScalar(file_, "SELECT count(*) FROM sqlite_master WHERE name = 'big'"));

    // The handle the text's statement still used went with that statement.
    clearSleeps();
    EXPECT_EQ(0, db_->closedb());
    EXPECT_TRUE(sleepsMicros().empty());
    EXPECT_EQ(0, openDescriptors(file_));
}

// An open that fails says nothing about the file's content (no descriptor or memory left, a
// missing folder, a permission): the file is left as it is, whoever opens it, and the failure
// line carries the engine's own message and the system's error.
TEST_F(SqliteDbRecoveryTest, FailedOpenLeavesTheFileAsItIs) {
    ASSERT_EQ(500, db_->runCmd("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 500) INSERT INTO t SELECT i FROM n;"));
    db_->closedb();
    const std::string before = readFile(file_);
    ASSERT_EQ(0, db_->setSchema(kSchema));
    struct Case {
        int engine;  // the engine's answer to the open
        bool create;
        int result;
    };
    const Case cases[] = {
        {SQLITE_CANTOPEN, true, VORDA_ERR_FAILED},
        {SQLITE_CANTOPEN, false, zo::vorda::VORDA_ERR_WRONG_VERSION},
        {SQLITE_NOMEM, true, VORDA_ERR_FAILED},
        {SQLITE_IOERR, true, VORDA_ERR_FAILED},
        {SQLITE_PERM, true, VORDA_ERR_FAILED},
        {SQLITE_PERM, false, VORDA_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.engine) + (c.create ? " master" : ""));
        clearLines();
        {
            EngineScript script;
            script.answer(EngineCall::openV2, c.engine);
            EXPECT_EQ(c.result, db_->opendb(file_, c.create));
        }
        EXPECT_TRUE(db_->hasdb());  // the engine's handle, released by closedb
        db_->closedb();
        EXPECT_EQ(before, readFile(file_));
        EXPECT_FALSE(fileExists(file_ + "-journal"));
        EXPECT_EQ(0, countLines("rebuild")) << logText();
    }
    EXPECT_EQ(500, rawScalar(file_, "SELECT count(*) FROM t"));

    // A real failure: the folder does not exist. The line tells why.
    clearLines();
    EXPECT_EQ(VORDA_ERR_FAILED, db_->opendb(path("no/such/dir/x.db"), true));
    EXPECT_EQ(1, countLines("sqlite3_open returned 14 (extended 14, unable to open database "
                            "file): No such file or directory",
                            1000))
        << logText();
    db_->closedb();
}

TEST_F(SqliteDbRecoveryTest, PageLimitReachedReportsFullWithTheFreeSpace) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE big(x);"));
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 4;"), 0);
    clearLines();

    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd("INSERT INTO big VALUES(randomblob(100000));"));
    std::vector<vek_host::CapturedLine> all = lines();
    size_t full = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].text.find(", db full, stmt INSERT INTO big VALUES(randomblob(100000));.") !=
            std::string::npos) {
            full = i;
            EXPECT_EQ(1000, all[i].level);
        }
    }
    ASSERT_LT(full, all.size()) << logText();
    int report = 0;
    for (size_t i = full + 1; i < all.size(); ++i) {
        if (all[i].text.find("_printSpaceInfo(): ") != std::string::npos && all[i].level == 1) {
            ++report;
        }
    }
    EXPECT_EQ(6, report) << logText();
    EXPECT_EQ(0, scalar("SELECT count(*) FROM big"));
}

// A service that retries against a full disk must not fill the log with the free-space report
// (often on that very disk): the report comes with the first full answer after a committed
// write, then at most once a minute of the platform's clock, telling how many full answers it
// left out. Reads, rollbacks and failed writes end nothing; every full answer keeps its own
// "db full" line.
TEST_F(SqliteDbRecoveryTest, FreeSpaceReportComesOnceAMinuteWhileTheDiskStaysFull) {
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE big(x);"));
    const std::string fill = "INSERT INTO big VALUES(randomblob(100000));";
    auto reports = [this] { return countLines("_printSpaceInfo(): /tmp", 1); };
    auto fullLines = [this] { return countLines(", db full, stmt ", 1000); };
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 4;"), 0);
    clearLines();

    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(1, reports());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    }
    // A read, and a transaction whose write fails and is rolled back, are no way out of it.
    EXPECT_EQ(0, db_->runCmd("SELECT count(*) FROM big;"));
    EXPECT_GE(db_->runCmd("BEGIN;"), 0);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    db_->runCmd("ROLLBACK;");  // the engine rolls back a transaction that ran out of room itself
    EXPECT_EQ(1, reports()) << logText();
    EXPECT_EQ(102, fullLines());

    vek_host::shiftUptime(61);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(2, reports());
    EXPECT_EQ(1, countLines("101 full answers since the last report.", 1)) << logText();
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(2, reports());

    // A write that commits ends it: the next full answer is reported at once.
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 1000;"), 0);
    EXPECT_EQ(1, db_->runCmd("INSERT INTO big VALUES(1);"));
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 4;"), 0);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(3, reports()) << logText();
    // So does a transaction that commits.
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 1000;"), 0);
    EXPECT_GE(db_->runCmd("BEGIN; INSERT INTO big VALUES(2); COMMIT;"), 0);
    ASSERT_GE(db_->runCmd("PRAGMA max_page_count = 4;"), 0);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(4, reports()) << logText();
    EXPECT_EQ(106, fullLines());

    // Each report counts the answers it left out since the one before, and no earlier ones.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    }
    vek_host::shiftUptime(61);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(5, reports());
    EXPECT_EQ(1, countLines("(): 5 full answers since the last report.", 1)) << logText();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    }
    vek_host::shiftUptime(61);
    EXPECT_EQ(VORDA_ERR_FULL, db_->runCmd(fill));
    EXPECT_EQ(6, reports());
    EXPECT_EQ(1, countLines("(): 2 full answers since the last report.", 1)) << logText();
}

TEST_F(SqliteDbRecoveryTest, FullFileSystemReportsFull) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const std::string mountPoint = path("small");
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=96k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    db_->closedb();
    const std::string small = mountPoint + "/full.db";
    ASSERT_EQ(0, db_->opendb(small, true));
    ASSERT_EQ(0, db_->runCmd("CREATE TABLE big(x);"));
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = db_->runCmd("INSERT INTO big VALUES(randomblob(8000));");
    }
    EXPECT_EQ(VORDA_ERR_FULL, result);
    EXPECT_EQ(1, countLines(", db full, stmt INSERT INTO big VALUES(randomblob(8000));.", 1000))
        << logText();
    // The rows written before the disk filled up are still there.
    EXPECT_GT(scalar("SELECT count(*) FROM big"), 0);
    db_->closedb();
    umount2(mountPoint.c_str(), MNT_DETACH);
}

TEST_F(SqliteDbRecoveryTest, CorruptionDuringARebuildDoesNotStartAnother) {
    ASSERT_EQ(0, db_->setSchema(kSchema));
    EngineScript script;
    script.answer(EngineCall::prepare, SQLITE_CORRUPT, 100);

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd("INSERT INTO t VALUES(1);"));
    EXPECT_EQ(1, countLines(", rebuilding.", 1000));
    EXPECT_EQ(1, countLines("try to rebuild the database", 3000)) << logText();
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": -1008.", 1));
    EXPECT_GT(script.pending(EngineCall::prepare), 80);

    script.clear();
    EXPECT_EQ(0, db_->createTables(kSchema));
    EXPECT_EQ(3, scalar("PRAGMA user_version"));
}

TEST_F(SqliteDbRecoveryTest, EngineDiscardsAWalBesideAnEmptyFile) {
    // What a rebuild relies on besides removing the files itself: the engine never replays a
    // WAL with committed frames into a file cut to zero bytes.
    const std::string source = path("source.db");
    sqlite3* writer = openWriterWithCommittedWal(source);
    ASSERT_NE(nullptr, writer);
    const std::string copy = path("copy.db");
    {
        std::ofstream(copy, std::ios::binary) << readFile(source);
        std::ofstream(copy + "-wal", std::ios::binary) << readFile(source + "-wal");
    }
    sqlite3_close(writer);
    ASSERT_GT(fileSize(copy + "-wal"), 1000);
    ASSERT_TRUE(cutToZero(copy));

    EXPECT_EQ(0, rawScalar(copy, "SELECT count(*) FROM sqlite_master"));
    EXPECT_FALSE(fileExists(copy + "-wal"));
}

TEST_F(SqliteDbRecoveryTest, ForeignHotJournalRollsForeignPagesIn) {
    ASSERT_EQ(1, db_->runCmd("INSERT INTO t VALUES(1);"));
    db_->closedb();
    ASSERT_TRUE(writeForeignHotJournal(file_));
    EXPECT_EQ(-1, rawScalar(file_, "SELECT count(*) FROM t"));
    EXPECT_EQ(1,
              rawScalar(file_, "SELECT count(*) FROM sqlite_master WHERE name = 'foreign_rows'"));
    EXPECT_FALSE(fileExists(file_ + "-journal"));
}

// The file's lock, held by another user, keeps the corruption rebuild from emptying it: the
// file stays as it was and the caller gets corrupt, to try again later; once the other user
// lets go, the next statement rebuilds it. Both ways of emptying: the engine's backup over a
// damaged file (a reader holds a read transaction) and the truncate of a file that is not a
// database (a raw shared lock on it, as another process would hold).
TEST_F(SqliteDbRecoveryTest, CorruptionRebuildWaitsForTheFilesLock) {
    struct Case {
        const char* name;
        bool garbage;
    };
    const Case cases[] = {{"damaged page, reader", false}, {"not a database, lock", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->closedb();
        remove(file_.c_str());
        ASSERT_EQ(SQLITE_OK,
                  rawExec(file_,
                          "CREATE TABLE t(x); INSERT INTO t VALUES(1); CREATE TABLE big(x);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 200) INSERT INTO big SELECT randomblob(900) FROM n;"));
        if (c.garbage) {
            writeGarbageFile(file_, 8192);
        } else {
            ASSERT_TRUE(damagePage(file_, 3));  // the root page of "big"
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
        sqlite3_file* otherFile = nullptr;
        if (c.garbage) {
            ASSERT_EQ(SQLITE_OK,
                      sqlite3_file_control(other, "main", SQLITE_FCNTL_FILE_POINTER, &otherFile));
            ASSERT_EQ(SQLITE_OK, otherFile->pMethods->xLock(otherFile, SQLITE_LOCK_SHARED));
        } else {
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN; SELECT count(*) FROM t;", nullptr,
                                              nullptr, nullptr));
        }
        const std::string before = readFile(file_);
        openFile();
        ASSERT_EQ(0, db_->setSchema(kSchema));
        clearLines();

        const char* sql = c.garbage ? "SELECT count(*) FROM t;" : "SELECT sum(length(x)) FROM big;";
        EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd(sql));
        EXPECT_EQ(before, readFile(file_));
        EXPECT_EQ(1, countLines("; left as it is.", 1000)) << logText();
        EXPECT_EQ(0, countLines("emptied")) << logText();

        if (c.garbage) {
            otherFile->pMethods->xUnlock(otherFile, SQLITE_LOCK_NONE);
        } else {
            sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        }
        sqlite3_close(other);
        clearLines();
        EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd(sql));
        EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": 0.", 1)) << logText();
        EXPECT_EQ(0, scalar("SELECT count(*) FROM t"));
        EXPECT_EQ(3, scalar("PRAGMA user_version"));
        EXPECT_EQ("ok", rawValue(file_, "PRAGMA integrity_check"));
    }
}

// In write-ahead-log mode a damaged file can be held alone only while no other connection has it
// open: while one does, the rebuild answers its failure and leaves the file, its log and its
// shared memory byte for byte, and the other connection goes on, as does one opened afterwards;
// once they have gone, the next statement that meets the damage rebuilds the file.
TEST_F(SqliteDbRecoveryTest, RebuildInWalModeWaitsUntilNoOtherConnectionHasTheFile) {
    ASSERT_GE(db_->runCmd("PRAGMA journal_mode = WAL; CREATE TABLE big(x);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 200) INSERT INTO big SELECT randomblob(900) FROM n;"
                          "PRAGMA wal_checkpoint(TRUNCATE);"),
              0);
    db_->closedb();
    ASSERT_TRUE(damagePage(file_, 3));
    ASSERT_EQ(0, db_->setHandleSettings("PRAGMA journal_mode = WAL;"));
    openFile();
    ASSERT_EQ(0, db_->setSchema(kSchema));
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_busy_timeout(other, 10000);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr));
    const std::string damaged = readFile(file_);
    const std::string log = readFile(file_ + "-wal");

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd("SELECT sum(length(x)) FROM big;"));
    EXPECT_EQ(1, countLines("cannot hold " + file_ + " alone: 5 ", 1000)) << logText();
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": -1234.", 1)) << logText();
    EXPECT_TRUE(sleepsMicros().empty());  // in WAL mode nobody is waited for
    EXPECT_EQ(damaged, readFile(file_));
    EXPECT_EQ(log, readFile(file_ + "-wal"));
    EXPECT_TRUE(fileExists(file_ + "-shm"));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "INSERT INTO t VALUES('from the other');", nullptr,
                                      nullptr, nullptr))
        << sqlite3_errmsg(other);
    // No lock of the attempt is left behind: a connection opened now reads at once.
    EXPECT_EQ("1", rawValue(file_, "SELECT count(*) FROM t"));
    sqlite3_close(other);

    EXPECT_EQ(VORDA_ERR_CORRUPT, db_->runCmd("SELECT sum(length(x)) FROM big;"));
    EXPECT_EQ(1, countLines("Result of rebuilding " + file_ + ": 0.", 1)) << logText();
    EXPECT_EQ(0, scalar("SELECT count(*) FROM t"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM sqlite_master WHERE name = 'big'"));
    EXPECT_EQ("wal", rawValue(file_, "PRAGMA journal_mode"));
    EXPECT_EQ("ok", rawValue(file_, "PRAGMA integrity_check"));
}

TEST_F(SqliteDbRecoveryTest, SchemaErrorReopensASerializedHandleWithTheSettings) {
    ASSERT_EQ(0, db_->setHandleSettings("PRAGMA cache_size = 55;"));
    ASSERT_EQ(1, db_->runCmd("INSERT INTO t VALUES(1);"));
    boost::shared_ptr<VordaStmt> select;
    ASSERT_EQ(0, db_->prepareStatement(select, "SELECT count(*) FROM t"));
    {
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_SCHEMA);
        EXPECT_EQ(VORDA_ERR_SCHEMA, db_->runStatement(select));
        EXPECT_EQ(1, script.calls(EngineCall::openV2));
        EXPECT_EQ(0, script.calls(EngineCall::open));
    }
    EXPECT_EQ(1, countLines(", reopen.", 1000));
    EXPECT_EQ(nullptr, engineStmt(select));
    EXPECT_TRUE(db_->hasdb());

    clearLines();
    EXPECT_EQ(0, db_->runStatement(select));  // nothing changed yet on the new handle
    EXPECT_EQ(1, sqlite3_column_int(engineStmt(select), 0));
    EXPECT_NE(nullptr, sqlite3_db_mutex(sqlite3_db_handle(engineStmt(select))));
    EXPECT_EQ(55, scalar("PRAGMA cache_size"));
}

TEST_F(SqliteDbRecoveryTest, FailedReopenAfterASchemaErrorIsOnlyLogged) {
    EngineScript script;
    script.answer(EngineCall::openV2, SQLITE_CANTOPEN);
    script.answer(EngineCall::step, SQLITE_SCHEMA);
    EXPECT_EQ(VORDA_ERR_SCHEMA, db_->runCmd("INSERT INTO t VALUES(1);"));
    EXPECT_EQ(1, countLines("] reopen failed.", 1000)) << logText();
    EXPECT_TRUE(db_->hasdb());
}

// Only a master's handle may create its file: a client's handle opened again (after a schema
// error, and by the next statement once that failed) finds the file gone and leaves it gone.
TEST_F(SqliteDbRecoveryTest, ClientsReopenNeverCreatesAMissingFile) {
    db_->closedb();
    ASSERT_EQ(0, db_->opendb(file_, false));
    ASSERT_EQ(0, remove(file_.c_str()));  // behind the back of the open handle
    {
        EngineScript script;
        script.answer(EngineCall::step, SQLITE_SCHEMA);
        EXPECT_EQ(VORDA_ERR_SCHEMA, db_->runCmd("SELECT count(*) FROM t;"));
    }
    EXPECT_EQ(1, countLines("] reopen failed.", 1000)) << logText();
    EXPECT_FALSE(fileExists(file_));
    EXPECT_EQ(VORDA_ERR_FAILED, db_->runCmd("SELECT 1;"));
    EXPECT_EQ(1, countLines("opening " + file_ + " again: its last open failed.", 1)) << logText();
    EXPECT_FALSE(fileExists(file_));
    EXPECT_FALSE(fileExists(file_ + "-journal"));
    EXPECT_TRUE(db_->hasdb());
}

TEST_F(SqliteDbRecoveryTest, RebuiltHandleRunsTheSettingsFirst) {
    // WAL mode cannot be entered inside the rebuild's transaction: the settings run before it.
    ASSERT_EQ(0, db_->setHandleSettings("PRAGMA journal_mode = WAL; PRAGMA cache_size = 44;"));
    EXPECT_EQ(0, db_->createTables(kSchema));
    EXPECT_EQ(44, scalar("PRAGMA cache_size"));
    EXPECT_EQ(0, countLines("handle settings failed")) << logText();
    EXPECT_TRUE(fileExists(file_ + "-wal"));
    EXPECT_EQ(0, scalar("SELECT count(*) FROM t"));
}

}  // namespace
}  // namespace vorda_test
