// The fault-injecting VFS of the tests on plain SQLite: what a power cut leaves of a file
// (sector by sector, at the chosen call), that SQLite keeps every commit it made durable under
// that model, and the I/O errors on the chosen call, once or for good, until they clear.

#include "fault_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace vorda_test {
namespace {

// Runs body in a child process forked from the single-threaded test and returns the child's
// exit status (128 + the signal that ended it). The body's return value is its exit status.
int inChild(const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string bytes(long long count, int byte) {
    return std::string(static_cast<size_t>(count), static_cast<char>(byte));
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file opened through the default VFS itself, as SQLite opens a database file: for
// byte-exact tests of the power-cut model.
class VfsFile {
  public:
    explicit VfsFile(const std::string& path)
        : vfs_(sqlite3_vfs_find(nullptr)),
          name_(sqlite3_create_filename(path.c_str(), "", "", 0, nullptr)),
          file_(static_cast<sqlite3_file*>(calloc(1, static_cast<size_t>(vfs_->szOsFile)))) {
        int flags = 0;
        open_ = vfs_->xOpen(vfs_, name_, file_,
                            SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            &flags) == SQLITE_OK;
    }
    ~VfsFile() {
        if (file_->pMethods != nullptr) {
            file_->pMethods->xClose(file_);
        }
        free(file_);
        sqlite3_free_filename(name_);
    }
    VfsFile(const VfsFile&) = delete;
    VfsFile& operator=(const VfsFile&) = delete;

    bool open() const { return open_; }
    long long sectorSize() const { return file_->pMethods->xSectorSize(file_); }
    // Writes `count` bytes of `byte` at the start of sector `sector`.
    bool fill(long long sector, int byte, long long count) {
        const std::string data = vorda_test::bytes(count, byte);
        return file_->pMethods->xWrite(file_, data.data(), static_cast<int>(count),
                                       sector * sectorSize()) == SQLITE_OK;
    }
    bool fillSector(long long sector, int byte) { return fill(sector, byte, sectorSize()); }
    bool sync() { return file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK; }
    bool truncate(long long bytes) { return file_->pMethods->xTruncate(file_, bytes) == SQLITE_OK; }

  private:
    sqlite3_vfs* vfs_;
    sqlite3_filename name_;
    sqlite3_file* file_;
    bool open_ = false;
};

const int kOld = 0x10;       // sector i at the sync: kOld + i
const int kNew = 0x80;       // sector i overwritten: kNew + i
const int kAppended = 0xc0;  // sector i appended after the sync: kAppended + i
const int kSyncedSectors = 8;

class FaultVfsTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        vfs_ = &FaultVfs::install();
        vfs_->reset();
        VfsFile probe(path("probe"));
        ASSERT_TRUE(probe.open());
        sector_ = probe.sectorSize();
        ASSERT_GT(sector_, 0);
    }
    void TearDown() override {
        vfs_->reset();
        PlatformTest::TearDown();
    }

    std::string sector(int byte) const { return bytes(sector_, byte); }
    // Sector `index` of content, or what is left of it at the end.
    std::string sectorOf(const std::string& content, long long index) const {
        return content.substr(static_cast<size_t>(index * sector_), static_cast<size_t>(sector_));
    }

    FaultVfs* vfs_ = nullptr;
    long long sector_ = 0;
};

// --- The power-cut model -------------------------------------------------------------------

// What a cut left of the file written by writeTornCase: each sector checked against the model.
struct TornOutcome {
    std::string violation;  // empty when the file is one the model allows
    long long sectors = 0;
    int overwrittenKept = 0;
    int overwrittenLost = 0;
    int appendedKept = 0;
    int appendedZeroed = 0;
};

// Eight sectors synced; then sectors 1 and 3 overwritten, the first 100 bytes of sector 5
// overwritten, and sectors 8 to 11 appended; then the cut.
int writeTornCase(const std::string& file, unsigned seed, TornWrites torn) {
    VfsFile f(file);
    bool ok = f.open();
    for (int i = 0; ok && i < kSyncedSectors; ++i) {
        ok = f.fillSector(i, kOld + i);
    }
    ok = ok && f.sync() && f.fillSector(1, kNew + 1) && f.fillSector(3, kNew + 3) &&
         f.fill(5, kNew + 5, 100);
    for (int i = kSyncedSectors; ok && i < 12; ++i) {
        ok = f.fillSector(i, kAppended + i);
    }
    if (!ok) {
        return 2;
    }
    FaultVfs::install().cutPowerNow(seed, torn);
}

TEST_F(FaultVfsTest, CutLeavesEverySectorWrittenSinceTheSyncWholeOldOrWholeNew) {
    auto classify = [this](const std::string& content) {
        TornOutcome outcome;
        if (content.size() % sector_ != 0) {
            outcome.violation = "size " + std::to_string(content.size()) + " not on a sector";
            return outcome;
        }
        outcome.sectors = static_cast<long long>(content.size()) / sector_;
        if (outcome.sectors < kSyncedSectors || outcome.sectors > 12) {
            outcome.violation = std::to_string(outcome.sectors) + " sectors";
            return outcome;
        }
        for (int i = 0; i < outcome.sectors; ++i) {
            const std::string got = sectorOf(content, i);
            const std::string at = "sector " + std::to_string(i);
            if (i == 1 || i == 3) {
                outcome.overwrittenKept += got == sector(kNew + i) ? 1 : 0;
                outcome.overwrittenLost += got == sector(kOld + i) ? 1 : 0;
                if (got != sector(kNew + i) && got != sector(kOld + i)) {
                    outcome.violation = at + " is neither old nor new";
                }
            } else if (i == 5) {
                const std::string head = got.substr(0, 100);
                if (head != bytes(100, kOld + i) && head != bytes(100, kNew + i)) {
                    outcome.violation = at + " is torn within its written bytes";
                }
                if (got.substr(100) != sector(kOld + i).substr(100)) {
                    outcome.violation = at + " lost bytes that were never written";
                }
            } else if (i >= kSyncedSectors) {
                outcome.appendedKept += got == sector(kAppended + i) ? 1 : 0;
                outcome.appendedZeroed += got == sector(0) ? 1 : 0;
                if (got != sector(kAppended + i) && got != sector(0)) {
                    outcome.violation = at + " (appended) is neither written nor zero";
                }
            } else if (got != sector(kOld + i)) {
                outcome.violation = at + " changed though it was synced and never written";
            }
        }
        return outcome;
    };

    std::set<long long> sizes;
    int overwrittenKept = 0;
    int overwrittenLost = 0;
    int appendedKept = 0;
    int appendedZeroed = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const std::string file = path("torn-" + std::to_string(seed));
        ASSERT_EQ(inChild([&] { return writeTornCase(file, seed, TornWrites::Random); }),
                  kPowerCutExitStatus);
        const TornOutcome outcome = classify(contentOf(file));
        EXPECT_EQ(outcome.violation, "") << "seed " << seed;
        sizes.insert(outcome.sectors);
        overwrittenKept += outcome.overwrittenKept;
        overwrittenLost += outcome.overwrittenLost;
        appendedKept += outcome.appendedKept;
        appendedZeroed += outcome.appendedZeroed;
    }
    // The cuts really tear: every choice the model has shows up over the seeds.
    EXPECT_GE(sizes.size(), 3u);
    EXPECT_GT(overwrittenKept, 0);
    EXPECT_GT(overwrittenLost, 0);
    EXPECT_GT(appendedKept, 0);
    EXPECT_GT(appendedZeroed, 0);

