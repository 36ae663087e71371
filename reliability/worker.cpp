// The child processes of the reliability scenarios. One executable, one mode per scenario
// role; each mode prints one figures line on standard output and exits 0 when it saw no
// failure it should not have seen.
//
//   writer DB JOURNAL WRITER_ID TX_COUNT SEED REPORT GO_FILE [PAUSE_MS [ROWS [STOP_FILE]]]
//       Waits for GO_FILE, opens DB (not master), runs TX_COUNT transactions of 1 to 20 inserts
//       (PAUSE_MS apart; before each, it stops when STOP_FILE exists) and appends "tx rows" to
//       REPORT after each COMMIT returned. ROWS "kept": the schema keeps the transaction table.
//   master-writer DB JOURNAL WRITER_ID TX_COUNT SEED REPORT GO_FD [ROWS]
//       As writer, but opens DB as master, and starts when GO_FD reaches its end: the parent
//       closes the other end of the pipe, and every master waiting on it starts at once.
//   reader DB JOURNAL STOP_FILE
//       Reads the transaction summary over and over, cycling through the three read paths,
//       until STOP_FILE exists; fails on a torn transaction or a failed read.
//   crash-writer DB JOURNAL SEED REBUILDS REPORT_FD [FIRST_TX]
//       Opens DB as master and writes transactions (ids from FIRST_TX, default 1) until
//       killed, reporting every step on file descriptor REPORT_FD: "ready", "begin TX ROWS",
//       "commit TX", "failed TX", "vacuum-start", "vacuum-done RC", "rebuild-start",
//       "rebuild-done RC". It compacts the file now and then, and with REBUILDS 1 it also
//       rebuilds it now and then.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scenario.h"
#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/db_intf.h"
#include "vorda/reader.h"

using zo::vorda::Command;
using zo::vorda::Connection;
using zo::vorda::DBIntf;
using zo::vorda::Reader;

namespace {

const int kMaxRowsPerTx = 20;
const long long kTxIdsPerWriter = 1000000;

void pauseMillis(int millis) {
    usleep(static_cast<useconds_t>(millis) * 1000);
}

// Writes a whole line with one write(2), so that a kill never leaves half of it.
void report(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(int fd, const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if (length > static_cast<int>(sizeof line) - 2) {
        length = static_cast<int>(sizeof line) - 2;
    }
    line[length] = '\n';
    ssize_t ignored = write(fd, line, static_cast<size_t>(length) + 1);
    (void)ignored;
}

// Runs one transaction of `rows` inserts on the prepared insert command. True when COMMIT
// returned success; on any failure the transaction is rolled back and what failed is logged.
bool runTransaction(Connection& connection, Command& insert, long long tx, int rows, int writer,
                    int& failures) {
    int rc = connection.startTransaction();
    if (rc < 0) {
        fprintf(stderr, "writer %d: BEGIN of tx %lld returned %d\n", writer, tx, rc);
        ++failures;
        return false;
    }
    for (int seq = 0; seq < rows; ++seq) {
        insert.resetStatement();
        insert.bind(1, tx);
        insert.bind(2, seq);
        insert.bind(3, rows);
        insert.bind(4, writer);
        rc = insert.executeNonQuery();
        if (rc != 1) {
            fprintf(stderr, "writer %d: insert %d of tx %lld returned %d\n", writer, seq, tx, rc);
            ++failures;
            connection.rollbackTransaction();
            return false;
        }
    }
    rc = connection.commitTransaction();
    if (rc < 0) {
        fprintf(stderr, "writer %d: COMMIT of tx %lld returned %d\n", writer, tx, rc);
        ++failures;
        connection.rollbackTransaction();
        return false;
    }
    return true;
}

// Runs txCount transactions of 1 to 20 inserts (pause ms apart, and none once stopFile exists,
// when one is named) on the open database and appends "tx rows" to out after each COMMIT
// returned; closes the database. The exit code of the writer modes.
int writeTransactions(const boost::shared_ptr<DBIntf>& db, int writer, int txCount, unsigned seed,
                      int out, int pause, const std::string& stopFile = std::string()) {
    std::mt19937 random(seed);
    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> insert = connection->createCommand();
    insert->prepareStatement(vorda_rel::kInsertSql);

    int failures = 0;
    int committed = 0;
    long long rows = 0;
    for (int i = 0; i < txCount && (stopFile.empty() || !vorda_rel::exists(stopFile)); ++i) {
        const long long tx = writer * kTxIdsPerWriter + i;
        const int count = 1 + static_cast<int>(random() % kMaxRowsPerTx);
        if (runTransaction(*connection, *insert, tx, count, writer, failures)) {
            report(out, "%lld %d", tx, count);
            ++committed;
            rows += count;
        }
        if (pause > 0) {
            pauseMillis(pause);
        }
    }
    insert.reset();
    connection.reset();
    db->closedb();
    close(out);
    printf("writer %d: %d tx committed, %lld rows, %d failures\n", writer, committed, rows,
           failures);
    return failures == 0 ? 0 : 1;
}

// The report file of a writer, opened for appending; -1 (with a line on standard error).
int openReport(const std::string& reportFile, int writer) {
    int out = open(reportFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "writer %d: cannot open %s: %s\n", writer, reportFile.c_str(),
                strerror(errno));
    }
    return out;
}

int runWriter(char** argv) {
    const std::string path = argv[0];
    const zo::vorda::journalMode_t mode = vorda_rel::journalModeFromName(argv[1]);
    const int writer = atoi(argv[2]);
    const int txCount = atoi(argv[3]);
    const unsigned seed = static_cast<unsigned>(atoi(argv[4]));
    const std::string goFile = argv[6];
    const int pause = argv[7] != nullptr ? atoi(argv[7]) : 0;
    const vorda_rel::TxRows rows =
        vorda_rel::txRowsFromName(argv[7] != nullptr ? argv[8] : nullptr);
    const std::string stopFile =
        argv[7] != nullptr && argv[8] != nullptr && argv[9] != nullptr ? argv[9] : "";

    int out = openReport(argv[5], writer);
    if (out < 0) {
        return 2;
    }
    boost::shared_ptr<DBIntf> db =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion, rows);
    while (!vorda_rel::exists(goFile)) {
        pauseMillis(1);
    }
    int rc = db->opendb(path, false);
    if (rc != 0) {
        fprintf(stderr, "writer %d: opendb returned %d, state %d\n", writer, rc, db->getState());
        return 2;
    }
    return writeTransactions(db, writer, txCount, seed, out, pause, stopFile);
}

