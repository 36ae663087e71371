// Power cuts under the library. A writer child, forked from the scenario, runs on the
// fault-injecting VFS (tests/support/fault_vfs.h): it opens the file through libvorda as master
// and commits transactions until the VFS cuts the power at a seeded write or sync, leaving
// every file as durable storage would, torn where it was written since its last sync. The
// scenario then opens the file as master through the library and checks it: integrity_check
// is "ok"; nothing was rebuilt or repaired (no such log line, and the row count read raw before
// and after the open agree); every acknowledged transaction is there, except that in WAL mode
// with synchronous NORMAL the last ones may be missing, in order; no transaction is torn; none
// is there that was neither acknowledged nor in flight. Journal modes DELETE and WAL with
// synchronous FULL and NORMAL; the cuts fall among commits and compactions, into the file's
// first creation, into a version upgrade in place, into the rebuild of a damaged file (a page
// of its table and index overwritten, or its header: not a database), into the rebuild of a
// damaged file whose table is kept (a leaf of it overwritten), into the repair of a missing table
// and into a closedb. A cut into the rebuild must leave the damaged file as it was or the rebuilt
// one (for a file that is not a database also the emptied one), never a file the check accepts
// with some of the old rows; a cut into the rebuild with the kept table must leave the damaged
// file as it was or the rebuilt one with exactly the old rows outside the damaged leaf, and the
// master's open then ends with exactly those; a cut into the repair must leave every old row,
// with the table created or not.
//
// Knobs for hunting: VORDA_REL_POWER_CUT_CUTS (cuts among commits per combination, default
// 1000; the other phases get a tenth of it each), VORDA_REL_POWER_CUT_SECONDS (the budget of
// each combination, default 60) and VORDA_REL_POWER_CUT_SEED (a failure prints the seed it ran
// with; the same seed replays the same cuts).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "damaged_file.h"
#include "fault_vfs.h"
#include "raw_sql.h"
#include "scenario.h"
#include "table_leaves.h"
#include "vek_debug_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"

namespace {

using vorda_test::CutAt;
using vorda_test::FaultVfs;
using vorda_test::PowerCut;
using vorda_test::TornWrites;
using zo::vorda::journalMode_t;
using zo::vorda::syncMode_t;

const int kDefaultCuts = 1000;
const int kDefaultSeconds = 60;
const unsigned kDefaultSeed = 20261223;
// A file takes this many cuts among commits before a fresh one is started.
const int kCutsPerFile = 25;
const int kTransactionsPerRun = 6;
const int kMaxRowsPerTx = 20;
// Transactions of the old version in the file a version upgrade starts from; the kept rebuild's
// file has kKeptTransactionsBefore of them, enough rows for several leaves.
const int kTransactionsBeforeUpgrade = 4;
const int kKeptTransactionsBefore = 100;
// The first transaction of a writer on a file with old transactions.
const long long kFirstWriterTx = 1001;
const int kChildSeconds = 60;
// Failing runs whose reports, log and files are printed and kept.
const int kFailuresShown = 5;

struct Combination {
    journalMode_t journal;
    syncMode_t sync;
};

std::string combinationName(const Combination& c) {
    return vorda_rel::journalModeName(c.journal) +
           (c.sync == zo::vorda::SYNC_NORMAL ? "/NORMAL" : "/FULL");
}

// In WAL mode with synchronous NORMAL SQLite syncs the WAL at checkpoints only: the last
// commits before a cut may go. Everywhere else a commit that returned stays.
bool everyCommitDurable(const Combination& c) {
    return !(c.journal == zo::vorda::JOURNAL_WAL && c.sync == zo::vorda::SYNC_NORMAL);
}

// What the writer does and where its cut falls.
enum class Phase {
    Commits,     // transactions and compactions on a file that earlier runs left sound
    Creation,    // the master's open creates the file; the cut falls into the creation
    Upgrade,     // the master opens with the next version and rebuilds; the cut falls into it
    Close,       // transactions, then a closedb the cut falls into (or right after)
    Rebuild,     // the master's open meets a damaged file and rebuilds it; the cut falls into it
    Repair,      // the master's open finds a table missing and creates it; the cut falls into it
    KeptRebuild  // as Rebuild, for a file whose transaction table is kept and a leaf of it damaged
};
const Phase kPhases[] = {Phase::Creation, Phase::Upgrade, Phase::Rebuild, Phase::KeptRebuild,
                         Phase::Repair,   Phase::Close,   Phase::Commits};
const int kPhaseCount = 7;

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::Commits:
            return "commits";
        case Phase::Creation:
            return "creation";
        case Phase::Upgrade:
            return "upgrade";
        case Phase::Close:
            return "close";
        case Phase::Rebuild:
            return "rebuild";
        case Phase::Repair:
            return "repair";
        case Phase::KeptRebuild:
            return "kept rebuild";
    }
    return "?";
}

// Whether the master's open of the phase is where its cut falls.
bool cutInOpen(Phase phase) {
    return phase == Phase::Creation || phase == Phase::Upgrade || phase == Phase::Rebuild ||
           phase == Phase::KeptRebuild || phase == Phase::Repair;
}