    const std::string lost = path("all-lost");
    ASSERT_EQ(inChild([&] { return writeTornCase(lost, 1, TornWrites::AllLost); }),
              kPowerCutExitStatus);
    std::string synced;
    for (int i = 0; i < kSyncedSectors; ++i) {
        synced += sector(kOld + i);
    }
    EXPECT_TRUE(contentOf(lost) == synced) << "AllLost leaves exactly the synced content";

    const std::string kept = path("all-kept");
    ASSERT_EQ(inChild([&] { return writeTornCase(kept, 1, TornWrites::AllKept); }),
              kPowerCutExitStatus);
    std::string written;
    for (int i = 0; i < 12; ++i) {
        const int byte = i == 1 || i == 3      ? kNew + i
                         : i >= kSyncedSectors ? kAppended + i
                                               : kOld + i;
        written += i == 5 ? bytes(100, kNew + 5) + sector(kOld + 5).substr(100) : sector(byte);
    }
    EXPECT_TRUE(contentOf(kept) == written) << "AllKept leaves exactly what was written";
}

TEST_F(FaultVfsTest, CutKeepsATruncationOrBringsTheCutOffSectorsBackAsTheyWere) {
    const long long truncatedSize = 3 * sector_ + 100;
    auto truncateAndCut = [&](const std::string& file, unsigned seed, TornWrites torn) {
        VfsFile f(file);
        bool ok = f.open();
        for (int i = 0; ok && i < kSyncedSectors; ++i) {
            ok = f.fillSector(i, kOld + i);
        }
        if (!(ok && f.sync() && f.truncate(truncatedSize))) {
            return 2;
        }
        FaultVfs::install().cutPowerNow(seed, torn);
    };
    std::string synced;
    for (int i = 0; i < kSyncedSectors; ++i) {
        synced += sector(kOld + i);
    }
    const std::string truncated = synced.substr(0, static_cast<size_t>(truncatedSize));

    int undone = 0;
    int kept = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const std::string file = path("truncated-" + std::to_string(seed));
        ASSERT_EQ(inChild([&] { return truncateAndCut(file, seed, TornWrites::Random); }),
                  kPowerCutExitStatus);
        const std::string content = contentOf(file);
        EXPECT_TRUE(content == synced || content == truncated)
            << "seed " << seed << ": " << content.size() << " bytes";
        undone += content == synced ? 1 : 0;
        kept += content == truncated ? 1 : 0;
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(kept, 0);

    const std::string lost = path("truncated-lost");
    ASSERT_EQ(inChild([&] { return truncateAndCut(lost, 1, TornWrites::AllLost); }),
              kPowerCutExitStatus);
    EXPECT_TRUE(contentOf(lost) == synced);
    const std::string held = path("truncated-held");
    ASSERT_EQ(inChild([&] { return truncateAndCut(held, 1, TornWrites::AllKept); }),
              kPowerCutExitStatus);
    EXPECT_TRUE(contentOf(held) == truncated);
}

