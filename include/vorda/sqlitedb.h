#ifndef VORDA_SQLITEDB_H
#define VORDA_SQLITEDB_H

/// @file
/// SQLiteDB, the engine wrapper, and the library's timing counters.

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/recovery_report.h"
#include "vorda/result.h"
#include "vorda/schema.h"
#include "vorda/thread_annotations.h"
#include "vorda/vorda_stmt.h"

/// Process-wide microseconds spent in sqlite3_step (stepTime) and in copying delivered rows
/// (rowTime) by the row and pointer reads. Added to atomically; never read or reset here.
///@{
extern VORDA_EXPORT long long rowTime;
extern VORDA_EXPORT long long stepTime;
///@}

namespace zo {
namespace vorda {

struct ColumnNames;
class ExclusiveTransaction;
class FileRecovery;
class TransactionState;
class VordaStmtImpl;

/// The engine wrapper: the only code that calls SQLite. Owns one engine handle, the path of the
/// open file, the schema text the file can be rebuilt from, the settings run on every new
/// handle, and a weak registry of every statement it prepared.
///
/// Binary interface: the operations without VORDA_INTERNAL are the library's exported interface
/// and keep their signatures; those marked VORDA_INTERNAL are the plumbing between the library's
/// own classes, not exported.
///
/// Locking: every public operation takes the wrapper's mutex for its whole run. Operations whose
/// names end in Int (and recreateStatement, doErrorHandling) REQUIRE the mutex held through the
/// guard they receive; they may release and retake it only inside the locked back-off between
/// two attempts. Busy retries sleep with the mutex held. Statement mutexes are taken after this
/// one. The fields each name the mutex that guards them and the Int operations the one they
/// expect held, for Clang's thread-safety analysis (vorda/thread_annotations.h); a caller that
/// holds another mutex, or none, does not compile in the library's own build.
///
/// Files: only a wrapper opened as master (opendb with create) creates, empties, rebuilds or
/// repairs a file, and it replaces one only on the engine's verdict that the content is not a
/// database or is damaged, while it holds the file alone through the engine from that verdict
/// to the commit of the replacement. Every other failure is reported and leaves the file as it
/// is. No file other than the database and the engine's own journal of it is ever touched.
///
/// Closing is explicit (closedb). A wrapper destroyed while a file is still open closes it then
/// (statements finalised), with a level-3000 line, so that its descriptor and locks do not stay
/// behind for the life of the process.
class VORDA_EXPORT SQLiteDB {
  public:
    SQLiteDB();
    virtual ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // --- Engine handle ---------------------------------------------------------------------

    /// Opens path; create makes this wrapper the file's master, which may create the file and
    /// rebuild or repair it. 0 on success, also when the same path is open already;
    /// VORDA_ERR_NOT_OPEN when another path is open; VORDA_ERR_WRONG_VERSION when the file
    /// cannot be opened and create is false; else VORDA_ERR_FAILED, with every file left as it
    /// was (a failed open never rebuilds). A failed open may leave a handle stored (hasdb()
    /// true) that the next closedb() releases.
    int opendb(const std::string& path, bool create);
    /// Finalises every statement and closes the handle. 0; VORDA_ERR_NOT_OPEN when nothing is
    /// open; VORDA_ERR_LOCKED when the engine kept answering locked through the back-off;
    /// VORDA_ERR_FAILED when it stayed busy or refused. Closed afterwards always.
    int closedb();
    /// Whether an engine handle is stored.
    bool hasdb() const;
    /// A copy of the open file's path ("" when closed).
    std::string getDBFile() const;
    /// REQUIRES mutex held\. Finalises every live registered statement (they stay registered)
    /// and erases expired entries. Always 0.
    int closeStatementsInt() VORDA_REQUIRES(mutex_);
    /// Stores the SQL run on every new engine handle this wrapper makes (after the busy timeout;
    /// before anything else, including a rebuild's own statements). Always 0.
    VORDA_INTERNAL int setHandleSettings(const std::string& sql);
    /// Whether a transaction is open on the engine handle (false when closed).
    VORDA_INTERNAL bool inTransaction() const;
    /// Puts the engine handle into exclusive locking mode, in which it keeps every file lock it
    /// takes. In write-ahead-log mode the file's exclusive lock is taken at once, without waiting
    /// for anybody (the engine would otherwise wait for it, with this wrapper's mutex held, at
    /// the handle's next write): when another connection has the file open it cannot be had,
    /// and the handle is put back into normal locking mode. 0, VORDA_ERR_NOT_OPEN, or the
    /// engine's code mapped (VORDA_ERR_FAILED for a file another connection keeps).
    VORDA_INTERNAL int lockExclusively();
    /// The last report of a creation, rebuild or repair this wrapper made (false, report
    /// unchanged, when none), and how many it made (vorda/recovery_report.h).
    ///@{
    VORDA_INTERNAL bool lastRecoveryReport(RecoveryReport& report) const;
    VORDA_INTERNAL unsigned long long recoveryReportCount() const;
    ///@}
    /// Changes whenever the engine handle is closed or replaced (closedb, the reopen after a
    /// schema error, a rebuild): a transaction begun on the handle ended with that handle.
    unsigned handleGeneration() const { return handleGeneration_.load(std::memory_order_relaxed); }

