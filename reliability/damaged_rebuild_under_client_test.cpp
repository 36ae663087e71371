// A client process commits transactions into a kept table all through a master's rebuilds of
// the file, which the scenario damages under it: garbage over a leaf of the kept table that
// holds only rows written before the client started, again each time the file is sound, and
// then a rebuild begun by the master, by turns through an open with the integrity check and
// through a statement that reads the whole table. No transaction the client saw committed may
// be lost or torn, and of the rows written before it exactly those of the damaged leaves may
// be gone: the engine could read every other one. In the rollback journal mode the master
// holds the file alone while it rebuilds, and the client waits; in write-ahead-log mode it
// cannot while the client has the file open, so every attempt must leave the file as it is,
// and the master's first open after the client has gone must rebuild it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "raw_sql.h"
#include "scenario.h"
#include "table_leaves.h"
#include "vek_debug_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/reader.h"

namespace {

using vorda_rel::TxRows;

const int kRounds = 24;
// The transactions in the file before the client starts, of kOldRowsPerTx rows each.
const long long kOldTx = 2000;
const int kOldRowsPerTx = 10;
// The client's transactions at most, and its pause between two of them.
const int kClientTx = 20000;
const int kClientPauseMillis = 2;
// Transactions the client commits between two rounds.
const size_t kTxPerRound = 10;
const int kClientSeconds = 120;

// A database object of the kept schema whose open as master checks the whole file.
boost::shared_ptr<zo::vorda::DBIntf> checkingMaster(zo::vorda::journalMode_t mode) {
    boost::shared_ptr<zo::vorda::DBIntf> db =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion, TxRows::kept);
    boost::shared_ptr<zo::vorda::Schema> schema =
        vorda_rel::txSchema(vorda_rel::kTxSchemaVersion, TxRows::kept);
    schema->setIntegrityCheck(true);
    db->setSchema(schema);
    return db;
}

// Whether the engine finds the file sound, asked through a handle of the scenario's own.
// Whether the engine finds the file sound, asked on a handle of the scenario's own that waits
// for the client's write transaction to end (a busy answer is no verdict).
bool sound(const std::string& file) {
    sqlite3* handle = nullptr;
    std::string verdict;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 10000);
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) != nullptr) {
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(handle);
    return verdict == "ok";
}

// What the master's log told of its rebuilds.
struct Rebuilds {
    int begun = 0;
    int done = 0;
    int failed = 0;
    int couldNotHold = 0;
};

Rebuilds rebuildsLogged(const std::string& file) {
    Rebuilds r;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        if (line.text.find("try to rebuild the database '" + file + "'") != std::string::npos) {
            ++r.begun;
        } else if (line.text.find("Result of rebuilding " + file + ": 0.") != std::string::npos) {
            ++r.done;
        } else if (line.text.find("Result of rebuilding " + file + ": ") != std::string::npos) {
            ++r.failed;
        } else if (line.text.find("cannot hold " + file + " alone") != std::string::npos) {
            ++r.couldNotHold;
        }
    }
    return r;
}

class DamagedRebuildUnderClient : public ::testing::TestWithParam<zo::vorda::journalMode_t> {};

