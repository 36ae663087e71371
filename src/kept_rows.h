#ifndef VORDA_SRC_KEPT_ROWS_H
#define VORDA_SRC_KEPT_ROWS_H

// The rows of the tables a schema keeps (Schema::setKeepRows), carried across a rebuild of the
// file: set aside before the old tables go, copied back into the new tables by column name.
//
// A rebuild for a new version sets them aside in temporary tables of its own handle, inside its
// exclusive transaction. The rebuild of a damaged file cannot keep them in the file it is about
// to empty: it reads every row the engine can still read, around the damage, into a side file
// beside the database (same folder, so no other file system is needed), commits and syncs it,
// and only then empties the file. The side file goes once its rows are committed in the rebuilt
// file; a master's open that finds one left by an interrupted rebuild finishes that rebuild.
//
// Every function here works on raw engine handles: the caller holds the engine wrapper's mutex.
// Results are the engine's result codes.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace zo {
namespace vorda {

// What a rebuild did with the rows of one kept table, for its line.
struct KeptRows {
    std::string table;    // the kept table
    std::string aside;    // the table its rows were set aside in
    long long read = 0;   // rows read and set aside
    long long kept = 0;   // rows in the rebuilt table
    std::string lost;     // rowid ranges the damage cost, "" for none
    std::string skipped;  // why its rows could not be kept, "" when they were
};

// The side file of the database at path.
std::string keptRowsFile(const std::string& path);

// Where a side file stands: none; unfinished (its rows were never all read, so its database
// was never emptied: to be dropped); salvaged (rows to copy back into the rebuilt file);
// committed (copied back already: to be removed); unreadable (the file is there, but its state
// could not be read: an I/O error, no descriptor left, its lock held; its rows may be due, so
// nothing is decided on it and it stays as it is).
enum class SideFile { none, unfinished, salvaged, committed, unreadable };
SideFile sideFileState(const std::string& sidePath);
// Records that the side file's rows are committed in the rebuilt file.
int markSideFileCommitted(const std::string& sidePath);
// Removes the side file (and its journal) under its exclusive lock. SQLITE_OK also when there
// was none; SQLITE_BUSY, leaving it, while another connection writes it or, with keepSalvaged,
// when it holds salvaged rows (another rebuild's, due in the rebuilt file); with keepSalvaged,
// an error leaving it when its state cannot be read.
int removeSideFile(const std::string& sidePath, bool keepSalvaged);

// For a rebuild in place, inside the caller's exclusive transaction on db and before the old
// tables go: copies every row of each of tables that the file holds into a temporary table of
// db. report gets one entry per table set aside.
int setKeptRowsAside(sqlite3* db, const std::vector<std::string>& tables,
                     std::vector<KeptRows>& report);

// For the rebuild of a damaged file: reads every row of each of tables that the engine can
// still read from db, in rowid order, past every damaged range (which it seeks beyond by rowid
// and records as lost), into a new side file at sidePath, committed and synced with its folder.
// A table without rowid, or one that cannot be read at all, is skipped (noted in report). On
// failure the side file is removed again: nothing may be emptied on the strength of it.
int salvageKeptRows(sqlite3* db, const std::string& sidePath,
                    const std::vector<std::string>& tables, std::vector<KeptRows>& report);

// Attaches the side file to db as "vorda_kept" (outside a transaction) and fills report from
// it, and detaches it again.
int attachSideFile(sqlite3* db, const std::string& sidePath, std::vector<KeptRows>& report);
void detachSideFile(sqlite3* db);

// After the schema script, inside the same transaction: copies the rows set aside (in the
// temporary tables of setKeptRowsAside, or in the attached side file) into the new tables by
// column name, keeping their rowids, and drops the temporary tables. Rows the new table's
// constraints refuse are skipped; report's kept counts are set.
int copyKeptRowsBack(sqlite3* db, bool fromSideFile, std::vector<KeptRows>& report);

}  // namespace vorda
}  // namespace zo

#endif