    /// The forms of resetStatement, finalizeStatement, runStatement and queryStatementByPointers
    /// that take this tag borrow the caller's shared pointer to the statement instead of taking
    /// a copy of it: for callers that hold it for the whole call, as the library's commands and
    /// readers do on every row. They behave as the forms without it.
    struct HeldByCaller {};

    // --- Statements --------------------------------------------------------------------------

    /// Prepares sql into a new registered statement. 0 with out set; 0 with out empty when the
    /// text holds no statement; VORDA_ERR_NOT_OPEN; or the error handler's code (out empty).
    int prepareStatement(boost::shared_ptr<VordaStmt>& out, const std::string& sql);
    /// REQUIRES mutex held\. One preparation with the busy retries; VORDA_ERR_LOCKED at once.
    int prepareStatementInt(sqlite3_stmt*& out, const char* sql, unsigned int length,
                            const char** tail, krGuard& guard) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex held\. Prepares an invalidated statement again from its text. 0 or a code.
    int recreateStatement(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// Prepares again if needed, then resets and clears bindings. 0 or a code.
    ///@{
    int resetStatement(boost::shared_ptr<VordaStmt> stmt);
    VORDA_INTERNAL int resetStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller);
    ///@}
    /// Prepares stmt again when a close, reopen or rebuild finalised it (bindings are not
    /// touched otherwise), so that values bound next land in the live statement. 0 or a code.
    VORDA_INTERNAL int prepareAgain(const boost::shared_ptr<VordaStmt>& stmt);
    /// Finalises the engine statement; it stays registered. Always 0.
    ///@{
    int finalizeStatement(boost::shared_ptr<VordaStmt> stmt);
    VORDA_INTERNAL int finalizeStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller);
    ///@}

    // --- Execution ---------------------------------------------------------------------------