// The table that the repair phase's schema has and its files lack.
const char* const kRepairedTable = "extra";

// A database object of the transaction schema, with the repaired table in the repair phase, and
// with the transaction table kept and the integrity check at the open in the kept rebuild's.
boost::shared_ptr<zo::vorda::DBIntf> makeDatabase(Phase phase, journalMode_t journal, int version) {
    boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(journal, version);
    if (phase == Phase::Repair) {
        boost::shared_ptr<zo::vorda::Schema> schema = vorda_rel::txSchema(version);
        schema->setTable(kRepairedTable,
                         "CREATE TABLE extra(id INTEGER PRIMARY KEY, label TEXT NOT NULL);");
        db->setSchema(schema);
    } else if (phase == Phase::KeptRebuild) {
        boost::shared_ptr<zo::vorda::Schema> schema =
            vorda_rel::txSchema(version, vorda_rel::TxRows::kept);
        schema->setIntegrityCheck(true);
        db->setSchema(schema);
    }
    return db;
}

// Whether a log line tells of a rebuild, or of the version check that leads to one.
bool rebuildLine(const std::string& text) {
    return text.find("rebuil") != std::string::npos ||
           text.find("Wrong version") != std::string::npos ||
           text.find("emptied") != std::string::npos;
}

// Whether a log line tells of a repair.
bool repairLine(const std::string& text) {
    return text.find("Repair needed") != std::string::npos ||
           text.find("recreate table") != std::string::npos;
}

// Whether a text of log lines has a line of which tells is true.
template <typename Tells>
bool tellsOf(const std::string& lines, Tells tells) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        if (tells(line)) {
            return true;
        }
    }
    return false;
}

bool tellsOfRebuildOrRepair(const std::string& lines) {
    return tellsOf(lines,
                   [](const std::string& line) { return rebuildLine(line) || repairLine(line); });
}

// What the lines of a master's session told.
struct Told {
    bool rebuilt = false;
    bool repaired = false;
};

// Runs fn with the log lines of level 3000 and below captured; what they tell of rebuilds and
// repairs. The lines are appended to lines.
template <typename Fn>
Told capturingRebuilds(Fn fn, std::string& lines) {
    vek_host::startCapture(3000);
    vek_host::clearCaptured();
    fn();
    Told told;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        told.rebuilt = told.rebuilt || rebuildLine(line.text);
        told.repaired = told.repaired || repairLine(line.text);
        lines += std::to_string(line.level) + " " + line.text + "\n";
    }
    vek_host::stopCapture();
    vek_host::clearCaptured();
    return told;
}

// One transaction of `rows` inserts: 0 when COMMIT returned success, else the failing code
// (the transaction is then rolled back).
int runTransaction(zo::vorda::Connection& connection, zo::vorda::Command& insert, long long tx,
                   int rows) {
    int rc = connection.startTransaction();
    for (int seq = 0; rc >= 0 && seq < rows; ++seq) {
        insert.resetStatement();
        insert.bind(1, tx);
        insert.bind(2, seq);
        insert.bind(3, rows);
        insert.bind(4, 0);
        rc = insert.executeNonQuery();
        rc = rc == 1 ? 0 : (rc < 0 ? rc : zo::vorda::VORDA_ERR_FAILED);
    }
    if (rc >= 0) {
        rc = connection.commitTransaction();
    }
    if (rc < 0) {
        connection.rollbackTransaction();
        return rc;
    }
    return 0;
}

// --- The writer child ----------------------------------------------------------------------

struct RunPlan {
    Phase phase;
    Combination combination;
    std::string file;
    int version;        // the schema version the writer opens with
    long long firstTx;  // the id of its first transaction
    unsigned seed;      // its transaction sizes and compactions
    PowerCut cut;       // armed at its start, or right before its closedb in Phase::Close
};

// Writes one report line with one write(2): "EVENT WRITES SYNCS A B", the counts being the
// writes and syncs since the cut was armed.
void report(int fd, const char* event, long long a = 0, long long b = 0) {
    FaultVfs& vfs = FaultVfs::install();
    char line[128];
    const int length =
        snprintf(line, sizeof line, "%s %lld %lld %lld %lld\n", event,
                 vfs.calls(vorda_test::Call::Write), vfs.calls(vorda_test::Call::Sync), a, b);
    if (length > 0 && length < static_cast<int>(sizeof line)) {
        const ssize_t ignored = write(fd, line, static_cast<size_t>(length));
        (void)ignored;
    }
}