TEST_F(FaultVfsTest, CutFallsOnTheChosenCall) {
    // The child writes version v over sector 0 and syncs, for v = 1..5: calls W1 S1 W2 S2 ...
    struct Case {
        CutAt at;
        long long nth;
        TornWrites torn;
        int version;  // what sector 0 holds after the cut
    };
    const Case cases[] = {
        {CutAt::Sync, 2, TornWrites::AllLost, 1},   // before S2 completes
        {CutAt::Sync, 2, TornWrites::AllKept, 2},   // W2 reached the file
        {CutAt::Write, 3, TornWrites::AllLost, 2},  // right after W3, S2 done
        {CutAt::Write, 3, TornWrites::AllKept, 3},
        {CutAt::SyncOrWrite, 4, TornWrites::AllLost, 1},  // the fourth call is S2
        {CutAt::SyncOrWrite, 5, TornWrites::AllKept, 3},  // the fifth is W3
        {CutAt::AnyCall, 4, TornWrites::AllLost, 2},      // right after S2 completed
        {CutAt::AnyCall, 5, TornWrites::AllKept, 3},      // right after W3: a kill
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string file = path("versions-" + std::to_string(index++));
        const int status = inChild([&] {
            VfsFile f(file);
            if (!f.open()) {
                return 2;
            }
            FaultVfs::install().armPowerCut({c.at, c.nth, 7, c.torn});
            for (int version = 1; version <= 5; ++version) {
                if (!f.fillSector(0, version) || !f.sync()) {
                    return 3;
                }
            }
            return 0;
        });
        EXPECT_EQ(status, kPowerCutExitStatus) << "case " << index;
        EXPECT_TRUE(contentOf(file) == sector(c.version)) << "case " << index;
    }
}

