// A master killed at every call of a rebuild that keeps rows: the open of a damaged file (garbage
// over a leaf of the kept table) with the integrity check, and the open with the next schema
// version, in the journal modes DELETE, WAL and OFF. The master runs in a child forked from the
// scenario, on the fault-injecting VFS of tests/support/fault_vfs.h, which ends it right after
// its n-th call of any kind (read, write, sync, truncation, lock) and leaves every file as a
// killed process leaves it: everything written is there. For n = 1, 2, ... until the open runs
// to its end, from a fresh copy of the same file each time: a client that is not the master then
// opens the file with the version it holds, deletes rows and inserts new ones, each answer
// recorded; then the next master open. The kept table must then hold exactly the rows that the
// acknowledged deletes and inserts leave of the rows an uncut rebuild keeps (every row but those
// of the damaged leaf, or every row), each with its values, and no row of an operation that
// answered a failure; the file must be sound, at the master's version, with nothing beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

using vorda_rel::TxRows;
using vorda_test::FaultVfs;
using zo::vorda::journalMode_t;

const int kRows = 3000;
// The client's deletes and inserts after each kill.
const int kClientDeletes = 3;
const int kClientInserts = 3;
// Kills per combination at most, and its budget of seconds.
const long long kMaxCalls = 5000;
const int kSeconds = 60;
// Failing kills whose logs are printed.
const int kFailuresShown = 5;

struct Combination {
    bool damaged;  // the rebuild of a damaged file, else a version change
    journalMode_t mode;
};

std::string combinationName(const Combination& c) {
    return std::string(c.damaged ? "damaged file " : "version change ") +
           vorda_rel::journalModeName(c.mode);
}

void PrintTo(const Combination& c, std::ostream* out) {
    *out << combinationName(c);
}

// The version the master opens the file with.
int masterVersion(const Combination& c) {
    return c.damaged ? vorda_rel::kTxSchemaVersion : vorda_rel::kTxSchemaVersion + 1;
}

boost::shared_ptr<zo::vorda::DBIntf> database(const Combination& c, int version, bool checked) {
    boost::shared_ptr<zo::vorda::DBIntf> db =
        vorda_rel::makeTxDatabase(c.mode, version, TxRows::kept);
    boost::shared_ptr<zo::vorda::Schema> schema = vorda_rel::txSchema(version, TxRows::kept);
    schema->setIntegrityCheck(checked);
    db->setSchema(schema);
    return db;
}

// The master of the combination: the damaged file's with the integrity check.
boost::shared_ptr<zo::vorda::DBIntf> master(const Combination& c) {
    return database(c, masterVersion(c), c.damaged);
}

// The master's open in a child, killed right after its n-th call: the child's exit status
// (kPowerCutExitStatus when killed, 0 when the open ran to its end and succeeded). Its log lines
// up to the warnings go to logFile.
int killedOpen(const Combination& c, const std::string& file, long long n,
               const std::string& logFile) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        vek_host::setThreshold(3000);
        boost::shared_ptr<zo::vorda::DBIntf> db = master(c);
        FaultVfs::install().armPowerCut(
            {vorda_test::CutAt::AnyCall, n, 0, vorda_test::TornWrites::AllKept});
        const int rc = db->opendb(file, true);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the client did after a kill: the rows it deleted and inserted, acknowledged or not.
struct ClientWork {
    int version = 0;  // the version it opened with, 0 when it could not open
    std::vector<long long> deleted;
    std::vector<long long> inserted;
    std::vector<long long> refusedDeletes;
    std::vector<long long> refusedInserts;
};

