// Bringing a database back with reopendb: by its last path or by repeating its last media
// registration, from each state it may be called in.

#include <errno.h>
#include <sys/stat.h>

#include "db_fixture.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

const int kDiskId = 4;
const char* const kDiskName = "disk";

class DbReopenTest : public DbTest {
  protected:
    void addDisk() {
        kemo2_host::addMedium(kDiskId, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE,
                              mountPoint("mnt"), kDiskName);
    }
    // The database left CLOSED_FOR_REBUILD by a caller that may not rebuild it.
    void leaveForRebuild() {
        makeFile(file_, 2);
        db_->setSchema(serviceSchema(1));
        ASSERT_EQ(db_->opendb(file_, false), -EAGAIN);
        ASSERT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
    }
};

// Calls that reopen nothing, or reopen although the state does not ask for it.
struct LineCase {
    const char* name;
    bool openedBefore;
    int mode;
    const char* stateLine;  // the "probably invalid" line, or null
    bool reopens;
    int stateAfter;
};

class ReopenLines : public DbReopenTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReopenLines, WriteTheirLinesAndLeaveTheirState) {
    const LineCase& c = GetParam();
    if (c.openedBefore) {
        ASSERT_EQ(db_->opendb(file_, true), 0);
    }
    clearLines();
    db_->reopendb(static_cast<reopenMode_t>(c.mode), true);

    if (c.stateLine != nullptr) {
        EXPECT_EQ(countLines(std::string("reopendb(): Called in state ") + c.stateLine +
                                 ", probably invalid.",
                             LOG_FAILURE),
                  1)
            << logText();
    }
    EXPECT_EQ(countLines("reopendb(): Reopen not possible.", LOG_FAILURE), c.reopens ? 0 : 1)
        << logText();
    EXPECT_EQ(countLines("reopendb(): Reopening " + file_ + ".", LOG_TRACE), c.reopens ? 1 : 0)
        << logText();
    EXPECT_EQ(logged("Closing DB for opendb."), c.reopens && c.openedBefore) << logText();
    EXPECT_EQ(db_->getState(), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReopenLines,
    ::testing::Values(LineCase{"FileNeverOpened", false, REOPEN_FILE, "CLOSED", false, CLOSED},
                      LineCase{"DbfsNeverOpenedNorRegistered", false, REOPEN_DBFS, "CLOSED", false,
                               CLOSED},
                      LineCase{"FileWhileOpen", true, REOPEN_FILE, "OPEN", true, OPEN},
                      LineCase{"DbfsOfAPathOnlyDatabase", true, REOPEN_DBFS, "OPEN", true, OPEN},
                      LineCase{"UnknownMode", true, 7, "OPEN", false, OPEN}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(DbReopenTest, ClosedForRebuildReopensOnceAMasterRebuiltTheFile) {
    leaveForRebuild();
    // The master of the file, another object, rebuilds it.
    boost::shared_ptr<DBIntf> master = Factory().createDB();
    master->setSchema(serviceSchema(1));
    ASSERT_EQ(master->opendb(file_, true), 0);

    clearLines();
    db_->reopendb(REOPEN_FILE, false);
    EXPECT_FALSE(logged("probably invalid")) << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(db_->hasdb());
    master->closedb();
}

TEST_F(DbReopenTest, ReopenUsesTheMasterFlagOfItsOwnCall) {
    leaveForRebuild();
    db_->reopendb(REOPEN_DBFS, true);  // never registered: by path, now as master
    EXPECT_EQ(countLines("opendb(): Wrong version, rebuilding.", LOG_ALWAYS), 1) << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
}

TEST_F(DbReopenTest, ClosedForRepairAndOpenFailedReopenByPath) {
    makeFile(file_, 1, "transponders");
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, false), -EAGAIN);
    ASSERT_EQ(db_->getState(), CLOSED_FOR_REPAIR);
    db_->reopendb(REOPEN_FILE, true);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_EQ(query("SELECT COUNT(*) FROM transponders;"), "0");

    const std::string inMissingDir = path("later/x.db");
    ASSERT_LT(db_->opendb(inMissingDir, true), 0);
    ASSERT_EQ(db_->getState(), OPEN_FAILED);
    mkdir(path("later").c_str(), 0700);
    clearLines();
    db_->reopendb(REOPEN_FILE, true);
    EXPECT_FALSE(logged("probably invalid")) << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(inMissingDir));
}

// A registration whose medium is not there leaves the state REOPENING until the medium comes;
// meanwhile a second reopen is turned away.
TEST_F(DbReopenTest, ReopenByNamedMediumWaitsForTheMediumAndTurnsAwayASecondReopen) {
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    ASSERT_EQ(db_->closedb(), 0);  // deletes the binding; the registration is remembered
    ASSERT_EQ(kemo2_host::registeredCallbacks(), 0);

    db_->reopendb(REOPEN_DBFS, true);
    EXPECT_EQ(countLines("Create dbfs handler on disk for path /a.db.", LOG_TRACE), 2) << logText();
    EXPECT_EQ(db_->getState(), REOPENING);
    EXPECT_FALSE(db_->hasdb());

    clearLines();
    const int engineCalls = engineCallsDuring([this] { db_->reopendb(REOPEN_FILE, true); });
    EXPECT_EQ(engineCalls, 0);
    EXPECT_EQ(countLines("reopendb(): Already reopening.", LOG_ALWAYS), 1) << logText();
    EXPECT_EQ(lines().size(), 1u) << logText();
    EXPECT_EQ(db_->getState(), REOPENING);

    addDisk();
    kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("mnt") + "/a.db"));
}

// The binding of the earlier registration still exists: the repeated registration is refused,
// which closes the database (deleting that binding) and puts the state back; the next reopen
// registers afresh.
TEST_F(DbReopenTest, RefusedRegistrationRestoresTheStateAndTheNextReopenRegistersAfresh) {
    ASSERT_EQ(db_->opendb(path("missing.db"), false), VORDA_ERR_WRONG_VERSION);
    ASSERT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);  // medium absent: binding waits

    db_->reopendb(REOPEN_DBFS, true);
    EXPECT_EQ(countLines("kemo2 handler already running.", LOG_FAILURE), 1) << logText();
    EXPECT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);

    addDisk();
    db_->reopendb(REOPEN_DBFS, true);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("mnt") + "/a.db"));
}

// A database on an internal medium that a caller without the master flag found in need of a
// rebuild: once a master rebuilt it, the repeated internal registration opens it.
TEST_F(DbReopenTest, ReopenByInternalRegistration) {
    kemo2_host::addMedium(1, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("flash"), "flash");
    const std::string onFlash = path("flash") + "/s.db";
    makeFile(onFlash, 2);
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->registerInternalDBFS("/s.db", false), 0);
    ASSERT_EQ(db_->getState(), CLOSED_FOR_REBUILD);
    ASSERT_EQ(kemo2_host::registeredCallbacks(), 0);  // the failed open closed the binding

    boost::shared_ptr<DBIntf> master = Factory().createDB();
    master->setSchema(serviceSchema(1));
    ASSERT_EQ(master->opendb(onFlash, true), 0);
    master->closedb();

    clearLines();
    db_->reopendb(REOPEN_DBFS, false);
    EXPECT_EQ(countLines("Create internal dbfs handler for path /s.db.", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
}

}  // namespace
}  // namespace vorda_test