    /// Steps the statement once (prepared again if needed; retried while locked). Change count
    /// or a negative code; VORDA_ERR_SCHEMA, without running, when values bound to it since its
    /// last reset were lost to a close, reopen or rebuild. Not reset afterwards.
    ///@{
    int runStatement(boost::shared_ptr<VordaStmt> stmt);
    VORDA_INTERNAL int runStatement(const boost::shared_ptr<VordaStmt>& stmt, HeldByCaller);
    ///@}
    /// REQUIRES mutex held\. One step with the busy retries; VORDA_ERR_LOCKED at once.
    int runStatementInt(sqlite3_stmt* stmt, krGuard& guard) VORDA_REQUIRES(mutex_);
    /// Runs every statement of the text. Sum of change counts, or the last negative code.
    int runCmd(const std::string& sql);
    /// What a script does after one of its statements failed.
    enum class AfterFailure {
        RunTheRest,  ///< runCmd's way: every statement is tried
        /// Inside a transaction: an I/O error or a full disk may make the engine roll the whole
        /// transaction back, and the statements after it would then each commit on their own.
        Stop
    };
    /// REQUIRES mutex held\. As runCmd: every statement of the text is tried.
    int runCmdInt(const std::string& sql, krGuard& guard) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex held\. As runCmdInt; with AfterFailure::Stop no statement runs after the
    /// first one that failed.
    VORDA_INTERNAL int runCmdInt(const std::string& sql, krGuard& guard, AfterFailure afterFailure)
        VORDA_REQUIRES(mutex_);
    /// sqlite3_changes / low 32 bits of sqlite3_last_insert_rowid; VORDA_ERR_FAILED if closed.
    ///@{
    int numChanges();
    int getLastPK();
    ///@}
    /// Stores the rebuild script (the schema's rendering). Always 0.
    ///@{
    int setSchema(const std::string& schemaText);
    int setSchema(boost::shared_ptr<Schema> schema);
    ///@}
    /// Stores the rebuild script and rebuilds the file from it in one exclusive transaction (all
    /// rows lost). 0; VORDA_ERR_NOT_OPEN; VORDA_ERR_SCHEMA when the script fails; the engine's
    /// code when the lock cannot be had (the file is then unchanged); the code of the corruption
    /// rebuild when the file turns out corrupt.
    ///@{
    int createTables(const std::string& schemaText);
    int createTables(boost::shared_ptr<Schema> schema);
    ///@}
    /// createTables for a file found outdated (its version differs from the schema's): decided
    /// again under the lock, a file that holds the schema's version and every table of it by then
    /// is left as it is, since another master built it meanwhile and its clients may have
    /// committed rows. Results as createTables.
    VORDA_INTERNAL int createTablesIfOutdated(boost::shared_ptr<Schema> schema);
    /// Creates the tables of missing (name, definition) that the file lacks, in one exclusive
    /// transaction that decides again: a table that exists by then is left alone, and nothing
    /// is done when the stored version is no longer version (VORDA_ERR_WRONG_VERSION). A view or
    /// an index of the name is no table, and the table cannot be made under it: that failure is
    /// answered, and neither is dropped. Runs in the open transaction of the handle instead,
    /// when there is one. 0 or a negative code; nothing is created when it fails.
    VORDA_INTERNAL int createMissingTables(
        const std::vector<std::pair<std::string, std::string> >& missing, int version);
    /// Runs "VACUUM;". Always 0.
    int reduceDB();

    // --- Error recovery ----------------------------------------------------------------------

    /// Asks the engine to check the whole file ("PRAGMA quick_check", which reads all of it). 0
    /// when it finds no damage to a page or to the file's structure (rows that break a NOT NULL
    /// or CHECK constraint are logged at level 1000 and are no damage). Damage is logged at level
    /// 1000; with rebuild, on a master's wrapper, the file is then rebuilt as after corruption
    /// (keeping the kept tables' readable rows) and the rebuild's result is answered, else
    /// VORDA_ERR_CORRUPT. A check that cannot run answers the engine's code and changes nothing.
    VORDA_INTERNAL int checkIntegrity(bool rebuild);

    /// REQUIRES mutex held\. Maps an engine result to a library code; reopens the handle after
    /// SQLITE_SCHEMA/SQLITE_EMPTY; after SQLITE_CORRUPT/SQLITE_NOTADB a master rebuilds the file
    /// (rebuildDBInt), anyone else leaves it as it is.
    int doErrorHandling(int rc, sqlite3_stmt* stmt, krGuard& guard) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex held\. The corruption rebuild: on a new handle, the file is held alone
    /// (ExclusiveHold), the engine is asked again whether it is damaged, and a damaged file is
    /// replaced, in one synced transaction, by one built apart from the rebuild script and the
    /// readable rows of the kept tables. 0 (also when the file turned out sound and was left
    /// alone); VORDA_ERR_SCHEMA (no script, or the script failed); the engine's code when the
    /// file could not be held (another connection keeps it: in WAL mode any other connection
    /// that has it open), checked, read or written (the file is then as it was; only one that
    /// is not a database may be left empty, its schema then owed).
    int rebuildDBInt(krGuard& guard) VORDA_REQUIRES(mutex_);