// The writer: what the plan says, reported line by line, until the cut ends it (exit status
// kPowerCutExitStatus) or it ends by itself (0). Its log lines up to the warnings, a rebuild's
// among them, go to logFd as they are written, so that the cut loses none.
[[noreturn]] void writerChild(const RunPlan& plan, int reportFd, int logFd) {
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    vek_host::setThreshold(3000);
    FaultVfs& vfs = FaultVfs::install();
    vfs.markAllDurable();
    vfs.setRealSyncs(false);
    vfs.resetCounters();
    if (plan.phase != Phase::Close) {
        vfs.armPowerCut(plan.cut);
    }
    report(reportFd, "start");
    boost::shared_ptr<zo::vorda::DBIntf> db =
        makeDatabase(plan.phase, plan.combination.journal, plan.version);
    db->setSyncMode(plan.combination.sync);
    int rc = db->opendb(plan.file, true);
    report(reportFd, "ready", rc);
    if (rc == 0) {
        boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
        boost::shared_ptr<zo::vorda::Command> insert = connection->createCommand();
        insert->prepareStatement(vorda_rel::kInsertSql);
        std::mt19937 random(plan.seed);
        for (int i = 0; i < kTransactionsPerRun; ++i) {
            if (plan.phase == Phase::Commits && random() % 10 == 0) {
                // A compaction rewrites the whole file through the journal or the WAL.
                report(reportFd, "vacuum");
                connection->reduceDB();
                report(reportFd, "vacuumed");
            }
            const long long tx = plan.firstTx + i;
            const int rows = 1 + static_cast<int>(random() % kMaxRowsPerTx);
            report(reportFd, "begin", tx, rows);
            rc = runTransaction(*connection, *insert, tx, rows);
            report(reportFd, rc == 0 ? "commit" : "failed", tx, rc);
        }
    }
    if (plan.phase == Phase::Close) {
        vfs.resetCounters();
        vfs.armPowerCut(plan.cut);
    }
    report(reportFd, "close");
    db->closedb();
    report(reportFd, "closed");
    if (plan.phase == Phase::Close) {
        // The cut fell after the closedb: everything acknowledged must be durable by now.
        vfs.cutPowerNow(plan.cut.seed, TornWrites::Random);
    }
    _exit(0);
}

struct Calls {
    long long writes = 0;
    long long syncs = 0;
};

// What the writer's reports say.
struct RunReport {
    std::string text;
    bool ready = false;
    std::vector<long long> acknowledged;  // in order
    long long inFlight = 0;               // begun, neither committed nor failed
    bool closed = false;
    std::string lastEvent;
    Calls atReady;
    Calls atEnd;
    std::vector<std::string> failures;  // an open or a transaction that failed
};

RunReport parseReport(const std::string& text) {
    RunReport r;
    r.text = text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string event;
        Calls calls;
        long long a = 0;
        long long b = 0;
        if (!(words >> event >> calls.writes >> calls.syncs)) {
            continue;
        }
        words >> a >> b;
        r.lastEvent = event;
        r.atEnd = calls;
        if (event == "ready") {
            r.ready = true;
            r.atReady = calls;
            if (a != 0) {
                r.failures.push_back("opendb returned " + std::to_string(a));
            }
        } else if (event == "begin") {
            r.inFlight = a;
        } else if (event == "commit") {
            r.acknowledged.push_back(a);
            r.inFlight = 0;
        } else if (event == "failed") {
            r.failures.push_back("tx " + std::to_string(a) + " failed with " + std::to_string(b));
            r.inFlight = 0;
        } else if (event == "closed") {
            r.closed = true;
        }
    }
    return r;
}

// Forks the writer and collects its reports; status is its exit status (128 + signal, or -1
// when it had to be killed).
RunReport runWriter(const RunPlan& plan, const std::string& logFile, int& status) {
    status = -1;
    int fds[2];
    const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the writer: " << strerror(errno);
        return RunReport();
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        writerChild(plan, fds[1], logFd);
    }
    close(fds[1]);
    close(logFd);
    std::string text;
    const long long deadline = vorda_rel::nowMillis() + kChildSeconds * 1000;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        const long long left = deadline - vorda_rel::nowMillis();
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ready > 0 ? read(fds[0], buffer, sizeof buffer) : 0;
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (ready == 0 && pid > 0) {
                kill(pid, SIGKILL);  // stalled: the wait below reports it
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (pid > 0) {
        status = vorda_rel::waitChild(pid, 10);
    }
    return parseReport(text);
}

// --- Checking what the cut left ------------------------------------------------------------

// The file's integrity, version and row counts read by a handle of the test's own, on a copy
// of the files as the cut left them, so that the library's open is the first one after the cut.
struct RawView {
    std::string integrity;  // the first line of integrity_check, or "<error N>"
    long long version = -1;
    long long rows = -1;         // -1 when the table cannot be read
    long long oldRows = -1;      // of the transactions committed before the writer
    bool repairedTable = false;  // the repair phase's table is there
    std::string oldIds;          // the row ids of the transactions before the writer's, in order
    std::string content;         // the copy, once its handle rolled back or checkpointed
};

// The row ids of the transactions before the writer's first, in order, read raw.
std::string oldRowIds(const std::string& file) {
    return vorda_test::rawValue(file,
                                "SELECT group_concat(id) FROM (SELECT id FROM txrows WHERE tx < " +
                                    std::to_string(kFirstWriterTx) + " ORDER BY id)");
}

