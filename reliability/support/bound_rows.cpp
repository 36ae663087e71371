/*
 * Writes and checks rows whose a and b can be recomputed from their key k, so a lost or misplaced
 * binding shows up when the rows are read back. bindBoundRow and readBoundRows both use valueA and
 * valueB and so agree on what is right. Bind positions follow the order in kBoundInsertSql, column
 * numbers the order in kBoundSelectSql; change them together.
 */
#include "bound_rows.h"

#include <boost/make_shared.hpp>
#include <sstream>

#include "vorda/connection.h"
#include "vorda/reader.h"

namespace vorda_rel {

using zo::vorda::Reader;

const char* const kBoundInsertSql = "INSERT INTO bound(k, a, b) VALUES(?, ?, ?)";
const char* const kBoundSelectSql = "SELECT id, k, a, b FROM bound ORDER BY id";

namespace {

long long valueA(long long k) {
    return k * 7 + 3;
}

std::string valueB(long long k) {
    return "v" + std::to_string(k);
}

std::string cell(Reader& reader, int column) {
    return reader.isNull(column) ? "NULL" : reader.getString(column);
}

}  // namespace

boost::shared_ptr<zo::vorda::Schema> boundSchema(int version) {
    boost::shared_ptr<zo::vorda::Schema> schema = boost::make_shared<zo::vorda::Schema>(version);
    schema->setTable("bound",
                     "CREATE TABLE bound(id INTEGER PRIMARY KEY, k INTEGER, a INTEGER, b TEXT);");
    schema->setIndex("bound_k", "CREATE INDEX bound_k ON bound(k);");
    return schema;
}

void bindBoundRow(zo::vorda::Command& insert, long long k, void (*between)()) {
    insert.bind(1, k);
    if (between != nullptr) {
        between();
    }
    insert.bind(2, valueA(k));
    if (between != nullptr) {
        between();
    }
    insert.bind(3, valueB(k));
}

BoundRows readBoundRows(const boost::shared_ptr<zo::vorda::DBIntf>& db) {
    BoundRows found;
    boost::shared_ptr<zo::vorda::Command> command = db->createConnection()->createCommand();
    boost::shared_ptr<Reader> reader = command->executeReader(kBoundSelectSql);
    if (!reader) {
        return found;
    }
    found.readable = true;
    while (reader->readRow()) {
        if (reader->isNull(0)) {
            continue;  // the row of a failed read: empty, the id is never NULL
        }
        ++found.rows;
        const long long k = reader->getInt64(1);
        const bool keyed = !reader->isNull(1);
        // The first row of a key enters the set and each further one counts: keys 4, 4, 4 give
        // rows 3 and doubled 2. A NULL key stays out of both.
        if (keyed && !found.keys.insert(k).second) {
            ++found.doubled;
        }
        // The NULL tests come before the comparisons, so a NULL is never judged by what a getter
        // returns for it. Key 2 passes only with a 17 and b "v2".
        if (!keyed || reader->isNull(2) || reader->getInt64(2) != valueA(k) || reader->isNull(3) ||
            reader->getString(3) != valueB(k)) {
            std::ostringstream row;
            row << "id " << reader->getInt64(0) << ": k " << cell(*reader, 1) << ", a "
                << cell(*reader, 2) << ", b " << cell(*reader, 3);
            found.misfilled.push_back(row.str());
        }
    }
    return found;
}

}  // namespace vorda_rel
