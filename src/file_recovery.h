#ifndef VORDA_SRC_FILE_RECOVERY_H
#define VORDA_SRC_FILE_RECOVERY_H

// The rebuilds and the repair of the engine wrapper's file, what they are made from (the rebuild
// script and what is known of the schema behind it) and what they report.
//
// What may destroy rows, and when: a version change rebuilds the file in place, in one
// exclusive transaction (rebuildReadableInt), the kept tables' rows copied into the new tables
// inside it. A file that is damaged or not a database is rebuilt only by the master
// (rebuildDBInt), and only while it holds the file alone through the engine (ExclusiveHold),
// from the engine's verdict, asked under that hold, to the commit of the file that replaces it:
// the replacement (the schema script and every row of the kept tables the engine can still
// read) is built apart, in a private temporary database of the engine, and written over the
// file through the engine's backup API in one synced transaction, as every writer writes. No
// other file is ever made, read or removed for it, and a crash or power cut at any point leaves
// either the damaged file (rebuilt again at the next chance) or the rebuilt one. Only a file
// whose header is not a database at all is cut to nothing first, through the engine's own file
// handle while held, and its rollback journal goes only after that cut; when its replacement
// then cannot be written, its schema is owed and built before the master's next statement. A
// WAL or shared-memory file is never deleted. Every other failure (busy, locked, an I/O error,
// no memory) leaves the file as it is and is reported, so that the caller can try again later.
//
// The engine wrapper owns one FileRecovery and reaches it only with its mutex held; it hands
// itself to every rebuild, which works on its handle, path and text runner through the guard it
// holds.

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vorda/krguard.h"
#include "vorda/recovery_report.h"
#include "vorda/schema.h"
#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

class ExclusiveHold;
struct KeptRows;

// Every member is reached through the wrapper's pointer to this object, which its mutex guards;
// the members that work on the wrapper require that mutex of the wrapper they are given.
class FileRecovery {
  public:
    FileRecovery();
    FileRecovery(const FileRecovery&) = delete;
    FileRecovery& operator=(const FileRecovery&) = delete;

    // Stores the rebuild script and what is known of the schema behind it (nothing when it came
    // as SQL text: schema null).
    void storeSchema(const std::string& text, const boost::shared_ptr<Schema>& schema);

    // Whether a rebuild or repair is at work: the corruption its own statements meet is its
    // failure, never the start of another rebuild.
    bool running() const { return depth_ > 0; }
    // Whether the schema of a file that a rebuild emptied is still owed, and no rebuild runs.
    bool owesSchema() const { return schemaOwed_ && depth_ == 0; }
    // Forgets an owed schema: the file was opened or closed since.
    void forgetOwedSchema() { schemaOwed_ = false; }

    // The last report this wrapper made (false, report unchanged, when none), and how many.
    bool lastReport(RecoveryReport& report) const;
    unsigned long long reportCount() const { return reportCount_; }

    // The rebuild of createTables: in one exclusive transaction every table and view goes, the
    // user version returns to 0 and the rebuild script runs, so that other processes that have
    // the file open wait and then find the new schema; the kept tables' rows are copied into the
    // new tables inside it. With ifOutdated and the schema known, it decides again under the
    // lock: a file that holds the schema's version and every table of it by then is left as it
    // is (another master built it meanwhile). A file found corrupt goes to rebuildDBInt (master
    // only); any other failure leaves the file unchanged and is returned.
    int rebuildReadableInt(SQLiteDB& db, bool ifOutdated, krGuard& guard) VORDA_REQUIRES(db.mutex_);
    // The rebuild of a damaged file (see SQLiteDB::rebuildDBInt), reported with cause.
    int rebuildDBInt(SQLiteDB& db, recoveryCause_t cause, krGuard& guard) VORDA_REQUIRES(db.mutex_);
    // The repair (see SQLiteDB::createMissingTables): the tables of missing that the file lacks,
    // created in one exclusive transaction that decides again, or in the handle's open one.
    int createMissingTablesInt(SQLiteDB& db,
                               const std::vector<std::pair<std::string, std::string> >& missing,
                               int version, krGuard& guard) VORDA_REQUIRES(db.mutex_);
    // Builds the schema in the file a rebuild emptied, as that rebuild would have (nothing when
    // another master has built it meanwhile). Only when owesSchema().
    void buildOwedSchemaInt(SQLiteDB& db, krGuard& guard) VORDA_REQUIRES(db.mutex_);

