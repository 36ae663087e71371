// I/O errors met by the rebuilds: a rebuild that an I/O error stops keeps the whole file or
// none of it, one that emptied a file that is not a database before the error builds the schema
// as soon as it can, and the same object works again once the fault clears, without a reopen by
// the caller.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "damaged_file.h"
#include "db_fixture.h"
#include "engine_script.h"
#include "fault_vfs.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const int kRows = 500;

class DbIoFaultTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        vfs_ = &FaultVfs::install();
        vfs_->clearFaults();
    }
    void TearDown() override {
        vfs_->clearFaults();
        DbTest::TearDown();
    }

    // A file of serviceSchema(version), its services kept across rebuilds, whose services hold
    // kRows rows of 200-byte names, over many leaf pages, and transponders one row.
    void makeFilledFile(int version) {
        boost::shared_ptr<Schema> schema = serviceSchema(version);
        schema->setKeepRows("services");
        db_->setSchema(schema);
        ASSERT_EQ(db_->opendb(file_, true), 0);
        db_->closedb();
        ASSERT_EQ(rawExec(file_,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < " +
                              std::to_string(kRows) +
                              ") INSERT INTO services(id, name, tp) SELECT i, printf('%0200d', "
                              "i), i FROM n; INSERT INTO transponders VALUES (1, 11494);"),
                  SQLITE_OK);
    }

    // makeFilledFile(1) with garbage over a leaf page of services in the middle, opened by the
    // master: the open reads nothing of that page.
    void openDamagedFile() {
        makeFilledFile(1);
        const long long leaf = rawScalar(file_,
                                         "SELECT pageno FROM dbstat WHERE name = 'services' AND "
                                         "pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 3");
        ASSERT_GT(leaf, 1);
        keptRows_ = kRows - rawScalar(file_, "SELECT ncell FROM dbstat WHERE pageno = " +
                                                 std::to_string(leaf));
        ASSERT_TRUE(damagePage(file_, static_cast<int>(leaf)));
        ASSERT_EQ(db_->opendb(file_, true), 0);
        clearLines();
    }

    // Reads the services through a new connection until the read ends (it meets the damage);
    // the rows read.
    int readServices() {
        boost::shared_ptr<Command> command = db_->createConnection()->createCommand();
        boost::shared_ptr<Reader> reader =
            command->executeReader("SELECT id, tp FROM services ORDER BY id");
        int rows = 0;
        while (reader && reader->readRow()) {
            ++rows;
        }
        return rows;
    }

    // What the object does once the faults cleared: an insert through a new connection's
    // command, then the services counted; "insert <rc>, <count> services".
    std::string worksAgain() {
        boost::shared_ptr<Command> command = db_->createConnection()->createCommand();
        const int inserted = command->executeNonQuery("INSERT INTO services(name) VALUES('new')");
        return "insert " + std::to_string(inserted) + ", " +
               query("SELECT count(*) FROM services") + " services";
    }

    FaultVfs* vfs_ = nullptr;
    long long keptRows_ = 0;  // the rows of services outside the damaged page
};

// The engine may roll the whole transaction back after an I/O error in it: the rebuild's later
// statements must not then run, each committing on its own (the first drop fails, the second
// drops a table for good, the version is lost).
TEST_F(DbIoFaultTest, VersionRebuildThatAnIoErrorStopsLeavesTheOldFileWhole) {
    makeFilledFile(1);
    db_->setSchema(serviceSchema(2));
    vfs_->addFault(FaultRule{Fault::WriteError, 1, false, "-journal"});
    EXPECT_LT(db_->opendb(file_, true), 0);
    vfs_->clearFaults();
    db_->closedb();

    EXPECT_EQ(rawScalar(file_, "PRAGMA user_version"), 1);
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services"), kRows);
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM transponders"), 1);
    EXPECT_EQ(rawScalar(file_,
                        "SELECT count(*) FROM sqlite_master WHERE name = "
                        "'services_by_name'"),
              1);

    ASSERT_EQ(db_->opendb(file_, true), 0);  // the upgrade, once the fault has cleared
    EXPECT_EQ(rawScalar(file_, "PRAGMA user_version"), 2);
}