// What SQLite does to a file through the VFS, one call after the other: the counted calls a
// statement makes, each with its kind, as the hook sees them.
const char kEveryKindOfCall[] =
    "PRAGMA journal_mode=TRUNCATE; CREATE TABLE t(x); INSERT INTO t VALUES(1);"
    "UPDATE t SET x = 2; SELECT * FROM t;";

// Runs kEveryKindOfCall on a fresh file, the hook writing one byte per call of any file (its
// kind) to fd.
int runEveryKindOfCall(const std::string& file, int fd) {
    FaultVfs::install().setCallHook("", [fd](Call kind, const std::string&, int) {
        const char byte = static_cast<char>(kind);
        const ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    });
    sqlite3* db = nullptr;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, kEveryKindOfCall, nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    FaultVfs::install().clearCallHook();
    return rc;
}

std::string drain(int fd) {
    std::string all;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<size_t>(got));
    }
    return all;
}

// A cut at any call ends the process right after the n-th call the VFS counts, of whichever
// kind it is (the first read, write, sync, truncation and lock of a run, and its last call):
// its hook saw exactly n calls, the last one of the kind that the n-th call of an uncut run has.
TEST_F(FaultVfsTest, CutAtAnyCallFallsRightAfterTheNthCallOfEveryKind) {
    const std::string file = path("any.db");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(runEveryKindOfCall(file, fds[1]), SQLITE_OK);
    close(fds[1]);
    const std::string uncut = drain(fds[0]);
    close(fds[0]);
    std::set<long long> chosen = {static_cast<long long>(uncut.size())};
    for (int kind = 0; kind < kCallKinds; ++kind) {
        const size_t first = uncut.find(static_cast<char>(kind));
        ASSERT_NE(first, std::string::npos) << "no call of kind " << kind;
        chosen.insert(static_cast<long long>(first) + 1);
    }
    for (const long long n : chosen) {
        SCOPED_TRACE(n);
        remove(file.c_str());
        remove((file + "-journal").c_str());
        ASSERT_EQ(pipe(fds), 0);
        const int status = inChild([&] {
            close(fds[0]);
            FaultVfs::install().armPowerCut({CutAt::AnyCall, n, 1, TornWrites::AllKept});
            return runEveryKindOfCall(file, fds[1]) == SQLITE_OK ? 0 : 1;
        });
        close(fds[1]);
        const std::string seen = drain(fds[0]);
        close(fds[0]);
        EXPECT_EQ(status, kPowerCutExitStatus);
        ASSERT_EQ(static_cast<long long>(seen.size()), n);
        EXPECT_EQ(seen.back(), uncut[static_cast<size_t>(n - 1)]);
    }
}

// --- SQLite under the model ----------------------------------------------------------------

struct TxSeen {
    long long rows = 0;
    long long total = 0;
};