RawView rawView(const std::string& file, const std::string& copyDir) {
    std::error_code ignored;
    std::filesystem::remove_all(copyDir, ignored);
    std::filesystem::create_directories(copyDir, ignored);
    const std::string copy = copyDir + "/" + std::filesystem::path(file).filename().string();
    for (const char* suffix : {"", "-journal", "-wal"}) {
        if (vorda_rel::exists(file + suffix)) {
            std::filesystem::copy_file(file + suffix, copy + suffix, ignored);
        }
    }
    RawView view;
    if (vorda_rel::exists(copy)) {
        // First: the handle rolls back a hot journal or recovers a WAL, as any first reader.
        view.integrity = vorda_test::rawValue(copy, "PRAGMA integrity_check");
        view.version = vorda_test::rawScalar(copy, "PRAGMA user_version");
        view.rows = vorda_test::rawScalar(copy, "SELECT COUNT(*) FROM txrows");
        view.oldRows = vorda_test::rawScalar(copy, "SELECT COUNT(*) FROM txrows WHERE tx <= " +
                                                       std::to_string(kTransactionsBeforeUpgrade));
        view.repairedTable =
            vorda_test::rawScalar(copy, std::string("SELECT COUNT(*) FROM sqlite_master WHERE "
                                                    "name = '") +
                                            kRepairedTable + "'") == 1;
        view.oldIds = oldRowIds(copy);
        view.content = vorda_rel::slurp(copy);
    }
    return view;
}

struct Totals {
    int uncut = 0;
    std::map<std::string, int> moments;
    long long acknowledgedChecked = 0;
    long long lost = 0;
    long long lastCommitsGone = 0;  // allowed: WAL with synchronous NORMAL
    long long torn = 0;
    long long unacknowledgedPresent = 0;
    int rebuildsAfterCut = 0;  // allowed: the cut fell into a creation, upgrade or rebuild
    int repairsAfterCut = 0;   // allowed: the cut fell into a repair
    // What a cut into the rebuild of a damaged file left: damaged, emptied, rebuilt (and for the
    // kept rebuild: kept damaged, kept rebuilt).
    std::map<std::string, int> rebuildStates;
    int needlessRebuilds = 0;
    int integrityFailures = 0;
    int rawMismatches = 0;
    int clientFailures = 0;
    int failedRuns = 0;
};

// What a file must and may hold after a run.
struct Expectation {
    std::set<long long> durable;  // must be there: found by earlier checks
    bool lastMayGo = false;       // the run's last acknowledged commits may be lost
    bool rebuildAllowed = false;
    bool rebuildDropsRows = false;              // an upgrade's rebuild drops the old rows
    bool repairAllowed = false;                 // the repair phase's table is missing
    int version = vorda_rel::kTxSchemaVersion;  // the checking master's
    // The kept rebuild's: the row ids that the transactions before the writer's must have after
    // the master's open (their rows outside the damaged leaf), "" for the other phases. Those
    // transactions are then checked by their row ids instead of whole.
    std::string oldIds;
};

// Checks the file after a run against the reports; failures go to `problems`. The transactions
// found, which every later run of the same file must keep.
std::set<long long> checkRun(const RunPlan& plan, const RunReport& r, const Expectation& expected,
                             const RawView& before, Totals& totals, std::ostringstream& problems,
                             std::string& checkLog) {
    boost::shared_ptr<zo::vorda::DBIntf> db =
        makeDatabase(plan.phase, plan.combination.journal, expected.version);
    db->setSyncMode(plan.combination.sync);
    int rc = 0;
    bool readable = false;
    std::map<long long, vorda_rel::TxSummary> found;
    std::string integrity;
    // A rebuild counts wherever it happens in the session: a corrupt page met by a read
    // rebuilds the file as well as the open's check does.
    const Told told = capturingRebuilds(
        [&] {
            rc = db->opendb(plan.file, true);
            readable = vorda_rel::readTxSummary(db, found);
            integrity = vorda_rel::integrityCheck(db);
            db->closedb();
        },
        checkLog);
    if (rc != 0) {
        problems << " the master's open returned " << rc << ";";
    }
    if (!readable) {
        problems << " the transactions could not be read;";
    }
    const long long rowsAfter = vorda_test::rawScalar(plan.file, "SELECT COUNT(*) FROM txrows");

    if (integrity != "ok") {
        ++totals.integrityFailures;
        problems << " integrity_check says " << integrity << ";";
    }
    // A repair touches no row: only in the repair phase is it told apart from a rebuild.
    const bool rebuilt = told.rebuilt || (told.repaired && plan.phase != Phase::Repair);
    if (told.repaired && plan.phase == Phase::Repair && expected.repairAllowed) {
        ++totals.repairsAfterCut;
    } else if (told.repaired && plan.phase == Phase::Repair) {
        ++totals.needlessRebuilds;
        problems << " the master repaired a file that has every table;";
    }
    if (rebuilt && expected.rebuildAllowed) {
        ++totals.rebuildsAfterCut;
        if (!expected.rebuildDropsRows && before.rows > 0) {
            problems << " the rebuild dropped " << before.rows << " rows;";
        }
    } else if (rebuilt) {
        ++totals.needlessRebuilds;
        problems << " the master rebuilt or repaired the file after a plain cut;";
    } else if (rowsAfter != before.rows) {
        ++totals.rawMismatches;
        problems << " " << before.rows << " rows before the master's open, " << rowsAfter
                 << " after it, without a rebuild logged;";
    }

    const bool oldByIds = !expected.oldIds.empty();
    if (oldByIds && oldRowIds(plan.file) != expected.oldIds) {
        problems << " the old transactions hold other rows than those outside the damaged leaf ("
                 << oldRowIds(plan.file) << ");";
    }
    std::set<long long> present;
    for (const auto& entry : found) {
        present.insert(entry.first);
        if (oldByIds && entry.first < kFirstWriterTx) {
            continue;
        }
        if (!entry.second.complete()) {
            ++totals.torn;
            problems << " tx " << entry.first << " has " << entry.second.rows << " of "
                     << entry.second.total << " rows;";
        }
        const bool acknowledged = std::find(r.acknowledged.begin(), r.acknowledged.end(),
                                            entry.first) != r.acknowledged.end();
        if (expected.durable.count(entry.first) == 0 && !acknowledged &&
            entry.first != r.inFlight) {
            ++totals.unacknowledgedPresent;
            problems << " tx " << entry.first << " is there but was never acknowledged;";
        }
    }
    for (const long long tx : expected.durable) {
        ++totals.acknowledgedChecked;
        if (present.count(tx) == 0) {
            ++totals.lost;
            problems << " tx " << tx << ", found by an earlier check, is gone;";
        }
    }
    // The acknowledged commits of the run: all there, or (where allowed) all up to a point.
    bool gap = false;
    for (const long long tx : r.acknowledged) {
        ++totals.acknowledgedChecked;
        const bool there = present.count(tx) != 0;
        if (there && gap) {
            problems << " tx " << tx << " is there though an earlier one is gone;";
        }
        if (!there && expected.lastMayGo) {
            ++totals.lastCommitsGone;
            gap = true;
        } else if (!there) {
            ++totals.lost;
            problems << " acknowledged tx " << tx << " is missing;";
        }
    }
    if (gap && r.inFlight != 0 && present.count(r.inFlight) != 0) {
        problems << " tx " << r.inFlight
                 << " (in flight) is there though an acknowledged one is gone;";
    }
    return present;
}

