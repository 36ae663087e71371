// Six master processes, each with its own database object, open the same missing file at the
// same moment and each commits transactions as soon as its open returned. Every master finds
// the file missing or unfinished and may set out to build it; a build that is not needed any
// more once it holds the file's lock must change nothing. Every transaction a master saw
// committed must be in the file at the end, whole, and the file sound. Many fresh files per
// journal mode, since the race is decided within a few milliseconds of the start. With the
// transaction table kept as well, where a needless rebuild would copy the rows back instead of
// losing them: every row must then be there exactly once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "vorda/db_intf.h"

namespace {

const int kMasters = 6;
const int kRuns = 12;
const int kTxPerMaster = 25;
const int kWorkerTimeoutSeconds = 60;
// A writer's transaction ids start at its number times this.
const long long kTxIdsPerMaster = 1000000;

// What one run found, added up over the runs.
struct Figures {
    long long committed = 0;
    long long rows = 0;
    long long rowsThere = 0;
    long long lost = 0;
    long long lostRows = 0;
    int runsWithLoss = 0;
    long long torn = 0;
    long long unexpected = 0;
    int failedMasters = 0;
    int unsound = 0;
};

class ConcurrentMasters : public ::testing::TestWithParam<vorda_rel::TxVariant> {};

TEST_P(ConcurrentMasters, NoMasterLosesWhatAnotherCommittedOnAFileTheyAllCreate) {
    const zo::vorda::journalMode_t mode = GetParam().mode;
    const vorda_rel::TxRows rows = GetParam().rows;
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("masters");
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.file("workers.log");
    Figures f;

    for (int run = 0; run < kRuns; ++run) {
        const std::string runDir = dir.file("run-" + std::to_string(run));
        ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
        const std::string file = runDir + "/masters.db";
        auto reportFile = [&](int w) { return runDir + "/committed." + std::to_string(w); };

        // The barrier: every master blocks on the read end until the write end closes.
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        std::vector<pid_t> masters;
        for (int w = 1; w <= kMasters; ++w) {
            masters.push_back(vorda_rel::spawnWorker(
                {"master-writer", file, modeName, std::to_string(w), std::to_string(kTxPerMaster),
                 std::to_string(run * kMasters + w), reportFile(w), std::to_string(go[0]),
                 vorda_rel::txRowsName(rows)},
                log, go[0]));
            ASSERT_GT(masters.back(), 0);
        }
        close(go[0]);
        // A master creates its report file just before it waits at the barrier.
        for (int w = 1; w <= kMasters; ++w) {
            for (int waited = 0; !vorda_rel::exists(reportFile(w)) && waited < 10000; ++waited) {
                usleep(1000);
            }
        }
        ASSERT_FALSE(vorda_rel::exists(file)) << "run " << run << ": created before the start";
        close(go[1]);

        for (pid_t pid : masters) {
            const int status = vorda_rel::waitChild(pid, kWorkerTimeoutSeconds);
            EXPECT_EQ(status, 0) << "run " << run << ": master " << pid;
            f.failedMasters += status == 0 ? 0 : 1;
        }

        std::map<long long, long long> committed;
        for (int w = 1; w <= kMasters; ++w) {
            for (const auto& tx : vorda_rel::reportedTransactions(reportFile(w))) {
                committed.insert(tx);
            }
        }
        boost::shared_ptr<zo::vorda::DBIntf> db =
            vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion, rows);
        if (db->opendb(file, true) != 0) {
            ADD_FAILURE() << "run " << run << ": the file does not open";
            ++f.unsound;
            continue;
        }
        std::map<long long, vorda_rel::TxSummary> found;
        EXPECT_TRUE(vorda_rel::readTxSummary(db, found)) << "run " << run;
        // Every row once: a transaction's rows are complete only with each seq once, and no row
        // is there beside them.
        long long rowsFound = 0;
        for (const auto& entry : found) {
            rowsFound += entry.second.rows;
        }
        f.rowsThere += rowsFound;
        const std::string integrity = vorda_rel::integrityCheck(db);
        db->closedb();
        EXPECT_EQ(integrity, "ok") << "run " << run;
        f.unsound += integrity == "ok" ? 0 : 1;

        long long lostHere = 0;
        std::map<long long, int> lostByMaster;
        for (const auto& entry : committed) {
            f.committed += 1;
            f.rows += entry.second;
            auto it = found.find(entry.first);
            if (it == found.end()) {
                ++lostHere;
                ++lostByMaster[entry.first / kTxIdsPerMaster];
                f.lostRows += entry.second;
            } else if (!it->second.complete() || it->second.total != entry.second) {
                ++f.torn;
            }
        }
        for (const auto& entry : found) {
            f.unexpected += committed.count(entry.first) == 0 ? 1 : 0;
        }
        std::ostringstream whose;
        for (const auto& entry : lostByMaster) {
            whose << " master " << entry.first << ": " << entry.second << " tx;";
        }
        EXPECT_EQ(lostHere, 0) << "run " << run
                               << ": committed transactions missing:" << whose.str();
        f.lost += lostHere;
        f.runsWithLoss += lostHere == 0 ? 0 : 1;
    }
    EXPECT_EQ(f.torn, 0) << "transactions incomplete or doubled";
    EXPECT_EQ(f.rowsThere, f.rows) << "rows missing or there more than once";
    EXPECT_EQ(f.unexpected, 0) << "transactions present that no master reported committed";

    std::ostringstream figures;
    figures << "concurrent masters " << modeName
            << (rows == vorda_rel::TxRows::kept ? ", rows kept" : "") << ": " << kRuns
            << " missing files x " << kMasters << " masters x " << kTxPerMaster << " tx, "
            << f.committed << " tx committed (" << f.rows << " rows, " << f.rowsThere
            << " rows there), " << f.lost << " lost (" << f.lostRows << " rows, in "
            << f.runsWithLoss << " runs), " << f.torn << " torn, " << f.unexpected
            << " unexpected, " << f.failedMasters << " masters failed, " << f.unsound
            << " unsound files";
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir, log);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ConcurrentMasters,
                         ::testing::ValuesIn(vorda_rel::kTxVariants), vorda_rel::ParamName());

}  // namespace
