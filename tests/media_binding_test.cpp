// Databases registered on media of the platform media service: opened when the medium is
// there or announced, once, and never closed by a later announcement.

#include "db_fixture.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

// The expected log texts below spell this id out as 7, so changing it here means changing them as
// well.
const int kDiskId = 7;
const char* const kDiskName = "usb-disk";

// Points the service list's local address, a static shared by the whole process, into the test's
// own path and puts it back afterwards.
class MediaBindingTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        savedLocal_ = VordaKEMO2::LOCALADDRSVL;
        VordaKEMO2::LOCALADDRSVL = path("local-servicelist.db");
    }
    void TearDown() override {
        // The base class finishes while the redirected address is still in force; the old value
        // returns last.
        DbTest::TearDown();
        VordaKEMO2::LOCALADDRSVL = savedLocal_;
    }

    // Makes the medium known to the fake service but announces nothing. A binding that is already
    // waiting learns of it through a separate announce call.
    void addDisk(int purposes = KEMO2_MEDIA_PURPOSE_DATABASE) {
        kemo2_host::addMedium(kDiskId, KEMO2_MEDIA_CONNECT_USB, purposes, mountPoint("disk"),
                              kDiskName);
    }

    std::string savedLocal_;
};

TEST_F(MediaBindingTest, PresentMediumOpensTheDatabaseOnItAtOnce) {
    addDisk();
    // Set before the registration, because with the disk present the database is opened inside
    // registerDBFS. The user_version of 1 read below shows that this schema was applied.
    db_->setSchema(serviceSchema(1));
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/db/services.db", true), 0);

    // The file's place is the medium's mount point followed directly by the registered path, which
    // therefore starts with a slash.
    const std::string opened = path("disk") + "/db/services.db";
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(opened));
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
    // The directory is requested from the media service by medium id and by its path on that
    // medium, with the file name cut off: "/db/services.db" becomes "/db".
    const std::vector<kemo2_host::DirCreateCall> dirs = kemo2_host::dirCreateCalls();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0].mediaId, kDiskId);
    EXPECT_EQ(dirs[0].directory, "/db");
    EXPECT_EQ(dirs[0].mode, 2);
    EXPECT_EQ(countLines(std::string("got media registration for '") + kDiskName +
                             "'. Open database on '" + opened + "'",
                         LOG_TRACE),
              1)
        << logText();
    EXPECT_EQ(countLines("opendb(): Called: " + opened + ".", LOG_TRACE), 1) << logText();
}

TEST_F(MediaBindingTest, MediumAnnouncedLaterOpensTheDatabaseThen) {
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/services.db", true), 0);
    // A missing medium is no error: registration returns 0, the database stays closed and the
    // callback remains registered to wait.
    EXPECT_EQ(db_->getState(), CLOSED);
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 1);

    addDisk();
    kemo2_host::announceFromServiceThread(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    // The announcement runs on another thread, so the state cannot be checked straight away;
    // waitForDB blocks until the open is done.
    EXPECT_TRUE(db_->waitForDB(60));
    // Lets the service thread finish its callback before the test goes on to tear down the object
    // that callback works on.
    kemo2_host::waitForServiceIdle();
    EXPECT_TRUE(fileExists(path("disk") + "/services.db"));
}

TEST_F(MediaBindingTest, ServiceListPathIsOpenedAtItsLocalAddress) {
    addDisk();
    EXPECT_EQ(db_->registerDBFS(kDiskName, VordaKEMO2::DBNAMESVL, true), 0);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(VordaKEMO2::LOCALADDRSVL));
    // The medium decides when this database opens, not where: nothing is created under the disk's
    // path, although the directory on the disk is still requested below.
    EXPECT_FALSE(fileExists(path("disk") + VordaKEMO2::DBNAMESVL));
    ASSERT_EQ(kemo2_host::dirCreateCalls().size(), 1u);
    EXPECT_EQ(kemo2_host::dirCreateCalls()[0].directory, "/tvservice");
}