// Where the cut fell, by the writer's last report.
std::string momentOf(Phase phase, const RunReport& r) {
    if (cutInOpen(phase) && !r.ready) {
        return std::string("in the ") + phaseName(phase);
    }
    if (r.lastEvent.empty() || r.lastEvent == "start") {
        return "opening";
    }
    if (r.lastEvent == "begin") {
        return "in a transaction";
    }
    if (r.lastEvent == "vacuum") {
        return "in a compaction";
    }
    if (r.lastEvent == "close") {
        return "in closedb";
    }
    if (r.lastEvent == "closed") {
        return "after closedb";
    }
    return "between transactions";
}

std::string describe(const PowerCut& cut) {
    std::ostringstream text;
    text << (cut.at == CutAt::Sync ? "at sync " : "at write or sync ") << cut.nthCall
         << ", torn by " << cut.seed;
    return text.str();
}

// The writes and syncs the cuts of a phase fall among: the mean of the runs that got through
// them uncut. A run with more calls than the mean (a compaction makes many) may end uncut; it
// is checked all the same.
struct CallEstimate {
    long long runs = 0;
    Calls total;

    // Learns from a run that got through the phase's calls uncut: the open of a creation or
    // upgrade, the closedb of a close (counted from just before it), the whole of the others.
    void learn(Phase phase, const RunReport& r, int status) {
        const bool inOpen = cutInOpen(phase);
        const bool through = inOpen ? r.ready : phase == Phase::Close ? r.closed : status == 0;
        if (!through) {
            return;
        }
        const Calls& seen = inOpen ? r.atReady : r.atEnd;
        total.writes += seen.writes;
        total.syncs += seen.syncs;
        ++runs;
    }
    PowerCut choose(std::mt19937& random) const {
        if (runs == 0) {
            return {CutAt::Sync, 1LL << 40, 0, TornWrites::Random};  // a run to learn from
        }
        const long long syncs = std::max(1LL, total.syncs / runs);
        if (random() % 2 == 0) {
            const long long nth = 1 + static_cast<long long>(random() % syncs);
            return {CutAt::Sync, nth, static_cast<unsigned>(random()), TornWrites::Random};
        }
        return vorda_test::randomPowerCut(static_cast<unsigned>(random()),
                                          (total.writes + total.syncs) / runs);
    }
};

// Creates a file of the current version through the library (with the phase's schema in the
// kept rebuild), uncut, and commits `transactions` transactions into it; the rows committed (a
// failure is recorded when one fails).
long long prepareOldVersion(const std::string& file, const Combination& c, Phase phase,
                            int transactions, std::mt19937& random) {
    long long committed = 0;
    // Without the repair phase's table: its file lacks it.
    boost::shared_ptr<zo::vorda::DBIntf> db =
        phase == Phase::KeptRebuild ? makeDatabase(phase, c.journal, vorda_rel::kTxSchemaVersion)
                                    : vorda_rel::makeTxDatabase(c.journal);
    db->setSyncMode(c.sync);
    std::string lines;
    int rc = 0;
    capturingRebuilds([&] { rc = db->opendb(file, true); }, lines);
    if (rc != 0) {
        ADD_FAILURE() << "cannot create " << file << ": " << rc << "\n" << lines;
        return committed;
    }
    boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
    boost::shared_ptr<zo::vorda::Command> insert = connection->createCommand();
    insert->prepareStatement(vorda_rel::kInsertSql);
    for (long long tx = 1; tx <= transactions; ++tx) {
        const int rows = 1 + static_cast<int>(random() % kMaxRowsPerTx);
        if (runTransaction(*connection, *insert, tx, rows) == 0) {
            committed += rows;
        } else {
            ADD_FAILURE() << "cannot fill " << file;
        }
    }
    insert.reset();
    connection.reset();
    db->closedb();
    return committed;
}

