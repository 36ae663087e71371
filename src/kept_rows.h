#ifndef VORDA_SRC_KEPT_ROWS_H
#define VORDA_SRC_KEPT_ROWS_H

// The rows of the tables a schema keeps (Schema::setKeepRows), carried across a rebuild of the
// file into the new tables, by column name (matched as the engine matches names, without regard
// to ASCII case), with their row ids and the AUTOINCREMENT counters of their tables.
//
// A rebuild for a new version sets them aside in temporary tables of its own handle, inside its
// exclusive transaction, and copies them back after the schema script, in that same
// transaction. The rebuild of a damaged file builds its replacement apart, in a database of its
// own (schema script and kept rows), while it holds the damaged file alone, and then writes the
// replacement over the file in one transaction: the kept rows reach the file in the same commit
// that replaces it, so no crash or power cut can separate them from it, and nothing is ever set
// aside in a file of its own.
//
// Every function here works on raw engine handles: the caller holds the engine wrapper's mutex
// (a requirement in words only, since they are handed handles, not the wrapper).
// Results are the engine's result codes.

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace zo {
namespace vorda {

// What a rebuild did with the rows of one kept table, for its line.
struct KeptRows {
    std::string table;        // the kept table
    std::string aside;        // the temporary table its rows were set aside in (version change)
    long long read = 0;       // rows read from the old table
    long long kept = 0;       // rows in the rebuilt table
    long long sequence = -1;  // its AUTOINCREMENT counter in the old file, -1 for none
    std::string lost;         // row id ranges the damage cost ("" for none), damaged file only
    // The same ranges as numbers (first, last), LLONG_MIN and LLONG_MAX for open ends; empty for
    // a table without row id, whose lost keys only the text gives.
    std::vector<std::pair<long long, long long> > lostRanges;
    std::string skipped;  // why its rows could not be kept, "" when they were
};

// For a rebuild in place, inside the caller's exclusive transaction on db and before the old
// tables go: copies every row of each of tables that the file holds into a temporary table of
// db. report gets one entry per table set aside.
int setKeptRowsAside(sqlite3* db, const std::vector<std::string>& tables,
                     std::vector<KeptRows>& report);

// After the schema script, inside the same transaction: copies the rows set aside by
// setKeptRowsAside into the new tables by column name, keeping their row ids and their tables'
// AUTOINCREMENT counters, and drops the temporary tables. Rows the new table's constraints
// refuse are skipped; report's kept counts are set.
int copyKeptRowsBack(sqlite3* db, std::vector<KeptRows>& report);

// For the rebuild of a damaged file: reads every row of each of tables that the engine can still
// read from damaged ("main"), past every damaged range, into the table of the same name in
// replacement (built from the schema script already), by column name with its row id; carries
// the AUTOINCREMENT counters. A rowid table is read in both directions and sought into by row id
// around each damaged range; a WITHOUT ROWID table is read from both of its ends in key order.
// A range that could not be read is recorded in report as lost, a table that could not be read
// at all or whose schema cannot be read as skipped. Only the engine's verdict on a page gives
// rows up: any other failure of a read (an I/O error, no memory) is answered, and the rebuild
// must then not go on. report gets one entry per kept table the damaged file lists, or whose
// listing it cannot read.
int salvageKeptRows(sqlite3* damaged, sqlite3* replacement, const std::vector<std::string>& tables,
                    std::vector<KeptRows>& report);

}  // namespace vorda
}  // namespace zo

#endif
