#ifndef VORDA_DB_INTF_IMPL_H
#define VORDA_DB_INTF_IMPL_H

/// @file
/// DBIntfImpl, the database object behind every DBIntf.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <list>
#include <string>

#include "vorda/db_intf.h"
#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/schema.h"
#include "vorda/sqlitedb.h"
#include "vorda/thread_annotations.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

class ConnectionImpl;
class SchemaCheck;
class VordaKEMO2;

/// The database object. Owns one engine wrapper for its whole life; connections, commands and
/// readers share that wrapper, so they survive a close and a later open.
///
/// Locking: one non-recursive mutex guards every field. It is held for short field accesses,
/// for the engine wrapper's hasdb queries, by the setters and the schema operations while they
/// call into the engine wrapper or the connections (this mutex first, then theirs), and never
/// across the engine wrapper's open or close, the schema check, rebuild or repair, or a call
/// into the media binding. The media binding is never deleted with this mutex held.
class VORDA_EXPORT DBIntfImpl : public DBIntf {
  public:
    /// A closed object (state CLOSED) with a new engine wrapper; opens nothing.
    DBIntfImpl();
    /// Deletes the media binding (which unregisters its media callback). Does not close the
    /// file: closing is always an explicit closedb().
    ~DBIntfImpl() override;
    DBIntfImpl(const DBIntfImpl&) = delete;
    DBIntfImpl& operator=(const DBIntfImpl&) = delete;

    // --- Connections and schema ------------------------------------------------------------

    /// A new connection on the engine wrapper and the current schema, made whatever the state.
    /// Prunes the connection list of entries whose connection has gone.
    boost::shared_ptr<Connection> createConnection() override;
    /// Replaces the schema, gives it to every live connection (pruning dead entries) and to the
    /// engine wrapper as its rebuild script. Always 0.
    int setSchema(boost::shared_ptr<Schema> schema) override;
    /// Hands the text to the engine wrapper as its rebuild script only. Always 0.
    int setSchema(const std::string& schemaText) override;

    // --- Opening and closing ---------------------------------------------------------------

    /// Closes a file open before (deleting any media binding), removes the file when asked to
    /// once, opens path, applies the settings and checks the file against the schema; a master
    /// rebuilds or repairs it. 0 when the file is open and holds the schema; -EAGAIN after
    /// closing when a rebuild or repair is due that this caller may not do (state
    /// CLOSED_FOR_REBUILD or CLOSED_FOR_REPAIR); a master whose rebuild, repair or integrity
    /// check failed closes the file again and answers that failure's negative code (state
    /// OPEN_FAILED), so a file without its schema is never answered as open; the engine
    /// wrapper's code when its open failed (state OPEN_FAILED for a master, else
    /// CLOSED_FOR_REBUILD). Wakes every waitForDB once the state is OPEN.
    int opendb(const std::string& path, bool dbMaster) override;
    /// Closes the engine handle; when it closed, deletes the media binding and sets CLOSED.
    /// Always 0 (a handle that stayed open is only logged, state and binding unchanged).
    int closedb() override;
    /// True when the engine wrapper holds a handle and the state is OPEN; a handle in another
    /// state is logged at level 1.
    bool hasdb() override;
    /// Waits until the state is OPEN, at most seconds of monotonic time (the wall clock may be
    /// set meanwhile). seconds <= 0 sleeps that long and answers false unless already open.
    bool waitForDB(int seconds) override;
    /// Asks opendb to delete the file once before its next open.
    void setRemoveOnOpen(bool remove) override;
    /// A dbState_t value.
    int getState() const override;

    // --- Media registration ----------------------------------------------------------------

    /// Creates the media binding for the named medium and registers the database at path on it;
    /// the database opens (as dbMaster) once the medium is present. -EINVAL while a binding
    /// exists; else the binding's result (0, or -EEXIST).
    int registerDBFS(const std::string& medium, const std::string& path, bool dbMaster) override;
    /// The same for every internal medium that the media service marks for databases.
    int registerInternalDBFS(const std::string& path, bool dbMaster) override;
    /// Repeats the last media registration (REOPEN_DBFS) or opens the last path again
    /// (REOPEN_FILE, and REOPEN_DBFS when never registered). The outcome shows in getState().
    void reopendb(reopenMode_t mode, bool dbMaster) override;

    // --- Settings --------------------------------------------------------------------------

    /// Each setter remembers the value (also when the PRAGMA cannot run), applies it at once
    /// with the mutex held, and hands every remembered value to the engine wrapper as the
    /// settings of each new engine handle, so that every open, reopen and rebuild starts with
    /// them in force.
    /// Result: the PRAGMA's (a change count >= 0, or VORDA_ERR_NOT_OPEN when no file is open);
    /// 0 for an enum value outside its table, which is remembered and never applied.
    ///
    /// setDBSize: pages > 0 only applies at later opens.
    ///@{
    int setDBSize(int pages) override;
    int setSyncMode(syncMode_t mode) override;
    int setReadUncommitted(bool on) override;
    int setJournalMode(journalMode_t mode) override;
    ///@}