// Damages the file the kept rebuild starts from: garbage over a leaf of its table in the middle.
// The damaged content; keptIds gets the row ids of the old transactions outside that leaf.
std::string damageKeptLeaf(const std::string& file, std::string& keptIds) {
    const std::vector<vorda_rel::Leaf> leaves = vorda_rel::tableLeaves(file, "txrows");
    if (leaves.size() < 3) {
        ADD_FAILURE() << "too few leaves in " << file << ": " << leaves.size();
        return vorda_rel::slurp(file);
    }
    const vorda_rel::Leaf& damaged = leaves[leaves.size() / 2];
    keptIds.clear();
    for (const vorda_rel::Leaf& leaf : leaves) {
        for (const long long id : leaf.ids) {
            if (&leaf != &damaged) {
                keptIds += (keptIds.empty() ? "" : ",") + std::to_string(id);
            }
        }
    }
    vorda_test::damagePage(file, damaged.page);
    return vorda_rel::slurp(file);
}

// Damages the file the rebuild phase starts from: garbage over the root pages of its table and
// its index (one page each here, and the open's check reads one of them), or over its header.
// The damaged content.
std::string damageFile(const std::string& file, bool header) {
    if (header) {
        vorda_test::damageHeader(file);
        return vorda_rel::slurp(file);
    }
    std::vector<long long> pages;
    for (const char* name : {"txrows", "txrows_tx"}) {
        pages.push_back(vorda_test::rawScalar(
            file, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + name + "'"));
    }
    for (const long long page : pages) {
        if (page > 1) {
            vorda_test::damagePage(file, static_cast<int>(page));
        } else {
            ADD_FAILURE() << "no root page to damage in " << file;
        }
    }
    return vorda_rel::slurp(file);
}