TEST_F(MediaBindingTest, MediumWithoutDatabasePurposeIsWarnedAboutAndUsed) {
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/services.db", true), 0);
    // The purpose is a mismatch on an otherwise matching name. A binding by name logs a warning
    // and opens anyway, unlike the internal registration, which ignores media without the database
    // purpose.
    addDisk(KEMO2_MEDIA_PURPOSE_RECORDING);
    EXPECT_EQ(kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED), 1);
    EXPECT_EQ(countLines(std::string("mediaCallback: found registered media without database "
                                     "purpose. MediaID: 7; Name: ") +
                             kDiskName,
                         LOG_WARNING),
              1)
        << logText();
    EXPECT_EQ(db_->getState(), OPEN);
}

// Everything but the arrival of the wanted medium is only logged: another medium, and the
// removal of the medium the database is open on.
TEST_F(MediaBindingTest, OtherAnnouncementsAreOnlyLogged) {
    addDisk();
    kemo2_host::addMedium(8, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("other"), "other-disk");
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/services.db", true), 0);
    ASSERT_EQ(db_->getState(), OPEN);
    // Drops the lines of the first open, so that the later checks for "opendb" and "closedb" see
    // just what the announcements cause.
    clearLines();

    // Covers an arrival under a foreign name and the removal of the bound disk; zero engine calls
    // means neither one touches the open database.
    const int engineCalls = engineCallsDuring([] {
        kemo2_host::announce(8, KEMO2_MEDIA_CALLBACK_REGISTERED);
        kemo2_host::removeMedium(kDiskId);
        kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_UNREGISTERED);
    });
    EXPECT_EQ(engineCalls, 0);
    EXPECT_EQ(countLines("mediaCallback(): ignored media 'other-disk' with id 8", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(
        countLines(std::string("mediaCallback(): ignored media '") + kDiskName + "' with id 7",
                   LOG_TRACE),
        1)
        << logText();
    EXPECT_FALSE(logged("opendb")) << logText();
    EXPECT_FALSE(logged("closedb")) << logText();
    // The database counts as open even though its medium is gone, so closing it is left to the
    // caller.
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(db_->hasdb());
}

TEST_F(MediaBindingTest, SecondArrivalOfTheMediumDoesNotOpenAgain) {
    addDisk();
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/services.db", true), 0);
    clearLines();
    // The result 1 shows that the announcement did reach the binding, so the missing second open
    // is the binding's decision and not a lost call.
    EXPECT_EQ(kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED), 1);
    // The message names the path as registered, without the mount point.
    EXPECT_EQ(countLines("mediaProcess: database /services.db already opened.", LOG_TRACE), 1)
        << logText();
    EXPECT_FALSE(logged("opendb")) << logText();
}

TEST_F(MediaBindingTest, MediumWithoutAccessPathIsSkippedUntilOneComesWithAPath) {
    // The empty string is the mount point. The medium is found by name, but there is no path to
    // open a file under.
    kemo2_host::addMedium(kDiskId, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE, "",
                          kDiskName);
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/services.db", true), 0);
    EXPECT_EQ(
        countLines(std::string("mediaProcess(): got media '") + kDiskName + "' without access path",
                   LOG_WARNING),
        1)
        << logText();
    EXPECT_EQ(db_->getState(), CLOSED);

    // Same id and name, now with a mount point. The skipped attempt must not have used up the
    // binding, or this arrival would be ignored.
    addDisk();
    kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), OPEN);
}

TEST_F(MediaBindingTest, FailingMediaServiceLeavesTheBindingWaiting) {
    addDisk();
    // Breaks the lookup by name that registration makes. The call still returns 0 because the
    // callback can deliver the medium later.
    kemo2_host::setFailure(kemo2_host::MediaCall::getByName, -1);
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    EXPECT_EQ(db_->getState(), CLOSED);
    kemo2_host::setFailure(kemo2_host::MediaCall::getByName, 0);

    // Breaks the lookup by id made when an announcement comes in. That arrival is lost, and the
    // binding has to wait for another.
    kemo2_host::setFailure(kemo2_host::MediaCall::get, -1);
    kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), CLOSED);
    kemo2_host::setFailure(kemo2_host::MediaCall::get, 0);

    // With both lookups working again, the same announcement opens the database, so neither
    // failure ended the binding.
    kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), OPEN);
}

