// The database object's life: opening with the schema check, rebuild and repair, the states it
// leaves, waiting for it, closing, removal on open, and the connections and schema it hands out.

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "db_fixture.h"
#include "engine_script.h"

namespace vorda_test {
namespace {

using namespace zo::vorda;

class DbLifecycleTest : public DbTest {};

TEST_F(DbLifecycleTest, NewObjectIsClosedAndWaitsNotAtAll) {
    EXPECT_EQ(db_->getState(), CLOSED);
    EXPECT_FALSE(db_->hasdb());
    EXPECT_FALSE(db_->waitForDB(0));
    EXPECT_EQ(countLines("no sqldb yet, sleeping 0 s", LOG_TRACE), 1) << logText();
    ASSERT_EQ(sleepsMicros(), std::vector<int64_t>{0});
}

// How the file looks before the open.
enum class FileBefore { missing, fitting, otherVersion, tableMissing };

struct OpenCase {
    const char* name;
    FileBefore before;
    bool master;
    int result;
    int state;
    const char* line;  // a line the open writes at level, or null
    int level;
};

class OpenOutcome : public DbLifecycleTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenOutcome, LeavesTheStateAndFileOfItsCase) {
    const OpenCase& c = GetParam();
    switch (c.before) {
        case FileBefore::missing:
            break;
        case FileBefore::fitting:
            makeFile(file_, 1);
            break;
        case FileBefore::otherVersion:
            makeFile(file_, 2);
            break;
        case FileBefore::tableMissing:
            makeFile(file_, 1, "transponders");
            break;
    }
    db_->setSchema(serviceSchema(1));