// Transaction id -> rows found and rows it should have, read through a handle of its own.
std::map<long long, TxSeen> readTransactions(const std::string& file, std::string& integrity) {
    std::map<long long, TxSeen> found;
    sqlite3* db = nullptr;
    integrity = "<not opened>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        } else {
            integrity = std::string("<") + sqlite3_errmsg(db) + ">";
        }
        sqlite3_finalize(stmt);
        if (sqlite3_prepare_v2(db, "SELECT tx, COUNT(*), MAX(total) FROM t GROUP BY tx", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                TxSeen& seen = found[sqlite3_column_int64(stmt, 0)];
                seen.rows = sqlite3_column_int64(stmt, 1);
                seen.total = sqlite3_column_int64(stmt, 2);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return found;
}

// What SQLite promises of a commit that returned.
enum class Durability {
    EveryCommit,    // it survives a power cut
    AllButTheLast,  // the last ones may go, in order (WAL syncs at checkpoints only)
    Nothing         // synchronous OFF: a cut may lose or damage anything
};

struct DurabilityCase {
    const char* journalMode;
    const char* synchronous;
    Durability durability;
};

void PrintTo(const DurabilityCase& mode, std::ostream* out) {
    *out << mode.journalMode << " " << mode.synchronous;
}

class SqliteUnderCuts : public FaultVfsTest,
                        public ::testing::WithParamInterface<DurabilityCase> {};

// The writer of the child: creates the file, then commits up to 40 transactions of 1 to 8
// rows, writing "begin TX" and "commit TX" to fd around each; in WAL mode it checkpoints
// every 8 pages. The counters restart and the cut is armed once the table exists. 0 when it
// ran to the end.
int commitUntilCut(const std::string& file, const DurabilityCase& mode, const PowerCut& cut,
                   int fd) {
    FaultVfs& vfs = FaultVfs::install();
    sqlite3* db = nullptr;
    const std::string setup = std::string("PRAGMA journal_mode=") + mode.journalMode +
                              "; PRAGMA synchronous=" + mode.synchronous +
                              "; PRAGMA wal_autocheckpoint=8;"
                              "CREATE TABLE t(tx INTEGER, seq INTEGER, total INTEGER);";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return 2;
    }
    vfs.markAllDurable();
    vfs.resetCounters();
    vfs.armPowerCut(cut);
    std::mt19937 random(cut.seed);
    for (int tx = 1; tx <= 40; ++tx) {
        const int rows = 1 + static_cast<int>(random() % 8);
        std::string sql = "BEGIN;";
        for (int seq = 0; seq < rows; ++seq) {
            sql += "INSERT INTO t VALUES(" + std::to_string(tx) + ", " + std::to_string(seq) +
                   ", " + std::to_string(rows) + ");";
        }
        sql += "COMMIT;";
        const std::string begin = "begin " + std::to_string(tx) + "\n";
        if (write(fd, begin.data(), begin.size()) < 0 ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return 3;
        }
        const std::string commit = "commit " + std::to_string(tx) + "\n";
        if (write(fd, commit.data(), commit.size()) < 0) {
            return 3;
        }
    }
    sqlite3_close(db);
    return 0;
}

// A model harsher than the storage SQLite is built for would fail here and blame the library
// in the scenarios; one too mild would miss the damage that comes of syncing too little.
TEST_P(SqliteUnderCuts, KeepsWhatSqlitePromisesAndDamagesWhatItDoesNot) {
    const DurabilityCase mode = GetParam();
    vfs_->setRealSyncs(false);
    // The writes and syncs of an uncut run: the cuts fall among them.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(commitUntilCut(path("calibration.db"), mode,
                             {CutAt::Sync, 1LL << 40, 1, TornWrites::Random}, devnull),
              0);
    close(devnull);
    vfs_->disarmPowerCut();
    const long long calls = vfs_->calls(Call::Write) + vfs_->calls(Call::Sync);

    int lostAcknowledged = 0;
    int damaged = 0;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        const std::string file = path("cut-" + std::to_string(seed) + ".db");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const PowerCut cut = randomPowerCut(seed, calls);
        const int status = inChild([&] {
            close(fds[0]);
            return commitUntilCut(file, mode, cut, fds[1]);
        });
        close(fds[1]);
        std::string reports;
        char buffer[4096];
        for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
            reports.append(buffer, static_cast<size_t>(got));
        }
        close(fds[0]);
        ASSERT_EQ(status, kPowerCutExitStatus) << "seed " << seed;

        long long begun = 0;
        long long lastAcknowledged = 0;
        std::istringstream lines(reports);
        std::string event;
        long long tx = 0;
        while (lines >> event >> tx) {
            (event == "begin" ? begun : lastAcknowledged) = tx;
        }
        std::string integrity;
        const std::map<long long, TxSeen> found = readTransactions(file, integrity);
        // Sound, nothing torn, nothing never begun, and the transactions present are the first
        // ones: beyond what SQLite may lose, only the one in flight may be missing.
        std::ostringstream faults;
        if (integrity != "ok") {
            faults << " integrity_check: " << integrity << ";";
        }
        long long present = 0;
        for (const auto& entry : found) {
            if (entry.second.rows != entry.second.total) {
                faults << " tx " << entry.first << " is torn;";
            }
            if (entry.first > begun) {
                faults << " tx " << entry.first << " was never begun;";
            }
            present = std::max(present, entry.first);
        }
        if (static_cast<long long>(found.size()) != present) {
            faults << " a transaction below tx " << present << " is missing;";
        }
        if (present < lastAcknowledged) {
            ++lostAcknowledged;
            if (mode.durability == Durability::EveryCommit) {
                faults << " acknowledged tx " << present + 1 << " is missing;";
            }
        }
        damaged += faults.str().empty() && present >= lastAcknowledged ? 0 : 1;
        if (mode.durability != Durability::Nothing) {
            EXPECT_EQ(faults.str(), "") << "seed " << seed;
        }
    }
    if (mode.durability == Durability::AllButTheLast) {
        EXPECT_GT(lostAcknowledged, 0) << "no cut took a commit that was never synced";
    }
    if (mode.durability == Durability::Nothing) {
        EXPECT_GT(damaged, 0) << "no cut harmed a file whose writes were never synced";
    }
}

