// A writer process killed with SIGKILL at a random moment, a hundred times: inside a
// transaction, between statements, while it compacts, creates or rebuilds the file. Afterwards a
// master opens the file: it must pass the check without a rebuild (unless the kill hit one), be
// sound, hold every transaction the writer saw committed and no row of one it did not.
// And writers killed one after another while other writers and a reader go on with the file:
// the survivors, the writers started in their place and the reader see nothing lost or torn,
// and nobody rebuilds.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "vek_debug_host.h"
#include "vorda/db_intf.h"
#include "vorda/types.h"

namespace {

// Divisible by four, so the four combinations of journal mode and rebuilding get 25 runs each.
const int kRuns = 100;

// Reads what is in the pipe until the deadline (or EOF); true at EOF.
bool drain(int fd, std::string& into, long long deadline) {
    for (;;) {
        long long left = deadline - vorda_rel::nowMillis();
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return true;
        }
        into.append(buffer, static_cast<size_t>(got));
    }
}

// What the writer's reports say about the file it left behind.
struct Reported {
    // Stays false if the kill came before the writer had reported its file open; the file may then
    // be missing or half built.
    bool ready = false;
    bool inRebuild = false;                    // killed between "rebuild-start" and "rebuild-done"
    std::map<long long, long long> committed;  // since the last rebuild
    std::map<long long, long long> beforeRebuild;  // committed before an unfinished rebuild
    std::map<long long, long long> inFlight;       // begun, neither committed nor failed
    int failed = 0;
    std::string lastEvent;
};

// Replays the event lines in order. A transaction enters begun at "begin" and leaves it at
// "commit" or "failed", so what remains at the end was cut off by the kill.
Reported parseReports(const std::string& text) {
    Reported r;
    std::istringstream lines(text);
    std::string line;
    std::map<long long, long long> begun;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream words(line);
        std::string event;
        long long tx = 0;
        long long rows = 0;
        // Events without numbers, such as "ready", leave tx and rows at 0.
        words >> event >> tx >> rows;
        // Set before the branches, so events that have none are kept too; the callers look for
        // "vacuum-start" here to tell a kill during compaction.
        r.lastEvent = event;
        if (event == "ready") {
            r.ready = true;
        } else if (event == "begin") {
            begun[tx] = rows;
        } else if (event == "commit") {
            // The row count comes from the "begin" line, not from the "commit" line. The lookup
            // must come before the erase, which drops it.
            r.committed[tx] = begun[tx];
            begun.erase(tx);
        } else if (event == "failed") {
            ++r.failed;
            begun.erase(tx);
        } else if (event == "rebuild-start") {
            r.inRebuild = true;
            // The copy is needed because the outcome is open until "rebuild-done": the old
            // transactions may all still be there or all be gone.
            r.beforeRebuild = r.committed;
        } else if (event == "rebuild-done") {
            r.inRebuild = false;
            // A finished rebuild starts from an empty file, so the earlier commits are no longer
            // expected. Finding one of them later counts as uncommitted data.
            r.committed.clear();
            r.beforeRebuild.clear();
        }
    }
    r.inFlight = begun;
    // With "begin 1 8", "commit 1", "rebuild-start" and then the kill, beforeRebuild holds 1 -> 8
    // and committed ends up empty. Transaction 1 is then judged by the all-or-nothing rule and not
    // as a certain commit.
    if (r.inRebuild) {
        r.committed.clear();
    }
    return r;
}

// Where in the writer's work the kills fell, by its last report.
struct KillMoments {
    int inTx = 0;
    int between = 0;
    int inRebuild = 0;  // only writers that rebuild (REBUILDS 1) report one
    int inVacuum = 0;
    int beforeReady = 0;

    void count(const Reported& r) {
        if (!r.ready) {
            ++beforeReady;
        } else if (r.inRebuild) {
            ++inRebuild;
        } else if (r.lastEvent == "begin") {
            ++inTx;
        } else if (r.lastEvent == "vacuum-start") {
            ++inVacuum;
        } else {
            ++between;
        }
    }
};

