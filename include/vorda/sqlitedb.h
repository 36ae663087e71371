#ifndef VORDA_SQLITEDB_H
#define VORDA_SQLITEDB_H

#include <pthread.h>
#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/result.h"
#include "vorda/schema.h"
#include "vorda/vorda_stmt.h"

// Process-wide microseconds spent in sqlite3_step (stepTime) and in copying delivered rows
// (rowTime) by the row and pointer reads. Added to atomically; never read or reset here.
extern VORDA_EXPORT long long rowTime;
extern VORDA_EXPORT long long stepTime;

namespace zo {
namespace vorda {

// The engine wrapper: the only code that calls SQLite. Owns one engine handle, the path of the
// open file, the schema text the file can be rebuilt from, the settings run on every new
// handle, and a weak registry of every statement it prepared.
//
// Locking: every public operation takes the wrapper's mutex for its whole run. Operations whose
// names end in Int (and recreateStatement, doErrorHandling) REQUIRE the mutex held through the
// guard they receive; they may release and retake it only inside the locked back-off between
// two attempts. Busy retries sleep with the mutex held. Statement mutexes are taken after this
// one. Destruction neither closes the handle nor finalises statements: closing is closedb().
class VORDA_EXPORT SQLiteDB {
  public:
    SQLiteDB();
    virtual ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // --- Engine handle ---------------------------------------------------------------------

    // Opens path (creating it when create is true). 0 on success, also when the same path is
    // open already; VORDA_ERR_NOT_OPEN when another path is open; VORDA_ERR_WRONG_VERSION when
    // the file cannot be opened and create is false; with create, the result of rebuilding the
    // file; else VORDA_ERR_FAILED. A failed open may leave a handle stored (hasdb() true) that
    // the next closedb() releases.
    int opendb(const std::string& path, bool create);
    // Finalises every statement and closes the handle. 0; VORDA_ERR_NOT_OPEN when nothing is
    // open; VORDA_ERR_FAILED when the engine stayed busy or refused. Closed afterwards always.
    int closedb();
    // Whether an engine handle is stored.
    bool hasdb() const;
    // A copy of the open file's path ("" when closed).
    std::string getDBFile() const;
    // REQUIRES mutex held. Finalises every live registered statement (they stay registered)
    // and erases expired entries. Always 0.
    int closeStatementsInt();
    // Stores the SQL run on every new engine handle this wrapper makes (after the busy timeout;
    // before anything else, including a rebuild's own statements). Always 0.
    int setHandleSettings(const std::string& sql);

    // --- Statements --------------------------------------------------------------------------

    // Prepares sql into a new registered statement. 0 with out set; 0 with out empty when the
    // text holds no statement; VORDA_ERR_NOT_OPEN; or the error handler's code (out empty).
    int prepareStatement(boost::shared_ptr<VordaStmt>& out, const std::string& sql);
    // REQUIRES mutex held. One preparation with the busy retries; VORDA_ERR_LOCKED at once.
    int prepareStatementInt(sqlite3_stmt*& out, const char* sql, unsigned int length,
                            const char** tail, krGuard& guard);
    // REQUIRES mutex held. Prepares an invalidated statement again from its text. 0 or a code.
    int recreateStatement(const boost::shared_ptr<VordaStmt>& stmt, krGuard& guard);
    // Prepares again if needed, then resets and clears bindings. 0 or a code.
    int resetStatement(boost::shared_ptr<VordaStmt> stmt);
    // Finalises the engine statement; it stays registered. Always 0.
    int finalizeStatement(boost::shared_ptr<VordaStmt> stmt);

    // --- Execution ---------------------------------------------------------------------------

    // Steps the statement once (prepared again if needed; retried while locked). Change count
    // or a negative code. Not reset afterwards.
    int runStatement(boost::shared_ptr<VordaStmt> stmt);
    // REQUIRES mutex held. One step with the busy retries; VORDA_ERR_LOCKED at once.
    int runStatementInt(sqlite3_stmt* stmt, krGuard& guard);
    // Runs every statement of the text. Sum of change counts, or the last negative code.
    int runCmd(const std::string& sql);
    // REQUIRES mutex held. As runCmd.
    int runCmdInt(const std::string& sql, krGuard& guard);
    // sqlite3_changes / low 32 bits of sqlite3_last_insert_rowid; VORDA_ERR_FAILED if closed.
    int numChanges();
    int getLastPK();
    // Stores the rebuild script (the schema's rendering). Always 0.
    int setSchema(const std::string& schemaText);
    int setSchema(boost::shared_ptr<Schema> schema);
    // Stores the rebuild script and rebuilds the file from it (all rows lost).
    int createTables(const std::string& schemaText);
    int createTables(boost::shared_ptr<Schema> schema);
    // Runs "VACUUM;". Always 0.
    int reduceDB();

