#ifndef VORDA_SCHEMA_H
#define VORDA_SCHEMA_H

/// @file
/// Schema, the client's description of the database it expects.

#include <list>
#include <string>

#include "vorda/export.h"
#include "vorda/recovery_report.h"

namespace zo {
namespace vorda {

class SchemaImpl;

/// The client's description of the database it expects: a version, and tables and indices by
/// name, each with the statement that creates it. Thread-safe; always held by shared pointer.
/// Names and definitions are stored verbatim and sorted by bytes.
class VORDA_EXPORT Schema {
  public:
    /// A schema of version without tables or indices.
    explicit Schema(int version);
    virtual ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    /// The version the schema was made with.
    int getSchemaVersion() const;
    /// The rebuild script: drops of every index and table, creation of every table and index (the
    /// definitions as given), then "PRAGMA user_version=<version>;", all in name order without
    /// separators. A name in the drops stands as it is when it is a plain identifier (letters,
    /// digits and underscores, not starting with a digit) and no SQL keyword; any other name
    /// ("group", one with a blank or a quote) is quoted as an SQL identifier, so that it works.
    std::string toString() const;
    /// The names of the tables, and of the indices, in name order.
    ///@{
    std::list<std::string> getTables() const;
    std::list<std::string> getIndices() const;
    ///@}
    /// The stored definition, or "" for an unknown name.
    ///@{
    std::string getTableDefinition(const std::string& name) const;
    std::string getIndexDefinition(const std::string& name) const;
    ///@}
    /// Inserts or replaces. Always 0.
    ///@{
    int setTable(std::string name, std::string definition);
    int setIndex(std::string name, std::string definition);
    ///@}

    /// Marks a table whose rows a rebuild keeps (off for every table unless asked): a rebuild
    /// for a new version copies them into the new table by column name, matched without regard
    /// to case (columns the new table lacks are left out, new ones take their defaults, rows its
    /// constraints refuse are skipped and counted), and the rebuild of a damaged file copies
    /// every row the engine can still read, around the damage, into the file it builds to
    /// replace the damaged one, which is written over it in one transaction. Row ids and the
    /// table's AUTOINCREMENT counter are kept. A name the schema holds no table of is ignored
    /// (a level-3000 line at the next open). toString() does not change.
    void setKeepRows(const std::string& tableName);
    /// The tables marked by setKeepRows, in name order (also names the schema holds no table of).
    std::list<std::string> getKeptTables() const;
    /// Whether a master's open checks the whole file ("PRAGMA quick_check") once the schema
    /// check passed, and rebuilds it when the engine finds damage to a page or to the file's
    /// structure (keeping the kept tables' readable rows); rows that only break a NOT NULL or
    /// CHECK constraint are no damage: they are logged, and the file opens as it is. Off by
    /// default: the check reads the whole file.
    ///@{
    void setIntegrityCheck(bool on);
    bool getIntegrityCheck() const;
    ///@}
    /// Whether the open's check, and the repair after it, take a table to be there when the
    /// file's schema table lists a table of its name (matched as the engine matches names,
    /// without regard to ASCII case), all tables asked in one query, instead of counting each
    /// table's rows, which reads every page of it. Off by default. Under it no statement of the
    /// check reads a table's rows: the open costs the same at every file size and leaves the
    /// engine's page cache as small as a raw open does. A view or an index of the name is no
    /// table (a master cannot then create it, and the open answers that failure), and a failure
    /// to read the schema table is that failure, never a missing table. Damage inside a table,
    /// which the counts would have met at open, is then met by the first statement that reads
    /// it, which on a master's object rebuilds the file as for any damage, or at open by
    /// setIntegrityCheck(true). toString() does not change.
    ///@{
    void setTableCheckByListing(bool on);
    bool getTableCheckByListing() const;
    ///@}

    /// The listener that is told of every creation of the file from this schema, rebuild and
    /// repair that a master makes (vorda/recovery_report.h): once per report, on the thread that
    /// did the work, after it committed or failed, with no mutex of the library held. An empty
    /// listener (the default) tells nobody; the reports can still be polled. The listener is read
    /// when a report is made, so a new one counts from the next report on.
    ///@{
    void setRecoveryListener(RecoveryListener listener);
    RecoveryListener getRecoveryListener() const;
    ///@}

  private:
    SchemaImpl* impl_;
};

}  // namespace vorda
}  // namespace zo

#endif
