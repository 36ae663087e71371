// Writers in eight processes, each with its own database object on one file, and a reader in
// a ninth: every committed transaction must be there exactly once, the file sound, no client
// may see a failure (the library retries busy and locked results itself), and the reader may
// never see a transaction half written. Real sleeps: the contention is real.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "vek_debug_host.h"
#include "vorda/db_intf.h"

namespace {

// Each journal mode gets its own run on a fresh file. The test creates the file, starts the
// writers and the reader as processes, then creates "go" once all of them are started and "stop"
// once the last writer was waited for. After that it compares two maps keyed by transaction id:
// what the writers' report files list, and what a new master open reads back from the database.
// The differences feed both the expectations and the printed figures line.
const int kWriters = 8;
const int kTxPerWriter = 500;
// Given to each wait, not to the whole set: the writers are waited for one after another.
const int kWorkerTimeoutSeconds = 110;

class Contention : public ::testing::TestWithParam<zo::vorda::journalMode_t> {};

TEST_P(Contention, CommittedTransactionsSurviveWholeAndNoClientFails) {
    const zo::vorda::journalMode_t mode = GetParam();
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("contention");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("contention.db");
    const std::string log = dir.file("workers.log");

    // The master creates the file; the workers open it as clients.
    ASSERT_EQ(vorda_rel::createTxFile(file, mode), 0);

    std::vector<pid_t> writers;
    for (int w = 1; w <= kWriters; ++w) {
        // The number built from w and the mode differs from writer to writer: writer 3 gets 3000
        // plus the mode's value. Each writer also has its own report file, so reports never mix.
        writers.push_back(vorda_rel::spawnWorker(
            {"writer", file, modeName, std::to_string(w), std::to_string(kTxPerWriter),
             std::to_string(1000 * w + static_cast<int>(mode)),
             dir.file("committed." + std::to_string(w)), dir.file("go")},
            log));
        ASSERT_GT(writers.back(), 0);
    }
    pid_t reader = vorda_rel::spawnWorker({"reader", file, modeName, dir.file("stop")}, log);
    ASSERT_GT(reader, 0);
    // The temporary stream closes at the end of the statement, so the byte is written out before
    // the waiting starts.
    std::ofstream(dir.file("go")).put('1');

    int clientFailures = 0;
    // EXPECT, not ASSERT, so that a failed writer does not keep the loop from waiting for the
    // others.
    for (pid_t pid : writers) {
        int status = vorda_rel::waitChild(pid, kWorkerTimeoutSeconds);
        EXPECT_EQ(status, 0) << "writer " << pid;
        clientFailures += status == 0 ? 0 : 1;
    }
    std::ofstream(dir.file("stop")).put('1');
    int readerStatus = vorda_rel::waitChild(reader, 30);
    EXPECT_EQ(readerStatus, 0) << "the reader saw a torn transaction or a failed read";

    // What the writers reported committed.
    std::map<long long, long long> committed;
    long long committedRows = 0;
    for (int w = 1; w <= kWriters; ++w) {
        std::ifstream in(dir.file("committed." + std::to_string(w)));
        long long tx = 0;
        long long rows = 0;
        // Stops at the first thing that is not a pair of numbers; a missing report file simply
        // adds nothing, and the count check further down notices it.
        while (in >> tx >> rows) {
            committed[tx] = rows;
            // Summed beside the map on purpose: an id reported twice with 3 rows leaves one entry
            // but adds 6 here, so the row comparison would fail.
            committedRows += rows;
        }
    }

    boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(mode);
    vek_host::startCapture(1000);
    ASSERT_EQ(db->opendb(file, true), 0);
    std::map<long long, vorda_rel::TxSummary> found;
    ASSERT_TRUE(vorda_rel::readTxSummary(db, found));
    const std::string integrity = vorda_rel::integrityCheck(db);
    db->closedb();
    vek_host::stopCapture();
    EXPECT_EQ(integrity, "ok");

    long long lost = 0;
    long long torn = 0;
    long long extra = 0;
    long long foundRows = 0;
    for (const auto& entry : committed) {
        auto it = found.find(entry.first);
        if (it == found.end()) {
            ++lost;
        } else if (!it->second.complete() || it->second.total != entry.second) {
            // Also counts a transaction that is whole in itself but has another total than its
            // writer reported.
            ++torn;
        }
    }
    for (const auto& entry : found) {
        foundRows += entry.second.rows;
        extra += committed.count(entry.first) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0) << "committed transactions missing";
    EXPECT_EQ(torn, 0) << "transactions incomplete or duplicated";
    EXPECT_EQ(extra, 0) << "transactions present that no writer reported committed";
    // Needed beside the lost count, which looks only at reported transactions: 8 x 500 = 4000 must
    // have been reported at all.
    EXPECT_EQ(static_cast<long long>(committed.size()), kWriters * kTxPerWriter)
        << "transactions that failed in the writers";
    EXPECT_EQ(foundRows, committedRows);

    // The reader's own figures line, from the shared worker log.
    std::string readerFigures = "no figures";
    {
        std::istringstream lines(vorda_rel::slurp(log));
        std::string line;
        while (std::getline(lines, line)) {
            // Matches only at the start of a line; the prefix is 8 characters long, and the last
            // such line wins.
            if (line.rfind("reader: ", 0) == 0) {
                readerFigures = line.substr(8);
            }
        }
    }

    std::ostringstream figures;
    figures << "contention " << modeName << ": " << kWriters << " procs x " << kTxPerWriter
            << " tx, " << committed.size() << " tx committed, " << foundRows << " rows, " << lost
            << " lost, " << torn << " torn, " << extra << " unexpected, " << clientFailures
            << " client failures, reader " << (readerStatus == 0 ? "clean" : "FAILED") << " ("
            << readerFigures << ")"
            << ", integrity " << integrity;
    vorda_rel::printFigures(figures.str());
    // Comes last because HasFailure knows only the failures recorded so far.
    vorda_rel::keepOnFailure(HasFailure(), dir, log);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, Contention, ::testing::ValuesIn(vorda_rel::kJournalModes),
                         vorda_rel::ParamName());

}  // namespace
