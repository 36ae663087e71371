// Threads that prepare an insert once and then, over and over, reset it, bind three values and
// run it, all on one database object, while another thread closes and opens that object or
// reopens it, a master of the next schema version rebuilds the file under it, and the file's
// header is damaged so that the next statement or open rebuilds it. Every close, reopen and
// rebuild finalises the prepared statements; an insert must then answer an error (its values
// are gone) or store exactly the values bound to it since its reset, never a row of NULLs
// with success. A scanner thread looks for such rows while the rebuilds would sweep them
// away; at the end every insert acknowledged after the last rebuild must be there. In-process,
// on the host platform's virtual sleep.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bound_rows.h"
#include "damaged_file.h"
#include "scenario.h"
#include "vek_debug_host.h"
#include "vek_osal_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const int kBinders = 4;
// The rebuilds come this far apart, alternately from a version change and from damage.
const milliseconds kRebuildEvery(120);
const int kRebuilds = 24;
// After the last rebuild, while closes and reopens go on: every acknowledged insert stays.
const milliseconds kQuiet(1000);
const auto kStopLimit = std::chrono::seconds(30);
// Between two inserts of a binder, so that the lifecycle thread gets the engine's mutex.
const auto kPause = std::chrono::microseconds(100);

void yieldBetweenBinds() {
    std::this_thread::yield();
}

// One binder thread's keys, by what their insert answered.
struct Binder {
    std::vector<long long> acknowledged;  // 1
    std::vector<long long> judged;        // 1, begun after the last rebuild had settled
    std::vector<long long> refused;       // a negative code
    std::map<int, long long> refusals;    // code -> inserts that answered it
    long long notRun = 0;                 // 0: nothing was run
};

boost::shared_ptr<zo::vorda::DBIntf> makeBoundDatabase(zo::vorda::journalMode_t mode, int version) {
    zo::vorda::Factory factory;
    boost::shared_ptr<zo::vorda::DBIntf> db = factory.createDB();
    db->setSchema(vorda_rel::boundSchema(version));
    db->setJournalMode(mode);
    return db;
}

// Garbage over the file's header while an engine handle of this test holds the exclusive lock,
// so that no commit in flight writes the header back over it: the next transaction of the
// library meets a file that is not a database.
bool damageHeaderBetweenTransactions(const std::string& file) {
    sqlite3* handle = nullptr;
    bool damaged = false;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(handle, 10000) == SQLITE_OK &&
        sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        damaged = vorda_test::damageHeader(file);
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(handle);
    return damaged;
}