// Runs the cuts of one phase of one combination until `cuts` cuts or the deadline; the cuts
// made.
int runPhase(const Combination& c, Phase phase, int cuts, long long deadline, unsigned seed,
             const vorda_rel::TempDir& dir, Totals& totals) {
    const std::string name = combinationName(c);
    std::string tag = name;
    tag += std::string("-") + phaseName(phase);
    std::replace(tag.begin(), tag.end(), '/', '-');
    std::replace(tag.begin(), tag.end(), ' ', '-');
    const std::string logFile = dir.file(tag + ".log");
    const std::string copyDir = dir.file(tag + "-raw");
    std::mt19937 random(seed ^ (static_cast<unsigned>(c.journal) * 7919u +
                                static_cast<unsigned>(c.sync) * 104729u +
                                static_cast<unsigned>(phase) * 1299709u));
    CallEstimate estimate;
    std::set<long long> kept;  // what the file holds, for phases that keep one
    std::string file;
    int fileNumber = 0;
    int cutsOnFile = 0;
    int runsOnFile = 0;
    long long nextTx = 1;
    int made = 0;
    for (int run = 0; made < cuts && vorda_rel::nowMillis() < deadline; ++run) {
        const bool keepsFile = phase == Phase::Commits || phase == Phase::Close;
        if (file.empty() || !keepsFile || cutsOnFile >= kCutsPerFile) {
            if (!file.empty()) {
                vorda_rel::removeDatabase(file);
            }
            file = dir.file(tag + "-" + std::to_string(fileNumber++) + ".db");
            vorda_rel::removeDatabase(file);
            kept.clear();
            cutsOnFile = 0;
            runsOnFile = 0;
            nextTx = 1;
        }
        Expectation expected;
        int writerVersion = vorda_rel::kTxSchemaVersion;
        long long oldRows = 0;
        std::string damaged;  // what the rebuild phases' writer starts from
        const bool headerDamaged = phase == Phase::Rebuild && run % 2 == 1;
        if (phase == Phase::Upgrade || phase == Phase::Rebuild || phase == Phase::Repair ||
            phase == Phase::KeptRebuild) {
            oldRows = prepareOldVersion(
                file, c, phase,
                phase == Phase::KeptRebuild ? kKeptTransactionsBefore : kTransactionsBeforeUpgrade,
                random);
            nextTx = kFirstWriterTx;
        }
        if (phase == Phase::Upgrade) {
            writerVersion = vorda_rel::kTxSchemaVersion + 1;
            expected.version = writerVersion;
            expected.rebuildDropsRows = true;
        } else if (phase == Phase::Rebuild) {
            damaged = damageFile(file, headerDamaged);
        } else if (phase == Phase::KeptRebuild) {
            damaged = damageKeptLeaf(file, expected.oldIds);
        }
        // Earlier runs on the file left it checked and sound: the writer's open must not
        // rebuild it.
        const bool fileSound = keepsFile && runsOnFile > 0;
        ++runsOnFile;
        const RunPlan plan = {phase,
                              c,
                              file,
                              writerVersion,
                              nextTx,
                              static_cast<unsigned>(random()),
                              estimate.choose(random)};
        int status = 0;
        const RunReport r = runWriter(plan, logFile, status);
        nextTx += kTransactionsPerRun;

        std::ostringstream problems;
        if (status == vorda_test::kPowerCutExitStatus) {
            ++made;
            ++cutsOnFile;
            ++totals.moments[momentOf(phase, r)];
        } else if (status == 0) {
            ++totals.uncut;
        } else {
            problems << " the writer ended with status " << status << ";";
        }
        estimate.learn(phase, r, status);
        for (const std::string& failure : r.failures) {
            ++totals.clientFailures;
            problems << " in the writer: " << failure << ";";
        }
        if (fileSound && tellsOfRebuildOrRepair(vorda_rel::slurp(logFile))) {
            ++totals.needlessRebuilds;
            problems << " the writer rebuilt or repaired a sound file;";
        }
        if (phase == Phase::Repair && tellsOf(vorda_rel::slurp(logFile), rebuildLine)) {
            ++totals.needlessRebuilds;
            problems << " the writer rebuilt a file that only lacked a table;";
        }

        const RawView before = rawView(file, copyDir);
        expected.durable = kept;
        expected.lastMayGo = !everyCommitDurable(c) && !(phase == Phase::Close && r.closed);
        if (phase == Phase::Upgrade) {
            // Either the old file, whole, or the new version with none of its rows.
            expected.rebuildAllowed = before.version == vorda_rel::kTxSchemaVersion;
            if (before.version == vorda_rel::kTxSchemaVersion && before.rows != oldRows) {
                problems << " the old version holds " << before.rows << " of its " << oldRows
                         << " rows;";
            } else if (before.version != vorda_rel::kTxSchemaVersion &&
                       before.version != writerVersion) {
                problems << " the upgrade left version " << before.version << ";";
            }
            if (before.version == vorda_rel::kTxSchemaVersion && r.ready && everyCommitDurable(c)) {
                problems << " the upgrade was done (opendb returned) but is gone;";
            }
        } else if (phase == Phase::Rebuild) {
            // The damaged file as it was or the rebuilt one without any of the old rows, and for
            // a file that is not a database also the emptied one: never a file the check accepts
            // with some of them. The rebuilt file is synced before the open returns.
            const bool old = before.integrity != "ok" && before.content == damaged;
            const bool emptied =
                headerDamaged && before.integrity == "ok" && before.version == 0 && before.rows < 0;
            const bool rebuiltFile = before.integrity == "ok" &&
                                     before.version == vorda_rel::kTxSchemaVersion &&
                                     before.oldRows == 0;
            ++totals.rebuildStates[old           ? "damaged"
                                   : emptied     ? "emptied"
                                   : rebuiltFile ? "rebuilt"
                                                 : "other"];
            expected.rebuildAllowed = old || emptied;
            expected.rebuildDropsRows = true;
            if (!old && !emptied && !rebuiltFile) {
                problems << " the rebuild left neither the damaged file, "
                         << (headerDamaged ? "the emptied one " : "") << "nor the "
                         << "rebuilt one: integrity " << before.integrity << ", version "
                         << before.version << ", " << before.oldRows << " of the " << oldRows
                         << " old rows;";
            }
            if (r.ready && (old || emptied)) {
                problems << " the rebuild was done (opendb returned) but is gone;";
            }
        } else if (phase == Phase::KeptRebuild) {
            // The damaged file as it was, or the rebuilt one with exactly the old rows outside
            // the damaged leaf: the kept rows reach the file in the commit that replaces it.
            const bool old = before.integrity != "ok" && before.content == damaged;
            const bool rebuiltFile = before.integrity == "ok" &&
                                     before.version == vorda_rel::kTxSchemaVersion &&
                                     before.oldIds == expected.oldIds;
            ++totals.rebuildStates[old ? "kept damaged" : rebuiltFile ? "kept rebuilt" : "other"];
            expected.rebuildAllowed = old;
            expected.rebuildDropsRows = true;
            if (!old && !rebuiltFile) {
                problems << " the rebuild left neither the damaged file nor the rebuilt one with "
                            "the kept rows: integrity "
                         << before.integrity << ", version " << before.version << ", old rows "
                         << before.oldIds << ";";
            }
            if (r.ready && old) {
                problems << " the rebuild was done (opendb returned) but is gone;";
            }
        } else if (phase == Phase::Repair) {
            // Every old row, and the missing table created or not.
            expected.repairAllowed = !before.repairedTable;
            for (long long tx = 1; tx <= kTransactionsBeforeUpgrade; ++tx) {
                expected.durable.insert(tx);
            }
            if (before.version != vorda_rel::kTxSchemaVersion || before.oldRows != oldRows) {
                problems << " the repair left version " << before.version << " with "
                         << before.oldRows << " of the " << oldRows << " old rows;";
            }
            if (r.ready && !before.repairedTable && everyCommitDurable(c)) {
                problems << " the repair was done (opendb returned) but its table is gone;";
            }
        } else {
            // Only a file whose creation never became durable may be built anew.
            expected.rebuildAllowed = before.version != vorda_rel::kTxSchemaVersion;
            if (expected.rebuildAllowed && (fileSound || (r.ready && everyCommitDurable(c)))) {
                problems << " the file lost its schema version (" << before.version << ");";
            }
        }
        std::string checkLog;
        kept = checkRun(plan, r, expected, before, totals, problems, checkLog);

        if (!problems.str().empty()) {
            ++totals.failedRuns;
            ADD_FAILURE() << name << " " << phaseName(phase) << " run " << run << " ("
                          << describe(plan.cut) << "), VORDA_REL_POWER_CUT_SEED=" << seed << ":"
                          << problems.str();
            if (totals.failedRuns <= kFailuresShown) {
                const std::string keptDir =
                    dir.file("failure-" + std::to_string(totals.failedRuns));
                std::error_code ignored;
                std::filesystem::rename(copyDir, keptDir, ignored);
                std::cerr << "writer reports:\n"
                          << r.text << "writer log:\n"
                          << vorda_rel::slurp(logFile) << "master's open:\n"
                          << checkLog << "files as the cut left them: " << keptDir << "\n";
            }
        }
    }
    if (!file.empty()) {
        vorda_rel::removeDatabase(file);
    }
    return made;
}

