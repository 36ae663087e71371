#ifndef VORDA_CONNECTION_IMPL_H
#define VORDA_CONNECTION_IMPL_H

/// @file
/// ConnectionImpl, the connection behind every Connection.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <list>
#include <string>

#include "vorda/command.h"
#include "vorda/command_impl.h"
#include "vorda/connection.h"
#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/schema.h"
#include "vorda/sqlitedb.h"
#include "vorda/thread_annotations.h"

namespace zo {
namespace vorda {

class TransactionState;

/// The connection behind every Connection: a client-side handle on the database object's
/// shared engine wrapper and schema. It owns no engine handle; transactions and the locking
/// mode belong to the shared handle, so they span every connection of the database object.
/// Destroying a connection neither ends a transaction nor closes the file.
///
/// Locking: the connection's mutex serialises createCommand, the transaction operations and
/// reduceDB (held across their engine call) and guards the schema pointer and the cached
/// commands. The check and repair operations copy the pointers under it and call the engine
/// without it. lockDB, unlockDB and getLastPK take no mutex. Lock order: connection, command,
/// engine wrapper.
class VORDA_EXPORT ConnectionImpl : public Connection {
  public:
    /// db may be empty (every operation copes); schema may be empty.
    ConnectionImpl(boost::shared_ptr<SQLiteDB> db, boost::shared_ptr<Schema> schema);
    ~ConnectionImpl() override;
    ConnectionImpl(const ConnectionImpl&) = delete;
    ConnectionImpl& operator=(const ConnectionImpl&) = delete;

    /// A new command on the shared engine wrapper; it stays usable after the connection is
    /// gone. Drops the entries of destroyed commands from the command list first.
    boost::shared_ptr<Command> createCommand() override;

    /// 0 when the file's version equals the schema's and every schema table exists (its rows
    /// can be counted; under Schema::setTableCheckByListing, the schema table lists a table of
    /// its name).
    /// VORDA_ERR_SCHEMA without schema or when a table is missing (repair due);
    /// VORDA_ERR_WRONG_VERSION when the versions differ or the version reads as -1234
    /// (rebuild due); another negative code (a negative stored version, a failed probe).
    int checkDatabase() override;
    /// Rebuilds the file from the schema (all rows lost; the script becomes the engine's
    /// rebuild text). 0 (also without schema, then nothing happens); VORDA_ERR_NOT_OPEN
    /// without engine wrapper or open file; the rebuild's code.
    int rebuildDatabase() override;
    /// Creates the missing schema tables with foreign keys off: no indices, version unchanged.
    /// 0, or the first probe failure that is not a missing table.
    int repairDatabase() override;
    /// The engine's last inserted row id (low 32 bits); 0 without engine wrapper;
    /// VORDA_ERR_FAILED when no file is open.
    int getLastPK() override;
    /// The file's user version, or a negative code.
    int getSchemaVersion() override;
    /// Rebuilds the file from the SQL text, which becomes the rebuild text. 0 without engine
    /// wrapper; VORDA_ERR_NOT_OPEN (level 1000) when no file is open; the rebuild's code.
    int createSchema(const std::string& schemaText) override;
    /// Stores the SQL text as the engine's rebuild text; runs nothing. Always 0.
    int setSchema(const std::string& schemaText) override;
    /// Compacts the file. 0 (also without engine wrapper).
    int reduceDB() override;
    /// "BEGIN IMMEDIATE", "COMMIT TRANSACTION", "ROLLBACK TRANSACTION" through a command
    /// cached per operation and prepared once. The change count or the engine's negative code
    /// (a nested begin, or a commit/rollback without transaction).
    ///
    /// A transaction lives on the engine handle it was begun on. When that handle is closed or
    /// replaced meanwhile (a closedb, a reopen, a rebuild), or a statement in it fails and the
    /// engine rolls the whole transaction back on its own (a full disk, an I/O error), the
    /// transaction is cut: the begin, the commit and the statements of this connection's
    /// commands and readers answer VORDA_ERR_SCHEMA until rollbackTransaction, which then runs
    /// nothing, answers 0 and ends the state. So no part of a transaction is ever committed
    /// without the rest. The engine wrapper decides it under its mutex, right before each
    /// statement runs, so a cut on another thread is never missed.
    ///@{
    int startTransaction() override;
    int commitTransaction() override;
    int rollbackTransaction() override;
    ///@}
    /// Exclusive locking mode on the shared handle, and back (unlockDB releases the file
    /// locks at once). Always 0; failures are logged at level 3000.
    ///@{
    int lockDB() override;
    int unlockDB() override;
    ///@}

