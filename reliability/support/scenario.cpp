#include "scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "vorda/command.h"
#include "vorda/connection.h"
#include "vorda/factory.h"
#include "vorda/reader.h"

namespace vorda_rel {

using zo::vorda::Command;
using zo::vorda::Connection;
using zo::vorda::DBIntf;
using zo::vorda::Reader;

const char* const kInsertSql = "INSERT INTO txrows(tx, seq, total, writer) VALUES(?, ?, ?, ?)";
// Both counts are needed: rows with total 3 and seq 0, 1, 1 give n 3 but seqs 2, and complete()
// rejects them.
const char* const kTxSummarySql =
    "SELECT tx, COUNT(*) AS n, MAX(total) AS total, COUNT(DISTINCT seq) AS seqs FROM txrows "
    "GROUP BY tx ORDER BY tx";

const char* const kScratchTable = "scratch";

boost::shared_ptr<zo::vorda::Schema> txSchema(int version, TxRows rows) {
    boost::shared_ptr<zo::vorda::Schema> schema = boost::make_shared<zo::vorda::Schema>(version);
    schema->setTable("txrows",
                     "CREATE TABLE txrows(id INTEGER PRIMARY KEY, tx INTEGER NOT NULL, seq INTEGER "
                     "NOT NULL, total INTEGER NOT NULL, writer INTEGER NOT NULL);");
    schema->setIndex("txrows_tx", "CREATE INDEX txrows_tx ON txrows(tx);");
    if (rows == TxRows::kept) {
        schema->setTable(kScratchTable,
                         "CREATE TABLE scratch(id INTEGER PRIMARY KEY, value TEXT);");
        schema->setKeepRows("txrows");
    }
    return schema;
}

boost::shared_ptr<DBIntf> makeTxDatabase(zo::vorda::journalMode_t mode, int version, TxRows rows) {
    zo::vorda::Factory factory;
    boost::shared_ptr<DBIntf> db = factory.createDB();
    db->setSchema(txSchema(version, rows));
    db->setJournalMode(mode);
    return db;
}

int createTxFile(const std::string& file, zo::vorda::journalMode_t mode, int version, TxRows rows) {
    boost::shared_ptr<DBIntf> db = makeTxDatabase(mode, version, rows);
    const int rc = db->opendb(file, true);
    db->closedb();
    return rc;
}

std::string txRowsName(TxRows rows) {
    return rows == TxRows::kept ? "kept" : "dropped";
}

TxRows txRowsFromName(const char* name) {
    return name != nullptr && strcmp(name, "kept") == 0 ? TxRows::kept : TxRows::dropped;
}

const TxVariant kTxVariants[4] = {{zo::vorda::JOURNAL_DELETE, TxRows::dropped},
                                  {zo::vorda::JOURNAL_WAL, TxRows::dropped},
                                  {zo::vorda::JOURNAL_DELETE, TxRows::kept},
                                  {zo::vorda::JOURNAL_WAL, TxRows::kept}};

std::string txVariantName(const TxVariant& variant) {
    return journalModeName(variant.mode) + (variant.rows == TxRows::kept ? "Kept" : "");
}

void PrintTo(const TxVariant& variant, std::ostream* out) {
    *out << txVariantName(variant);
}

const zo::vorda::journalMode_t kJournalModes[2] = {zo::vorda::JOURNAL_DELETE,
                                                   zo::vorda::JOURNAL_WAL};

std::string ParamName::nameOf(zo::vorda::journalMode_t mode) {
    return journalModeName(mode);
}

std::string ParamName::nameOf(const TxVariant& variant) {
    return txVariantName(variant);
}

std::vector<std::pair<long long, long long> > reportedTransactions(const std::string& file) {
    std::vector<std::pair<long long, long long> > txs;
    std::ifstream in(file);
    long long tx = 0;
    long long rows = 0;
    while (in >> tx >> rows) {
        txs.push_back({tx, rows});
    }
    return txs;
}

std::string journalModeName(zo::vorda::journalMode_t mode) {
    return mode == zo::vorda::JOURNAL_WAL   ? "WAL"
           : mode == zo::vorda::JOURNAL_OFF ? "OFF"
                                            : "DELETE";
}

zo::vorda::journalMode_t journalModeFromName(const std::string& name) {
    return name == "WAL"   ? zo::vorda::JOURNAL_WAL
           : name == "OFF" ? zo::vorda::JOURNAL_OFF
                           : zo::vorda::JOURNAL_DELETE;
}

bool readTxSummary(const boost::shared_ptr<DBIntf>& db, std::map<long long, TxSummary>& summary) {
    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> command = connection->createCommand();
    boost::shared_ptr<Reader> reader = command->executeReader(kTxSummarySql);
    if (!reader) {
        return false;
    }
    while (reader->readRow()) {
        // The table declares tx NOT NULL, so a NULL is no stored value. The map is not cleared at
        // the start: entries from an earlier call stay unless their tx is read again.
        if (reader->isNull("tx")) {
            return false;  // a failed read: the row is empty
        }
        TxSummary& entry = summary[reader->getInt64("tx")];
        entry.rows = reader->getInt64("n");
        entry.total = reader->getInt64("total");
        entry.distinctSeq = reader->getInt64("seqs");
    }
    return true;
}

std::string integrityCheck(const boost::shared_ptr<DBIntf>& db) {
    boost::shared_ptr<Connection> connection = db->createConnection();
    boost::shared_ptr<Command> command = connection->createCommand();
    boost::shared_ptr<Reader> reader = command->executeReader("PRAGMA integrity_check");
    if (!reader) {
        return "<not prepared>";
    }
    if (!reader->readRow() || reader->isNull(0)) {
        return "<no result>";
    }
    std::string first = reader->getString(0);
    // Runs the query to its end; further findings are dropped.
    while (reader->readRow()) {
    }
    return first;
}

std::string workerPath() {
    return VORDA_REL_WORKER;
}

pid_t spawnWorker(const std::vector<std::string>& args, const std::string& logFile, int fdToKeep) {
    std::vector<std::string> argv;
    const char* emulator = getenv("VORDA_TEST_EMULATOR");
    // A named emulator becomes the program that execve starts, with the worker's path as its first
    // argument. execve does not search PATH, so the value must itself be a path.
    if (emulator != nullptr && *emulator != '\0') {
        argv.push_back(emulator);
    }
    argv.push_back(workerPath());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv) {
        // These pointers lead into the strings of argv, which must not change or grow until exec.
        raw.push_back(&arg[0]);
    }
    raw.push_back(nullptr);
    // The child's environment, made here: between fork and exec only async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The compared lengths include the '=', so only these exact names match. Inherited
        // settings are left out because a second entry of the same name would make it unclear
        // which one the child reads.
        if (strncmp(*entry, "VEK_DEBUG_FILE=", 15) != 0 &&
            strncmp(*entry, "VEK_DEBUG_LEVEL=", 16) != 0) {
            environment.push_back(*entry);
        }
    }
    environment.push_back("VEK_DEBUG_FILE=" + logFile);
    environment.push_back("VEK_DEBUG_LEVEL=1000");
    std::vector<char*> rawEnvironment;
    for (std::string& entry : environment) {
        rawEnvironment.push_back(&entry[0]);
    }
    rawEnvironment.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    // The parent returns here, also with -1 when fork failed.
    if (pid != 0) {
        return pid;
    }
    // The child: only async-signal-safe calls until exec.
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Without a log the child keeps the inherited outputs and still starts the worker.
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // open returns 1 or 2 itself when the parent had that descriptor closed; closing it then
        // would cut off the worker's output.
        if (log != STDOUT_FILENO && log != STDERR_FILENO && log != fdToKeep) {
            close(log);
        }
    }
    if (fdToKeep >= 0) {
        // Close-on-exec has to be cleared, or execve would close the descriptor.
        int flags = fcntl(fdToKeep, F_GETFD);
        fcntl(fdToKeep, F_SETFD, flags & ~FD_CLOEXEC);
    }
    execve(raw[0], raw.data(), rawEnvironment.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent; waitChild reports 127 like any exit code.
    _exit(127);
}

int waitChild(pid_t pid, int timeoutSeconds) {
    const long long deadline =
        nowMillis() + static_cast<long long>(timeoutSeconds) * VORDA_REL_TIME_SCALE * 1000;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (nowMillis() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

long long nowMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int envNumber(const char* name, int fallback) {
    const char* value = getenv(name);
    return value != nullptr && atoi(value) > 0 ? atoi(value) : fallback;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void removeDatabase(const std::string& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlink((file + suffix).c_str());
    }
}

TempDir::TempDir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/vorda-rel-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure path_
    // stays empty, which callers can test and which leaves the destructor nothing to do.
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    if (keep_) {
        std::cerr << "kept " << path_ << " for inspection\n";
        return;
    }
    // With an error_code, file system errors are not thrown; an exception leaving a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void printFigures(const std::string& line) {
    std::cout << line << std::endl;
}

void keepOnFailure(bool failed, TempDir& dir) {
    if (failed) {
        dir.keep();
    }
}

void keepOnFailure(bool failed, TempDir& dir, const std::string& logFile, const char* title) {
    if (failed) {
        std::cerr << title << ":\n" << slurp(logFile);
        dir.keep();
    }
}

}  // namespace vorda_rel