INSTANTIATE_TEST_SUITE_P(
    JournalAndSyncModes, SqliteUnderCuts,
    ::testing::Values(DurabilityCase{"DELETE", "FULL", Durability::EveryCommit},
                      DurabilityCase{"DELETE", "NORMAL", Durability::EveryCommit},
                      DurabilityCase{"WAL", "FULL", Durability::EveryCommit},
                      DurabilityCase{"WAL", "NORMAL", Durability::AllButTheLast},
                      DurabilityCase{"DELETE", "OFF", Durability::Nothing}),
    [](const ::testing::TestParamInfo<DurabilityCase>& info) {
        return std::string(info.param.journalMode) + info.param.synchronous;
    });

TEST_F(FaultVfsTest, CommitNeverSyncedIsGoneAfterACutAndSyncedOneStays) {
    struct Case {
        const char* journalMode;
        TornWrites torn;
        bool secondThere;
    };
    const Case cases[] = {{"DELETE", TornWrites::AllLost, false},
                          {"DELETE", TornWrites::AllKept, true},
                          {"WAL", TornWrites::AllLost, false},
                          {"WAL", TornWrites::AllKept, true}};
    vfs_->setRealSyncs(false);
    int index = 0;
    for (const Case& c : cases) {
        const std::string file = path("unsynced-" + std::to_string(index++) + ".db");
        const int status = inChild([&] {
            sqlite3* db = nullptr;
            const std::string sql = std::string("PRAGMA journal_mode=") + c.journalMode +
                                    "; PRAGMA synchronous=FULL; CREATE TABLE t(tx, seq, total);"
                                    "INSERT INTO t VALUES(1, 0, 1); PRAGMA synchronous=OFF;"
                                    "INSERT INTO t VALUES(2, 0, 1);";
            if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                return 2;
            }
            FaultVfs::install().cutPowerNow(3, c.torn);
        });
        ASSERT_EQ(status, kPowerCutExitStatus) << c.journalMode;
        std::string integrity;
        const std::map<long long, TxSeen> found = readTransactions(file, integrity);
        EXPECT_EQ(integrity, "ok") << c.journalMode;
        EXPECT_EQ(found.count(1), 1u) << c.journalMode << ": the synced commit is lost";
        EXPECT_EQ(found.count(2), c.secondThere ? 1u : 0u) << c.journalMode;
    }
}

// --- I/O errors ----------------------------------------------------------------------------

struct IoCase {
    const char* name;
    Fault fault;
    const char* prologue;   // run on each new handle before the fault is armed
    const char* statement;  // the statement the fault hits
    long long nth;          // the call it hits; 0 for the statement's last call of the kind
    int expected;           // the statement's extended result code
};