    // --- Result sets -------------------------------------------------------------------------

    /// REQUIRES mutex held\. One step into a new row object: 0 with result set (a row), 0 with
    /// result empty (no further row), or a negative code (result empty).
    int queryStatementInt(boost::shared_ptr<VordaSQLiteResult>& result, sqlite3_stmt* stmt,
                          krGuard& guard) VORDA_REQUIRES(mutex_);
    /// The next row of stmt (reset afterwards when reset is true). As queryStatementInt;
    /// VORDA_ERR_NOT_OPEN when closed.
    int queryStatement(boost::shared_ptr<VordaSQLiteResult>& result,
                       boost::shared_ptr<VordaStmt> stmt, bool reset);
    /// The next row of stmt into cells, one per column in column order (their text buffers are
    /// reused; an integer cell's text is left empty: it is the decimal form of its value), and
    /// the names of its columns into names (names->names[i] is that of cells[i]), shared by the
    /// rows of the same statement. 1 with a row; 0 at the end (cells and names
    /// untouched); VORDA_ERR_NOT_OPEN when closed; or a negative code. Not reset afterwards.
    VORDA_INTERNAL int queryStatementCells(const boost::shared_ptr<VordaStmt>& stmt,
                                           RowCells& cells,
                                           boost::shared_ptr<const ColumnNames>& names);
    /// Every row of stmt; the statement is reset afterwards. 0 or a negative code.
    int queryStatementAll(std::vector<boost::shared_ptr<VordaSQLiteResult> >& results,
                          boost::shared_ptr<VordaStmt> stmt);

    // --- Bulk row access ---------------------------------------------------------------------