    EXPECT_EQ(db_->opendb(file_, c.master), c.result);
    EXPECT_EQ(db_->getState(), c.state);
    EXPECT_EQ(db_->hasdb(), c.state == OPEN);
    if (c.line != nullptr) {
        EXPECT_EQ(countLines(c.line, c.level), 1) << logText();
    }
    EXPECT_FALSE(logged("opendb failed")) << logText();
    if (c.state != OPEN) {
        return;
    }
    // An open database fits the schema; a master also switched foreign keys on.
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
    EXPECT_EQ(query("SELECT COUNT(*) FROM transponders;"), "0");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name='services_by_name';"),
              c.before == FileBefore::tableMissing ? "0" : "1");
    EXPECT_EQ(query("PRAGMA foreign_keys;"), c.master ? "1" : "0");
    // A rebuild starts from an empty file; a repair keeps what was there.
    const bool keptRows = c.before == FileBefore::fitting || c.before == FileBefore::tableMissing;
    EXPECT_EQ(query("SELECT x FROM keep;"), keptRows ? "42" : "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    StateTable, OpenOutcome,
    ::testing::Values(OpenCase{"MissingFileNotMaster", FileBefore::missing, false,
                               VORDA_ERR_WRONG_VERSION, CLOSED_FOR_REBUILD, nullptr, 0},
                      OpenCase{"MissingFileMasterCreates", FileBefore::missing, true, 0, OPEN,
                               "opendb(): Wrong version, rebuilding.", LOG_ALWAYS},
                      OpenCase{"FittingFileNotMaster", FileBefore::fitting, false, 0, OPEN,
                               "state OPEN", LOG_TRACE},
                      OpenCase{"FittingFileMaster", FileBefore::fitting, true, 0, OPEN,
                               "Done: 0, state OPEN.", LOG_TRACE},
                      OpenCase{"OtherVersionNotMaster", FileBefore::otherVersion, false, -EAGAIN,
                               CLOSED_FOR_REBUILD,
                               "checkDatabase() returns -1001, but I'm not dbMaster.", LOG_WARNING},
                      OpenCase{"TableMissingNotMaster", FileBefore::tableMissing, false, -EAGAIN,
                               CLOSED_FOR_REPAIR,
                               "checkDatabase() returns -1003, but I'm not dbMaster.", LOG_WARNING},
                      OpenCase{"OtherVersionMasterRebuilds", FileBefore::otherVersion, true, 0,
                               OPEN, "opendb(): Wrong version, rebuilding.", LOG_ALWAYS},
                      OpenCase{"TableMissingMasterRepairs", FileBefore::tableMissing, true, 0, OPEN,
                               "opendb(): Repair needed.", LOG_ALWAYS}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(DbLifecycleTest, MasterWhoseOpenFailsEndsInOpenFailed) {
    mkdir(path("a-directory").c_str(), 0700);
    for (const std::string& target : {path("no/such/dir/x.db"), path("a-directory")}) {
        SCOPED_TRACE(target);
        clearLines();
        const int rc = db_->opendb(target, true);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(db_->getState(), OPEN_FAILED);
        EXPECT_FALSE(db_->hasdb());
        EXPECT_EQ(countLines("opendb(): opendb failed: " + std::to_string(rc) + ".", LOG_FAILURE),
                  1)
            << logText();
        EXPECT_FALSE(logged("Done:")) << logText();
    }
}

TEST_F(DbLifecycleTest, WithoutSchemaAnyFileIsAcceptedAsItIs) {
    makeFile(file_, 7);
    EXPECT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_EQ(query("PRAGMA user_version;"), "7");
    EXPECT_EQ(query("PRAGMA foreign_keys;"), "0");
}

TEST_F(DbLifecycleTest, OpeningASecondPathClosesTheFirstAndDeletesTheBinding) {
    const std::string second = path("second.db");
    ASSERT_EQ(db_->opendb(file_, true), 0);
    // A binding waiting for a medium that never comes.
    ASSERT_EQ(db_->registerDBFS("absent", "/x.db", true), 0);
    ASSERT_EQ(kemo2_host::registeredCallbacks(), 1);

    EXPECT_EQ(db_->opendb(second, true), 0);
    EXPECT_EQ(countLines("opendb(): Closing DB for opendb.", LOG_WARNING), 1) << logText();
    EXPECT_EQ(kemo2_host::registeredCallbacks(), 0);
    EXPECT_EQ(db_->getState(), OPEN);
    ASSERT_EQ(query("CREATE TABLE only_in_second (x);"), "<none>");
    EXPECT_EQ(rawExec(second, "SELECT * FROM only_in_second;"), SQLITE_OK);
    EXPECT_NE(rawExec(file_, "SELECT * FROM only_in_second;"), SQLITE_OK);
}

TEST_F(DbLifecycleTest, CloseLeavesTheObjectClosedAndReusable) {
    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(db_->closedb(), 0);
    EXPECT_EQ(db_->getState(), CLOSED);
    EXPECT_FALSE(db_->hasdb());
    EXPECT_EQ(db_->closedb(), 0);  // nothing open: still 0
    EXPECT_EQ(db_->getState(), CLOSED);
    EXPECT_EQ(db_->opendb(file_, false), 0);
    EXPECT_EQ(db_->getState(), OPEN);
}

TEST_F(DbLifecycleTest, RemoveOnOpenDeletesTheFileOnceBeforeTheNextOpen) {
    makeFile(file_, 0);
    db_->setRemoveOnOpen(true);
    EXPECT_EQ(countLines("setRemoveOnOpen(): Called: 1.", LOG_ALWAYS), 1) << logText();

    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(countLines("opendb(): Removing " + file_ + ".", LOG_ALWAYS), 1) << logText();
    EXPECT_FALSE(logged("Removing failed")) << logText();
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name='keep';"), "0");

    // One-shot: the next open keeps the file.
    ASSERT_EQ(query("CREATE TABLE keep (x);"), "<none>");
    clearLines();
    ASSERT_EQ(db_->opendb(path("other.db"), true), 0);
    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_FALSE(logged("Removing")) << logText();
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name='keep';"), "1");
}

TEST_F(DbLifecycleTest, RemoveOnOpenOfAMissingFileIsLoggedAndTheOpenGoesOn) {
    db_->setRemoveOnOpen(true);
    EXPECT_EQ(db_->opendb(file_, true), 0);
    EXPECT_EQ(countLines("Removing failed: " + std::to_string(ENOENT) + ".", LOG_FAILURE), 1)
        << logText();
    // The line is written without the standard prefix.
    EXPECT_EQ(linesContaining("Removing failed").at(0).text, "Removing failed: 2.");
    EXPECT_EQ(db_->getState(), OPEN);
}

// While a master's rebuild runs inside opendb the handle is open but the object is not yet
// OPEN: hasdb() must say false. A new file has version 0, so the master rebuilds it for a
// schema of version 1; the rebuild's exclusive begin meets a lock, and the object is asked from
// inside the back-off, which runs without the engine's mutex.
TEST_F(DbLifecycleTest, HasdbIsFalseWhileTheMastersRebuildRuns) {
    db_->setSchema(serviceSchema(1));
    int asked = 0;
    bool answer = true;
    vek_host::setSleepHook([&](const vekOsalTime_t&) {
        if (asked++ == 0) {
            answer = db_->hasdb();
        }
    });
    EngineScript script;
    script.answerWhere(EngineCall::step, "BEGIN EXCLUSIVE", SQLITE_LOCKED);

    ASSERT_EQ(db_->opendb(file_, true), 0);
    ASSERT_EQ(asked, 1) << logText();
    EXPECT_FALSE(answer);
    EXPECT_EQ(countLines("hasdb() is true, but state is 1.", LOG_ALWAYS), 1) << logText();
    EXPECT_EQ(db_->getState(), OPEN);
    EXPECT_TRUE(db_->hasdb());
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
}

TEST_F(DbLifecycleTest, ConnectionsMadeBeforeTheFirstOpenWorkAfterIt) {
    boost::shared_ptr<Connection> early = db_->createConnection();
    boost::shared_ptr<Command> command = early->createCommand();
    EXPECT_LT(command->executeNonQuery("CREATE TABLE t (x);"), 0);  // nothing open yet

    ASSERT_EQ(db_->opendb(file_, true), 0);
    EXPECT_GE(command->executeNonQuery("CREATE TABLE t (x);"), 0);
    EXPECT_EQ(early->startTransaction(), 0);
    EXPECT_GE(early->createCommand()->executeNonQuery("INSERT INTO t VALUES (1);"), 0);
    EXPECT_GE(early->commitTransaction(), 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM t;"), "1");
}

TEST_F(DbLifecycleTest, CreateConnectionPrunesConnectionsThatHaveGone) {
    std::vector<boost::shared_ptr<Connection> > held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(db_->createConnection());
    }
    EXPECT_EQ(impl().connectionEntries(), 3u);
    held.clear();
    EXPECT_EQ(impl().connectionEntries(), 3u);  // observed only, never kept alive
    boost::shared_ptr<Connection> kept = db_->createConnection();
    EXPECT_EQ(impl().connectionEntries(), 1u);
}

TEST_F(DbLifecycleTest, SchemaReachesLiveConnectionsAndTheEngineAndPrunesDeadEntries) {
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Connection> first = db_->createConnection();
    boost::shared_ptr<Connection> dropped = db_->createConnection();
    boost::shared_ptr<Connection> second = db_->createConnection();
    dropped.reset();
    ASSERT_EQ(first->checkDatabase(), 0);
    ASSERT_EQ(impl().connectionEntries(), 3u);

    boost::shared_ptr<Schema> next = serviceSchema(2);
    next->setTable("channels", "CREATE TABLE channels (id INTEGER PRIMARY KEY);");
    EXPECT_EQ(db_->setSchema(next), 0);

    EXPECT_EQ(impl().connectionEntries(), 2u);
    EXPECT_EQ(first->checkDatabase(), VORDA_ERR_WRONG_VERSION);
    EXPECT_EQ(second->checkDatabase(), VORDA_ERR_WRONG_VERSION);
    EXPECT_EQ(db_->createConnection()->checkDatabase(), VORDA_ERR_WRONG_VERSION);

    // The engine rebuilds a damaged file from the new script.
    damageHeader(file_);
    EXPECT_EQ(first->createCommand()->executeNonQuery("INSERT INTO services (name) VALUES ('x');"),
              VORDA_ERR_CORRUPT);
    EXPECT_EQ(query("PRAGMA user_version;"), "2");
    EXPECT_EQ(query("SELECT COUNT(*) FROM channels;"), "0");
}

TEST_F(DbLifecycleTest, SchemaTextOnlyBecomesTheRebuildScript) {
    db_->setSchema(serviceSchema(1));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    boost::shared_ptr<Connection> connection = db_->createConnection();

    EXPECT_EQ(db_->setSchema("CREATE TABLE from_text (x);PRAGMA user_version=9;"), 0);
    EXPECT_EQ(connection->checkDatabase(), 0);  // still checked against version 1

    damageHeader(file_);
    EXPECT_EQ(connection->createCommand()->executeNonQuery("SELECT * FROM services;"),
              VORDA_ERR_CORRUPT);
    EXPECT_EQ(query("PRAGMA user_version;"), "9");
    EXPECT_EQ(query("SELECT COUNT(*) FROM from_text;"), "0");
    // The schema object still holds: reopening as master rebuilds to version 1.
    db_->reopendb(REOPEN_FILE, true);
    EXPECT_EQ(query("PRAGMA user_version;"), "1");
}

// --- Waiting ---------------------------------------------------------------------------------

int64_t threadCpuMicros() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(DbLifecycleTest, WaiterIsWokenByAnotherThreadsOpen) {
    std::atomic<bool> started(false);
    bool result = false;
    int64_t waited = 0;
    std::thread waiter([&] {
        started = true;
        const int64_t begin = monotonicMicros();
        result = db_->waitForDB(60);
        waited = monotonicMicros() - begin;
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Let the waiter reach its wait; an open that comes first is fine too (it then returns
    // from its first test).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(db_->opendb(file_, true), 0);
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(waited, 30 * 1000000);  // far from its limit
    EXPECT_TRUE(db_->waitForDB(60));  // open: answers at once
}

// A limit that reaches past the last second a 32-bit time_t holds (now + INT_MAX seconds) must
// still sleep until the open, not spin on a deadline that wrapped into the past.
TEST_F(DbLifecycleTest, WaitWithALimitBeyondTheClocksRangeSleepsUntilTheOpen) {
    std::atomic<bool> started(false);
    bool result = false;
    int64_t cpu = 0;
    std::thread waiter([&] {
        started = true;
        const int64_t before = threadCpuMicros();
        result = db_->waitForDB(std::numeric_limits<int>::max());
        cpu = threadCpuMicros() - before;
    });
    while (!started) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(db_->opendb(file_, true), 0);
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(cpu, 100 * 1000) << "the wait spun instead of sleeping";
}

TEST_F(DbLifecycleTest, NonPositiveWaitSleepsThatLongAndAnswersFalse) {
    for (int seconds : {0, -3}) {
        SCOPED_TRACE(seconds);
        clearLines();
        clearSleeps();
        EXPECT_FALSE(db_->waitForDB(seconds));
        const std::vector<vek_host::CapturedLine> found = linesContaining("no sqldb yet");
        ASSERT_EQ(found.size(), 1u) << logText();
        EXPECT_EQ(found[0].text, "no sqldb yet, sleeping " + std::to_string(seconds) + " s");
        EXPECT_EQ(found[0].level, LOG_TRACE);
        EXPECT_EQ(sleepsMicros(), std::vector<int64_t>{seconds * 1000000LL});
    }
}

// The wall clock is an hour behind when the wait begins and is put right soon after: the
// first deadline lies in the past. The wait must end after its limit of monotonic time, and
// must not spin through the rest of it on a deadline that is long gone.
TEST_F(DbLifecycleTest, WaitEndsAfterItsMonotonicLimitWithoutSpinningWhenTheClockIsSet) {
    const int limit = 2;
    vek_host::shiftWallClock(-3600);
    std::thread corrector([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        vek_host::resetWallClock();
    });
    const int64_t cpuBefore = threadCpuMicros();
    const int64_t begin = monotonicMicros();
    const bool result = db_->waitForDB(limit);
    const int64_t waited = monotonicMicros() - begin;
    const int64_t cpu = threadCpuMicros() - cpuBefore;
    corrector.join();

    EXPECT_FALSE(result);
    EXPECT_GE(waited, limit * 1000000LL);
    EXPECT_LT(waited, (limit + 5) * 1000000LL);
    // Busy until the clock was put right, then asleep until the limit.
    EXPECT_LT(cpu, limit * 1000000LL / 2) << "the wait spun on a past deadline";
}

}  // namespace
}  // namespace vorda_test