const char kTableSetup[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES(1, 0);";
const char kRead[] = "SELECT v FROM t WHERE id = 1;";
const char kUpdate[] = "UPDATE t SET v = v + 1 WHERE id = 1;";

const IoCase kIoCases[] = {
    {"ReadError", Fault::ReadError, "", kRead, 0, SQLITE_IOERR_READ},
    // SQLite takes a short read of a page for the end of the file and reads zeros: in the
    // schema page, its first read, they are corruption.
    {"ShortRead", Fault::ShortRead, "", kRead, 1, SQLITE_CORRUPT},
    {"WriteError", Fault::WriteError, "", kUpdate, 0, SQLITE_IOERR_WRITE},
    {"DiskFull", Fault::DiskFull, "", kUpdate, 0, SQLITE_FULL},
    {"SyncError", Fault::SyncError, "", kUpdate, 0, SQLITE_IOERR_FSYNC},
    {"TruncateError", Fault::TruncateError, "PRAGMA journal_mode=TRUNCATE;", kUpdate, 0,
     SQLITE_IOERR_TRUNCATE},
    {"LockError", Fault::LockError, "", kRead, 0, SQLITE_IOERR_LOCK},
};

void PrintTo(const IoCase& c, std::ostream* out) {
    *out << c.name;
}

class IoErrors : public FaultVfsTest, public ::testing::WithParamInterface<IoCase> {
  protected:
    // Opens a new handle on the test's file, runs the prologue, then armFault (when given) and
    // the statement: the statement's extended result code.
    int attempt(const std::function<void()>& armFault = nullptr) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open(file_.c_str(), &db);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, GetParam().prologue, nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) {
            if (armFault) {
                armFault();
            }
            rc = sqlite3_exec(db, GetParam().statement, nullptr, nullptr, nullptr);
            rc = rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db);
        } else {
            rc = -rc;  // a prologue failure is no answer of the statement's
        }
        sqlite3_close(db);
        return rc;
    }

    std::string file_;
};

TEST_P(IoErrors, FiresOnTheNthCallOnceOrForGoodAndTheEngineReportsIt) {
    const IoCase& c = GetParam();
    const Call kind = callOf(c.fault);
    file_ = path("io.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kTableSetup, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // How many calls of the kind the statement makes.
    ASSERT_EQ(attempt([&] { vfs_->resetCounters(); }), SQLITE_OK);
    const long long calls = vfs_->calls(kind);
    ASSERT_GE(calls, 1) << "the statement makes no call the fault could replace";
    ASSERT_LE(c.nth, calls);
    const long long nth = c.nth == 0 ? calls : c.nth;

    // One call later than the statement makes: nothing fires.
    ASSERT_EQ(attempt([&] { vfs_->addFault({c.fault, calls + 1, false, ""}); }), SQLITE_OK);
    EXPECT_TRUE(vfs_->injectedFaults().empty());
    vfs_->clearFaults();

    // On the nth call, once: the statement fails with the fault's code, the next one succeeds.
    EXPECT_EQ(attempt([&] { vfs_->addFault({c.fault, nth, false, ""}); }), c.expected);
    EXPECT_EQ(attempt(), SQLITE_OK) << "a fault that fires once fired again";
    std::vector<InjectedFault> injected = vfs_->injectedFaults();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].fault, c.fault);
    EXPECT_EQ(injected[0].call, nth);
    EXPECT_NE(injected[0].file.find("io.db"), std::string::npos) << injected[0].file;
    vfs_->clearFaults();

    // For good: every matching call from the nth on fails, until the faults clear.
    EXPECT_EQ(attempt([&] { vfs_->addFault({c.fault, nth, true, ""}); }), c.expected);
    EXPECT_NE(attempt(), SQLITE_OK) << "a persistent fault stopped firing";
    injected = vfs_->injectedFaults();
    ASSERT_GE(injected.size(), 3u);
    for (size_t i = 1; i < injected.size(); ++i) {
        EXPECT_EQ(injected[i].call, nth + static_cast<long long>(i) - 1);
    }
    vfs_->clearFaults();
    EXPECT_EQ(attempt(), SQLITE_OK) << "the fault did not clear";
}