int runMasterWriter(char** argv) {
    const std::string path = argv[0];
    const zo::vorda::journalMode_t mode = vorda_rel::journalModeFromName(argv[1]);
    const int writer = atoi(argv[2]);
    const int txCount = atoi(argv[3]);
    const unsigned seed = static_cast<unsigned>(atoi(argv[4]));
    const int go = atoi(argv[6]);
    const vorda_rel::TxRows rows = vorda_rel::txRowsFromName(argv[7]);

    int out = openReport(argv[5], writer);
    if (out < 0) {
        return 2;
    }
    boost::shared_ptr<DBIntf> db =
        vorda_rel::makeTxDatabase(mode, vorda_rel::kTxSchemaVersion, rows);
    // Nothing is ever written: the read returns at the end, when the parent closes its end.
    for (;;) {
        char ignored;
        const ssize_t got = read(go, &ignored, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    close(go);
    int rc = db->opendb(path, true);
    if (rc != 0) {
        fprintf(stderr, "writer %d: opendb as master returned %d, state %d\n", writer, rc,
                db->getState());
        return 2;
    }
    return writeTransactions(db, writer, txCount, seed, out, 0);
}

// One pass over the summary through one read path: rows seen, transactions seen, torn ones.
struct Pass {
    bool ok = true;
    long long txSeen = 0;
    long long torn = 0;
};

void account(Pass& pass, long long tx, long long rows, long long total, long long seqs) {
    ++pass.txSeen;
    if (rows != total || seqs != total) {
        fprintf(stderr, "reader: tx %lld has %lld rows, %lld distinct, of %lld\n", tx, rows, seqs,
                total);
        ++pass.torn;
    }
}

Pass readByRows(Reader& reader) {
    Pass pass;
    while (reader.readRow()) {
        if (reader.isNull(0)) {
            pass.ok = false;
            break;
        }
        account(pass, reader.getInt64("tx"), reader.getInt64("n"), reader.getInt64("total"),
                reader.getInt64(3));
    }
    return pass;
}

Pass readByPointers(Reader& reader) {
    Pass pass;
    std::vector<const char*> pointers(4);
    std::vector<unsigned long long> values(4);
    int count = 0;
    while (reader.readRowByFixedColumnPointers(count, pointers, values)) {
        if (count != 4) {
            pass.ok = false;
            break;
        }
        account(pass, static_cast<long long>(values[0]), static_cast<long long>(values[1]),
                static_cast<long long>(values[2]), static_cast<long long>(values[3]));
    }
    return pass;
}

Pass readAllAtOnce(Reader& reader) {
    Pass pass;
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > > rows;
    reader.readAll(0, rows);
    for (const auto& row : rows) {
        if (row.second.size() != 4) {
            pass.ok = false;
            break;
        }
        account(pass, static_cast<long long>(row.second[0]), static_cast<long long>(row.second[1]),
                static_cast<long long>(row.second[2]), static_cast<long long>(row.second[3]));
    }
    return pass;
}

// One pass through the read path of number way (0 row by row, 1 by pointers, 2 all at once).
Pass readSummary(Command& command, int way) {
    boost::shared_ptr<Reader> reader = command.executeReader(vorda_rel::kTxSummarySql);
    if (!reader) {
        Pass failed;
        failed.ok = false;
        return failed;
    }
    return way == 0   ? readByRows(*reader)
           : way == 1 ? readByPointers(*reader)
                      : readAllAtOnce(*reader);
}

int runReader(char** argv) {
    const std::string path = argv[0];
    const zo::vorda::journalMode_t mode = vorda_rel::journalModeFromName(argv[1]);
    const std::string stopFile = argv[2];

    boost::shared_ptr<DBIntf> db = vorda_rel::makeTxDatabase(mode);
    int rc = db->opendb(path, false);
    if (rc != 0) {
        fprintf(stderr, "reader: opendb returned %d, state %d\n", rc, db->getState());
        return 2;
    }
    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> command = connection->createCommand();

    long long passes[3] = {0, 0, 0};
    long long txSeen = 0;
    long long torn = 0;
    long long failedReads = 0;
    long long mostSeen = 0;
    for (int i = 0; !vorda_rel::exists(stopFile); ++i) {
        const int way = i % 3;
        Pass pass = readSummary(*command, way);
        // Committed transactions never go away here: a pass that sees fewer than an earlier
        // one lost rows or failed without saying so.
        if (!pass.ok || pass.txSeen < mostSeen) {
            fprintf(stderr, "reader: pass %d (way %d) failed, %lld tx seen, %lld before\n", i, way,
                    pass.txSeen, mostSeen);
            ++failedReads;
        }
        mostSeen = pass.txSeen > mostSeen ? pass.txSeen : mostSeen;
        ++passes[way];
        txSeen += pass.txSeen;
        torn += pass.torn;
    }
    command.reset();
    connection.reset();
    db->closedb();
    printf(
        "reader: %lld row passes, %lld pointer passes, %lld bulk passes, %lld tx checked, "
        "%lld torn, %lld failed reads\n",
        passes[0], passes[1], passes[2], txSeen, torn, failedReads);
    return torn == 0 && failedReads == 0 ? 0 : 1;
}

int runCrashWriter(char** argv) {
    const std::string path = argv[0];
    const zo::vorda::journalMode_t mode = vorda_rel::journalModeFromName(argv[1]);
    std::mt19937 random(static_cast<unsigned>(atoi(argv[2])));
    const bool rebuilds = atoi(argv[3]) != 0;
    const int out = atoi(argv[4]);
    const long long firstTx = argv[5] != nullptr ? atoll(argv[5]) : 1;

    boost::shared_ptr<DBIntf> db = vorda_rel::makeTxDatabase(mode);
    int rc = db->opendb(path, true);
    if (rc != 0) {
        report(out, "openfailed %d", rc);
        return 2;
    }
    report(out, "ready");
    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> insert = connection->createCommand();
    insert->prepareStatement(vorda_rel::kInsertSql);
    int failures = 0;
    for (long long tx = firstTx;; ++tx) {
        if (rebuilds && random() % 8 == 0) {
            report(out, "rebuild-start");
            rc = connection->rebuildDatabase();
            report(out, "rebuild-done %d", rc);
            // The rebuild finalised the prepared insert; values bound to it before its next
            // execution would be dropped, so start with a fresh command.
            insert = connection->createCommand();
            insert->prepareStatement(vorda_rel::kInsertSql);
            continue;
        }
        if (random() % 16 == 0) {
            // Compaction rewrites the whole file through the journal: another moment to die.
            report(out, "vacuum-start");
            rc = connection->reduceDB();
            report(out, "vacuum-done %d", rc);
            continue;
        }
        const int count = 1 + static_cast<int>(random() % kMaxRowsPerTx);
        report(out, "begin %lld %d", tx, count);
        if (runTransaction(*connection, *insert, tx, count, 0, failures)) {
            report(out, "commit %lld", tx);
        } else {
            report(out, "failed %lld", tx);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 9 && strcmp(argv[1], "writer") == 0) {
        return runWriter(argv + 2);
    }
    if (argc >= 9 && strcmp(argv[1], "master-writer") == 0) {
        return runMasterWriter(argv + 2);
    }
    if (argc >= 5 && strcmp(argv[1], "reader") == 0) {
        return runReader(argv + 2);
    }
    if (argc >= 7 && strcmp(argv[1], "crash-writer") == 0) {
        return runCrashWriter(argv + 2);
    }
    fprintf(stderr, "usage: %s writer|master-writer|reader|crash-writer ARGS...\n", argv[0]);
    return 2;
}