struct Totals {
    int runs[2] = {0, 0};
    KillMoments killed;
    long long txChecked = 0;
    long long rows = 0;
    long long lost = 0;
    long long torn = 0;
    long long uncommitted = 0;
    int rebuiltWithoutCause = 0;
    int rebuiltWithCause = 0;
    int unsound = 0;
    int clientFailures = 0;
};

// Checks one run's file against the reports; adds to totals, records gtest failures.
void verifyRun(const std::string& file, zo::vorda::journalMode_t mode, const Reported& r,
               Totals& totals, int run) {
    // Opens as a master, since the question is whether this open repairs anything. Failures are
    // recorded without stopping, so one bad run still yields its other figures and the next runs
    // go ahead.
    boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(mode);
    vek_host::startCapture(3000);
    // Lines left from an earlier run would otherwise be taken for a rebuild in this one.
    vek_host::clearCaptured();
    int rc = db->opendb(file, true);
    bool rebuilt = false;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        // A rebuild is recognised by the wording of the library's log lines. If that wording
        // changes, this check and the similar ones further down must follow, or they no longer
        // notice anything.
        if (line.text.find("rebuild") != std::string::npos ||
            line.text.find("Repair needed") != std::string::npos) {
            rebuilt = true;
        }
    }
    vek_host::stopCapture();
    vek_host::clearCaptured();
    EXPECT_EQ(rc, 0) << "run " << run;
    // A rebuild has a cause if the file was perhaps not finished when the writer died, or if the
    // writer was itself in the middle of rebuilding it. After "ready" and outside a rebuild the
    // file has to open as it is.
    const bool rebuildAllowed = !r.ready || r.inRebuild;
    totals.rebuiltWithCause += rebuilt && rebuildAllowed ? 1 : 0;
    if (rebuilt && !rebuildAllowed) {
        ++totals.rebuiltWithoutCause;
        ADD_FAILURE() << "run " << run << ": the master rebuilt or repaired after a plain crash";
    }

    std::map<long long, vorda_rel::TxSummary> found;
    EXPECT_TRUE(vorda_rel::readTxSummary(db, found)) << "run " << run;
    const std::string integrity = vorda_rel::integrityCheck(db);
    db->closedb();
    if (integrity != "ok") {
        ++totals.unsound;
        ADD_FAILURE() << "run " << run << ": integrity_check says " << integrity;
    }

    // This map is empty after a kill inside a rebuild, so such a run adds nothing to txChecked;
    // its older transactions are looked at further down.
    for (const auto& entry : r.committed) {
        ++totals.txChecked;
        auto it = found.find(entry.first);
        if (it == found.end()) {
            ++totals.lost;
            ADD_FAILURE() << "run " << run << ": committed tx " << entry.first << " is missing";
        }
    }
    long long survivorsOfRebuild = 0;
    for (const auto& entry : found) {
        totals.rows += entry.second.rows;
        const long long tx = entry.first;
        // Applies to every transaction found, also to one in flight: it may be there or not, but
        // not in part.
        if (!entry.second.complete()) {
            ++totals.torn;
            ADD_FAILURE() << "run " << run << ": tx " << tx << " has " << entry.second.rows
                          << " of " << entry.second.total << " rows";
        }
        // A transaction in flight may be present, because the kill can fall between the commit in
        // the file and the report of it. Both outcomes are accepted.
        if (r.committed.count(tx) != 0 || r.inFlight.count(tx) != 0) {
            continue;
        }
        if (r.beforeRebuild.count(tx) != 0) {
            // Counted here and judged after the loop: of 40 earlier transactions, 0 or 40 may be
            // left, while 17 is a failure. Such a failure adds one to lost, not 23.
            ++survivorsOfRebuild;
            continue;
        }
        ++totals.uncommitted;
        ADD_FAILURE() << "run " << run << ": tx " << tx << " is there but was never committed";
    }
    // A rebuild cut short leaves the old file whole or an empty one, nothing in between.
    if (survivorsOfRebuild != 0 &&
        survivorsOfRebuild != static_cast<long long>(r.beforeRebuild.size())) {
        ++totals.lost;
        ADD_FAILURE() << "run " << run << ": " << survivorsOfRebuild << " of "
                      << r.beforeRebuild.size() << " transactions survived an unfinished rebuild";
    }
}