// The rebuilt file is written over the damaged one in one transaction of the engine: when it
// cannot be committed (a write into the file fails), the engine rolls it back and the damaged
// file is there as it was, to be rebuilt by the next statement that meets it.
TEST_F(DbIoFaultTest, RebuildWhoseCommitFailsLeavesTheDamagedFileForTheNextStatement) {
    openDamagedFile();
    const std::string damaged = readFile(file_);
    vfs_->addFault(FaultRule{Fault::WriteError, 1, false, ".db"});
    EXPECT_LT(readServices(), kRows);
    vfs_->clearFaults();
    EXPECT_EQ(countLines("cannot write the rebuilt file over " + file_), 1) << logText();
    EXPECT_TRUE(readFile(file_) == damaged);
    EXPECT_FALSE(fileExists(file_ + "-journal"));
    // The next statement meets the damage again, and the rebuild goes through.
    EXPECT_LT(readServices(), kRows);
    EXPECT_EQ(countLines("Result of rebuilding " + file_ + ": 0."), 1) << logText();
    EXPECT_EQ(worksAgain(), "insert 1, " + std::to_string(keptRows_ + 1) + " services");
}

// A file that is not a database is emptied under its lock before its rebuilt file is written
// into it; when that write fails, the master builds the schema before its next statement,
// instead of answering "no such table" until a reopen.
TEST_F(DbIoFaultTest, SchemaThatAnEmptiedFileDidNotGetIsBuiltBeforeTheNextStatement) {
    makeFilledFile(1);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    damageHeader(file_);
    clearLines();
    vfs_->addFault(FaultRule{Fault::WriteError, 1, true, ".db"});
    EXPECT_EQ(readServices(), 0);
    vfs_->clearFaults();
    EXPECT_EQ(countLines("emptied " + file_ + ": it is not a database."), 1) << logText();
    EXPECT_EQ(fileSize(file_), 0);
    EXPECT_EQ(worksAgain(), "insert 1, 1 services");
    EXPECT_EQ(countLines("Result of building the schema of " + file_ + ": 0."), 1) << logText();
}

// The rebuild's new handle fails to open: the engine refuses every call on such a handle, so
// the next statement opens one again, meets the damage again and rebuilds.
TEST_F(DbIoFaultTest, HandleThatFailedToOpenForARebuildIsOpenedAgainByTheNextStatement) {
    openDamagedFile();
    {
        EngineScript script;
        script.answer(EngineCall::openV2, SQLITE_IOERR, 1);
        EXPECT_LT(readServices(), kRows);
    }
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services WHERE id < 10"), 9);
    EXPECT_LT(readServices(), kRows);  // meets the damage again, and rebuilds
    EXPECT_EQ(countLines("opening " + file_ + " again: its last open failed."), 1) << logText();
    EXPECT_EQ(worksAgain(), "insert 1, " + std::to_string(keptRows_ + 1) + " services");
}