    /// Run one setting's PRAGMA on engine. 0 when engine is empty or the value is outside its
    /// table; else the result of runCmd.
    ///@{
    int setSyncModeInt(boost::shared_ptr<SQLiteDB> engine, syncMode_t mode);
    int setJournalModeInt(boost::shared_ptr<SQLiteDB> engine, journalMode_t mode);
    int setReadUncommittedInt(boost::shared_ptr<SQLiteDB> engine, bool on);
    int setDBSizeInt(boost::shared_ptr<SQLiteDB> engine, int pages);
    ///@}

    // --- Diagnostics -----------------------------------------------------------------------

    /// Entries in the connection list, dead ones included until the next prune.
    VORDA_INTERNAL std::size_t connectionEntries() const;
    /// The engine wrapper, which makes and keeps the object's recovery reports. Never empty.
    VORDA_INTERNAL const boost::shared_ptr<SQLiteDB>& engine() const { return engine_; }

  private:
    /// The steps of opendb (see the comment on the state it leaves, in the unit). openEngine
    /// closes a file open before, removes the file when asked to once, and opens path on the
    /// engine wrapper: its answer. answerFailedOpen sets the state a failed engine open leaves
    /// and answers rc.
    ///@{
    VORDA_INTERNAL int openEngine(const std::string& path, bool dbMaster);
    VORDA_INTERNAL int answerFailedOpen(int rc, bool dbMaster);
    ///@}
    /// The schema, and the trace of the settings, as the open finds them once the file is open.
    VORDA_INTERNAL boost::shared_ptr<Schema> settingsAndSchema(const std::string& path);
    /// The check of the open file against schema, then the master's mending or the client's
    /// report (their answer in rc). False when the open answers rc at once: a master could not
    /// give the file its schema, which closed it (state OPEN_FAILED).
    VORDA_INTERNAL bool checkOpenedFile(const std::string& path, bool dbMaster,
                                        const boost::shared_ptr<Schema>& schema, int& rc);
    /// What the master does with the check's result checked: rebuilds or repairs the file, runs
    /// the integrity check when the schema asks for it, and turns foreign keys on. 0; else the
    /// failure, after closing the file (state OPEN_FAILED).
    VORDA_INTERNAL int mendAsMaster(const SchemaCheck& check, const Schema& schema, int checked);
    /// What a client does with the check's result checked: reports damage that the integrity
    /// check finds and opens as it is, or closes a file that needs the master (state
    /// CLOSED_FOR_REBUILD or CLOSED_FOR_REPAIR) and answers -EAGAIN. rc otherwise.
    VORDA_INTERNAL int reportAsClient(const std::string& path, const Schema& schema, int checked,
                                      int rc);
    /// The state OPEN when the engine wrapper holds a handle, waking every waitForDB; rc.
    VORDA_INTERNAL int publishOpen(int rc);
    /// REQUIRES mutex held. Renders the remembered settings and hands them to the engine
    /// wrapper as the SQL run on every new engine handle.
    VORDA_INTERNAL void storeHandleSettingsInt() VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex held. Removes list entries whose connection has gone.
    VORDA_INTERNAL void pruneConnectionsInt() VORDA_REQUIRES(mutex_);

    mutable krPosixMutex mutex_;
    pthread_cond_t opened_;  ///< broadcast when the state becomes OPEN
    std::list<boost::weak_ptr<ConnectionImpl> > connections_ VORDA_GUARDED_BY(mutex_);
    const boost::shared_ptr<SQLiteDB> engine_;  ///< never replaced: read without the mutex
    boost::shared_ptr<Schema> schema_ VORDA_GUARDED_BY(mutex_);
    /// The media binding. Shared only so that a call into it survives a closedb on another
    /// thread; this object is its one lasting owner.
    boost::shared_ptr<VordaKEMO2> media_ VORDA_GUARDED_BY(mutex_);
    int sizeLimit_ VORDA_GUARDED_BY(mutex_);
    syncMode_t syncMode_ VORDA_GUARDED_BY(mutex_);
    journalMode_t journalMode_ VORDA_GUARDED_BY(mutex_);
    bool readUncommitted_ VORDA_GUARDED_BY(mutex_);
    bool removeOnOpen_ VORDA_GUARDED_BY(mutex_);
    int state_ VORDA_GUARDED_BY(mutex_);
    int registrationKind_ VORDA_GUARDED_BY(mutex_);  ///< 0 none, 1 named medium, 2 internal media
    std::string mediumName_ VORDA_GUARDED_BY(mutex_);
    std::string registeredPath_ VORDA_GUARDED_BY(mutex_);
    std::string lastPath_ VORDA_GUARDED_BY(mutex_);
};

}  // namespace vorda
}  // namespace zo

#endif