INSTANTIATE_TEST_SUITE_P(Kinds, IoErrors, ::testing::ValuesIn(kIoCases),
                         [](const ::testing::TestParamInfo<IoCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FaultVfsTest, FileSuffixRestrictsAFaultToItsFiles) {
    struct Case {
        const char* journalMode;
        const char* suffix;
        bool fires;
    };
    const Case cases[] = {{"DELETE", "-journal", true},
                          {"DELETE", ".db", true},
                          {"WAL", "-wal", true},
                          {"DELETE", "-wal", false}};
    int index = 0;
    for (const Case& c : cases) {
        const std::string file = path("suffix-" + std::to_string(index++) + ".db");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const std::string setup = std::string("PRAGMA journal_mode=") + c.journalMode + ";";
        ASSERT_EQ(sqlite3_exec(db, (setup + kTableSetup).c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        vfs_->reset();
        vfs_->addFault({Fault::WriteError, 1, false, c.suffix});
        const int rc = sqlite3_exec(db, kUpdate, nullptr, nullptr, nullptr);
        const std::vector<InjectedFault> injected = vfs_->injectedFaults();
        if (c.fires) {
            EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_IOERR_WRITE) << c.suffix;
            ASSERT_EQ(injected.size(), 1u) << c.suffix;
            const std::string& name = injected[0].file;
            EXPECT_TRUE(name.size() >= strlen(c.suffix) &&
                        name.compare(name.size() - strlen(c.suffix), std::string::npos, c.suffix) ==
                            0)
                << name;
            // The database's pages are written after the journal's: the fault let those by.
            if (std::string(c.suffix) == ".db") {
                EXPECT_GT(vfs_->calls(Call::Write), 1);
            }
        } else {
            EXPECT_EQ(rc, SQLITE_OK) << c.suffix;
            EXPECT_TRUE(injected.empty()) << c.suffix;
        }
        sqlite3_close(db);
    }
}

// The hook runs before each counted call of its own files only, on the thread that makes it,
// with the lock level asked for; and it runs outside the VFS's bookkeeping: while it pauses one
// thread, another thread's calls go on.
TEST_F(FaultVfsTest, CallHookSeesEachCallOfItsFilesAndMayPauseWhileOtherCallsGoOn) {
    const std::string hooked = path("hooked.db");
    const std::string other = path("other.db");
    sqlite3* db = nullptr;
    struct Seen {
        Call kind;
        std::string file;
        int level;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Seen> seen;
    bool otherCommitted = false;
    bool pausedOnce = false;
    std::thread writer;
    ASSERT_EQ(sqlite3_open(hooked.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kTableSetup, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    vfs_->setCallHook(hooked, [&](Call kind, const std::string& file, int level) {
        std::unique_lock<std::mutex> lock(mutex);
        seen.push_back({kind, file, level, std::this_thread::get_id()});
        if (kind != Call::Lock || pausedOnce) {
            return;
        }
        pausedOnce = true;
        writer = std::thread([&] {
            sqlite3* handle = nullptr;
            const bool ok =
                sqlite3_open(other.c_str(), &handle) == SQLITE_OK &&
                sqlite3_exec(handle, kTableSetup, nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(handle);
            std::lock_guard<std::mutex> relock(mutex);
            otherCommitted = ok;
            done.notify_all();
        });
        // A bounded pause: the other thread's calls must get through meanwhile.
        done.wait_for(lock, std::chrono::seconds(20), [&] { return otherCommitted; });
    });
    ASSERT_EQ(sqlite3_open(hooked.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, kUpdate, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    vfs_->clearCallHook();
    ASSERT_TRUE(pausedOnce);
    writer.join();
    EXPECT_TRUE(otherCommitted) << "another thread's calls waited for the hook";
    std::set<Call> kinds;
    std::set<int> levels;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.file, hooked);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        kinds.insert(s.kind);
        EXPECT_EQ(s.level != 0, s.kind == Call::Lock);
        if (s.kind == Call::Lock) {
            levels.insert(s.level);
        }
    }
    EXPECT_EQ(kinds, (std::set<Call>{Call::Read, Call::Write, Call::Sync, Call::Lock}));
    EXPECT_EQ(levels,
              (std::set<int>{SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED, SQLITE_LOCK_EXCLUSIVE}));
    ASSERT_EQ(sqlite3_open(hooked.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, kRead, -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
}  // namespace vorda_test