    /// REQUIRES mutex held\. One step into caller-sized vectors. 1 (row), 0 (end), or a code.
    int queryStatementByPointersInt(sqlite3_stmt* stmt, int& count,
                                    std::vector<const char*>& pointers,
                                    std::vector<unsigned long long>& values, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// The next row as pointers into the engine's buffers; allocates nothing. 1 when a row was
    /// delivered; 0 at the end (count 0) or when closed (count untouched); a negative code.
    ///@{
    int queryStatementByPointers(boost::shared_ptr<VordaStmt> stmt, int& count,
                                 std::vector<const char*>& pointers,
                                 std::vector<unsigned long long>& values);
    VORDA_INTERNAL int queryStatementByPointers(const boost::shared_ptr<VordaStmt>& stmt,
                                                int& count, std::vector<const char*>& pointers,
                                                std::vector<unsigned long long>& values,
                                                HeldByCaller);
    ///@}
    /// REQUIRES mutex held\. One step into texts/values: 0 (row), SQLITE_DONE, or a code.
    int queryStatementAllByTypeInt(sqlite3_stmt* stmt, std::vector<std::string>& texts,
                                   std::vector<unsigned long long>& values, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// Every remaining row into rows; the statement is reset afterwards.
    void queryStatementAllByType(
        boost::shared_ptr<VordaStmt> stmt, int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows);

    // --- Statements of a connection's transaction -------------------------------------------

    /// \class zo::vorda::SQLiteDB
    /// \par Statements of a connection's transaction
    /// The forms through which the library's connections, their commands and readers run
    /// statements; transaction is the state of the connection's transaction (empty: the statement
    /// belongs to no connection, as with the forms above). Each decides under the mutex, right
    /// before the engine runs the statement (and again after every locked back-off), whether that
    /// transaction still stands: a statement of a cut transaction is refused with
    /// VORDA_ERR_SCHEMA (logged at level 1000) and nothing runs. So a close, reopen or rebuild on
    /// another thread between the caller's call and the engine's turn never lets a statement of a
    /// transaction commit on its own (see TransactionState). Any statement of the handle that
    /// fails while a connection's transaction is open, and leaves the engine outside a
    /// transaction, cuts that transaction: the engine rolled it back on its own.

    /// What a statement is to the transaction of the connection that runs it.
    enum class TransactionRole {
        member,  ///< any statement of the connection: refused while its transaction is cut
        begin,   ///< the begin: refused while cut; once it ran, the transaction is open
        commit,  ///< the commit: refused while cut; once it ran, the handle's transaction ended
        /// The rollback: for a transaction that is cut or that the engine ended already, it runs
        /// nothing and answers 0; else it runs. Either way the connection's transaction ended.
        rollback
    };
    /// runStatement for a statement in role of transaction.
    VORDA_INTERNAL int runStatementFor(const boost::shared_ptr<VordaStmt>& stmt,
                                       const boost::shared_ptr<TransactionState>& transaction,
                                       TransactionRole role);
    /// runCmd for a text of statements of transaction; a refused statement ends the text.
    VORDA_INTERNAL int runCmdFor(const std::string& sql,
                                 const boost::shared_ptr<TransactionState>& transaction);
    /// queryStatementCells and queryStatementByPointers for a statement of transaction (a refused
    /// pointer read sets count to 0).
    ///@{
    VORDA_INTERNAL int queryStatementCellsFor(
        const boost::shared_ptr<VordaStmt>& stmt, RowCells& cells,
        boost::shared_ptr<const ColumnNames>& names,
        const boost::shared_ptr<TransactionState>& transaction);
    VORDA_INTERNAL int queryStatementByPointersFor(
        const boost::shared_ptr<VordaStmt>& stmt, int& count, std::vector<const char*>& pointers,
        std::vector<unsigned long long>& values,
        const boost::shared_ptr<TransactionState>& transaction);
    ///@}
    /// queryStatementAllByType for a statement of transaction, with its answer: 0 when every
    /// remaining row is in rows; VORDA_ERR_NOT_OPEN (rows untouched) or the code of the read
    /// that failed (rows then holds the rows read before it, and nothing when the statement could
    /// not be prepared again).
    VORDA_INTERNAL int queryStatementAllByTypeFor(
        const boost::shared_ptr<VordaStmt>& stmt, int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows,
        const boost::shared_ptr<TransactionState>& transaction);

  private:
    /// REQUIRES mutex_ held, no handle stored. Opens dbFile_ into db_ (read-write, serialized,
    /// created when create), sets the busy timeout and, with settings, runs the handle
    /// settings. The engine's result code; after a failure the handle the engine produced stays
    /// stored, and the failure line with the engine's message and the system error is written
    /// by the caller (openFailureText).
    VORDA_INTERNAL int openHandleInt(bool create, bool settings, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. The engine's own account of why the last open of db_ failed.
    VORDA_INTERNAL std::string openFailureText(int rc) const VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. Closes the handle (statements finalised first) and counts a new
    /// handle generation.
    VORDA_INTERNAL void dropHandleInt() VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a file open. dropHandleInt, then openHandleInt as the open did
    /// (created only by the master). A new handle that fails to open is opened again before the
    /// next statement is prepared: the engine refuses every call on it.
    VORDA_INTERNAL int reopenHandleInt(bool settings, krGuard& guard) VORDA_REQUIRES(mutex_);
    /// createTables and createTablesIfOutdated (ifOutdated), their lines naming fn.
    VORDA_INTERNAL int rebuildFromSchema(const boost::shared_ptr<Schema>& schema, bool ifOutdated,
                                         const char* fn);
    /// REQUIRES mutex_ held. The engine statement of stmt, prepared again first when it was
    /// invalidated: 0 with handle set, or recreateStatement's code (handle null);
    /// VORDA_ERR_SCHEMA (handle null) when values bound to it since its last reset were lost,
    /// since running it would run it without them; VORDA_ERR_FAILED (handle null) when the
    /// engine refused a bind since then, since running it would run it with a value the caller
    /// did not bind last. With own given, *own is set to the statement object behind stmt when 0
    /// is answered. Inline (sqlitedb_internal.h) for a valid statement of the wrapper's own, as
    /// on every row of a scan or insert; usableStatementPreparingInt does the rest.
    ///@{
    VORDA_INTERNAL inline int usableStatementInt(const boost::shared_ptr<VordaStmt>& stmt,
                                                 krGuard& guard, sqlite3_stmt*& handle,
                                                 VordaStmtImpl** own = nullptr)
        VORDA_REQUIRES(mutex_);
    VORDA_INTERNAL int usableStatementPreparingInt(const boost::shared_ptr<VordaStmt>& stmt,
                                                   krGuard& guard, sqlite3_stmt*& handle,
                                                   VordaStmtImpl** own) VORDA_REQUIRES(mutex_);
    ///@}
    /// REQUIRES mutex_ held. One preparation of impl's text (no locked retry), installed when it
    /// came back; traced under the name of recreateStatement. Its code.
    VORDA_INTERNAL int prepareFromTextInt(VordaStmtImpl& impl, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. doErrorHandling's answer to SQLITE_CORRUPT or SQLITE_NOTADB (rc):
    /// a master rebuilds the file unless a rebuild is under way already; VORDA_ERR_CORRUPT.
    VORDA_INTERNAL int rebuildOnCorruptionInt(int rc, sqlite3_stmt* stmt, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. Runs the handle settings (a failure is only logged).
    VORDA_INTERNAL void applySettingsInt(krGuard& guard) VORDA_REQUIRES(mutex_);

    /// The free-space report after SQLITE_FULL is written for the first full answer after a
    /// committed write (or the first ever), then at most once a minute while the answers stay
    /// full, each later report telling how many full answers it left out: a service that
    /// retries against a full disk would otherwise fill the log, often on that very disk.
    struct FullReports {
        bool full;             ///< a full answer came, and no write committed since
        long long lastReport;  ///< platform uptime of the last report, in microseconds
        int leftOut;           ///< full answers since the last report
    };
    /// REQUIRES mutex_ held. runStatementInt in two halves: the step with its busy retries (the
    /// engine's code), and the answer to it (the error handling for a failure).
    ///@{
    VORDA_INTERNAL int stepStatementInt(sqlite3_stmt* stmt) VORDA_REQUIRES(mutex_);
    VORDA_INTERNAL int answerStepInt(int rc, sqlite3_stmt* stmt, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    ///@}
    /// REQUIRES mutex_ held. Writes the free-space report for a full answer when it is due.
    VORDA_INTERNAL void reportFullInt() VORDA_REQUIRES(mutex_);

    /// What admitInt answers for a statement that may run.
    static const int kAdmitted = 1;
    /// REQUIRES mutex_ held, a handle open. Whether a statement in role of transaction (null: of
    /// no connection) may run now: kAdmitted; else the answer to give without running it (see
    /// TransactionRole). Inline (transaction_state.h): every statement of a connection asks it,
    /// and nearly always runs without a closer look (admitCutInt).
    VORDA_INTERNAL inline int admitInt(TransactionState* transaction, TransactionRole role)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a handle open. admitInt for a transaction that is open and cut, or
    /// for its rollback.
    VORDA_INTERNAL int admitCutInt(TransactionState& transaction, TransactionRole role)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. What a statement in role of transaction that the engine answered rc
    /// (not VORDA_ERR_LOCKED) did to the transaction.
    VORDA_INTERNAL void ranInt(const boost::shared_ptr<TransactionState>& transaction,
                               TransactionRole role, int rc) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a step of the handle just answered rc (not SQLITE_ROW or
    /// SQLITE_LOCKED). doErrorHandling, after a failed step has cut the connection's transaction
    /// open on the handle when the engine has left it (noteFailedStepInt).
    VORDA_INTERNAL int stepErrorInt(int rc, sqlite3_stmt* stmt, krGuard& guard)
        VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a handle open, a step just failed. Cuts the transaction of
    /// transactionOwner_ when the engine is no longer in one: it rolled it back on its own.
    VORDA_INTERNAL void noteFailedStepInt() VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a handle open. runCmdInt, with the statements of transaction (may be
    /// null) refused, and the text ended, once it is cut.
    VORDA_INTERNAL int runTextInt(const std::string& sql, krGuard& guard, AfterFailure afterFailure,
                                  TransactionState* transaction) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a handle open. Runs one statement of runTextInt's text, prepared
    /// there, with the locked retries: refused (and its answer) when transaction is cut; a
    /// statement whose step met a corrupt file or a changed schema is finalised (statement null)
    /// before the error handling rebuilds or reopens the handle. The answer to its step.
    VORDA_INTERNAL int runTextStatementInt(sqlite3_stmt*& statement, TransactionState* transaction,
                                           bool& refused, krGuard& guard) VORDA_REQUIRES(mutex_);

    /// REQUIRES mutex_ held. The rows of queryStatementAllByTypeFor, read with handle (of stmt)
    /// into rows from slot k - 1 on: row k goes into slot k - 1, the slot of each further row is
    /// added as an empty pair, and k ends one past the last row read. 0 at the end of the rows;
    /// else the code of the read that failed.
    VORDA_INTERNAL int readRowsByTypeInt(
        sqlite3_stmt* handle, const boost::shared_ptr<VordaStmt>& stmt,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows,
        size_t& k, krGuard& guard) VORDA_REQUIRES(mutex_);

    /// REQUIRES mutex_ held, a full answer seen. Ends the full condition when stmt, just run to
    /// success, committed a write (inTransaction: a transaction was open before it ran).
    VORDA_INTERNAL void noteSuccessWhileFullInt(sqlite3_stmt* stmt, bool inTransaction)
        VORDA_REQUIRES(mutex_);

    /// The rebuilds and the repair of the file, with the rebuild script and the reports
    /// (src/file_recovery.h): they work on this wrapper's handle and fields, with its mutex held.
    friend class FileRecovery;
    /// The library's own transactions of those rebuilds and repairs.
    friend class ExclusiveTransaction;

    /// Engine handle; null while closed. Read without the mutex only by hasdb's trace line,
    /// atomically (every store is atomic too).
    sqlite3* db_ VORDA_GUARDED_BY(mutex_);
    std::string dbFile_ VORDA_GUARDED_BY(mutex_);  ///< path of the last opendb, emptied by closedb
    mutable krPosixMutex mutex_;                   ///< guards every field but the atomic ones
    /// The registry, in preparation order.
    std::vector<boost::weak_ptr<VordaStmt> > statements_ VORDA_GUARDED_BY(mutex_);
    std::string handleSettings_ VORDA_GUARDED_BY(mutex_);  ///< SQL run on every new handle
    /// Opened with create: may create, rebuild, repair and empty the file.
    bool master_ VORDA_GUARDED_BY(mutex_);
    /// The handle of the open file failed to open again (a rebuild's or a reopen's): it is
    /// opened again before the next statement is prepared. Cleared by every open and close.
    bool handleOwed_ VORDA_GUARDED_BY(mutex_);
    std::atomic<unsigned> handleGeneration_;
    FullReports fullReports_ VORDA_GUARDED_BY(mutex_);
    /// The state of the connection whose begin opened the handle's transaction, until a commit or
    /// rollback ends it, the handle goes, or a failed statement cuts it.
    boost::weak_ptr<TransactionState> transactionOwner_ VORDA_GUARDED_BY(mutex_);
    /// What the file is rebuilt from, the state of its rebuilds, and their reports.
    const std::unique_ptr<FileRecovery> recovery_ VORDA_PT_GUARDED_BY(mutex_);
};

}  // namespace vorda
}  // namespace zo

#endif
