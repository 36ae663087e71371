#ifndef VORDA_DB_INTF_H
#define VORDA_DB_INTF_H

/// @file
/// DBIntf, the interface of a database object.

#include <boost/shared_ptr.hpp>
#include <string>

#include "vorda/connection.h"
#include "vorda/export.h"
#include "vorda/schema.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

/// The object a client holds for one database, obtained from Factory::createDB(). It opens a
/// file (or registers one on a medium), checks it against the schema and, for the database
/// master, rebuilds or repairs it; its state tells whether the database is usable. Closing is
/// always an explicit closedb(): releasing the object does not close the file.
///
/// Threads: a database object may be shared between threads, and so may every connection,
/// command and reader it leads to, which all run their statements on its one engine handle, one
/// statement at a time, and a transaction belongs to that handle: from its begin on any
/// connection to its commit it takes in the statements of every thread on the object.
class VORDA_EXPORT DBIntf {
  public:
    virtual ~DBIntf() {}

    /// A new connection on the shared engine wrapper; works once a file is open.
    virtual boost::shared_ptr<Connection> createConnection() = 0;
    /// Opens path, applies the settings and checks the file against the schema; the master
    /// (dbMaster) rebuilds or repairs it. 0 when open; -EAGAIN when the file needs a rebuild or
    /// repair this caller (not dbMaster) may not do; VORDA_ERR_WRONG_VERSION when the file
    /// cannot be opened and may not be created; another negative code on failure, also when a
    /// master's rebuild or repair failed (the file is then closed again, state OPEN_FAILED).
    /// The outcome also shows in getState().
    virtual int opendb(const std::string& path, bool dbMaster) = 0;
    /// Closes the file and deletes any media binding. Always 0.
    virtual int closedb() = 0;
    /// Registers the database at path on the named medium; it opens when the medium is there.
    virtual int registerDBFS(const std::string& medium, const std::string& path, bool dbMaster) = 0;
    /// Registers the database at path on the media that are marked for databases.
    virtual int registerInternalDBFS(const std::string& path, bool dbMaster) = 0;
    /// Gives the database object, its live connections and the engine wrapper the schema.
    virtual int setSchema(boost::shared_ptr<Schema> schema) = 0;
    /// Stores an SQL text as the engine wrapper's rebuild script only.
    virtual int setSchema(const std::string& schemaText) = 0;
    /// True when a file is open and the state is OPEN.
    virtual bool hasdb() = 0;
    /// Waits up to seconds for the state OPEN; true when open.
    virtual bool waitForDB(int seconds) = 0;
    /// Settings: remembered, applied at once and after every open. -1004 when no file is open.
    ///@{
    virtual int setDBSize(int pages) = 0;
    virtual int setSyncMode(syncMode_t mode) = 0;
    virtual int setReadUncommitted(bool on) = 0;
    virtual int setJournalMode(journalMode_t mode) = 0;
    ///@}
    /// Deletes the file once, at the next opendb.
    virtual void setRemoveOnOpen(bool remove) = 0;
    /// A dbState_t value.
    virtual int getState() const = 0;
    /// Brings back a database left closed for a rebuild, a repair or a failed open.
    virtual void reopendb(reopenMode_t mode, bool dbMaster) = 0;
};

}  // namespace vorda
}  // namespace zo

#endif