// A read of every row at once that fails part-way (a damaged leaf that a client meets, an I/O
// error) hands back no row: part of the rows would pass for all of them. The failure is logged,
// and once the fault is gone the same reader reads every row.
TEST_F(DbIoFaultTest, ReadAllThatFailsPartWayHandsBackNoRows) {
    struct Case {
        const char* name;
        bool damaged;  // a damaged leaf, read by a client; else an I/O error on a read of the file
    };
    const Case cases[] = {{"damaged leaf", true}, {"read error", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        makeFilledFile(1);
        if (c.damaged) {
            const long long leaf =
                rawScalar(file_,
                          "SELECT pageno FROM dbstat WHERE name = 'services' AND pagetype = "
                          "'leaf' ORDER BY pageno LIMIT 1 OFFSET 3");
            ASSERT_GT(leaf, 1);
            ASSERT_TRUE(damagePage(file_, static_cast<int>(leaf)));
        }
        ASSERT_EQ(db_->opendb(file_, !c.damaged), 0);
        boost::shared_ptr<Command> command = db_->createConnection()->createCommand();
        boost::shared_ptr<Reader> reader =
            command->executeReader("SELECT id, tp FROM services ORDER BY id");
        ASSERT_TRUE(reader);
        clearLines();
        const size_t injected = vfs_->injectedFaults().size();
        if (!c.damaged) {
            vfs_->addFault(FaultRule{Fault::ReadError, 4, false, "services.db"});
        }
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > rows;
        rows.resize(3);  // what the caller held before is no result either
        reader->readAll(0, rows);
        EXPECT_TRUE(rows.empty()) << rows.size() << " rows";
        EXPECT_EQ(countLines("queryStatementAllByType(): Failed: ", LOG_FAILURE), 1) << logText();
        if (!c.damaged) {
            EXPECT_EQ(vfs_->injectedFaults().size(), injected + 1);
            vfs_->clearFaults();
            reader->readAll(0, rows);
            EXPECT_EQ(rows.size(), static_cast<size_t>(kRows));
        }
        db_->closedb();
    }
}

// A version change asks whether the file holds each kept table before it sets the table's rows
// aside and drops it: a failure of that question is no answer, and the change stops before it
// drops anything.
TEST_F(DbIoFaultTest, VersionChangeThatCannotLookUpAKeptTableDropsNothing) {
    makeFilledFile(1);
    boost::shared_ptr<Schema> versionTwo = serviceSchema(2);
    versionTwo->setKeepRows("services");
    db_->setSchema(versionTwo);
    {
        EngineScript script;
        script.answerWhere(EngineCall::step,
                           "sqlite_master WHERE type = 'table' AND name = ", SQLITE_IOERR, 1);
        EXPECT_LT(db_->opendb(file_, true), 0);
    }
    db_->closedb();
    EXPECT_EQ(rawScalar(file_, "PRAGMA user_version"), 1);
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services"), kRows);

    ASSERT_EQ(db_->opendb(file_, true), 0);  // the change, once the lookup answers
    EXPECT_EQ(rawScalar(file_, "PRAGMA user_version"), 2);
    EXPECT_EQ(rawScalar(file_, "SELECT count(*) FROM services"), kRows);
}

// An I/O error while the engine checks the file is no verdict on it: the quick check of the
// master's open and the integrity check under the rebuild's hold that it stops leave a sound
// file and a damaged one byte for byte, and the open or statement answers the failure. Once
// the fault clears, the next open of the sound file finds it sound and that of the damaged one
// rebuilds it.
TEST_F(DbIoFaultTest, CheckThatAnIoErrorStopsIsNoVerdict) {
    struct Case {
        const char* name;
        bool damaged;
        bool byStatement;  // the damage met by a statement, else by the open's quick check
        bool quickCheckFails;
    };
    const Case cases[] = {
        {"sound file, both checks fail", false, false, true},
        {"damaged file, the check under the hold fails", true, false, false},
        {"damaged file met by a statement, the check under the hold fails", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->closedb();
        remove(file_.c_str());
        makeFilledFile(1);
        boost::shared_ptr<Schema> schema = serviceSchema(1);
        schema->setKeepRows("services");
        schema->setIntegrityCheck(!c.byStatement);
        db_->setSchema(schema);
        if (c.byStatement) {
            ASSERT_EQ(db_->opendb(file_, true), 0);
        }
        long long readable = kRows;
        if (c.damaged) {
            const long long leaf = rawScalar(file_,
                                             "SELECT pageno FROM dbstat WHERE name = 'services' "
                                             "AND pagetype = 'leaf' ORDER BY pageno LIMIT 1");
            readable -=
                rawScalar(file_, "SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(leaf));
            ASSERT_TRUE(damagePage(file_, static_cast<int>(leaf)));
            // A commit elsewhere: the open handle reads the file's pages afresh.
            ASSERT_EQ(rawExec(file_, "UPDATE transponders SET freq = 1 WHERE id = 1;"), SQLITE_OK);
        }
        const std::string before = readFile(file_);
        clearLines();
        {
            EngineScript script;
            if (c.quickCheckFails) {
                script.answerWhere(EngineCall::step, "quick_check", SQLITE_IOERR_READ, 1);
            }
            script.answerWhere(EngineCall::step, "integrity_check", SQLITE_IOERR_READ, 1);
            if (c.byStatement) {
                EXPECT_EQ(readServices(), 0);
            } else {
                EXPECT_LT(db_->opendb(file_, true), 0);
            }
        }
        EXPECT_TRUE(readFile(file_) == before);
        EXPECT_FALSE(logged("replaced " + file_)) << logText();
        EXPECT_FALSE(logged("emptied")) << logText();
        EXPECT_EQ(countLines(c.damaged ? "cannot check " + file_
                                       : "quick_check of " + file_ + " could not run",
                             LOG_FAILURE),
                  1)
            << logText();

        db_->closedb();
        schema->setIntegrityCheck(true);
        EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
        EXPECT_EQ(query("SELECT count(*) FROM services"), std::to_string(readable));
        EXPECT_EQ(query("SELECT count(*) FROM transponders"), c.damaged ? "0" : "1");
        EXPECT_EQ(rawValue(file_, "PRAGMA integrity_check"), "ok");
    }
}

// A statement finds no database in the file (its header is garbage) and the master sets out to
// rebuild it; by the time it holds the file, its header is read again under the lock and
// decides: a sound database there by then (another master rebuilt it meanwhile) is left as it
// is, and so is a file whose header cannot be read again (an I/O error). Neither is cut.
TEST_F(DbIoFaultTest, HeaderReadAgainUnderTheLockDecidesWhetherAFileIsCut) {
    struct Case {
        const char* name;
        bool readFails;
        const char* line;
    };
    const Case cases[] = {
        {"rebuilt by another master meanwhile", false, " reads as sound now; left as it is."},
        {"the header cannot be read again", true, "cannot check "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->closedb();
        remove(file_.c_str());
        makeFilledFile(1);
        const std::string sound = readFile(file_);
        ASSERT_EQ(db_->opendb(file_, true), 0);
        damageHeader(file_);
        clearLines();
        const std::thread::id master = std::this_thread::get_id();
        bool locked = false;
        // At the moment the master locks the file for itself.
        vfs_->setCallHook(file_, [&](Call kind, const std::string&, int level) {
            if (kind != Call::Lock || level != SQLITE_LOCK_EXCLUSIVE ||
                std::this_thread::get_id() != master || locked) {
                return;
            }
            locked = true;
            const int fd = open(file_.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, sound.data(), sound.size(), 0),
                      static_cast<ssize_t>(sound.size()));
            close(fd);
            if (c.readFails) {
                vfs_->addFault(FaultRule{Fault::ReadError, 1, true, ".db"});
            }
        });
        EXPECT_EQ(readServices(), 0);
        vfs_->clearCallHook();
        vfs_->clearFaults();
        EXPECT_TRUE(locked);
        EXPECT_TRUE(readFile(file_) == sound);
        EXPECT_EQ(countLines(c.line, LOG_FAILURE) + countLines(c.line, LOG_ALWAYS), 1) << logText();
        EXPECT_FALSE(logged("emptied")) << logText();
        EXPECT_EQ(worksAgain(), "insert 1, " + std::to_string(kRows + 1) + " services");
    }
}

// A rebuild of a file whose header is not a database that does not go through (the file cannot
// be cut, another user holds its lock, its header cannot be read again) leaves the rollback
// journal beside it byte for byte, as well as the file: the journal goes only after the cut.
TEST_F(DbIoFaultTest, RefusedRebuildOfAFileThatIsNotADatabaseKeepsItsJournal) {
    enum Refusal { cutFails, lockHeld, headerUnreadable };
    struct Case {
        const char* name;
        Refusal refusal;
    };
    const Case cases[] = {
        {"the cut fails", cutFails},
        {"another user holds its lock", lockHeld},
        {"its header cannot be read again", headerUnreadable},
    };
    const std::string journal = file_ + "-journal";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->closedb();
        remove(file_.c_str());
        remove(journal.c_str());
        makeFilledFile(1);
        ASSERT_EQ(db_->opendb(file_, true), 0);
        // A journal left behind as its persistent mode leaves it, which the engine does not
        // play back: only a rebuild would delete it.
        ASSERT_EQ(
            rawExec(file_, "PRAGMA journal_mode = PERSIST; UPDATE transponders SET freq = 2;"),
            SQLITE_OK);
        ASSERT_TRUE(fileExists(journal));
        damageHeader(file_);
        const std::string damaged = readFile(file_);
        const std::string leftJournal = readFile(journal);
        clearLines();

        sqlite3* other = nullptr;
        sqlite3_file* otherFile = nullptr;
        if (c.refusal == lockHeld) {
            ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_file_control(other, "main", SQLITE_FCNTL_FILE_POINTER, &otherFile),
                      SQLITE_OK);
            ASSERT_EQ(otherFile->pMethods->xLock(otherFile, SQLITE_LOCK_SHARED), SQLITE_OK);
        } else if (c.refusal == cutFails) {
            vfs_->addFault(FaultRule{Fault::TruncateError, 1, true, ".db"});
        } else {
            const std::thread::id master = std::this_thread::get_id();
            vfs_->setCallHook(file_, [this, master](Call kind, const std::string&, int level) {
                if (kind == Call::Lock && level == SQLITE_LOCK_EXCLUSIVE &&
                    std::this_thread::get_id() == master) {
                    vfs_->addFault(FaultRule{Fault::ReadError, 1, true, ".db"});
                }
            });
        }
        EXPECT_EQ(readServices(), 0);
        vfs_->clearCallHook();
        vfs_->clearFaults();
        if (other != nullptr) {
            otherFile->pMethods->xUnlock(otherFile, SQLITE_LOCK_NONE);
            sqlite3_close(other);
        }
        EXPECT_TRUE(readFile(file_) == damaged);
        EXPECT_TRUE(readFile(journal) == leftJournal) << logText();
        EXPECT_EQ(countLines("; left as it is.", LOG_FAILURE), 1) << logText();

        // Once the cause is gone, the rebuild goes through, and the journal goes after the cut.
        clearLines();
        EXPECT_EQ(readServices(), 0);
        EXPECT_EQ(countLines("Result of rebuilding " + file_ + ": 0.", LOG_ALWAYS), 1) << logText();
        EXPECT_FALSE(fileExists(journal));
        EXPECT_EQ(worksAgain(), "insert 1, 1 services");
    }
}

// An I/O error anywhere in a rebuild that keeps rows, once or for good: in the rebuild of a
// damaged file while the rows are read and while the rebuilt file is written over it, and in a
// version change. Whatever the rebuild answered, once the fault clears the same object has
// exactly the rows an undisturbed rebuild keeps and works, and after the next master open no row
// comes back twice and no file but the database's own is left in its folder.
struct KeptRowsRebuild {
    const char* name;
    bool damaged;  // else a version change from 1 to 2
    journalMode_t mode;
};

class KeptRowsIoFaultTest : public DbIoFaultTest,
                            public ::testing::WithParamInterface<KeptRowsRebuild> {};

TEST_P(KeptRowsIoFaultTest, IoErrorDuringARebuildLosesNoKeptRow) {
    if (getenv("VORDA_UNDER_EMULATION") != nullptr) {
        GTEST_SKIP() << "hundreds of rebuilds; covered natively";
    }
    const KeptRowsRebuild& c = GetParam();
    const Fault faults[] = {Fault::ReadError, Fault::WriteError, Fault::DiskFull, Fault::SyncError,
                            Fault::TruncateError};
    const std::string idsSql = "SELECT group_concat(id) FROM (SELECT id FROM services ORDER BY id)";
    boost::shared_ptr<Schema> versionTwo = serviceSchema(2);
    versionTwo->setKeepRows("services");
    // The file before the rebuild, opened by db_ where the rebuild starts at a read.
    auto freshFile = [&] {
        db_->closedb();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            remove((file_ + suffix).c_str());
        }
        db_->setJournalMode(c.mode);
        if (c.damaged) {
            openDamagedFile();
        } else {
            makeFilledFile(1);
            db_->setSchema(versionTwo);
            keptRows_ = kRows;
        }
    };
    // Runs the rebuild; whether it answered success.
    auto rebuild = [&] {
        return c.damaged ? readServices() == static_cast<int>(keptRows_)
                         : db_->opendb(file_, true) == 0;
    };
    freshFile();
    ASSERT_TRUE(rebuild() || c.damaged) << logText();
    if (c.damaged) {
        readServices();
    }
    const std::string expected = query(idsSql);
    ASSERT_EQ(rawScalar(file_, "SELECT count(*) FROM services"), keptRows_);

    int faulted = 0;
    int answeredSuccess = 0;
    for (const Fault fault : faults) {
        const char* journal = c.mode == JOURNAL_WAL ? "-wal" : "-journal";
        for (const char* suffix : {".db", journal}) {
            for (const bool persistent : {false, true}) {
                for (long long nth = 1; nth < 400; ++nth) {
                    SCOPED_TRACE(std::string(faultName(fault)) + " on " + suffix +
                                 (persistent ? " for good" : " once") + " at call " +
                                 std::to_string(nth));
                    freshFile();
                    const size_t before = vfs_->injectedFaults().size();
                    vfs_->addFault(FaultRule{fault, nth, persistent, suffix});
                    answeredSuccess += rebuild() ? 1 : 0;
                    vfs_->clearFaults();
                    if (vfs_->injectedFaults().size() == before) {
                        break;  // the rebuild made fewer such calls
                    }
                    ++faulted;
                    if (c.damaged) {
                        readServices();  // meets a file left damaged again, and rebuilds
                    } else if (!db_->hasdb()) {
                        EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
                    }
                    EXPECT_EQ(query(idsSql), expected) << logText();
                    EXPECT_EQ(worksAgain(),
                              "insert 1, " + std::to_string(keptRows_ + 1) + " services")
                        << logText();
                    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
                    db_->closedb();
                    EXPECT_EQ(db_->opendb(file_, true), 0) << logText();
                    EXPECT_EQ(strayFilesBeside(file_), std::vector<std::string>());
                    EXPECT_EQ(query("SELECT count(*) FROM services"),
                              std::to_string(keptRows_ + 1));
                    EXPECT_EQ(query("PRAGMA user_version"), c.damaged ? "1" : "2");
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
    EXPECT_GT(faulted, 50);
    printf(
        "I/O errors during the rebuild of a %s with kept rows: %d (%d answered success), "
        "every kept row there after each\n",
        c.name, faulted, answeredSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Rebuilds, KeptRowsIoFaultTest,
    ::testing::Values(KeptRowsRebuild{"damaged file", true, JOURNAL_DELETE},
                      KeptRowsRebuild{"damaged file in WAL mode", true, JOURNAL_WAL},
                      KeptRowsRebuild{"version change", false, JOURNAL_DELETE}),
    [](const ::testing::TestParamInfo<KeptRowsRebuild>& info) {
        return std::string(info.param.damaged ? "DamagedFile" : "VersionChange") +
               (info.param.mode == JOURNAL_WAL ? "Wal" : "Delete");
    });

}  // namespace
}  // namespace vorda_test