    /// Replaces the connection's schema; the engine wrapper is not told. Always 0.
    int setSchema(boost::shared_ptr<Schema> schema);
    /// Prepares, runs once and finalises sql, discarding rows. The change count, the engine's
    /// negative code, or 0 (no engine wrapper; no open file, logged; text without statement).
    int executeStatement(const std::string& sql) const;
    /// The first column of the first row of sql as an int (0 for a non-integer cell).
    /// VORDA_ERR_SCHEMA when there is no row or the engine answered VORDA_ERR_FAILED;
    /// VORDA_ERR_NOT_OPEN without engine wrapper or open file; another negative code.
    int fetchDBValue(const std::string& sql) const;
    /// 0 when the schema table lists the table and "SELECT COUNT(*) FROM <name>" runs (the name
    /// quoted as an identifier unless it is plain, as in the schema script); VORDA_ERR_SCHEMA when
    /// the schema table does not list it (the only answer that means missing); any other failure of
    /// either query as it came (logged at level 3000).
    int checkForTableExistence(const std::string& name) const;
    /// Drops the table (rows and indices lost) and runs definition. Always 0.
    int createOrUpdateTable(const std::string& name, const std::string& definition);
    /// Creates every schema table that is missing (found as checkDatabase finds it), in one
    /// exclusive transaction that checks again (SQLiteDB::createMissingTables). 0; the first
    /// probe failure that is not a missing table, at once (later tables are not examined); or
    /// the creation's failure (then nothing was created).
    int repairDatabaseWithMissingTables();
    /// Drops and recreates every schema index. Always 0.
    int rebuildIndices();

    /// Entries in the command list (live or not yet pruned).
    VORDA_INTERNAL size_t commandCount() const;

  private:
    /// REQUIRES mutex_ held for the whole run (see the unit). Runs the cached command (one of
    /// begin_, commit_, rollback_), made and prepared with sql on first use.
    VORDA_INTERNAL int runCached(boost::shared_ptr<CommandImpl>& command, const char* sql,
                                 SQLiteDB::TransactionRole role) VORDA_REQUIRES(mutex_);
    VORDA_INTERNAL boost::shared_ptr<SQLiteDB> engine() const;
    VORDA_INTERNAL boost::shared_ptr<Schema> schema() const;

    mutable krPosixMutex mutex_;
    const boost::shared_ptr<SQLiteDB> db_;  ///< never replaced: read without the mutex
    boost::shared_ptr<Schema> schema_ VORDA_GUARDED_BY(mutex_);
    std::list<boost::weak_ptr<CommandImpl> > commands_ VORDA_GUARDED_BY(mutex_);
    boost::shared_ptr<CommandImpl> begin_ VORDA_GUARDED_BY(mutex_);
    boost::shared_ptr<CommandImpl> commit_ VORDA_GUARDED_BY(mutex_);
    boost::shared_ptr<CommandImpl> rollback_ VORDA_GUARDED_BY(mutex_);
    /// The transaction begun through this connection; shared with its commands and readers.
    const boost::shared_ptr<TransactionState> transaction_;
};

}  // namespace vorda
}  // namespace zo

#endif