// A client of the version the file holds (the master's, else the one before) deletes rows of
// present and inserts new rows from firstNew on.
ClientWork clientWorks(const Combination& c, const std::string& file,
                       const std::vector<long long>& present, long long firstNew, long long n) {
    ClientWork work;
    boost::shared_ptr<zo::vorda::DBIntf> db;
    for (const int version : {masterVersion(c), vorda_rel::kTxSchemaVersion}) {
        db = database(c, version, false);
        if (db->opendb(file, false) == 0) {
            work.version = version;
            break;
        }
        db->closedb();
        db.reset();
    }
    if (!db) {
        return work;
    }
    {
        boost::shared_ptr<zo::vorda::Command> remove = db->createConnection()->createCommand();
        remove->prepareStatement("DELETE FROM txrows WHERE id = ?");
        for (int i = 0; i < kClientDeletes && !present.empty(); ++i) {
            const long long id = present[static_cast<size_t>(
                (n * 7 + i * 101) % static_cast<long long>(present.size()))];
            remove->resetStatement();
            remove->bind(1, id);
            (remove->executeNonQuery() == 1 ? work.deleted : work.refusedDeletes).push_back(id);
        }
        boost::shared_ptr<zo::vorda::Command> insert = db->createConnection()->createCommand();
        insert->prepareStatement(
            "INSERT INTO txrows(id, tx, seq, total, writer) VALUES(?, ?, 0, 1, 2)");
        for (int i = 0; i < kClientInserts; ++i) {
            const long long id = firstNew + i;
            insert->resetStatement();
            insert->bind(1, id);
            insert->bind(2, id);
            (insert->executeNonQuery() == 1 ? work.inserted : work.refusedInserts).push_back(id);
        }
    }
    db->closedb();
    return work;
}

// Where the kill fell, by the child's log.
std::string momentOf(const std::string& log) {
    if (log.find("Result of rebuilding") != std::string::npos ||
        log.find("rebuilt the database") != std::string::npos) {
        return "after the rebuild";
    }
    if (log.find("try to rebuild") != std::string::npos ||
        log.find("Wrong version, rebuilding.") != std::string::npos) {
        return "in the rebuild";
    }
    return "before the rebuild";
}

class KilledRebuild : public ::testing::TestWithParam<Combination> {};

