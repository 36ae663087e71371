#ifndef VORDA_SRC_SCHEMA_CHECK_H
#define VORDA_SRC_SCHEMA_CHECK_H

// The check of a file against a schema, and its repair and rebuild: whether the version stored in
// the file is the schema's and every table of the schema is there, and what brings the file back
// in line. A connection's operations of the same names answer through it, and so does the
// database object's open, which calls it directly.
//
// Everything here goes through the engine wrapper's public operations, each of which takes the
// wrapper's mutex for its own statement: no lock spans a whole check or repair, and statements
// of other threads may run between its steps (the repair and the rebuild decide again under the
// file's lock). The caller holds no mutex of the library's; its operation has opened the
// delivery scope of the reports these make.

#include <boost/shared_ptr.hpp>
#include <string>

#include "vorda/schema.h"
#include "vorda/sqlitedb.h"

namespace zo {
namespace vorda {

class SchemaCheck {
  public:
    // db may be empty (every operation copes, as ConnectionImpl's say); schema may be empty.
    SchemaCheck(boost::shared_ptr<SQLiteDB> db, boost::shared_ptr<Schema> schema);

    // The operations of ConnectionImpl of the same names, and what they answer.
    int checkDatabase() const;
    int getSchemaVersion() const;
    int checkForTableExistence(const std::string& name) const;
    int executeStatement(const std::string& sql) const;
    int fetchDBValue(const std::string& sql) const;
    int repairDatabase() const;
    int repairDatabaseWithMissingTables() const;
    int createOrUpdateTable(const std::string& name, const std::string& definition) const;
    int rebuildIndices() const;
    int createSchema(const std::string& schemaText) const;
    // rebuildDatabase; with ifOutdated, for a file whose version was found to differ from the
    // schema's: under the file's lock it is left as it is when it holds the schema by then
    // (SQLiteDB::createTablesIfOutdated).
    int rebuildDatabase(bool ifOutdated) const;

  private:
    // fetchDBValue without its turning VORDA_ERR_FAILED into VORDA_ERR_SCHEMA: 0 with value set,
    // VORDA_ERR_SCHEMA without a row, or the engine wrapper's code as it came.
    int queryValue(const std::string& sql, int& value) const;

    const boost::shared_ptr<SQLiteDB> db_;
    const boost::shared_ptr<Schema> schema_;
};

}  // namespace vorda
}  // namespace zo

#endif
