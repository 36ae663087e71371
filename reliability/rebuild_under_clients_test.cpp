// A master whose schema has a new version rebuilds the file while writer processes of the old
// version still have it open and keep committing. The rebuild is one exclusive transaction:
// what they committed before it goes with the old version, by design, unless the transaction
// table is kept, and every commit after it must stay. The reports tell the two apart only while
// the master's open runs: a transaction reported before the open began is gone (or there, when
// kept), one reported after it returned is there, and of those in between each writer's that
// are there are the last ones (all of them, when kept). No writer may take the rebuild for
// corruption and undo the upgrade; the file must stay sound and no transaction may be torn.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "vorda/db_intf.h"

namespace {

const int kWriters = 3;
const int kTxPerWriter = 400;
// Between two transactions of a writer: the rebuild then ends while they still write.
const int kPauseMillis = 2;

class RebuildUnderClients : public ::testing::TestWithParam<vorda_rel::TxVariant> {};

TEST_P(RebuildUnderClients, AcknowledgedCommitsStayAndTheUpgradeHolds) {
    const zo::vorda::journalMode_t mode = GetParam().mode;
    const vorda_rel::TxRows rows = GetParam().rows;
    const bool kept = rows == vorda_rel::TxRows::kept;
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("rebuild");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("rebuild.db");
    const std::string log = dir.file("workers.log");
    ASSERT_EQ(vorda_rel::createTxFile(file, mode, vorda_rel::kTxSchemaVersion, rows), 0);
    std::vector<pid_t> writers;
    for (int w = 1; w <= kWriters; ++w) {
        writers.push_back(vorda_rel::spawnWorker(
            {"writer", file, modeName, std::to_string(w), std::to_string(kTxPerWriter),
             std::to_string(w), dir.file("committed." + std::to_string(w)), dir.file("go"),
             std::to_string(kPauseMillis), vorda_rel::txRowsName(rows)},
            log));
        ASSERT_GT(writers.back(), 0);
    }
    std::ofstream(dir.file("go")).put('1');
    // Let them commit a while, then rebuild for the next version under them.
    while (vorda_rel::reportedTransactions(dir.file("committed.1")).size() < 50) {
        usleep(1000);
    }
    auto reportedCounts = [&] {
        std::vector<size_t> counts;
        for (int w = 1; w <= kWriters; ++w) {
            counts.push_back(
                vorda_rel::reportedTransactions(dir.file("committed." + std::to_string(w))).size());
        }
        return counts;
    };
    boost::shared_ptr<zo::vorda::DBIntf> master =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion + 1, rows);
    const std::vector<size_t> beforeOpen = reportedCounts();
    const int openRc = master->opendb(file, true);
    const std::vector<size_t> afterOpen = reportedCounts();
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

    long long before = 0;
    long long beforeThere = 0;
    long long during = 0;
    long long duringThere = 0;
    long long gaps = 0;  // a transaction gone after one of the same writer that is there
    long long after = 0;
    long long afterLost = 0;
    long long torn = 0;
    for (int w = 1; w <= kWriters; ++w) {
        std::vector<std::pair<long long, long long> > txs =
            vorda_rel::reportedTransactions(dir.file("committed." + std::to_string(w)));
        bool seenThere = false;
        for (size_t i = 0; i < txs.size(); ++i) {
            auto it = found.find(txs[i].first);
            const bool there = it != found.end();
            torn += there && (!it->second.complete() || it->second.total != txs[i].second) ? 1 : 0;
            // A commit returns a moment before its report: the first two reported after the
            // open returned are counted as in flight meanwhile.
            if (i < beforeOpen[w - 1]) {
                ++before;
                beforeThere += there ? 1 : 0;
            } else if (i < afterOpen[w - 1] + 2) {
                ++during;
                duringThere += there ? 1 : 0;
                gaps += seenThere && !there ? 1 : 0;
                seenThere = seenThere || there;
            } else {
                ++after;
                afterLost += there ? 0 : 1;
            }
        }
    }
    std::ostringstream figures;
    figures << "rebuild under clients " << modeName << (kept ? ", rows kept" : "") << ": "
            << kWriters << " writers, " << before << " tx committed before the master's open ("
            << beforeThere << " there), " << during << " while it ran (" << duringThere
            << " there, " << gaps << " gaps), " << after << " after it (" << afterLost << " lost), "
            << torn << " torn, " << writerFailures << " writers with failures, version " << version
            << " (master's " << vorda_rel::kTxSchemaVersion + 1 << "), integrity " << integrity;
    vorda_rel::printFigures(figures.str());
    EXPECT_TRUE(readable);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(beforeThere, kept ? before : 0)
        << (kept ? "kept rows were lost" : "rows of the old version survived the rebuild");
    if (kept) {
        EXPECT_EQ(duringThere, during) << "kept rows were lost";
    }
    EXPECT_EQ(gaps, 0) << "commits acknowledged while the rebuild ran were lost";
    EXPECT_EQ(afterLost, 0) << "commits on the rebuilt file were lost";
    EXPECT_EQ(version, vorda_rel::kTxSchemaVersion + 1) << "an old writer undid the upgrade";
    // VORDA_REL_SHOW_LOG set: the log and the directory of a run that passed as well.
    const bool showLog = getenv("VORDA_REL_SHOW_LOG") != nullptr;
    vorda_rel::keepOnFailure(HasFailure() || showLog, dir, log);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, RebuildUnderClients,
                         ::testing::ValuesIn(vorda_rel::kTxVariants), vorda_rel::ParamName());

}  // namespace
