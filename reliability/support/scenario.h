#ifndef VORDA_RELIABILITY_SCENARIO_H
#define VORDA_RELIABILITY_SCENARIO_H

// Shared pieces of the reliability scenarios: the transaction table that writers fill and
// checkers verify, the database object set up as every scenario process sets it up, child
// processes of the suite's worker executable, and a temporary directory.
//
// The transaction table: every transaction writes `total` rows, all with the same tx id and
// total and with seq 0 .. total-1. A transaction is complete when it has exactly `total` rows
// with distinct seq; anything else seen by a reader or a checker is a torn transaction.

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vorda/db_intf.h"
#include "vorda/schema.h"
#include "vorda/types.h"

namespace vorda_rel {

const int kTxSchemaVersion = 3;
// The insert every writer prepares: tx, seq, total, writer.
extern const char* const kInsertSql;
// One row per transaction: tx, rows, max(total), distinct seq. Ordered by tx.
extern const char* const kTxSummarySql;

// How the transaction table fares in a rebuild: dropped with the rest, or kept (Schema::
// setKeepRows) beside a table of scratch values that is not.
enum class TxRows { dropped, kept };
// The table a kept schema has beside the transaction table, not kept.
extern const char* const kScratchTable;

boost::shared_ptr<zo::vorda::Schema> txSchema(int version = kTxSchemaVersion,
                                              TxRows rows = TxRows::dropped);

// A database object with the transaction schema and the journal mode, not opened yet.
boost::shared_ptr<zo::vorda::DBIntf> makeTxDatabase(zo::vorda::journalMode_t mode,
                                                    int version = kTxSchemaVersion,
                                                    TxRows rows = TxRows::dropped);
// The file made by a master's open of a database object of makeTxDatabase, closed again
// before the scenario's processes take it: the answer of that open.
int createTxFile(const std::string& file, zo::vorda::journalMode_t mode,
                 int version = kTxSchemaVersion, TxRows rows = TxRows::dropped);

// "kept" / "dropped" and back, for the arguments of the worker; txRowsFromName gives
// TxRows::dropped for anything but "kept".
std::string txRowsName(TxRows rows);
TxRows txRowsFromName(const char* name);

// A journal mode with the transaction table dropped or kept by a rebuild: the variants of the
// scenarios that run with both.
struct TxVariant {
    zo::vorda::journalMode_t mode;
    TxRows rows;
};
// DELETE and WAL, each with the table dropped and kept.
extern const TxVariant kTxVariants[4];
// Its name in a test's name: "DELETE", "WALKept", ...
std::string txVariantName(const TxVariant& variant);
// The same for the test's parameter as GoogleTest prints it.
void PrintTo(const TxVariant& variant, std::ostream* out);

// The journal modes of the scenarios that run in each: DELETE and WAL.
extern const zo::vorda::journalMode_t kJournalModes[2];

// The name generator of INSTANTIATE_TEST_SUITE_P for a scenario run in each journal mode or in
// each variant: journalModeName or txVariantName of the test's parameter.
struct ParamName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return nameOf(info.param);
    }
    static std::string nameOf(zo::vorda::journalMode_t mode);
    static std::string nameOf(const TxVariant& variant);
};

// The transactions a writer reported committed to its report file, in order: tx and rows.
std::vector<std::pair<long long, long long> > reportedTransactions(const std::string& file);

// "DELETE" / "WAL" / "OFF" and back; journalModeFromName gives JOURNAL_DELETE for unknown names.
std::string journalModeName(zo::vorda::journalMode_t mode);
zo::vorda::journalMode_t journalModeFromName(const std::string& name);

struct TxSummary {
    long long rows = 0;
    long long total = 0;
    long long distinctSeq = 0;
    bool complete() const { return rows == total && distinctSeq == total; }
};

// Reads the transaction table through the library (a reader row by row). False when the query
// could not be prepared or a read failed; summary then holds what was read before.
bool readTxSummary(const boost::shared_ptr<zo::vorda::DBIntf>& db,
                   std::map<long long, TxSummary>& summary);
// "PRAGMA integrity_check" through the library: its first line ("ok" when sound), or a text in
// angle brackets when it could not run.
std::string integrityCheck(const boost::shared_ptr<zo::vorda::DBIntf>& db);

// The path of the worker executable of the suite.
std::string workerPath();
// Starts the worker with args (after its own path). Its standard output and error and the platform
// log (level 1000 and more important) go to logFile. fdToKeep, when not negative, stays open in the
// child under the same number. The child's pid, or -1.
pid_t spawnWorker(const std::vector<std::string>& args, const std::string& logFile,
                  int fdToKeep = -1);
// Waits for the child. Its exit code, 128 + signal number when killed, -1 on a wait error or
// after timeoutSeconds (the child is then killed). The limit is the native one: a build that
// runs under the emulator waits VORDA_REL_TIME_SCALE times longer.
int waitChild(pid_t pid, int timeoutSeconds);

// The monotonic clock in milliseconds: for the deadlines of a scenario and the time it took.
long long nowMillis();
// A scenario's setting from the environment: the value of the variable when it is a positive
// whole number, fallback otherwise.
int envNumber(const char* name, int fallback);

// Whether a file exists.
bool exists(const std::string& path);
// The whole content of a file ("" when missing).
std::string slurp(const std::string& path);
// Removes a database file with its journal, WAL and shared-memory files, those that exist.
void removeDatabase(const std::string& file);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction
// unless the scenario failed and keep() was called.
class TempDir {
  public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Leave the directory for inspection; its path is printed.
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// Prints the figures line of a scenario (one line, on standard output, flushed).
void printFigures(const std::string& line);
// The end of a scenario: when failed, its directory is kept for inspection, and the log its
// child processes wrote, when logFile names one, goes to standard error under the title
// ("worker log:", "client log:", ...).
void keepOnFailure(bool failed, TempDir& dir);
void keepOnFailure(bool failed, TempDir& dir, const std::string& logFile,
                   const char* title = "worker log");

}  // namespace vorda_rel

#endif