  private:
    // What is known of the schema the rebuild script came from (when it came as a Schema):
    // what the rebuild and the repair check again under the file's lock, and what they report.
    struct SchemaFacts {
        bool known;
        int version;
        std::vector<std::string> tables;
        std::vector<std::string> kept;  // the tables of it whose rows a rebuild keeps
    };
    // What a rebuild in place found and did, for its report.
    struct InPlace;

    // The steps of rebuildReadableInt: under the transaction's lock, decided again, the kept
    // rows set aside, the schema replaced, the kept rows copied back; then the report.
    int rebuildUnderLockInt(SQLiteDB& db, bool ifOutdated, const std::string& script,
                            InPlace& rebuild, krGuard& guard) VORDA_REQUIRES(db.mutex_);
    int replaceSchemaInt(SQLiteDB& db, const std::string& script, InPlace& rebuild, krGuard& guard)
        VORDA_REQUIRES(db.mutex_);
    int reportInPlaceInt(SQLiteDB& db, const InPlace& rebuild, int rc) VORDA_REQUIRES(db.mutex_);
    // Whether the file holds version and every table of tables (rc: the engine's code mapped).
    bool holdsSchemaInt(SQLiteDB& db, int version, const std::vector<std::string>& tables, int& rc)
        VORDA_REQUIRES(db.mutex_);

    // The steps of rebuildDBInt: the file held alone and the engine's verdict asked again
    // (kHeldDamaged when it is damaged; else the answer: 0 when it turned out sound, which sound
    // tells, or the failure), the replacement built and written over it, the report's tables.
    static const int kHeldDamaged = 1;
    int replaceDamagedFileInt(SQLiteDB& db, RecoveryReport& report, bool& sound, krGuard& guard)
        VORDA_REQUIRES(db.mutex_);
    int holdDamagedFileInt(SQLiteDB& db, ExclusiveHold& hold, RecoveryReport& report, bool& sound,
                           krGuard& guard) VORDA_REQUIRES(db.mutex_);
    int replaceHeldFileInt(SQLiteDB& db, ExclusiveHold& hold, std::vector<KeptRows>& kept,
                           bool& emptied) VORDA_REQUIRES(db.mutex_);
    int buildReplacementInt(SQLiteDB& db, ExclusiveHold& hold, sqlite3* replacement,
                            std::vector<KeptRows>& kept) VORDA_REQUIRES(db.mutex_);
    int replaceFileInt(SQLiteDB& db, ExclusiveHold& hold, sqlite3* replacement, bool& emptied)
        VORDA_REQUIRES(db.mutex_);

    // The steps of createMissingTablesInt under the transaction's lock: the version decided
    // again, then each table that is missing by then dropped and created.
    int createUnderLockInt(SQLiteDB& db,
                           const std::vector<std::pair<std::string, std::string> >& missing,
                           int version, RecoveryReport& report, krGuard& guard)
        VORDA_REQUIRES(db.mutex_);

    // The level-1 line of each kept table after a rebuild (with the lost ranges for a damaged
    // file).
    void logKeptRows(const std::vector<KeptRows>& kept, bool damagedFile) const;
    // A rebuild's report: every table of the schema, kept (as kept tells) or built empty.
    RecoveryReport rebuildReport(recoveryAction_t action, int fromVersion,
                                 const std::vector<KeptRows>& kept) const;
    // Records report as the wrapper's last, numbered, and queues it for the schema's listener,
    // which runs once the calling thread is out of the library.
    void reportInt(SQLiteDB& db, RecoveryReport report) VORDA_REQUIRES(db.mutex_);

    // Guarded by the wrapper's mutex, as the whole object is (see the class): the analysis checks
    // that at the wrapper's accesses to the object, having no name for that mutex here.
    std::string script_;  // the rebuild script
    SchemaFacts facts_;   // of script_
    // The schema the rebuild script came from (its recovery listener), null for SQL text.
    boost::shared_ptr<Schema> schema_;
    int depth_;  // > 0 while a rebuild or repair runs (bounds nested rebuilds)
    // A rebuild emptied the file and then failed to build the schema (an I/O error, a full
    // disk): the master builds it before the next statement it prepares. Forgotten by every
    // open and close, and once the schema is built.
    bool schemaOwed_;
    RecoveryReport lastReport_;
    unsigned long long reportCount_;
};

}  // namespace vorda
}  // namespace zo

#endif