long long countLines(const std::vector<vek_host::CapturedLine>& lines, const char* text) {
    long long count = 0;
    for (const vek_host::CapturedLine& line : lines) {
        count += line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

class BoundValues : public ::testing::TestWithParam<zo::vorda::journalMode_t> {};

TEST_P(BoundValues, AnInsertStoresExactlyItsBoundValuesOrAnswersAnError) {
    const zo::vorda::journalMode_t mode = GetParam();
    const std::string modeName = vorda_rel::journalModeName(mode);
    vorda_rel::TempDir dir("bound");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("bound.db");

    vek_host::useVirtualSleep(true);
    vek_host::startCapture(1000);
    vek_host::clearCaptured();
    boost::shared_ptr<zo::vorda::DBIntf> db = makeBoundDatabase(mode, vorda_rel::kTxSchemaVersion);
    ASSERT_EQ(db->opendb(file, true), 0);

    std::atomic<bool> stop{false};
    std::atomic<bool> settled{false};
    std::atomic<long long> nextKey{1};
    std::atomic<long long> lifecycles{0};
    std::atomic<long long> reopens{0};
    std::atomic<int> finished{0};
    std::vector<Binder> binders(kBinders);
    std::mutex scannedMutex;
    std::set<std::string> scannedMisfilled;
    long long scans = 0;

    std::vector<std::thread> threads;
    for (int i = 0; i < kBinders; ++i) {
        threads.emplace_back([&, i] {
            Binder& me = binders[i];
            boost::shared_ptr<zo::vorda::Command> insert = db->createConnection()->createCommand();
            insert->prepareStatement(vorda_rel::kBoundInsertSql);
            while (!stop) {
                const bool judged = settled;
                const long long k = nextKey++;
                insert->resetStatement();
                vorda_rel::bindBoundRow(*insert, k, yieldBetweenBinds);
                const int rc = insert->executeNonQuery();
                if (rc == 1) {
                    me.acknowledged.push_back(k);
                    if (judged) {
                        me.judged.push_back(k);
                    }
                } else if (rc < 0) {
                    me.refused.push_back(k);
                    ++me.refusals[rc];
                } else {
                    ++me.notRun;
                }
                std::this_thread::sleep_for(kPause);
            }
            ++finished;
        });
    }
    threads.emplace_back([&] {
        for (long long n = 0; !stop; ++n) {
            if (n % 3 == 2) {
                db->reopendb(zo::vorda::REOPEN_FILE, true);
                ++reopens;
            } else {
                db->closedb();
                std::this_thread::sleep_for(milliseconds(1));
                db->opendb(file, true);
            }
            ++lifecycles;
            std::this_thread::sleep_for(milliseconds(5));
        }
        ++finished;
    });
    threads.emplace_back([&] {
        while (!stop) {
            const vorda_rel::BoundRows rows = vorda_rel::readBoundRows(db);
            {
                std::lock_guard<std::mutex> lock(scannedMutex);
                scannedMisfilled.insert(rows.misfilled.begin(), rows.misfilled.end());
                ++scans;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        ++finished;
    });

    // The rebuilds, from this thread: a master of the next version, whose open rebuilds the
    // file and after which the lifecycle thread's open rebuilds it back, and damage to the
    // header, which the next statement or open meets.
    boost::shared_ptr<zo::vorda::DBIntf> upgrader =
        makeBoundDatabase(mode, vorda_rel::kTxSchemaVersion + 1);
    int upgrades = 0;
    int damages = 0;
    for (int n = 0; n < kRebuilds; ++n) {
        std::this_thread::sleep_for(kRebuildEvery);
        if (n % 2 == 0) {
            upgrades += upgrader->opendb(file, true) == 0 ? 1 : 0;
            upgrader->closedb();
        } else {
            damages += damageHeaderBetweenTransactions(file) ? 1 : 0;
        }
    }
    // Two closes and opens later the file has its version again and the damage was met.
    const long long lifecyclesThen = lifecycles;
    while (lifecycles < lifecyclesThen + 2) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    settled = true;
    std::this_thread::sleep_for(kQuiet);
    stop = true;
    const steady_clock::time_point stopAt = steady_clock::now();
    while (finished < static_cast<int>(threads.size())) {
        if (steady_clock::now() - stopAt > kStopLimit) {
            fprintf(stderr, "bound values: threads did not stop within 30 s\n");
            abort();  // a deadlock: nothing to join
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    db->closedb();
    const std::vector<vek_host::CapturedLine> lines = vek_host::capturedLines();
    vek_host::stopCapture();
    vek_host::clearCaptured();
    vek_host::useVirtualSleep(false);

    boost::shared_ptr<zo::vorda::DBIntf> check =
        makeBoundDatabase(mode, vorda_rel::kTxSchemaVersion);
    ASSERT_EQ(check->opendb(file, true), 0);
    const vorda_rel::BoundRows rows = vorda_rel::readBoundRows(check);
    const std::string integrity = vorda_rel::integrityCheck(check);
    check->closedb();

    long long acknowledged = 0;
    long long refused = 0;
    long long notRun = 0;
    long long judged = 0;
    long long lost = 0;
    long long refusedPresent = 0;
    std::map<int, long long> refusals;
    for (const Binder& b : binders) {
        for (const auto& entry : b.refusals) {
            refusals[entry.first] += entry.second;
        }
        acknowledged += static_cast<long long>(b.acknowledged.size());
        refused += static_cast<long long>(b.refused.size());
        notRun += b.notRun;
        judged += static_cast<long long>(b.judged.size());
        for (long long k : b.judged) {
            lost += rows.keys.count(k) != 0 ? 0 : 1;
        }
        for (long long k : b.refused) {
            refusedPresent += rows.keys.count(k);
        }
    }
    const long long versionRebuilds = countLines(lines, "Wrong version, rebuilding.");
    const long long corruptRebuilds = countLines(lines, "Result of rebuilding");

    std::ostringstream refusedBy;
    for (const auto& entry : refusals) {
        refusedBy << (entry == *refusals.begin() ? "" : ", ") << entry.first << " x "
                  << entry.second;
    }
    std::ostringstream figures;
    figures << "bound values " << modeName << ": " << kBinders << " binders, "
            << acknowledged + refused + notRun << " inserts (" << acknowledged << " acknowledged, "
            << refused << " refused: " << refusedBy.str() << "; " << notRun << " not run), "
            << lifecycles - reopens << " closes+opens, " << reopens << " reopens, " << upgrades
            << " version changes, " << damages
            << " header damages; rebuilds logged: " << versionRebuilds << " for the version, "
            << corruptRebuilds << " for corruption; rows with values "
            << "other than bound: " << scannedMisfilled.size() << " seen in " << scans << " scans, "
            << rows.misfilled.size() << " at the end; " << judged
            << " inserts after the last rebuild, " << lost << " lost; " << refusedPresent
            << " rows of refused inserts, " << rows.doubled << " doubled keys, integrity "
            << integrity;
    vorda_rel::printFigures(figures.str());

    EXPECT_TRUE(rows.readable);
    EXPECT_EQ(integrity, "ok");
    EXPECT_TRUE(scannedMisfilled.empty())
        << scannedMisfilled.size()
        << " rows seen with values other than bound, the first: " << *scannedMisfilled.begin();
    EXPECT_TRUE(rows.misfilled.empty())
        << rows.misfilled.size()
        << " rows hold values other than bound, the first: " << rows.misfilled.front();
    EXPECT_GT(judged, 0) << "no insert ran after the last rebuild";
    EXPECT_EQ(lost, 0) << "inserts acknowledged after the last rebuild are gone";
    EXPECT_EQ(refusedPresent, 0) << "inserts that answered an error left their row";
    EXPECT_EQ(rows.doubled, 0) << "keys inserted once are there twice";
    // The scenario covers what it says only when both kinds of rebuild happened; the counts
    // come from the library's log lines.
    EXPECT_GT(versionRebuilds, 0) << "no rebuild for a version change was logged";
    EXPECT_GT(corruptRebuilds, 0) << "no rebuild for corruption was logged";
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, BoundValues, ::testing::ValuesIn(vorda_rel::kJournalModes),
                         vorda_rel::ParamName());

}  // namespace