TEST_P(KilledRebuild, EveryKillLeavesExactlyTheRowsTheAcknowledgedOperationsSay) {
    const Combination c = GetParam();
    // Before the library opens anything: every handle of the process goes through the VFS.
    FaultVfs& vfs = FaultVfs::install();
    vfs.reset();
    vfs.setRealSyncs(false);
    vorda_rel::TempDir dir("killed-rebuild");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("db")));
    const std::string file = dir.file("db/kept.db");
    const std::string logFile = dir.file("master.log");

    // The file every kill starts from.
    {
        boost::shared_ptr<zo::vorda::DBIntf> db = database(c, vorda_rel::kTxSchemaVersion, false);
        ASSERT_EQ(db->opendb(file, true), 0);
        db->closedb();
    }
    ASSERT_EQ(
        vorda_test::rawExec(
            file, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kRows) +
                      ") INSERT INTO txrows(id, tx, seq, total, writer) SELECT i, i, 0, 1, 0 "
                      "FROM n; INSERT INTO scratch(value) VALUES('x');"),
        SQLITE_OK);
    std::vector<long long> keeps = vorda_rel::columnOf(file, "SELECT id FROM txrows ORDER BY id");
    if (c.damaged) {
        const std::vector<vorda_rel::Leaf> leaves = vorda_rel::tableLeaves(file, "txrows");
        ASSERT_GE(leaves.size(), 5u);
        const vorda_rel::Leaf& leaf = leaves[leaves.size() / 2];
        ASSERT_TRUE(vorda_test::damagePage(file, leaf.page));
        std::vector<long long> left;
        std::set_difference(keeps.begin(), keeps.end(), leaf.ids.begin(), leaf.ids.end(),
                            std::back_inserter(left));
        keeps = left;
    }
    const std::string base = vorda_rel::slurp(file);
    auto restore = [&] {
        vorda_rel::removeDatabase(file);
        std::ofstream(file, std::ios::binary) << base;
    };

    const long long deadline = vorda_rel::nowMillis() + kSeconds * 1000LL;
    std::map<std::string, int> moments;
    long long kills = 0;
    long long uncutAfter = 0;
    long long acknowledged = 0;
    long long refused = 0;
    long long clientsRefused = 0;
    long long wrongFiles = 0;
    int failuresShown = 0;
    for (long long n = 1; n <= kMaxCalls && vorda_rel::nowMillis() < deadline; ++n) {
        restore();
        const int status = killedOpen(c, file, n, logFile);
        if (status != vorda_test::kPowerCutExitStatus) {
            EXPECT_EQ(status, 0) << "the uncut open failed:\n" << vorda_rel::slurp(logFile);
            uncutAfter = n - 1;
            break;
        }
        ++kills;
        const std::string childLog = vorda_rel::slurp(logFile);
        ++moments[momentOf(childLog)];

        const ClientWork work = clientWorks(c, file, keeps, 100000 + n * 10, n);
        clientsRefused += work.version == 0 ? 1 : 0;
        acknowledged += static_cast<long long>(work.deleted.size() + work.inserted.size());
        refused += static_cast<long long>(work.refusedDeletes.size() + work.refusedInserts.size());

        vek_host::startCapture(3000);
        vek_host::clearCaptured();
        boost::shared_ptr<zo::vorda::DBIntf> next = master(c);
        const int opened = next->opendb(file, true);
        next->closedb();
        std::string nextLog;
        for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
            nextLog += std::to_string(line.level) + " " + line.text + "\n";
        }
        vek_host::stopCapture();

        std::set<long long> expected(keeps.begin(), keeps.end());
        for (const long long id : work.deleted) {
            expected.erase(id);
        }
        expected.insert(work.inserted.begin(), work.inserted.end());
        const std::vector<long long> ids =
            vorda_rel::columnOf(file, "SELECT id FROM txrows ORDER BY id");
        std::ostringstream problems;
        if (opened != 0) {
            problems << " the next master open answered " << opened << ";";
        }
        if (std::set<long long>(ids.begin(), ids.end()) != expected ||
            ids.size() != expected.size()) {
            std::vector<long long> missing;
            std::vector<long long> extra;
            std::set_difference(expected.begin(), expected.end(), ids.begin(), ids.end(),
                                std::back_inserter(missing));
            std::set_difference(ids.begin(), ids.end(), expected.begin(), expected.end(),
                                std::back_inserter(extra));
            problems << " " << missing.size() << " rows missing (first "
                     << (missing.empty() ? 0 : missing.front()) << "), " << extra.size()
                     << " rows too many (first " << (extra.empty() ? 0 : extra.front()) << ");";
        }
        const long long wrongValues =
            vorda_test::rawScalar(file, "SELECT count(*) FROM txrows WHERE tx IS NOT id");
        if (wrongValues != 0) {
            problems << " " << wrongValues << " rows with other values;";
        }
        const std::string integrity = vorda_test::rawValue(file, "PRAGMA integrity_check");
        if (integrity != "ok") {
            problems << " integrity " << integrity << ";";
        }
        const long long version = vorda_test::rawScalar(file, "PRAGMA user_version");
        if (version != masterVersion(c)) {
            problems << " version " << version << ";";
        }
        const std::vector<std::string> stray = vorda_test::strayFilesBeside(file);
        if (!stray.empty()) {
            problems << " " << stray.size() << " files beside it (" << stray.front() << ");";
        }
        if (!problems.str().empty()) {
            ++wrongFiles;
            ADD_FAILURE() << combinationName(c) << ", killed after call " << n << " ("
                          << momentOf(childLog) << "), client of version " << work.version << ": "
                          << work.deleted.size() << " deletes and " << work.inserted.size()
                          << " inserts acknowledged, " << work.refusedDeletes.size() << " and "
                          << work.refusedInserts.size() << " refused:" << problems.str();
            if (++failuresShown <= kFailuresShown) {
                std::cerr << "killed master's log:\n"
                          << childLog << "next master's log:\n"
                          << nextLog;
            }
        }
    }

    std::ostringstream figures;
    figures << "killed rebuild " << combinationName(c) << ": " << kills
            << " kills, one after each call";
    for (const auto& moment : moments) {
        figures << ", " << moment.second << " " << moment.first;
    }
    figures << "; the open ran uncut after " << uncutAfter << " calls"
            << (uncutAfter == 0 ? " (not reached within the budget)" : "")
            << "; client: " << acknowledged << " deletes and inserts acknowledged, " << refused
            << " refused, " << clientsRefused << " times it could not open; " << wrongFiles
            << " files other than the acknowledged operations say";
    vorda_rel::printFigures(figures.str());
    EXPECT_GT(uncutAfter, 0) << "the sweep did not reach the end of the open";
    EXPECT_GT(moments["in the rebuild"], 0);
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, KilledRebuild,
                         ::testing::Values(Combination{true, zo::vorda::JOURNAL_DELETE},
                                           Combination{true, zo::vorda::JOURNAL_WAL},
                                           Combination{true, zo::vorda::JOURNAL_OFF},
                                           Combination{false, zo::vorda::JOURNAL_DELETE},
                                           Combination{false, zo::vorda::JOURNAL_WAL},
                                           Combination{false, zo::vorda::JOURNAL_OFF}),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                             return std::string(info.param.damaged ? "DamagedFile"
                                                                   : "VersionChange") +
                                    vorda_rel::journalModeName(info.param.mode);
                         });

}  // namespace
