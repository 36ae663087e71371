// A recovery listener that calls back into the database object it listens to, from rebuilds
// that statements on several threads start. Reader threads scan a kept table through one master
// database object while a leaf of the table is damaged behind the library's back, again and
// again (with a new change counter, as another process's write would leave it); the reader that
// meets the damage rebuilds the file, and its thread, once out of the
// library, calls the listener, which counts the kept rows through the same database object. Run
// under ThreadSanitizer as well: no deadlock, no data race, no lock-order inversion. Every report
// must come on the thread of a reader, once, and agree with the rows the listener counts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "damaged_file.h"
#include "scenario.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/factory.h"
#include "vorda/reader.h"
#include "vorda/recovery_report.h"
#include "vorda/schema.h"

namespace {

const int kReaders = 4;
const int kDamages = 20;
const int kRows = 2000;
const auto kStallLimit = std::chrono::seconds(30);

boost::shared_ptr<zo::vorda::Schema> keptSchema() {
    boost::shared_ptr<zo::vorda::Schema> schema = boost::make_shared<zo::vorda::Schema>(1);
    schema->setTable("favourites", "CREATE TABLE favourites (id INTEGER PRIMARY KEY, name TEXT);");
    schema->setTable("cache", "CREATE TABLE cache (k INTEGER PRIMARY KEY, v TEXT);");
    schema->setKeepRows("favourites");
    return schema;
}

// Garbage over the leaf page page of a file of 4096-byte pages, and a new change counter in its
// header, so that every handle that has the file open reads its pages afresh, as it would after
// another process wrote to it.
bool damageBehindTheLibrary(const std::string& file, int page) {
    if (!vorda_test::damagePage(file, page)) {
        return false;
    }
    const int fd = open(file.c_str(), O_RDWR);
    if (fd < 0) {
        return false;
    }
    unsigned char counter[4];
    bool ok = pread(fd, counter, 4, 24) == 4;
    counter[3] = static_cast<unsigned char>(counter[3] + 1);
    ok = ok && pwrite(fd, counter, 4, 24) == 4 && fsync(fd) == 0;
    close(fd);
    return ok;
}

TEST(RecoveryListener, CallsBackIntoTheDatabaseFromEveryReadersRebuildWithoutDeadlock) {
    vorda_rel::TempDir dir("listener");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file("favourites.db");
    boost::shared_ptr<zo::vorda::Schema> schema = keptSchema();
    boost::shared_ptr<zo::vorda::DBIntf> db = zo::vorda::Factory().createDB();
    db->setSchema(schema);
    ASSERT_EQ(db->opendb(file, true), 0);
    ASSERT_GE(db->createConnection()->createCommand()->executeNonQuery(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows) +
                  ") INSERT INTO favourites SELECT i, printf('favourite %04d %080d', i, i) "
                  "FROM n;"),
              kRows);

    std::mutex heardMutex;
    std::set<std::thread::id> readerThreads;
    std::atomic<int> reports{0};
    std::atomic<int> disagreeing{0};
    std::atomic<int> fromElsewhere{0};
    std::atomic<long long> progress{0};
    std::atomic<bool> stop{false};
    schema->setRecoveryListener([&](const zo::vorda::RecoveryReport& report) {
        // Back into the very object whose reader met the damage.
        boost::shared_ptr<zo::vorda::Reader> count =
            db->createConnection()->createCommand()->executeReader(
                "SELECT count(*) FROM favourites;");
        const long long rows = count && count->readRow() ? count->getInt64(0) : -1;
        long long kept = -1;
        for (const zo::vorda::RecoveredTable& table : report.tables) {
            kept = table.name == "favourites" ? table.rowsKept : kept;
        }
        {
            std::lock_guard<std::mutex> lock(heardMutex);
            fromElsewhere += readerThreads.count(std::this_thread::get_id()) == 0 ? 1 : 0;
        }
        disagreeing += report.failed || rows != kept ? 1 : 0;
        ++reports;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            {
                std::lock_guard<std::mutex> lock(heardMutex);
                readerThreads.insert(std::this_thread::get_id());
            }
            boost::shared_ptr<zo::vorda::Command> scan = db->createConnection()->createCommand();
            while (!stop) {
                boost::shared_ptr<zo::vorda::Reader> reader =
                    scan->executeReader("SELECT id, name FROM favourites;");
                while (reader && reader->readRow()) {
                    reader->getString(1);
                }
                reader.reset();
                ++progress;
                // The readers share the object's engine handle; between their scans it holds no
                // read transaction, and the next one reads the file afresh.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    // Each damage once the rebuild of the last one has been reported, a leaf of what is left.
    int damages = 0;
    bool stalled = false;
    auto lastProgress = std::chrono::steady_clock::now();
    long long seen = progress;
    while (damages < kDamages && !stalled) {
        if (reports == damages) {
            boost::shared_ptr<zo::vorda::Reader> page =
                db->createConnection()->createCommand()->executeReader(
                    "SELECT pageno FROM dbstat WHERE name = 'favourites' AND pagetype = 'leaf' "
                    "ORDER BY path LIMIT 1 OFFSET 3;");
            const int leafPage = page && page->readRow() ? page->getInt(0) : -1;
            page.reset();
            ASSERT_GT(leafPage, 1);
            ASSERT_TRUE(damageBehindTheLibrary(file, leafPage));
            ++damages;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (progress != seen) {
            seen = progress;
            lastProgress = std::chrono::steady_clock::now();
        }
        stalled = std::chrono::steady_clock::now() - lastProgress > kStallLimit;
    }
    // The last damage's rebuild, then the readers go.
    const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
    while (reports < damages && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    const std::string integrity = vorda_rel::integrityCheck(db);
    const unsigned long long counted = zo::vorda::recoveryReportCount(*db);
    db->closedb();

    std::ostringstream figures;
    figures << "recovery listener: " << kReaders << " readers, " << damages << " damages, "
            << reports << " reports (the object counted " << counted << " with the creation), "
            << disagreeing << " disagreeing with the rows counted back, " << fromElsewhere
            << " on another thread than a reader's, " << (stalled ? "stalled" : "no stall")
            << ", integrity " << integrity;
    vorda_rel::printFigures(figures.str());
    EXPECT_FALSE(stalled) << "no reader made progress for 30 s: a deadlock";
    EXPECT_EQ(reports, damages);
    // The object also counted the creation of the file, before the listener was set.
    EXPECT_EQ(counted, static_cast<unsigned long long>(damages) + 1);
    EXPECT_EQ(disagreeing, 0);
    EXPECT_EQ(fromElsewhere, 0);
    EXPECT_EQ(integrity, "ok");
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

}  // namespace