    // --- Error recovery ----------------------------------------------------------------------

    // REQUIRES mutex held. Maps an engine result to a library code; reopens the handle after
    // SQLITE_SCHEMA/SQLITE_EMPTY and rebuilds the file after SQLITE_CORRUPT/SQLITE_NOTADB.
    int doErrorHandling(int rc, sqlite3_stmt* stmt, krGuard& guard);
    // REQUIRES mutex held. Empties the file and runs the rebuild script in it. 0,
    // VORDA_ERR_SCHEMA (no script, or the script failed) or VORDA_ERR_FAILED (reopen failed).
    int rebuildDBInt(krGuard& guard);
    // REQUIRES mutex held. The rebuild of createTables: a file that can be locked and read is
    // rebuilt in place, in one exclusive transaction, so that other processes that have it open
    // wait and then find the new schema instead of writing on in an emptied file; any other
    // file, or a schema text that fails, goes to rebuildDBInt. Results as rebuildDBInt.
    int rebuildReadableInt(krGuard& guard);

    // --- Result sets -------------------------------------------------------------------------

    // REQUIRES mutex held. One step into a new row object: 0 with result set (a row), 0 with
    // result empty (no further row), or a negative code (result empty).
    int queryStatementInt(boost::shared_ptr<VordaSQLiteResult>& result, sqlite3_stmt* stmt,
                          krGuard& guard);
    // The next row of stmt (reset afterwards when reset is true). As queryStatementInt;
    // VORDA_ERR_NOT_OPEN when closed.
    int queryStatement(boost::shared_ptr<VordaSQLiteResult>& result,
                       boost::shared_ptr<VordaStmt> stmt, bool reset);
    // Every row of stmt; the statement is reset afterwards. 0 or a negative code.
    int queryStatementAll(std::vector<boost::shared_ptr<VordaSQLiteResult> >& results,
                          boost::shared_ptr<VordaStmt> stmt);

    // --- Bulk row access ---------------------------------------------------------------------

    // REQUIRES mutex held. One step into caller-sized vectors. 1 (row), 0 (end), or a code.
    int queryStatementByPointersInt(sqlite3_stmt* stmt, int& count,
                                    std::vector<const char*>& pointers,
                                    std::vector<unsigned long long>& values, krGuard& guard);
    // The next row as pointers into the engine's buffers; allocates nothing. 1 when a row was
    // delivered; 0 at the end (count 0) or when closed (count untouched); a negative code.
    int queryStatementByPointers(boost::shared_ptr<VordaStmt> stmt, int& count,
                                 std::vector<const char*>& pointers,
                                 std::vector<unsigned long long>& values);
    // REQUIRES mutex held. One step into texts/values: 0 (row), SQLITE_DONE, or a code.
    int queryStatementAllByTypeInt(sqlite3_stmt* stmt, std::vector<std::string>& texts,
                                   std::vector<unsigned long long>& values, krGuard& guard);
    // Every remaining row into rows; the statement is reset afterwards.
    void queryStatementAllByType(
        boost::shared_ptr<VordaStmt> stmt, int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows);

  private:
    // Copies of the column names of the statement whose row was last refilled in place, in
    // column order, and the column indexes in the byte order of the names.
    struct ColumnNames {
        static const int kMax = 16;  // wider rows are never refilled
        sqlite3_stmt* stmt;          // null when nothing is kept
        int reprepares;              // the engine's count of preparing it again, when taken
        int count;
        std::string names[kMax];
        int order[kMax];
    };

    // REQUIRES mutex_ held. The names of the columns of stmt, a statement of this handle with
    // count columns (at most kMax): those kept when they are this very statement's, else taken
    // from the engine and kept. Null for a wider or foreign statement, and when the engine gives
    // no name (it runs out of memory).
    const ColumnNames* columnNamesOf(sqlite3_stmt* stmt, int count);

    sqlite3* db_;                    // engine handle; null while closed
    std::string dbFile_;             // path of the last opendb, emptied by closedb
    mutable pthread_mutex_t mutex_;  // guards every field
    std::string schemaText_;         // rebuild script
    std::vector<boost::weak_ptr<VordaStmt> > statements_;  // registry, in preparation order
    std::string handleSettings_;                           // SQL run on every new handle
    int rebuildDepth_;  // > 0 while rebuildDBInt runs (bounds nested rebuilds)
    // Forgotten whenever a statement is prepared on the handle: only a new statement can take
    // the address of a finalised one, and every statement of the handle is prepared here.
    ColumnNames columnNames_;
};

}  // namespace vorda
}  // namespace zo

#endif
