// A file with data, damaged in one of many ways, then opened by a client that is not the master
// and after it by the master. The client must refuse and leave every byte of the file, its
// journal and its write-ahead log as they were: only a master changes a file. The exceptions are
// the kinds that are a leftover journal or log: the engine itself rolls back a hot journal and
// replays or discards a log for whichever connection reads the file first, under its locks, as
// after every crash; the client must still rebuild nothing. For the master,
// for each kind: what the library answers, and that it ends with a sound database built from
// the schema whose new rows survive the next close and open, or, where nothing can be rebuilt
// (a directory, a file the process may not open), with a failure that the log tells and the
// thing left as it was.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "scenario.h"
#include "vek_debug_host.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"

namespace {

using zo::vorda::JOURNAL_DELETE;
using zo::vorda::JOURNAL_WAL;
using zo::vorda::journalMode_t;

const int kTxBefore = 40;
const int kRowsPerTx = 20;
const long long kTxAfter = 900001;

// Writes one transaction of kRowsPerTx rows through the library: 0, or the first negative code.
int writeTx(const boost::shared_ptr<zo::vorda::DBIntf>& db, long long tx) {
    boost::shared_ptr<zo::vorda::Connection> connection = db->createConnection();
    boost::shared_ptr<zo::vorda::Command> insert = connection->createCommand();
    int rc = insert->prepareStatement(vorda_rel::kInsertSql);
    if (rc < 0) {
        return rc;
    }
    rc = connection->startTransaction();
    if (rc < 0) {
        return rc;
    }
    for (int seq = 0; seq < kRowsPerTx; ++seq) {
        insert->resetStatement();
        insert->bind(1, tx);
        insert->bind(2, seq);
        insert->bind(3, kRowsPerTx);
        insert->bind(4, 0);
        rc = insert->executeNonQuery();
        if (rc < 0) {
            connection->rollbackTransaction();
            return rc;
        }
    }
    rc = connection->commitTransaction();
    if (rc < 0) {
        connection->rollbackTransaction();
    }
    return rc < 0 ? rc : 0;
}

// A database with kTxBefore transactions, closed. In WAL mode, walCopy (when not empty)
// receives the write-ahead log as it was halfway.
void createWithData(const std::string& file, journalMode_t mode, const std::string& walCopy) {
    boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(mode);
    ASSERT_EQ(db->opendb(file, true), 0);
    for (int tx = 1; tx <= kTxBefore; ++tx) {
        ASSERT_EQ(writeTx(db, tx), 0);
        if (tx == kTxBefore / 2 && !walCopy.empty()) {
            std::string wal = vorda_test::readFile(file + "-wal");
            ASSERT_FALSE(wal.empty());
            FILE* out = fopen(walCopy.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(wal.data(), 1, wal.size(), out);
            fclose(out);
        }
    }
    db->closedb();
}

bool writeFile(const std::string& path, const std::string& content) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool ok = fwrite(content.data(), 1, content.size(), out) == content.size();
    return fclose(out) == 0 && ok;
}

// Runs fn with the file-system identity of an unprivileged user on this thread, so that
// permission bits apply to a root process too (its file capabilities drop with the fsuid).
template <typename Fn>
auto asUnprivileged(Fn fn) -> decltype(fn()) {
    const bool root = geteuid() == 0;
    if (root) {
        setfsuid(65534);
    }
    auto result = fn();
    if (root) {
        setfsuid(0);
    }
    return result;
}

// The content of a file, or "<directory>" for a directory.
std::string snapshot(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "<directory>";
    }
    return vorda_test::readFile(path);
}

// The file, its rollback journal and its write-ahead log, each as snapshot() sees it, or
// "<absent>". The shared-memory index is left out: every reader of a WAL file makes it anew.
std::vector<std::string> filesOf(const std::string& file) {
    std::vector<std::string> contents;
    for (const std::string& path : {file, file + "-journal", file + "-wal"}) {
        contents.push_back(vorda_test::fileExists(path) ? snapshot(path) : "<absent>");
    }
    return contents;
}

// Names of the files whose content differs between two filesOf() results ("" when none).
std::string changedFiles(const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
    static const char* const kNames[] = {"db", "-journal", "-wal"};
    std::string changed;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i]) {
            changed += std::string(changed.empty() ? "" : ",") + kNames[i];
        }
    }
    return changed;
}

// The lines captured so far, one per line with its level.
std::string capturedText() {
    std::string text;
    for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
        text += std::to_string(line.level) + " " + line.text + "\n";
    }
    return text;
}

enum class Expect { usable, refused };

struct DamageKind {
    const char* name;
    journalMode_t mode;
    Expect expect;
    // Damages the file (the directory holds it; stale is a half-way copy of its WAL).
    std::function<bool(const std::string& file, const std::string& stale)> damage;
    // Runs the master's session; unprivileged for the permission kinds.
    bool unprivileged = false;
    // The damage lies where the open's check does not read: a client may open the file, and
    // the statement that reads the damage must then answer it.
    bool clientMayOpen = false;
    // A leftover journal or log, which the engine's own recovery writes for any first reader.
    bool engineRecovers = false;
};

