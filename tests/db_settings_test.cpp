// The four engine settings of the database object: remembered, applied at once when a file is
// open, applied again after every open, and kept on every new engine handle.

#include <functional>

#include "db_fixture.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

class DbSettingsTest : public DbTest {
  protected:
    // The four settings as the engine reports them for the open file.
    struct Pragmas {
        std::string journal, synchronous, readUncommitted, maxPages;
    };
    Pragmas pragmas() {
        return Pragmas{query("PRAGMA journal_mode;"), query("PRAGMA synchronous;"),
                       query("PRAGMA read_uncommitted;"), query("PRAGMA max_page_count;")};
    }
    void reopen() {
        ASSERT_EQ(db_->closedb(), 0);
        ASSERT_EQ(db_->opendb(file_, true), 0);
    }
};

TEST_F(DbSettingsTest, SettingsGivenBeforeOpenAreRememberedAndAppliedByTheOpen) {
    EXPECT_EQ(db_->setJournalMode(JOURNAL_WAL), VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(db_->setSyncMode(SYNC_NORMAL), VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(db_->setReadUncommitted(true), VORDA_ERR_NOT_OPEN);
    EXPECT_EQ(db_->setDBSize(5000), VORDA_ERR_NOT_OPEN);

    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(
        countLines("For file \"" + file_ + "\": syncMode==2, journalMode==4, readUncommitted==1.",
                   LOG_TRACE),
        1)
        << logText();
    const Pragmas now = pragmas();
    EXPECT_EQ(now.journal, "wal");
    EXPECT_EQ(now.synchronous, "1");
    EXPECT_EQ(now.readUncommitted, "1");
    EXPECT_EQ(now.maxPages, "5000");
}

struct SettingCase {
    const char* name;
    int (*apply)(DBIntf&);
    const char* pragma;
    const char* expected;
};

class SettingOnOpenFile : public DbSettingsTest,
                          public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingOnOpenFile, TakesEffectAtOnceAndAfterTheNextOpen) {
    const SettingCase& c = GetParam();
    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_GE(c.apply(*db_), 0);
    EXPECT_EQ(query(c.pragma), c.expected);
    reopen();
    EXPECT_EQ(query(c.pragma), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EachSetting, SettingOnOpenFile,
    ::testing::Values(
        SettingCase{"SyncOff", [](DBIntf& db) { return db.setSyncMode(SYNC_OFF); },
                    "PRAGMA synchronous;", "0"},
        SettingCase{"SyncNormal", [](DBIntf& db) { return db.setSyncMode(SYNC_NORMAL); },
                    "PRAGMA synchronous;", "1"},
        SettingCase{"JournalTruncate",
                    [](DBIntf& db) { return db.setJournalMode(JOURNAL_TRUNCATE); },
                    "PRAGMA journal_mode;", "truncate"},
        SettingCase{"JournalMemory", [](DBIntf& db) { return db.setJournalMode(JOURNAL_MEMORY); },
                    "PRAGMA journal_mode;", "memory"},
        SettingCase{"JournalWal", [](DBIntf& db) { return db.setJournalMode(JOURNAL_WAL); },
                    "PRAGMA journal_mode;", "wal"},
        SettingCase{"ReadUncommitted", [](DBIntf& db) { return db.setReadUncommitted(true); },
                    "PRAGMA read_uncommitted;", "1"},
        SettingCase{"SizeLimit", [](DBIntf& db) { return db.setDBSize(777); },
                    "PRAGMA max_page_count;", "777"}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

// Every value of every setting, read back through the library's own handle (the settings are
// the handle's, a second handle cannot see them): given before the open, given again on the open
// file, and on every new handle after it (a close and open, a reopen, a corruption rebuild).
// Each value is set after another one, so that a setter that renders it wrongly shows.
TEST_F(DbSettingsTest, EveryValueHoldsOnEveryHandle) {
    struct Case {
        const char* name;
        std::function<void(DBIntf&)> before;  // another value first
        std::function<int(DBIntf&)> apply;
        const char* pragma;
        const char* expected;
    };
    auto sync = [](syncMode_t mode) { return [mode](DBIntf& db) { return db.setSyncMode(mode); }; };
    auto journal = [](journalMode_t mode) {
        return [mode](DBIntf& db) { return db.setJournalMode(mode); };
    };
    auto uncommitted = [](bool on) {
        return [on](DBIntf& db) { return db.setReadUncommitted(on); };
    };
    const Case cases[] = {
        {"sync full", sync(SYNC_OFF), sync(SYNC_FULL), "PRAGMA synchronous;", "2"},
        {"sync off", sync(SYNC_FULL), sync(SYNC_OFF), "PRAGMA synchronous;", "0"},
        {"sync normal", sync(SYNC_OFF), sync(SYNC_NORMAL), "PRAGMA synchronous;", "1"},
        {"journal delete", journal(JOURNAL_TRUNCATE), journal(JOURNAL_DELETE),
         "PRAGMA journal_mode;", "delete"},
        {"journal truncate", journal(JOURNAL_DELETE), journal(JOURNAL_TRUNCATE),
         "PRAGMA journal_mode;", "truncate"},
        {"journal persist", journal(JOURNAL_DELETE), journal(JOURNAL_PERSIST),
         "PRAGMA journal_mode;", "persist"},
        {"journal memory", journal(JOURNAL_DELETE), journal(JOURNAL_MEMORY), "PRAGMA journal_mode;",
         "memory"},
        {"journal wal", journal(JOURNAL_DELETE), journal(JOURNAL_WAL), "PRAGMA journal_mode;",
         "wal"},
        {"journal off", journal(JOURNAL_DELETE), journal(JOURNAL_OFF), "PRAGMA journal_mode;",
         "off"},
        {"read uncommitted", uncommitted(false), uncommitted(true), "PRAGMA read_uncommitted;",
         "1"},
        {"read committed", uncommitted(true), uncommitted(false), "PRAGMA read_uncommitted;", "0"},
        {"size limit", [](DBIntf& db) { db.setDBSize(100); },
         [](DBIntf& db) { return db.setDBSize(777); }, "PRAGMA max_page_count;", "777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(file_.c_str());
        remove((file_ + "-wal").c_str());
        remove((file_ + "-shm").c_str());
        boost::shared_ptr<DBIntf> db = Factory().createDB();
        db->setSchema(serviceSchema(1));
        c.before(*db);
        c.apply(*db);
        ASSERT_EQ(db->opendb(file_, true), 0);
        EXPECT_EQ(query(*db, c.pragma), c.expected) << "after the open";
        c.before(*db);
        EXPECT_GE(c.apply(*db), 0);
        EXPECT_EQ(query(*db, c.pragma), c.expected) << "set on the open file";
        db->closedb();
        ASSERT_EQ(db->opendb(file_, true), 0);
        EXPECT_EQ(query(*db, c.pragma), c.expected) << "after a close and open";
        db->reopendb(REOPEN_FILE, true);
        ASSERT_EQ(db->getState(), OPEN);
        EXPECT_EQ(query(*db, c.pragma), c.expected) << "after a reopen";
        damageHeader(file_);
        EXPECT_EQ(db->createConnection()->createCommand()->executeNonQuery(
                      "INSERT INTO services (name) VALUES ('x');"),
                  VORDA_ERR_CORRUPT);
        ASSERT_TRUE(logged("Result of rebuilding " + file_ + ": 0.")) << logText();
        EXPECT_EQ(query(*db, c.pragma), c.expected) << "after a rebuild";
        db->closedb();
        clearLines();
    }
    // A new object has the engine's defaults, FULL among them.
    remove(file_.c_str());
    ASSERT_EQ(db_->opendb(file_, true), 0);
    const Pragmas defaults = pragmas();
    EXPECT_EQ(defaults.synchronous, "2");
    EXPECT_EQ(defaults.journal, "delete");
    EXPECT_EQ(defaults.readUncommitted, "0");
}

// A value outside its table is remembered in place of the earlier one but never applied: it
// changes nothing now and leaves the engine's default after the next open.
TEST_F(DbSettingsTest, OutOfTableValuesApplyNothingNowOrLater) {
    EXPECT_EQ(db_->setSyncMode(static_cast<syncMode_t>(3)), 0);  // 0 even while closed
    ASSERT_EQ(db_->opendb(file_, true), 0);
    ASSERT_GE(db_->setSyncMode(SYNC_OFF), 0);
    ASSERT_GE(db_->setJournalMode(JOURNAL_MEMORY), 0);

    EXPECT_EQ(engineCallsDuring([this] {
                  EXPECT_EQ(db_->setSyncMode(static_cast<syncMode_t>(3)), 0);
                  EXPECT_EQ(db_->setJournalMode(static_cast<journalMode_t>(6)), 0);
              }),
              0);
    EXPECT_EQ(query("PRAGMA synchronous;"), "0");
    EXPECT_EQ(query("PRAGMA journal_mode;"), "memory");

    clearLines();
    reopen();
    EXPECT_EQ(countLines("syncMode==3, journalMode==6, readUncommitted==0.", LOG_TRACE), 1)
        << logText();
    EXPECT_EQ(query("PRAGMA synchronous;"), "2");  // the engine's default, FULL
    EXPECT_EQ(query("PRAGMA journal_mode;"), "delete");
}

TEST_F(DbSettingsTest, SizeLimitZeroRunsAtOnceButLaterOpensApplyNoLimit) {
    ASSERT_EQ(db_->opendb(file_, true), 0);
    const std::string unlimited = query("PRAGMA max_page_count;");
    ASSERT_GE(db_->setDBSize(50), 0);
    ASSERT_EQ(query("PRAGMA max_page_count;"), "50");

    EXPECT_GE(db_->setDBSize(0), 0);  // the engine keeps its limit when asked for 0
    EXPECT_EQ(query("PRAGMA max_page_count;"), "50");
    reopen();
    EXPECT_EQ(query("PRAGMA max_page_count;"), unlimited);
}

// A corrupt file is rebuilt on a new engine handle: the settings must hold on it as well.
TEST_F(DbSettingsTest, SettingsHoldOnTheHandleOfACorruptionRebuild) {
    db_->setSchema(serviceSchema(1));
    db_->setJournalMode(JOURNAL_WAL);
    db_->setSyncMode(SYNC_NORMAL);
    db_->setDBSize(4000);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    Pragmas now = pragmas();
    ASSERT_EQ(now.journal, "wal");
    ASSERT_EQ(now.synchronous, "1");
    ASSERT_EQ(now.maxPages, "4000");

    boost::shared_ptr<Command> insert = db_->createConnection()->createCommand();
    ASSERT_EQ(insert->prepareStatement("INSERT INTO services (name) VALUES ('one');"), 0);
    damageHeader(file_);
    EXPECT_EQ(insert->executeNonQuery(), VORDA_ERR_CORRUPT);
    EXPECT_TRUE(logged("try to rebuild the database")) << logText();

    now = pragmas();
    EXPECT_EQ(now.journal, "wal");
    EXPECT_EQ(now.synchronous, "1");
    EXPECT_EQ(now.maxPages, "4000");
    EXPECT_EQ(insert->executeNonQuery(), 1);
    EXPECT_EQ(query("SELECT COUNT(*) FROM services;"), "1");
}

}  // namespace
}  // namespace vorda_test