TEST(PowerCut, AcknowledgedCommitsSurviveWholeWithoutRebuildInEveryJournalAndSyncMode) {
    const int cuts = vorda_rel::envNumber("VORDA_REL_POWER_CUT_CUTS", kDefaultCuts);
    const int seconds = vorda_rel::envNumber("VORDA_REL_POWER_CUT_SECONDS", kDefaultSeconds);
    const unsigned seed = static_cast<unsigned>(
        vorda_rel::envNumber("VORDA_REL_POWER_CUT_SEED", static_cast<int>(kDefaultSeed)));
    // Before the library opens anything: every handle of the process goes through the VFS.
    FaultVfs& vfs = FaultVfs::install();
    vfs.reset();
    vfs.setRealSyncs(false);
    vorda_rel::TempDir dir("power-cut");
    ASSERT_FALSE(dir.path().empty());

    const Combination combinations[] = {{zo::vorda::JOURNAL_DELETE, zo::vorda::SYNC_FULL},
                                        {zo::vorda::JOURNAL_DELETE, zo::vorda::SYNC_NORMAL},
                                        {zo::vorda::JOURNAL_WAL, zo::vorda::SYNC_FULL},
                                        {zo::vorda::JOURNAL_WAL, zo::vorda::SYNC_NORMAL}};
    Totals all;
    std::ostringstream covered;
    for (const Combination& c : combinations) {
        const long long deadline = vorda_rel::nowMillis() + static_cast<long long>(seconds) * 1000;
        int made[kPhaseCount] = {};
        for (Phase phase : kPhases) {
            const int wanted = phase == Phase::Commits ? cuts : std::max(1, cuts / 10);
            made[static_cast<int>(phase)] = runPhase(c, phase, wanted, deadline, seed, dir, all);
        }
        covered << (covered.str().empty() ? "" : ", ") << combinationName(c) << " "
                << made[static_cast<int>(Phase::Commits)] << "+"
                << made[static_cast<int>(Phase::Creation)] << "+"
                << made[static_cast<int>(Phase::Upgrade)] << "+"
                << made[static_cast<int>(Phase::Rebuild)] << "+"
                << made[static_cast<int>(Phase::KeptRebuild)] << "+"
                << made[static_cast<int>(Phase::Repair)] << "+"
                << made[static_cast<int>(Phase::Close)];
    }

    std::ostringstream moments;
    for (const auto& moment : all.moments) {
        moments << (moments.str().empty() ? "" : ", ") << moment.second << " " << moment.first;
    }
    std::ostringstream figures;
    std::ostringstream states;
    for (const auto& state : all.rebuildStates) {
        states << (states.str().empty() ? "" : ", ") << state.second << " " << state.first;
    }
    figures << "power cut: " << covered.str()
            << " cuts (commits+creation+upgrade+rebuild+kept rebuild+repair+close) in " << seconds
            << " s each at most, " << all.uncut << " runs uncut; " << moments.str() << "; "
            << all.acknowledgedChecked << " checks of acknowledged tx, " << all.lost << " lost, "
            << all.lastCommitsGone << " last commits gone in WAL/NORMAL, " << all.torn << " torn, "
            << all.unacknowledgedPresent << " unacknowledged present, " << all.rebuildsAfterCut
            << " rebuilds after a cut into a creation, upgrade or rebuild, "
            << "cuts into a rebuild left " << states.str() << ", " << all.repairsAfterCut
            << " repairs after a cut into a repair, " << all.needlessRebuilds
            << " needless rebuilds, " << all.rawMismatches << " row counts changed by the open, "
            << all.integrityFailures << " integrity failures, " << all.clientFailures
            << " client failures; seed " << seed;
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

}  // namespace