// Reads every row of the table and of its index: 0 on a sound file, the statement's code
// when it met the damage.
const char* const kFullScanSql =
    "SELECT (SELECT SUM(seq + writer) FROM txrows NOT INDEXED), (SELECT SUM(tx) FROM txrows "
    "INDEXED BY txrows_tx WHERE tx >= 0)";

std::vector<DamageKind> damageKinds() {
    using namespace vorda_test;
    return {
        {"header", JOURNAL_DELETE, Expect::usable,
         [](const std::string& f, const std::string&) { return damageHeader(f); }},
        {"page", JOURNAL_DELETE, Expect::usable,
         [](const std::string& f, const std::string&) {
             return damagePage(f, static_cast<int>(fileSize(f) / 4096 / 2));
         },
         false, true},
        {"truncated", JOURNAL_DELETE, Expect::usable,
         [](const std::string& f, const std::string&) {
             return truncateAt(f, fileSize(f) / 2 + 100);
         }},
        {"zero-bytes", JOURNAL_DELETE, Expect::usable,
         [](const std::string& f, const std::string&) { return cutToZero(f); }},
        {"garbage-wal", JOURNAL_WAL, Expect::usable,
         [](const std::string& f, const std::string&) {
             return writeFile(f + "-wal", std::string(64 * 1024, '\x5a'));
         },
         false, true, true},
        {"stale-wal", JOURNAL_WAL, Expect::usable,
         [](const std::string& f, const std::string& stale) {
             return writeFile(f + "-wal", readFile(stale));
         },
         false, true, true},
        {"foreign-hot-journal", JOURNAL_DELETE, Expect::usable,
         [](const std::string& f, const std::string&) { return writeForeignHotJournal(f); }, false,
         true, true},
        {"directory", JOURNAL_DELETE, Expect::refused,
         [](const std::string& f, const std::string&) {
             return unlink(f.c_str()) == 0 && mkdir(f.c_str(), 0755) == 0;
         }},
        {"unreadable", JOURNAL_DELETE, Expect::refused,
         [](const std::string& f, const std::string&) { return chmod(f.c_str(), 0) == 0; }, true},
    };
}

struct Outcome {
    // The client's open, before the master's.
    int clientRc = 0;
    int clientState = 0;
    int clientScan = 0;         // kFullScanSql's answer when the client's open succeeded
    std::string clientChanged;  // files the client changed
    int openRc = 0;
    int state = 0;
    bool firstRead = false;
    size_t txFound = 0;  // of the kTxBefore written before the damage
    int firstWrite = 0;
    bool rebuilt = false;
    std::string integrity;
    int check = 0;
    bool survived = false;
    int failureLines = 0;
};

std::string describe(const char* name, const Outcome& o, Expect expect) {
    std::ostringstream text;
    text << name << ": client " << o.clientRc << "/state " << o.clientState;
    if (o.clientRc == 0) {
        text << " scan " << o.clientScan;
    }
    text << " " << (o.clientChanged.empty() ? "kept" : "CHANGED " + o.clientChanged) << ", open "
         << o.openRc << "/state " << o.state;
    if (expect == Expect::refused) {
        text << ", " << o.failureLines << " failure lines";
        return text.str();
    }
    text << ", read " << (o.firstRead ? "ok" : "failed") << " (" << o.txFound << "/" << kTxBefore
         << " tx), write " << o.firstWrite << ", " << (o.rebuilt ? "rebuilt" : "kept") << ", "
         << o.integrity << (o.survived ? ", survived" : ", LOST");
    return text.str();
}

