// Sixteen threads on one database object and several connections for a few seconds: readers
// on all three read paths, writers in transactions, lockDB/unlockDB, closedb, opendb and
// reopendb racing them, a media registration whose announcements arrive on the media
// service's own thread, settings and schema changes. Run under ThreadSanitizer as well: there
// must be no data race, no lock-order inversion and no deadlock. A watchdog fails the test when
// a thread makes no progress for 30 seconds. Results of single operations are not judged here:
// a racing closedb makes any of them fail, by design. What an insert answered is: every row
// holds the values bound for its key, whatever closed, reopened or rebuilt the file around the
// insert, and no insert that answered an error left a row.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bound_rows.h"
#include "kemo2_media_host.h"
#include "scenario.h"
#include "vek_debug_host.h"
#include "vek_osal_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"
#include "vorda/reader.h"

namespace {

using std::chrono::steady_clock;

const int kThreads = 16;
// VORDA_REL_THREADS_SECONDS makes a longer run for hunting rare interleavings.
const int kDefaultSeconds = 5;
const auto kStallLimit = std::chrono::seconds(30);
const int kMediumId = 7;
// Between two statements of a reader or writer, so that the lifecycle threads get the
// engine's mutex now and then; real clients do not spin either.
const auto kPause = std::chrono::microseconds(200);

// Per-thread progress, watched by the watchdog.
struct Worker {
    std::string role;
    std::atomic<long long> iterations{0};
    std::atomic<long long> failures{0};  // operations that answered with an error
    // A writer's keys, by what their insert answered: 1, or a negative code.
    std::vector<long long> acknowledged;
    std::vector<long long> refused;
};

void readOnce(zo::vorda::Command& command, int way, Worker& me) {
    boost::shared_ptr<zo::vorda::Reader> reader = command.executeReader(vorda_rel::kBoundSelectSql);
    if (!reader) {
        ++me.failures;
        return;
    }
    if (way == 0) {
        while (reader->readRow() && !reader->isNull(0)) {
            reader->getInt64("k");
            reader->getString(3);
        }
    } else if (way == 1) {
        std::vector<const char*> pointers(4);
        std::vector<unsigned long long> values(4);
        int count = 0;
        while (reader->readRowByFixedColumnPointers(count, pointers, values)) {
        }
    } else {
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > rows;
        reader->readAll(16, rows);
    }
}

// One transaction of three inserts, each with a fresh key and the values that follow from it.
int writeOnce(zo::vorda::Connection& connection, zo::vorda::Command& insert,
              std::atomic<long long>& nextKey, Worker& me) {
    int rc = connection.startTransaction();
    if (rc < 0) {
        return rc;
    }
    for (int n = 0; rc >= 0 && n < 3; ++n) {
        const long long k = nextKey++;
        insert.resetStatement();
        vorda_rel::bindBoundRow(insert, k);
        rc = insert.executeNonQuery();
        if (rc == 1) {
            me.acknowledged.push_back(k);
        } else if (rc < 0) {
            me.refused.push_back(k);
        }
    }
    if (rc >= 0) {
        rc = connection.commitTransaction();
    }
    if (rc < 0) {
        connection.rollbackTransaction();
    }
    return rc;
}

TEST(Threads, SixteenThreadsRaceWithoutDataRaceDeadlockOrStall) {
    vorda_rel::TempDir dir("threads");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("threads.db");
    const std::string medium = dir.file("medium");
    ASSERT_EQ(mkdir(medium.c_str(), 0755), 0);

    // Sleeps return at once (retry loops spin instead of waiting); log output only for
    // level 1 lines that say an invariant broke.
    vek_host::useVirtualSleep(true);
    vek_host::setThreshold(getenv("VORDA_REL_THREADS_LOG") ? 1000 : 0);
    kemo2_host::resetMedia();
    kemo2_host::addMedium(kMediumId, KEMO2_MEDIA_CONNECT_USB, KEMO2_MEDIA_PURPOSE_DATABASE, medium,
                          "threads-disk");

    zo::vorda::Factory factory;
    boost::shared_ptr<zo::vorda::DBIntf> db = factory.createDB();
    db->setSchema(vorda_rel::boundSchema());
    ASSERT_EQ(db->opendb(file, true), 0);

    const std::chrono::seconds runTime(
        vorda_rel::envNumber("VORDA_REL_THREADS_SECONDS", kDefaultSeconds));
    std::atomic<bool> stop{false};
    std::vector<Worker> workers(kThreads);
    std::vector<std::function<void(Worker&)> > bodies;
    std::atomic<long long> nextKey{1};

    // Readers, three read paths.
    for (int i = 0; i < 4; ++i) {
        bodies.push_back([&, i](Worker& me) {
            me.role = "reader";
            boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
            boost::shared_ptr<zo::vorda::Command> command = connection->createCommand();
            for (int n = 0; !stop; ++n) {
                readOnce(*command, (i + n) % 3, me);
                ++me.iterations;
                std::this_thread::sleep_for(kPause);
            }
        });
    }
    // Writers, each with a connection and a prepared insert of its own; transactions share
    // the one engine handle, so a begin inside another thread's transaction is refused.
    for (int i = 0; i < 4; ++i) {
        bodies.push_back([&](Worker& me) {
            me.role = "writer";
            boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
            boost::shared_ptr<zo::vorda::Command> insert = connection->createCommand();
            insert->prepareStatement(vorda_rel::kBoundInsertSql);
            while (!stop) {
                if (writeOnce(*connection, *insert, nextKey, me) < 0) {
                    ++me.failures;
                }
                ++me.iterations;
                std::this_thread::sleep_for(kPause);
            }
        });
    }
    bodies.push_back([&](Worker& me) {
        me.role = "locker";
        boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
        while (!stop) {
            connection->lockDB();
            std::this_thread::yield();
            connection->unlockDB();
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "closer/opener";
        while (!stop) {
            db->closedb();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (db->opendb(file, true) != 0) {
                ++me.failures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "reopener";
        while (!stop) {
            db->reopendb(zo::vorda::REOPEN_FILE, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "media registration";
        while (!stop) {
            if (db->registerDBFS("threads-disk", "/media.db", true) < 0) {
                ++me.failures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "media service";
        while (!stop) {
            kemo2_host::announceFromServiceThread(kMediumId, KEMO2_MEDIA_CALLBACK_REGISTERED);
            kemo2_host::announceFromServiceThread(kMediumId, KEMO2_MEDIA_CALLBACK_UNREGISTERED);
            kemo2_host::waitForServiceIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "schema and state";
        while (!stop) {
            db->setSchema(vorda_rel::boundSchema());
            boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
            db->waitForDB(0);
            db->hasdb();
            db->getState();
            if (connection->checkDatabase() != 0) {
                ++me.failures;
            }
            connection->getLastPK();
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "settings";
        for (int n = 0; !stop; ++n) {
            db->setSyncMode(n % 2 == 0 ? zo::vorda::SYNC_NORMAL : zo::vorda::SYNC_FULL);
            db->setReadUncommitted(n % 2 == 0);
            db->setDBSize(n % 3 == 0 ? 100000 : -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++me.iterations;
        }
    });
    bodies.push_back([&](Worker& me) {
        me.role = "one-off statements";
        boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
        boost::shared_ptr<zo::vorda::Command> command = connection->createCommand();
        while (!stop) {
            if (command->executeNonQuery("UPDATE bound SET a = a WHERE k < 5") < 0) {
                ++me.failures;
            }
            ++me.iterations;
            std::this_thread::sleep_for(kPause);
        }
    });
    ASSERT_EQ(static_cast<int>(bodies.size()), kThreads);

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { bodies[i](workers[i]); });
    }

    // The watchdog: every thread must move within kStallLimit.
    std::vector<long long> seen(kThreads, -1);
    std::vector<steady_clock::time_point> movedAt(kThreads, steady_clock::now());
    const steady_clock::time_point end = steady_clock::now() + runTime;
    bool stopping = false;
    steady_clock::time_point stopAt;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const steady_clock::time_point now = steady_clock::now();
        for (int i = 0; i < kThreads; ++i) {
            long long n = workers[i].iterations;
            if (n != seen[i]) {
                seen[i] = n;
                movedAt[i] = now;
            } else if (!stopping && now - movedAt[i] > kStallLimit) {
                fprintf(stderr, "watchdog: thread %d (%s) stalled at %lld iterations\n", i,
                        workers[i].role.c_str(), n);
                for (int j = 0; j < kThreads; ++j) {
                    fprintf(stderr, "  thread %d (%s): %lld iterations\n", j,
                            workers[j].role.c_str(), workers[j].iterations.load());
                }
                fflush(stderr);
                abort();  // a deadlock: nothing to join
            }
        }
        if (!stopping && now >= end) {
            stopping = true;
            stopAt = now;
            stop = true;
        }
        if (stopping) {
            bool allDone = true;
            for (std::thread& thread : threads) {
                allDone = allDone && !thread.joinable();
            }
            if (allDone) {
                break;
            }
            // Joining may block only for the last iteration of each thread.
            if (now - stopAt > kStallLimit) {
                fprintf(stderr, "watchdog: threads did not stop within 30 s\n");
                abort();
            }
            for (std::thread& thread : threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
    }
    kemo2_host::waitForServiceIdle();

    // Whatever the race left open: the files are sound, and every row in them holds what was
    // bound for it. The writers' inserts went to whichever of the two files was open.
    db->closedb();
    std::ostringstream mediaIntegrity;
    std::set<long long> present;
    long long doubled = 0;
    std::vector<std::string> misfilled;
    for (const std::string& path : {file, medium + "/media.db"}) {
        if (!vorda_rel::exists(path)) {
            mediaIntegrity << " " << path.substr(dir.path().size() + 1) << " absent";
            continue;
        }
        boost::shared_ptr<zo::vorda::DBIntf> check = factory.createDB();
        check->setSchema(vorda_rel::boundSchema());
        EXPECT_EQ(check->opendb(path, true), 0);
        std::string result = vorda_rel::integrityCheck(check);
        EXPECT_EQ(result, "ok") << path;
        mediaIntegrity << " " << path.substr(dir.path().size() + 1) << " " << result;
        const vorda_rel::BoundRows rows = vorda_rel::readBoundRows(check);
        EXPECT_TRUE(rows.readable) << path;
        doubled += rows.doubled;
        for (long long k : rows.keys) {
            doubled += present.insert(k).second ? 0 : 1;
        }
        misfilled.insert(misfilled.end(), rows.misfilled.begin(), rows.misfilled.end());
        check->closedb();
    }
    long long acknowledged = 0;
    long long kept = 0;
    long long refusedKept = 0;
    for (const Worker& w : workers) {
        acknowledged += static_cast<long long>(w.acknowledged.size());
        for (long long k : w.acknowledged) {
            kept += present.count(k);
        }
        for (long long k : w.refused) {
            refusedKept += present.count(k);
        }
    }
    EXPECT_TRUE(misfilled.empty()) << misfilled.size() << " rows hold other values than were "
                                   << "bound for them, the first: " << misfilled.front();
    EXPECT_EQ(refusedKept, 0) << "inserts that answered an error left their row";
    EXPECT_EQ(doubled, 0) << "keys inserted once are there twice";
    vek_host::setThreshold(1000);
    vek_host::useVirtualSleep(false);
    kemo2_host::resetMedia();

    std::ostringstream figures;
    long long total = 0;
    figures << "threads: " << kThreads << " threads for " << runTime.count() << " s:";
    std::string lastRole;
    for (const Worker& w : workers) {
        total += w.iterations;
    }
    figures << " " << total << " iterations (";
    for (int i = 0; i < kThreads; ++i) {
        figures << (i == 0 ? "" : ", ") << workers[i].role << " " << workers[i].iterations << "/"
                << workers[i].failures << " failed";
    }
    figures << "), 0 stalls; " << acknowledged << " inserts acknowledged (" << kept
            << " kept, the others rolled back with their transaction), " << misfilled.size()
            << " rows with values other than bound, " << refusedKept << " rows of refused inserts, "
            << doubled << " doubled keys; integrity" << mediaIntegrity.str();
    vorda_rel::printFigures(figures.str());
}

}  // namespace