TEST_P(DamagedRebuildUnderClient, NoAcknowledgedRowIsLostAndOnlyTheDamagedLeavesRowsAre) {
    const zo::vorda::journalMode_t mode = GetParam();
    const bool wal = mode == zo::vorda::JOURNAL_WAL;
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("damaged-rebuild");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("kept.db");
    const std::string log = dir.file("client.log");
    const std::string report = dir.file("committed");
    ASSERT_EQ(vorda_rel::createTxFile(file, mode, vorda_rel::kTxSchemaVersion, TxRows::kept), 0);
    ASSERT_EQ(
        vorda_test::rawExec(
            file, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kOldTx * kOldRowsPerTx - 1) +
                      ") INSERT INTO txrows(tx, seq, total, writer) SELECT i / " +
                      std::to_string(kOldRowsPerTx) + " + 1, i % " + std::to_string(kOldRowsPerTx) +
                      ", " + std::to_string(kOldRowsPerTx) +
                      ", 0 FROM n; INSERT INTO scratch(value) VALUES('not kept');"),
        SQLITE_OK);
    const std::vector<long long> oldIds =
        vorda_rel::columnOf(file, "SELECT id FROM txrows ORDER BY id");
    ASSERT_EQ(static_cast<long long>(oldIds.size()), kOldTx * kOldRowsPerTx);
    const long long oldMaxId = oldIds.back();

    vek_host::startCapture(3000);
    vek_host::clearCaptured();
    // The master whose statements meet the damage, open all through.
    boost::shared_ptr<zo::vorda::DBIntf> master =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion, TxRows::kept);
    ASSERT_EQ(master->opendb(file, true), 0);

    const pid_t client = vorda_rel::spawnWorker(
        {"writer", file, modeName, "1", std::to_string(kClientTx), "1", report, dir.file("go"),
         std::to_string(kClientPauseMillis), vorda_rel::txRowsName(TxRows::kept), dir.file("stop")},
        log);
    ASSERT_GT(client, 0);
    std::ofstream(dir.file("go")).put('1');

    std::set<long long> lostOld;  // the old rows on the leaves damaged
    int damages = 0;
    int byOpen = 0;
    int byStatement = 0;
    size_t seen = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The client commits a while between two rounds.
        for (int waited = 0;
             vorda_rel::reportedTransactions(report).size() < seen + kTxPerRound && waited < 10000;
             ++waited) {
            usleep(1000);
        }
        seen = vorda_rel::reportedTransactions(report).size();
        if (sound(file)) {
            // A leaf of old rows only, in the first half of them: the client's appends and the
            // balancing after them never rewrite it.
            std::vector<vorda_rel::Leaf> old;
            for (const vorda_rel::Leaf& leaf : vorda_rel::tableLeaves(file, "txrows")) {
                if (!leaf.ids.empty() && leaf.ids.back() <= oldMaxId) {
                    old.push_back(leaf);
                }
            }
            ASSERT_GE(old.size(), 4u) << "round " << round;
            const vorda_rel::Leaf& chosen = old[1 + static_cast<size_t>(round) % (old.size() / 2)];
            ASSERT_TRUE(vorda_test::damagePage(file, chosen.page));
            lostOld.insert(chosen.ids.begin(), chosen.ids.end());
            ++damages;
        }
        if (round % 2 == 0) {
            ++byOpen;
            boost::shared_ptr<zo::vorda::DBIntf> opener = checkingMaster(mode);
            const int rc = opener->opendb(file, true);
            EXPECT_TRUE(rc == 0 || wal) << "round " << round << ": the open answered " << rc;
            opener->closedb();
        } else {
            ++byStatement;
            boost::shared_ptr<zo::vorda::Reader> reader =
                master->createConnection()->createCommand()->executeReader(
                    "SELECT count(*) FROM txrows NOT INDEXED");
            while (reader && reader->readRow()) {
            }
        }
    }
    const Rebuilds whileRunning = rebuildsLogged(file);
    std::ofstream(dir.file("stop")).put('1');
    const int clientStatus = vorda_rel::waitChild(client, kClientSeconds);
    master->closedb();

    // The master's first open once the client has gone.
    vek_host::clearCaptured();
    boost::shared_ptr<zo::vorda::DBIntf> last = checkingMaster(mode);
    const int lastOpen = last->opendb(file, true);
    const Rebuilds afterClient = rebuildsLogged(file);
    std::map<long long, vorda_rel::TxSummary> found;
    const bool readable = vorda_rel::readTxSummary(last, found);
    const std::string integrity = vorda_rel::integrityCheck(last);
    last->closedb();
    vek_host::stopCapture();

    // The client's transactions: each one reported is there, whole; none other is.
    const std::vector<std::pair<long long, long long> > acknowledged =
        vorda_rel::reportedTransactions(report);
    long long rows = 0;
    long long lost = 0;
    long long torn = 0;
    std::set<long long> reportedTx;
    for (const auto& tx : acknowledged) {
        reportedTx.insert(tx.first);
        rows += tx.second;
        const auto it = found.find(tx.first);
        lost += it == found.end() ? 1 : 0;
        torn +=
            it != found.end() && (!it->second.complete() || it->second.total != tx.second) ? 1 : 0;
    }
    long long unacknowledged = 0;
    for (const auto& entry : found) {
        unacknowledged += entry.first > kOldTx && reportedTx.count(entry.first) == 0 ? 1 : 0;
    }
    // The old rows: exactly those of the damaged leaves are gone.
    const std::vector<long long> oldLeft = vorda_rel::columnOf(
        file, "SELECT id FROM txrows WHERE id <= " + std::to_string(oldMaxId) + " ORDER BY id");
    std::vector<long long> oldExpected;
    std::set_difference(oldIds.begin(), oldIds.end(), lostOld.begin(), lostOld.end(),
                        std::back_inserter(oldExpected));
    long long oldOthersLost = 0;
    long long oldBack = 0;
    {
        const std::set<long long> left(oldLeft.begin(), oldLeft.end());
        for (const long long id : oldExpected) {
            oldOthersLost += left.count(id) == 0 ? 1 : 0;
        }
        for (const long long id : lostOld) {
            oldBack += left.count(id);
        }
    }

    std::ostringstream figures;
    figures << "damaged rebuild under a client " << modeName << ": " << kRounds << " rounds, "
            << damages << " damaged leaves, " << whileRunning.begun << " rebuilds begun (" << byOpen
            << " rounds by the open, " << byStatement << " by a statement), " << whileRunning.done
            << " done, " << whileRunning.failed << " failed (" << whileRunning.couldNotHold
            << " could not hold the file) while the client had it "
            << "open; after it had gone the open answered " << lastOpen << " with "
            << afterClient.done << " rebuilds; client: " << acknowledged.size()
            << " tx acknowledged (" << rows << " rows), " << lost << " lost, " << torn << " torn, "
            << unacknowledged << " unacknowledged present, exit " << clientStatus
            << "; old rows: " << lostOld.size() << " of " << oldIds.size()
            << " on the damaged leaves (" << oldBack << " of them still there), " << oldOthersLost
            << " others lost; integrity " << integrity;
    vorda_rel::printFigures(figures.str());

    EXPECT_TRUE(readable);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(lastOpen, 0);
    EXPECT_EQ(clientStatus, 0) << "the client saw failures";
    EXPECT_EQ(lost, 0) << "acknowledged transactions lost";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(unacknowledged, 0);
    EXPECT_EQ(oldOthersLost, 0) << "rows the engine could read were given up";
    EXPECT_EQ(oldBack, 0) << "rows of a damaged leaf came back";
    EXPECT_GE(acknowledged.size(), static_cast<size_t>(kRounds) * kTxPerRound);
    if (wal) {
        // Held by the client all through: nothing rebuilt until it had gone, then at once.
        EXPECT_EQ(damages, 1);
        EXPECT_EQ(whileRunning.done, 0);
        EXPECT_EQ(whileRunning.couldNotHold, whileRunning.begun);
        EXPECT_GE(whileRunning.couldNotHold, kRounds);
        EXPECT_EQ(afterClient.done, 1);
    } else {
        EXPECT_EQ(whileRunning.done, whileRunning.begun);
        EXPECT_EQ(whileRunning.done, damages);
        EXPECT_EQ(damages, kRounds);
        EXPECT_EQ(afterClient.begun, 0);
    }
    vorda_rel::keepOnFailure(HasFailure(), dir, log, "client log");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, DamagedRebuildUnderClient,
                         ::testing::ValuesIn(vorda_rel::kJournalModes), vorda_rel::ParamName());

}  // namespace