TEST(DamagedFile, EveryKindIsLeftAloneByAClientAndEndsUsableOrRefusedByTheMaster) {
    vorda_rel::TempDir dir("damaged");
    ASSERT_FALSE(dir.path().empty());
    // The permission kinds run as an unprivileged user, who must reach the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::vector<std::string> summary;

    for (const DamageKind& kind : damageKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string sub = dir.file(kind.name);
        ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
        const std::string file = sub + "/damaged.db";
        const std::string stale = sub + "/stale-wal";
        createWithData(file, kind.mode, kind.mode == JOURNAL_WAL ? stale : "");
        ASSERT_FALSE(HasFatalFailure());
        if (kind.unprivileged) {
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        }
        ASSERT_TRUE(kind.damage(file, stale));

        Outcome o;
        const std::vector<std::string> beforeClient = filesOf(file);
        vek_host::startCapture(3000);
        vek_host::clearCaptured();
        auto clientSession = [&]() {
            boost::shared_ptr<zo::vorda::DBIntf> client = vorda_rel::makeTxDatabase(kind.mode);
            o.clientRc = client->opendb(file, false);
            o.clientState = client->getState();
            if (o.clientRc == 0) {
                o.clientScan =
                    client->createConnection()->createCommand()->executeNonQuery(kFullScanSql);
            }
            client->closedb();
            return 0;
        };
        if (kind.unprivileged) {
            asUnprivileged(clientSession);
        } else {
            clientSession();
        }
        const std::string clientLog = capturedText();
        vek_host::stopCapture();
        vek_host::clearCaptured();
        o.clientChanged = changedFiles(beforeClient, filesOf(file));
        if (kind.engineRecovers) {
            EXPECT_EQ(clientLog.find("rebuild"), std::string::npos)
                << "a client that is not the master rebuilt\n"
                << clientLog;
        } else {
            EXPECT_EQ(o.clientChanged, "") << "a client that is not the master changed the files\n"
                                           << clientLog;
        }
        if (kind.expect == Expect::refused) {
            // It cannot be opened at all: there is nothing to use, and building is the master's.
            EXPECT_EQ(o.clientRc, zo::vorda::VORDA_ERR_WRONG_VERSION) << clientLog;
            EXPECT_EQ(o.clientState, zo::vorda::CLOSED_FOR_REBUILD);
        } else if (kind.engineRecovers) {
            // What the engine's recovery leaves may well be sound: the client may use it.
        } else if (kind.clientMayOpen && o.clientRc == 0) {
            EXPECT_EQ(o.clientScan, zo::vorda::VORDA_ERR_CORRUPT) << clientLog;
        } else {
            EXPECT_EQ(o.clientRc, -EAGAIN) << "a client must leave a damaged file to the master\n"
                                           << clientLog;
            EXPECT_EQ(o.clientState, zo::vorda::CLOSED_FOR_REBUILD);
        }
        const std::string before = snapshot(file);

        vek_host::startCapture(3000);
        vek_host::clearCaptured();
        boost::shared_ptr<zo::vorda::DBIntf> db = vorda_rel::makeTxDatabase(kind.mode);
        auto session = [&]() {
            o.openRc = db->opendb(file, true);
            o.state = db->getState();
            if (o.openRc != 0) {
                return 0;
            }
            std::map<long long, vorda_rel::TxSummary> found;
            o.firstRead = vorda_rel::readTxSummary(db, found);
            o.txFound = found.size();
            o.firstWrite = writeTx(db, kTxAfter);
            // A corrupt file met by the first statements has been rebuilt: the next work
            // must succeed.
            if (!o.firstRead) {
                found.clear();
                EXPECT_TRUE(vorda_rel::readTxSummary(db, found));
            }
            if (o.firstWrite != 0) {
                EXPECT_EQ(writeTx(db, kTxAfter), 0);
            }
            o.integrity = vorda_rel::integrityCheck(db);
            o.check = db->createConnection()->checkDatabase();
            db->closedb();
            return 0;
        };
        if (kind.unprivileged) {
            asUnprivileged(session);
        } else {
            session();
        }
        for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
            o.rebuilt = o.rebuilt || line.text.find("rebuild") != std::string::npos;
            o.failureLines += line.level <= 1000 ? 1 : 0;
        }
        const std::string logText = capturedText();
        vek_host::stopCapture();
        vek_host::clearCaptured();

        if (kind.expect == Expect::refused) {
            EXPECT_LT(o.openRc, 0) << logText;
            EXPECT_EQ(o.state, zo::vorda::OPEN_FAILED);
            EXPECT_GT(o.failureLines, 0) << "the refusal must be logged";
            EXPECT_EQ(snapshot(file), before) << "the refused file was changed";
        } else {
            EXPECT_EQ(o.openRc, 0) << logText;
            EXPECT_EQ(o.state, zo::vorda::OPEN);
            EXPECT_EQ(o.integrity, "ok") << logText;
            EXPECT_EQ(o.check, 0) << "the file does not fit the schema";
            // Written afterwards: survives close and open, and the reopen finds nothing to do.
            boost::shared_ptr<zo::vorda::DBIntf> again = vorda_rel::makeTxDatabase(kind.mode);
            vek_host::startCapture(3000);
            vek_host::clearCaptured();
            EXPECT_EQ(again->opendb(file, true), 0);
            std::map<long long, vorda_rel::TxSummary> found;
            EXPECT_TRUE(vorda_rel::readTxSummary(again, found));
            o.survived = found.count(kTxAfter) != 0 && found[kTxAfter].complete();
            EXPECT_TRUE(o.survived) << "rows written after the repair are gone";
            EXPECT_EQ(vorda_rel::integrityCheck(again), "ok");
            again->closedb();
            for (const vek_host::CapturedLine& line : vek_host::capturedLines()) {
                EXPECT_EQ(line.text.find("rebuild"), std::string::npos)
                    << "rebuilt again on the next open: " << line.text;
            }
            vek_host::stopCapture();
            vek_host::clearCaptured();
        }
        summary.push_back(describe(kind.name, o, kind.expect));
    }

    std::ostringstream figures;
    figures << "damaged: " << summary.size() << " kinds";
    for (const std::string& entry : summary) {
        figures << "; " << entry;
    }
    vorda_rel::printFigures(figures.str());
    vorda_rel::keepOnFailure(HasFailure(), dir);
}

}  // namespace
