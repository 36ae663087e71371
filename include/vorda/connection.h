#ifndef VORDA_CONNECTION_H
#define VORDA_CONNECTION_H

/// @file
/// Connection, the interface of a client's handle on a database object's engine wrapper.

#include <boost/shared_ptr.hpp>
#include <string>

#include "vorda/command.h"
#include "vorda/export.h"

namespace zo {
namespace vorda {

/// A client-side handle on the database object's shared engine wrapper: creates commands, runs
/// transactions, locks the file, and checks, repairs or rebuilds the file against the schema.
/// Transactions belong to the shared engine handle, not to the connection: between begin and
/// commit every statement of the database object is part of the transaction.
///
/// Threads: a connection may be shared between threads, but since its transaction is the
/// handle's and not the calling thread's, threads that write in transactions through one
/// database object take turns with whole transactions (a lock of their own around begin ...
/// commit), or each use a database object of their own.
class VORDA_EXPORT Connection {
  public:
    virtual ~Connection() {}

    /// A new command on the shared engine wrapper (never empty).
    virtual boost::shared_ptr<Command> createCommand() = 0;
    /// 0 when the stored version equals the schema's and every table exists;
    /// VORDA_ERR_WRONG_VERSION (rebuild due), VORDA_ERR_SCHEMA (table missing or no schema:
    /// repair due), or another negative code.
    virtual int checkDatabase() = 0;
    /// Empties the file and creates it from the schema (all rows lost). 0 or a negative code.
    virtual int rebuildDatabase() = 0;
    /// Creates the missing tables of the schema (no indices, version unchanged).
    virtual int repairDatabase() = 0;
    /// Low 32 bits of the last inserted row id; VORDA_ERR_FAILED when no file is open.
    virtual int getLastPK() = 0;
    /// The file's user version, or a negative code.
    virtual int getSchemaVersion() = 0;
    /// Rebuilds the file from the SQL text, which becomes the rebuild script.
    virtual int createSchema(const std::string& schemaText) = 0;
    /// Stores the SQL text as the rebuild script; runs nothing. Always 0.
    virtual int setSchema(const std::string& schemaText) = 0;
    /// Compacts the file. 0.
    virtual int reduceDB() = 0;
    /// "BEGIN IMMEDIATE", "COMMIT TRANSACTION", "ROLLBACK TRANSACTION": change count (>= 0) or a
    /// negative code (also when the engine refuses a nested begin or a commit without begin).
    ///@{
    virtual int startTransaction() = 0;
    virtual int commitTransaction() = 0;
    virtual int rollbackTransaction() = 0;
    ///@}
    /// Exclusive locking mode on the shared handle, and back. Always 0; failures only logged.
    ///@{
    virtual int lockDB() = 0;
    virtual int unlockDB() = 0;
    ///@}
};

}  // namespace vorda
}  // namespace zo

#endif
