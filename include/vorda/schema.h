#ifndef VORDA_SCHEMA_H
#define VORDA_SCHEMA_H

#include <list>
#include <string>

#include "vorda/export.h"

namespace zo {
namespace vorda {

class SchemaImpl;

// The client's description of the database it expects: a version, and tables and indices by
// name, each with the statement that creates it. Thread-safe; always held by shared pointer.
// Names and definitions are stored verbatim and sorted by bytes.
class VORDA_EXPORT Schema {
  public:
    explicit Schema(int version);
    virtual ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    int getSchemaVersion() const;
    // The rebuild script: drops of every index and table, creation of every table and index (the
    // definitions as given), then "PRAGMA user_version=<version>;", all in name order without
    // separators. A name in the drops stands as it is when it is a plain identifier (letters,
    // digits and underscores, not starting with a digit) and no SQL keyword; any other name
    // ("group", one with a blank or a quote) is quoted as an SQL identifier, so that it works.
    std::string toString() const;
    std::list<std::string> getTables() const;
    std::list<std::string> getIndices() const;
    // The stored definition, or "" for an unknown name.
    std::string getTableDefinition(const std::string& name) const;
    std::string getIndexDefinition(const std::string& name) const;
    // Inserts or replaces. Always 0.
    int setTable(std::string name, std::string definition);
    int setIndex(std::string name, std::string definition);

    // Marks a table whose rows a rebuild keeps (off for every table unless asked): a rebuild
    // for a new version copies them into the new table by column name (columns the new table
    // lacks are left out, new ones take their defaults, rows its constraints refuse are
    // skipped and counted), and the rebuild of a damaged file copies every row the engine can
    // still read aside first (beside the file, as "<file>-kept") and back into the rebuilt
    // file. A name the schema holds no table of is ignored (a level-3000 line at the next
    // open). toString() does not change.
    void setKeepRows(const std::string& tableName);
    // The tables marked by setKeepRows, in name order (also names the schema holds no table of).
    std::list<std::string> getKeptTables() const;
    // Whether a master's open checks the whole file ("PRAGMA quick_check") once the schema
    // check passed, and rebuilds it when the engine finds damage (keeping the kept tables'
    // readable rows). Off by default: the check reads the whole file.
    void setIntegrityCheck(bool on);
    bool getIntegrityCheck() const;

  private:
    SchemaImpl* impl_;
};

}  // namespace vorda
}  // namespace zo

#endif