TEST(Crash, KilledWriterLeavesEveryCommittedTransactionAndNothingElse) {
    vorda_rel::TempDir dir("crash");
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.file("workers.log");
    std::mt19937 random(20261222);
    Totals totals;

    for (int run = 0; run < kRuns; ++run) {
        const zo::vorda::journalMode_t mode =
            run % 2 == 0 ? zo::vorda::JOURNAL_DELETE : zo::vorda::JOURNAL_WAL;
        const bool rebuilds = run % 4 >= 2;
        const std::string runDir = dir.file("run-" + std::to_string(run));
        ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
        const std::string file = runDir + "/crash.db";

        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = vorda_rel::spawnWorker(
            {"crash-writer", file, vorda_rel::journalModeName(mode), std::to_string(run),
             rebuilds ? "1" : "0", std::to_string(fds[1])},
            log, fds[1]);
        ASSERT_GT(pid, 0);
        close(fds[1]);

        // One run in ten is killed while the writer creates the file; the others at a random
        // moment of up to 40 ms of writing.
        std::string reports;
        if (random() % 10 == 0) {
            drain(fds[0], reports, vorda_rel::nowMillis() + static_cast<long long>(random() % 4));
        } else {
            long long deadline = vorda_rel::nowMillis() + 10000;
            while (reports.find("ready\n") == std::string::npos &&
                   vorda_rel::nowMillis() < deadline) {
                if (drain(fds[0], reports, vorda_rel::nowMillis() + 5)) {
                    break;
                }
            }
            drain(fds[0], reports, vorda_rel::nowMillis() + static_cast<long long>(random() % 41));
        }
        kill(pid, SIGKILL);
        int status = vorda_rel::waitChild(pid, 10);
        drain(fds[0], reports, vorda_rel::nowMillis() + 1000);
        close(fds[0]);
        EXPECT_EQ(status, 128 + SIGKILL) << "run " << run << ": the writer ended by itself";

        Reported r = parseReports(reports);
        ++totals.runs[mode == zo::vorda::JOURNAL_WAL ? 1 : 0];
        totals.clientFailures += r.failed;
        totals.killed.count(r);
        verifyRun(file, mode, r, totals, run);
    }
    EXPECT_EQ(totals.clientFailures, 0) << "transactions failed in the writer";

    std::ostringstream figures;
    figures << "crash: " << kRuns << " kills (" << totals.runs[0] << " DELETE, " << totals.runs[1]
            << " WAL): " << totals.killed.inTx << " in a tx, " << totals.killed.between
            << " between tx, " << totals.killed.inVacuum << " in a compaction, "
            << totals.killed.inRebuild << " in a rebuild, " << totals.killed.beforeReady
            << " while opening; " << totals.txChecked << " committed tx checked, " << totals.rows
            << " rows, " << totals.lost << " lost, " << totals.torn << " torn, "
            << totals.uncommitted << " uncommitted present, " << totals.rebuiltWithCause
            << " rebuilds after those kills, " << totals.rebuiltWithoutCause
            << " needless rebuilds, " << totals.unsound << " unsound files, "
            << totals.clientFailures << " client failures";
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir, log);
}

// --- Killed among running writers ----------------------------------------------------------

const int kRunningWriters = 4;
// With the four writers killed at the end this makes 34 kills and as many writer processes.
const int kKillsAmongWriters = 30;
// A writer's transaction ids start at its number (one per process started) times this.
const long long kTxIdsPerWriterProcess = 1000000;

// One writer process of the running set and what it reported so far.
struct WriterSlot {
    // A slot outlives its writers: after a kill the replacement is put into the same one. It holds
    // the read end of the pipe, which killWriter closes.
    pid_t pid = -1;
    int fd = -1;
    bool ended = false;  // the report pipe reached its end
    std::string reports;
};