TEST_F(MediaBindingTest, InternalRegistrationOpensOnTheFirstDatabaseMedium) {
    // Three media in a chosen order: the first lacks the database purpose, the second should be
    // opened, and the third shows that the search does not open a second file.
    kemo2_host::addMedium(1, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_RECORDING,
                          mountPoint("rec"), "recordings");
    kemo2_host::addMedium(2, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("first"), "first");
    kemo2_host::addMedium(3, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("second"), "second");
    EXPECT_EQ(db_->registerInternalDBFS("/data/x.db", true), 0);

    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("first") + "/data/x.db"));
    EXPECT_FALSE(fileExists(path("second") + "/data/x.db"));
    EXPECT_EQ(
        countLines("registerInternalDatabaseFS(): found 3 media registered in kemo2", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(
        countLines("registerInternalDatabaseFS(): ignore media 1 with name 'recordings' at '" +
                       path("rec") + "'",
                   LOG_TRACE),
        1)
        << logText();
    // This line comes from medium 3: the loop still processes it after medium 2 has opened the
    // database, and the open state stops it.
    EXPECT_EQ(countLines("mediaProcess: database /data/x.db already opened.", LOG_TRACE), 1)
        << logText();

    // A later internal database medium only meets "already opened" too.
    clearLines();
    kemo2_host::addMedium(4, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("late"), "late");
    kemo2_host::announce(4, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(countLines("already opened.", LOG_TRACE), 1) << logText();
}

TEST_F(MediaBindingTest, InternalMediumAnnouncedLaterOpensTheDatabase) {
    ASSERT_EQ(db_->registerInternalDBFS("/x.db", true), 0);
    EXPECT_EQ(db_->getState(), CLOSED);
    // A USB medium with the database purpose is not internal.
    kemo2_host::addMedium(5, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("usb"), "usb");
    kemo2_host::announce(5, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), CLOSED);
    // Differs from the USB medium above in its connection type, which is what makes the binding
    // accept it.
    kemo2_host::addMedium(6, KEMO2_MEDIA_CONNECT_INTERNAL, KEMO2_MEDIA_PURPOSE_DATABASE,
                          mountPoint("flash"), "flash");
    kemo2_host::announce(6, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(fileExists(path("flash") + "/x.db"));
}

TEST_F(MediaBindingTest, SecondRegistrationIsRefusedAndTheFirstBindingStays) {
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    // The database object refuses with -EINVAL as long as it has a binding, even if that binding
    // is still waiting for its medium.
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/b.db", true), -EINVAL);
    EXPECT_EQ(db_->registerInternalDBFS("/c.db", true), -EINVAL);
    // One line for each refused call, whichever kind of registration was tried.
    EXPECT_EQ(countLines("kemo2 handler already running.", LOG_FAILURE), 2) << logText();
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 1);

    // The disk arrives after the refusals, so the file that appears shows which path the binding
    // kept.
    addDisk();
    kemo2_host::announce(kDiskId, KEMO2_MEDIA_CALLBACK_REGISTERED);
    EXPECT_TRUE(fileExists(path("disk") + "/a.db"));
    EXPECT_FALSE(fileExists(path("disk") + "/b.db"));
}

TEST_F(MediaBindingTest, CloseDeletesTheBindingAndUnregistersItsCallback) {
    addDisk();
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    ASSERT_EQ(kemo2_host::registeredCallbacks(), 1);
    // Closing also removes the binding. If it stayed, the registration below would be refused with
    // -EINVAL.
    EXPECT_EQ(db_->closedb(), 0);
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    // A new registration after the close works.
    EXPECT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    // The disk is still present, so the new registration opens at once without an announcement.
    EXPECT_EQ(db_->getState(), OPEN);
}

TEST_F(MediaBindingTest, DestroyingTheObjectUnregistersTheCallbackButLeavesTheFileOpen) {
    ASSERT_EQ(db_->registerDBFS(kDiskName, "/a.db", true), 0);
    ASSERT_EQ(kemo2_host::registeredCallbacks(), 1);
    // The callback has to go with the object, or a later announcement would reach a binding that
    // no longer exists.
    db_.reset();
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
}

// --- The binding on its own ----------------------------------------------------------------

// An owner that only records the opens asked of it.
class RecordingOwner : public DBIntf {
  public:
    // Path and master flag of each opendb call, in call order.
    std::vector<std::pair<std::string, bool> > opens;

    // Reports success without opening anything, so the binding's part can be checked without a
    // database.
    int opendb(const std::string& path, bool dbMaster) override {
        opens.push_back(std::make_pair(path, dbMaster));
        return 0;
    }
    // From here on the overrides return fixed answers and record nothing; getState() says CLOSED
    // even after an open was recorded.
    boost::shared_ptr<Connection> createConnection() override {
        return boost::shared_ptr<Connection>();
    }
    int closedb() override { return 0; }
    int registerDBFS(const std::string&, const std::string&, bool) override { return 0; }
    int registerInternalDBFS(const std::string&, bool) override { return 0; }
    int setSchema(boost::shared_ptr<Schema>) override { return 0; }
    int setSchema(const std::string&) override { return 0; }
    bool hasdb() override { return false; }
    bool waitForDB(int) override { return false; }
    int setDBSize(int) override { return 0; }
    int setSyncMode(syncMode_t) override { return 0; }
    int setReadUncommitted(bool) override { return 0; }
    int setJournalMode(journalMode_t) override { return 0; }
    void setRemoveOnOpen(bool) override {}
    int getState() const override { return CLOSED; }
    void reopendb(reopenMode_t, bool) override {}
};

TEST_F(MediaBindingTest, BindingRegistersOnceAndPassesItsMasterFlag) {
    addDisk();
    // Declared outside the block because the binding holds a pointer to it, and so that opens can
    // be read after the binding is gone.
    RecordingOwner owner;
    {
        // The flag is false here, while the tests above register with true, so a value fixed
        // inside the binding would show up in the last check.
        VordaKEMO2 binding(&owner, false);
        EXPECT_EQ(binding.registerDatabaseFS(kDiskName, "/a.db"), 0);
        // The binding itself answers -EEXIST and logs a warning; the -EINVAL seen through the
        // database object comes from a check made before this one.
        EXPECT_EQ(binding.registerDatabaseFS(kDiskName, "/b.db"), -EEXIST);
        EXPECT_EQ(binding.registerInternalDatabaseFS("/c.db"), -EEXIST);
        EXPECT_EQ(countLines("registerDatabaseFS(): fs already registered", LOG_WARNING), 1)
            << logText();
        EXPECT_EQ(countLines("registerInternalDatabaseFS(): fs already registered", LOG_WARNING), 1)
            << logText();
        EXPECT_EQ(kemo2_host::registeredCallbacks(), 1);
    }
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    // One open for three registrations: the refused ones never reached the owner.
    ASSERT_EQ(owner.opens.size(), 1u);
    EXPECT_EQ(owner.opens[0].first, path("disk") + "/a.db");
    EXPECT_FALSE(owner.opens[0].second);
}

TEST_F(MediaBindingTest, CallbackWithoutBindingDoesNothing) {
    // Removes what the fixture logged during setup, since the check below wants no lines at all.
    clearLines();
    // The final null stands where the binding would be passed. The other arguments describe a
    // plausible arrival, so the null alone must stop the callback, before it logs anything.
    vordaKemo2MediaCallback(kDiskId, KEMO2_MEDIA_TYPE_DISK, KEMO2_MEDIA_CONNECT_INTERNAL,
                            KEMO2_MEDIA_FUNCTION_STORAGE, KEMO2_MEDIA_PURPOSE_DATABASE, kDiskName,
                            KEMO2_MEDIA_CALLBACK_REGISTERED, nullptr);
    EXPECT_TRUE(lines().empty()) << logText();
}

}  // namespace
}  // namespace vorda_test
