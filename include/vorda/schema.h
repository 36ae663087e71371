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
    // The rebuild script: drops of every index and table (names quoted as SQL identifiers, so
    // that keywords and names with blanks work), creation of every table and index (the
    // definitions as given), then "PRAGMA user_version=<version>;", all in name order without
    // separators.
    std::string toString() const;
    std::list<std::string> getTables() const;
    std::list<std::string> getIndices() const;
    // The stored definition, or "" for an unknown name.
    std::string getTableDefinition(const std::string& name) const;
    std::string getIndexDefinition(const std::string& name) const;
    // Inserts or replaces. Always 0.
    int setTable(std::string name, std::string definition);
    int setIndex(std::string name, std::string definition);

  private:
    SchemaImpl* impl_;
};

}  // namespace vorda
}  // namespace zo

#endif