// Overwrites the slot without closing the old descriptor, so a slot in use must go through
// killWriter first. False means that the pipe or the process could not be made.
bool startWriter(WriterSlot& slot, const std::string& file, zo::vorda::journalMode_t mode,
                 int number, const std::string& log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // Clears the predecessor's reports and its end mark. A leftover "ready" line would make the
    // new writer look ready at once, and a leftover end mark would keep its pipe from being read.
    slot = WriterSlot();
    // The "0" turns rebuilding off, since a rebuild would wipe what the other writers committed.
    // The last argument is the first transaction id: process 3 starts at 3000001 and process 4 at
    // 4000001, so ids stay apart as long as a writer makes fewer than a million.
    slot.pid = vorda_rel::spawnWorker(
        {"crash-writer", file, vorda_rel::journalModeName(mode), std::to_string(number), "0",
         std::to_string(fds[1]), std::to_string(number * kTxIdsPerWriterProcess + 1)},
        log, fds[1]);
    close(fds[1]);
    slot.fd = fds[0];
    return slot.pid > 0;
}

// Reads what the running writers report until the deadline, so that none blocks on a full
// pipe.
void drainWriters(std::vector<WriterSlot>& slots, long long deadline) {
    for (;;) {
        std::vector<struct pollfd> polls;
        std::vector<WriterSlot*> polled;
        for (WriterSlot& slot : slots) {
            if (!slot.ended) {
                polls.push_back({slot.fd, POLLIN, 0});
                polled.push_back(&slot);
            }
        }
        const long long left = deadline - vorda_rel::nowMillis();
        const int ready = poll(polls.data(), polls.size(), left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(polls[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                polled[i]->reports.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                polled[i]->ended = true;
            }
        }
    }
}

struct AmongWritersTotals {
    KillMoments killed;
    int endedByItself = 0;
    int clientFailures = 0;
    std::map<long long, long long> committed;  // of every writer: tx -> rows
    std::set<long long> inFlight;
};

// Kills the slot's writer and takes in what it reported, to its last line.
void killWriter(WriterSlot& slot, AmongWritersTotals& totals) {
    kill(slot.pid, SIGKILL);
    const int status = vorda_rel::waitChild(slot.pid, 10);
    if (status != 128 + SIGKILL) {
        ++totals.endedByItself;
        ADD_FAILURE() << "writer " << slot.pid << " ended by itself: " << status;
    }
    if (!slot.ended) {
        drain(slot.fd, slot.reports, vorda_rel::nowMillis() + 1000);
    }
    close(slot.fd);
    const Reported r = parseReports(slot.reports);
    totals.clientFailures += r.failed;
    totals.killed.count(r);
    totals.committed.insert(r.committed.begin(), r.committed.end());
    for (const auto& entry : r.inFlight) {
        totals.inFlight.insert(entry.first);
    }
}

class CrashAmongWriters : public ::testing::TestWithParam<zo::vorda::journalMode_t> {};

TEST_P(CrashAmongWriters, KilledWritersLoseNothingOfTheOthersAndNobodyRebuilds) {
    const zo::vorda::journalMode_t mode = GetParam();
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("crash-among");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("crash.db");
    const std::string log = dir.file("workers.log");
    std::mt19937 random(20261223 + static_cast<unsigned>(mode));
    ASSERT_EQ(vorda_rel::createTxFile(file, mode), 0);

    pid_t reader = vorda_rel::spawnWorker({"reader", file, modeName, dir.file("stop")}, log);
    ASSERT_GT(reader, 0);
    int started = 0;
    std::vector<WriterSlot> slots(kRunningWriters);
    for (WriterSlot& slot : slots) {
        ASSERT_TRUE(startWriter(slot, file, mode, ++started, log));
    }
    // One writer at a time dies at a random moment while the others write; another takes its
    // place. At the end the last ones die too.
    AmongWritersTotals totals;
    for (int kill = 0; kill < kKillsAmongWriters; ++kill) {
        drainWriters(slots, vorda_rel::nowMillis() + 20 + static_cast<long long>(random() % 131));
        // Most kills hit a writer at work; every sixth one any writer, often one still opening.
        std::vector<WriterSlot*> candidates;
        for (WriterSlot& slot : slots) {
            if (kill % 6 == 5 || slot.reports.find("ready\n") != std::string::npos) {
                candidates.push_back(&slot);
            }
        }
        if (candidates.empty()) {
            for (WriterSlot& slot : slots) {
                candidates.push_back(&slot);
            }
        }
        WriterSlot& victim = *candidates[random() % candidates.size()];
        killWriter(victim, totals);
        ASSERT_TRUE(startWriter(victim, file, mode, ++started, log));
    }
    drainWriters(slots, vorda_rel::nowMillis() + 30);
    for (WriterSlot& slot : slots) {
        killWriter(slot, totals);
    }
    std::ofstream(dir.file("stop")).put('1');
    const int readerStatus = vorda_rel::waitChild(reader, 30);
    EXPECT_EQ(readerStatus, 0) << "the reader saw a torn transaction, a loss or a failed read";

    boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(mode);
    vek_host::startCapture(3000);
    vek_host::clearCaptured();
    EXPECT_EQ(db->opendb(file, true), 0);
    long long rebuilds = 0;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        rebuilds += line.text.find("rebuild") != std::string::npos ||
                            line.text.find("Repair needed") != std::string::npos
                        ? 1
                        : 0;
    }
    vek_host::stopCapture();
    vek_host::clearCaptured();
    std::map<long long, vorda_rel::TxSummary> found;
    EXPECT_TRUE(vorda_rel::readTxSummary(db, found));
    const std::string integrity = vorda_rel::integrityCheck(db);
    db->closedb();
    // The writers open as masters: one that started on the file a killed one left behind must
    // have found nothing to rebuild or repair either.
    {
        std::istringstream lines(vorda_rel::slurp(log));
        std::string line;
        while (std::getline(lines, line)) {
            rebuilds += line.find("rebuilding") != std::string::npos ||
                                line.find("Repair needed") != std::string::npos
                            ? 1
                            : 0;
        }
    }

    long long lost = 0;
    long long torn = 0;
    long long uncommitted = 0;
    long long rows = 0;
    for (const auto& entry : totals.committed) {
        lost += found.count(entry.first) != 0 ? 0 : 1;
    }
    for (const auto& entry : found) {
        rows += entry.second.rows;
        auto committed = totals.committed.find(entry.first);
        const bool whole = entry.second.complete() && (committed == totals.committed.end() ||
                                                       committed->second == entry.second.total);
        torn += whole ? 0 : 1;
        const bool known =
            committed != totals.committed.end() || totals.inFlight.count(entry.first) != 0;
        uncommitted += known ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << "committed transactions missing";
    EXPECT_EQ(torn, 0) << "transactions incomplete";
    EXPECT_EQ(uncommitted, 0) << "transactions there that no writer had begun";
    EXPECT_EQ(rebuilds, 0) << "a master rebuilt or repaired after plain crashes";
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(totals.clientFailures, 0) << "transactions failed in the writers";

    std::ostringstream figures;
    figures << "crash among writers " << modeName << ": " << kRunningWriters
            << " writers and a reader, " << kKillsAmongWriters + kRunningWriters << " kills ("
            << totals.killed.inTx << " in a tx, " << totals.killed.between << " between tx, "
            << totals.killed.inVacuum << " in a compaction, " << totals.killed.beforeReady
            << " while opening, " << totals.endedByItself << " ended by itself); "
            << totals.committed.size() << " committed tx checked, " << rows << " rows, " << lost
            << " lost, " << torn << " torn, " << uncommitted << " uncommitted present, " << rebuilds
            << " rebuild lines, reader " << (readerStatus == 0 ? "clean" : "FAILED") << ", "
            << totals.clientFailures << " client failures, integrity " << integrity;
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir, log);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashAmongWriters,
                         ::testing::ValuesIn(vorda_rel::kJournalModes), vorda_rel::ParamName());

}  // namespace
