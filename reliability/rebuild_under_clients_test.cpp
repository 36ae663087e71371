// A master whose schema has a new version rebuilds the file while writer processes of the old
// version still have it open and keep committing. What they committed before the rebuild goes
// with the old version, by design. Commits acknowledged while the file stood emptied, or after
// the rebuild, must stay; no writer may take the rebuild for corruption and undo the upgrade;
// the file must stay sound and no transaction may be torn.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"
#include "vorda/db_intf.h"

namespace {

const int kWriters = 3;
const int kTxPerWriter = 400;
// Between two transactions of a writer: the rebuild then ends while they still write.
const int kPauseMillis = 2;

// The transactions a writer reported committed, in order.
std::vector<std::pair<long long, long long> > reported(const std::string& file) {
    std::vector<std::pair<long long, long long> > txs;
    std::ifstream in(file);
    long long tx = 0;
    long long rows = 0;
    while (in >> tx >> rows) {
        txs.push_back({tx, rows});
    }
    return txs;
}

class RebuildUnderClients : public ::testing::TestWithParam<zo::vorda::journalMode_t> {};

TEST_P(RebuildUnderClients, AcknowledgedCommitsStayAndTheUpgradeHolds) {
    const zo::vorda::journalMode_t mode = GetParam();
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("rebuild");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("rebuild.db");
    const std::string log = dir.file("workers.log");
    {
        boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(mode);
        ASSERT_EQ(db->opendb(file, true), 0);
        db->closedb();
    }
    std::vector<pid_t> writers;
    for (int w = 1; w <= kWriters; ++w) {
        writers.push_back(vorda_rel::spawnWorker(
            {"writer", file, modeName, std::to_string(w), std::to_string(kTxPerWriter),
             std::to_string(w), dir.file("committed." + std::to_string(w)), dir.file("go"),
             std::to_string(kPauseMillis)},
            log));
        ASSERT_GT(writers.back(), 0);
    }
    std::ofstream(dir.file("go")).put('1');
    // Let them commit a while, then rebuild for the next version under them.
    while (reported(dir.file("committed.1")).size() < 50) {
        usleep(1000);
    }
    auto reportedCounts = [&] {
        std::vector<size_t> counts;
        for (int w = 1; w <= kWriters; ++w) {
            counts.push_back(reported(dir.file("committed." + std::to_string(w))).size());
        }
        return counts;
    };
    // The moment the rebuild empties the file, as the writers' reports stood then.
    std::atomic<bool> rebuilt{false};
    std::vector<size_t> whenEmptied;
    std::thread watcher([&] {
        struct stat st;
        while (!rebuilt) {
            if (stat(file.c_str(), &st) == 0 && st.st_size == 0) {
                whenEmptied = reportedCounts();
                return;
            }
            usleep(100);
        }
    });
    boost::shared_ptr<zo::vorda::DBIntf> master =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion + 1);
    const int openRc = master->opendb(file, true);
    const std::vector<size_t> beforeRebuild = reportedCounts();
    rebuilt = true;
    watcher.join();
    if (whenEmptied.empty()) {
        whenEmptied = beforeRebuild;
    }
    ASSERT_EQ(openRc, 0);
    int writerFailures = 0;
    for (pid_t pid : writers) {
        writerFailures += vorda_rel::waitChild(pid, 100) == 0 ? 0 : 1;
    }
    std::map<long long, vorda_rel::TxSummary> found;
    const bool readable = vorda_rel::readTxSummary(master, found);
    const std::string integrity = vorda_rel::integrityCheck(master);
    const int version = master->createConnection()->getSchemaVersion();
    master->closedb();

    long long after = 0;
    long long afterLost = 0;
    long long before = 0;
    long long beforeKept = 0;
    long long during = 0;
    long long duringLost = 0;
    long long torn = 0;
    for (int w = 1; w <= kWriters; ++w) {
        std::vector<std::pair<long long, long long> > txs =
            reported(dir.file("committed." + std::to_string(w)));
        for (size_t i = 0; i < txs.size(); ++i) {
            auto it = found.find(txs[i].first);
            const bool there = it != found.end();
            torn += there && !it->second.complete() ? 1 : 0;
            // The boundary is known only to within the transactions in flight meanwhile.
            if (i < whenEmptied[w - 1]) {
                ++before;
                beforeKept += there ? 1 : 0;
            } else if (i < beforeRebuild[w - 1]) {
                ++during;
                duringLost += there ? 0 : 1;
            } else if (i > beforeRebuild[w - 1] + 1) {
                ++after;
                afterLost += there ? 0 : 1;
            }
        }
    }
    std::ostringstream figures;
    figures << "rebuild under clients " << modeName << ": " << kWriters << " writers, " << before
            << " tx committed before the rebuild (" << beforeKept << " kept), " << during
            << " while the file stood emptied (" << duringLost << " lost), " << after
            << " after it (" << afterLost << " lost), " << torn << " torn, " << writerFailures
            << " writers with failures, version " << version << " (master's "
            << vorda_rel::kTxSchemaVersion + 1 << "), integrity " << integrity;
    vorda_rel::printFigures(figures.str());
    EXPECT_TRUE(readable);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(duringLost, 0) << "commits acknowledged while the rebuild ran were lost";
    EXPECT_EQ(afterLost, 0) << "commits on the rebuilt file were lost";
    EXPECT_EQ(version, vorda_rel::kTxSchemaVersion + 1) << "an old writer undid the upgrade";
    if (HasFailure() || getenv("VORDA_REL_SHOW_LOG") != nullptr) {
        std::cerr << "worker log:\n" << vorda_rel::slurp(log);
        dir.keep();
    }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, RebuildUnderClients,
                         ::testing::Values(zo::vorda::JOURNAL_DELETE, zo::vorda::JOURNAL_WAL),
                         [](const ::testing::TestParamInfo<zo::vorda::journalMode_t>& info) {
                             return vorda_rel::journalModeName(info.param);
                         });

}  // namespace
