#include "kept_rows.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <deque>
#include <set>
#include <utility>

#include "handle_sql.h"
#include "sql_text.h"

namespace zo {
namespace vorda {

namespace {

// The column of a table set aside that holds the row id of each row (NULL without row id).
const char* const kRowidColumn = "vorda_kept_rowid";

// Probes (seeks into a damaged table) one table's salvage may spend looking for readable rows
// between damaged ranges. A probe is one descent of the table's tree, a few page reads: the whole
// budget costs well under a second, also on the device, and it is spent only on a damaged table.
const long long kProbeBudget = 16384;

// The table's SQL as the schema table holds it ("" when not listed).
int _tableSql(sqlite3* db, const std::string& schema, const std::string& name, std::string& sql) {
    return firstCell(db,
                     "SELECT sql FROM " + quotedIdentifier(schema) +
                         ".sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                     &name, sql);
}

struct Column {
    std::string name;
    std::string type;
    int pk;  // position in the primary key from 1, 0 when not part of it
};

// The columns of schema.table that a row can be written to, in their order: generated columns
// (which the engine computes) are left out.
int _columns(sqlite3* db, const std::string& schema, const std::string& table,
             std::vector<Column>& columns) {
    columns.clear();
    const std::string where = quotedIdentifier(schema) + ".";
    const std::string of = "(" + quotedIdentifier(table) + ")";
    ScopedStatement stmt;
    bool extended = true;
    int rc = stmt.prepare(db, "PRAGMA " + where + "table_xinfo" + of);
    if (rc == SQLITE_ERROR) {
        // An engine older than the extended form: it has no generated columns either.
        extended = false;
        rc = stmt.prepare(db, "PRAGMA " + where + "table_info" + of);
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (extended && sqlite3_column_int(stmt.get(), 6) != 0) {
            continue;
        }
        const unsigned char* name = sqlite3_column_text(stmt.get(), 1);
        const unsigned char* type = sqlite3_column_text(stmt.get(), 2);
        columns.push_back(Column{name != nullptr ? reinterpret_cast<const char*>(name) : "",
                                 type != nullptr ? reinterpret_cast<const char*>(type) : "",
                                 sqlite3_column_int(stmt.get(), 5)});
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

const Column* _named(const std::vector<Column>& columns, const std::string& name) {
    for (const Column& column : columns) {
        if (strcasecmp(column.name.c_str(), name.c_str()) == 0) {
            return &column;
        }
    }
    return nullptr;
}

// The column that is the row id itself (the single column of the primary key, declared INTEGER),
// or "". Only a table with a row id has one.
std::string _rowidAlias(const std::vector<Column>& columns) {
    const Column* key = nullptr;
    for (const Column& column : columns) {
        if (column.pk > 0) {
            if (key != nullptr) {
                return std::string();
            }
            key = &column;
        }
    }
    return key != nullptr && strcasecmp(key->type.c_str(), "INTEGER") == 0 ? key->name
                                                                           : std::string();
}

// The columns of the primary key, in key order.
std::vector<std::string> _primaryKey(const std::vector<Column>& columns) {
    std::vector<std::pair<int, std::string> > key;
    for (const Column& column : columns) {
        if (column.pk > 0) {
            key.emplace_back(column.pk, column.name);
        }
    }
    std::sort(key.begin(), key.end());
    std::vector<std::string> names;
    for (const auto& entry : key) {
        names.push_back(entry.second);
    }
    return names;
}

// How a table's row id is named in SQL: one of the engine's names for it that no column of the
// table takes for itself, else the column that is the row id. rowid is "" for a WITHOUT ROWID
// table, and for a table whose every name of the row id is taken by a column and that has no
// column that is the row id (its rows can then only be read in a scan).
int _rowidName(sqlite3* db, const std::string& schema, const std::string& table,
               const std::vector<Column>& columns, std::string& rowid) {
    rowid.clear();
    for (const char* name : {"rowid", "_rowid_", "oid"}) {
        if (_named(columns, name) != nullptr) {
            continue;
        }
        ScopedStatement probe;
        const int rc =
            probe.prepare(db, std::string("SELECT ") + name + " FROM " + quotedIdentifier(schema) +
                                  "." + quotedIdentifier(table) + " LIMIT 0");
        if (rc == SQLITE_OK) {
            rowid = name;
        }
        // An engine name it does not know: the table has no row id (WITHOUT ROWID).
        return rc == SQLITE_OK || rc == SQLITE_ERROR ? SQLITE_OK : rc;
    }
    std::string sql;
    const int rc = _tableSql(db, schema, table, sql);
    if (rc != SQLITE_OK) {
        return rc;
    }
    std::string upper(sql);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    if (upper.find("WITHOUT ROWID") == std::string::npos) {
        rowid = _rowidAlias(columns);
    }
    return SQLITE_OK;
}

// Whether the table's definition in schema asks for AUTOINCREMENT row ids.
int _autoincrement(sqlite3* db, const std::string& schema, const std::string& table, bool& is) {
    std::string sql;
    const int rc = _tableSql(db, schema, table, sql);
    std::transform(sql.begin(), sql.end(), sql.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    is = rc == SQLITE_OK && sql.find("AUTOINCREMENT") != std::string::npos;
    return rc;
}

// The AUTOINCREMENT counter of table in schema's sequence table (-1 for none). A file without
// a sequence table has none.
int _sequenceOf(sqlite3* db, const std::string& schema, const std::string& table,
                long long& sequence) {
    sequence = -1;
    bool listed = false;
    int rc = tableListed(db, schema, "sqlite_sequence", false, listed);
    if (rc != SQLITE_OK || !listed) {
        return rc;
    }
    long long value = 0;
    bool found = false;
    rc = firstInteger(db,
                      "SELECT max(seq) FROM " + quotedIdentifier(schema) +
                          ".sqlite_sequence WHERE name = ?1 COLLATE NOCASE",
                      &table, value, &found);
    if (rc == SQLITE_OK && found) {
        sequence = value;
    }
    return rc;
}

// Carries an old AUTOINCREMENT counter into the rebuilt table of db's main schema, so that no
// id handed out before (and perhaps deleted since) is handed out again. Nothing for a table
// without AUTOINCREMENT, or without an old counter.
int _carrySequence(sqlite3* db, const std::string& table, long long sequence) {
    bool autoincrement = false;
    int rc = _autoincrement(db, "main", table, autoincrement);
    if (rc != SQLITE_OK || !autoincrement || sequence < 0) {
        return rc;
    }
    ScopedStatement update;
    rc = update.prepare(db,
                        "UPDATE main.sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1 "
                        "COLLATE NOCASE");
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(update.get(), 1, table.data(), static_cast<int>(table.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(update.get(), 2, sequence);
        rc = sqlite3_step(update.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    if (rc != SQLITE_OK || sqlite3_changes(db) > 0) {
        return rc;
    }
    ScopedStatement insert;
    rc = insert.prepare(db, "INSERT INTO main.sqlite_sequence(name, seq) VALUES(?1, ?2)");
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(insert.get(), 1, table.data(), static_cast<int>(table.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert.get(), 2, sequence);
        rc = sqlite3_step(insert.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    return rc;
}

// Column lists of an insert into a rebuilt table from the columns of the old one: every column
// of the new table that the old one has a column of that name for, and the row id when both
// tables have one and it does not go along already as a column that is the row id in the new
// table. into and from list the names; carriesRowid says whether the first of them is the row
// id (from then names the old row id column given).
struct ColumnMap {
    std::vector<std::string> into;
    std::vector<std::string> from;
    bool carriesRowid = false;
};

ColumnMap _mapColumns(const std::vector<Column>& target, const std::string& targetRowid,
                      const std::vector<Column>& source, const std::string& sourceRowid) {
    ColumnMap map;
    const std::string alias = targetRowid.empty() ? std::string() : _rowidAlias(target);
    if (!targetRowid.empty() && !sourceRowid.empty() &&
        (alias.empty() || _named(source, alias) == nullptr)) {
        map.into.push_back(targetRowid);
        map.from.push_back(sourceRowid);
        map.carriesRowid = true;
    }
    for (const Column& column : target) {
        const Column* match = _named(source, column.name);
        if (match == nullptr || strcasecmp(match->name.c_str(), kRowidColumn) == 0) {
            continue;
        }
        map.into.push_back(column.name);
        map.from.push_back(match->name);
    }
    return map;
}

std::string _joined(const std::vector<std::string>& names, const std::string& prefix = "") {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + prefix + quotedIdentifier(name);
    }
    return list;
}

// --- The salvage of one table of a damaged file ----------------------------------------------

// Reads the rows of one kept table of a damaged file into its rebuilt table, around the damage.
//
// A rowid table is read upwards from the smallest row id and downwards from the largest; what
// lies between two damaged places is searched by row id: a seek to a row id descends the
// table's tree straight to the leaf that holds it, so the readable leaves between damaged ones
// are found by halving the unknown range, within a budget of probes. The lost ranges reported
// are bounded by the rows read on either side, so they name the first and last row id that may
// have been lost. A table without row id is read from both of its ends in key order.
class TableSalvage {
  public:
    TableSalvage(sqlite3* damaged, sqlite3* replacement, KeptRows& report)
        : damaged_(damaged), replacement_(replacement), r_(report) {}

    int run(const std::vector<Column>& source, const std::string& sourceRowid,
            const std::vector<Column>& target, const std::string& targetRowid) {
        const ColumnMap map = _mapColumns(target, targetRowid, source, sourceRowid);
        std::vector<std::string> values;
        for (size_t i = 0; i < map.into.size(); ++i) {
            values.push_back("?" + std::to_string(i + 1));
        }
        if (map.into.empty()) {
            r_.skipped = "the new table has no column of the old one";
            return SQLITE_OK;
        }
        int rc = insert_.prepare(replacement_,
                                 "INSERT OR IGNORE INTO main." + quotedIdentifier(r_.table) + "(" +
                                     _joined(map.into) + ") VALUES(" + _join(values) + ")");
        if (rc != SQLITE_OK) {
            return rc;
        }
        columns_ = static_cast<int>(map.into.size());
        const std::string table = "main." + quotedIdentifier(r_.table);
        // The select lists the key first, then the values in the insert's order.
        if (!sourceRowid.empty()) {
            const std::string key = quotedIdentifier(sourceRowid);
            const std::string list = key + ", " + _joined(map.from);
            rc = up_.prepare(damaged_, "SELECT " + list + " FROM " + table + " WHERE " + key +
                                           " >= ?1 ORDER BY " + key);
            if (rc == SQLITE_OK) {
                rc = down_.prepare(damaged_, "SELECT " + list + " FROM " + table + " WHERE " + key +
                                                 " <= ?1 ORDER BY " + key + " DESC");
            }
            return rc != SQLITE_OK ? rc : byRowid();
        }
        // Without a row id: read in key order, each row's key as text first.
        const std::vector<std::string> key = _primaryKey(source);
        std::string keyText;
        std::string order;
        std::string descending;
        for (const std::string& column : key) {
            keyText += (keyText.empty() ? "" : " || ',' || ") + std::string("quote(") +
                       quotedIdentifier(column) + ")";
            order += (order.empty() ? "" : ", ") + quotedIdentifier(column);
            descending += (descending.empty() ? "" : ", ") + quotedIdentifier(column) + " DESC";
        }
        byKey_ = !key.empty();
        const std::string list = (byKey_ ? keyText : "NULL") + ", " + _joined(map.from);
        rc = up_.prepare(damaged_, "SELECT " + list + " FROM " + table +
                                       (byKey_ ? " ORDER BY " + order : std::string()));
        if (rc == SQLITE_OK && byKey_) {
            rc = down_.prepare(damaged_,
                               "SELECT " + list + " FROM " + table + " ORDER BY " + descending);
        }
        return rc != SQLITE_OK ? rc : byKey();
    }

  private:
    enum class Read { done, damaged };

    static std::string _join(const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts) {
            text += (text.empty() ? "" : ", ") + part;
        }
        return text;
    }

    // Copies the row the select stands on (its columns after the key) into the rebuilt table.
    // The replacement's result code.
    int copyRow(sqlite3_stmt* select) {
        for (int i = 0; i < columns_; ++i) {
            sqlite3_bind_value(insert_.get(), i + 1, sqlite3_column_value(select, i + 1));
        }
        const int rc = sqlite3_step(insert_.get());
        sqlite3_reset(insert_.get());
        if (rc != SQLITE_DONE) {
            return rc;
        }
        ++r_.read;
        r_.kept += sqlite3_changes(replacement_) > 0 ? 1 : 0;
        return SQLITE_OK;
    }

    // Reads rows from the select's current step on while keep(key) holds for the key that
    // keyOf reads from the row (its first column): done when the rows ran out or keep said no,
    // damaged when the engine met damage after the rows read (any and last tell which was the
    // last); or the failure.
    template <typename Key, typename KeyOf, typename Keep>
    int follow(sqlite3_stmt* select, int rc, KeyOf keyOf, Keep keep, bool& any, Key& last,
               Read& outcome) {
        any = false;
        while (rc == SQLITE_ROW) {
            const Key key = keyOf(select);
            if (!keep(key)) {
                rc = SQLITE_DONE;
                break;
            }
            const int copied = copyRow(select);
            if (copied != SQLITE_OK) {
                return copied;
            }
            any = true;
            last = key;
            rc = sqlite3_step(select);
        }
        if (rc == SQLITE_DONE) {
            outcome = Read::done;
            return SQLITE_OK;
        }
        if (isDamageVerdict(rc)) {
            outcome = Read::damaged;
            return SQLITE_OK;
        }
        return rc;
    }
    static sqlite3_int64 _rowidOf(sqlite3_stmt* select) { return sqlite3_column_int64(select, 0); }

    int seek(ScopedStatement& select, sqlite3_int64 from) {
        ++probes_;
        sqlite3_reset(select.get());
        sqlite3_bind_int64(select.get(), 1, from);
        return sqlite3_step(select.get());
    }

    // The rows of [lo, hi] upwards from lo, and downwards from hi.
    int readUp(sqlite3_int64 lo, sqlite3_int64 hi, bool& any, sqlite3_int64& last, Read& outcome) {
        const int rc = seek(up_, lo);
        const int followed = follow(
            up_.get(), rc, _rowidOf, [hi](sqlite3_int64 key) { return key <= hi; }, any, last,
            outcome);
        if (followed == SQLITE_OK && any) {
            runs_.emplace_back(lo, last);
        }
        return followed;
    }
    int readDown(sqlite3_int64 lo, sqlite3_int64 hi, bool& any, sqlite3_int64& last,
                 Read& outcome) {
        const int rc = seek(down_, hi);
        const int followed = follow(
            down_.get(), rc, _rowidOf, [lo](sqlite3_int64 key) { return key >= lo; }, any, last,
            outcome);
        if (followed == SQLITE_OK && any) {
            runs_.emplace_back(last, hi);
        }
        return followed;
    }

    // An unknown range of row ids, and whether a seek up from lo or down from hi is known to
    // meet damage at once.
    struct Range {
        sqlite3_int64 lo, hi;
        bool upDamaged, downDamaged;
    };

    int byRowid() {
        std::deque<Range> unknown{{LLONG_MIN, LLONG_MAX, false, false}};
        bool damageMet = false;
        while (!unknown.empty()) {
            Range range = unknown.front();
            unknown.pop_front();
            bool any = false;
            sqlite3_int64 last = 0;
            Read outcome = Read::done;
            if (!range.upDamaged) {
                const int rc = readUp(range.lo, range.hi, any, last, outcome);
                if (rc != SQLITE_OK) {
                    return rc;
                }
                if (outcome == Read::done || (any && last == range.hi)) {
                    continue;
                }
                range.lo = any ? last + 1 : range.lo;
                range.upDamaged = true;
            }
            damageMet = true;
            if (!range.downDamaged) {
                const int rc = readDown(range.lo, range.hi, any, last, outcome);
                if (rc != SQLITE_OK) {
                    return rc;
                }
                if (outcome == Read::done || (any && last == range.lo)) {
                    continue;
                }
                range.hi = any ? last - 1 : range.hi;
                range.downDamaged = true;
            }
            if (range.lo == range.hi || probes_ >= kProbeBudget) {
                lost_.emplace_back(range.lo, range.hi);
                continue;
            }
            const sqlite3_int64 middle =
                range.lo + static_cast<sqlite3_int64>((static_cast<unsigned long long>(range.hi) -
                                                       static_cast<unsigned long long>(range.lo)) /
                                                      2);
            unknown.push_back(Range{range.lo, middle, true, false});
            unknown.push_back(Range{middle + 1, range.hi, false, true});
        }
        if (damageMet && r_.read == 0) {
            r_.skipped = "it cannot be read at all";
        }
        r_.lost = lostText();
        return SQLITE_OK;
    }

    // The lost ranges, each bounded by the rows read next to it; pieces of one damaged range
    // that the search found in halves, with no row read between them, are one range.
    std::string lostText() {
        std::sort(lost_.begin(), lost_.end());
        std::sort(runs_.begin(), runs_.end());
        std::string text;
        size_t run = 0;
        for (size_t i = 0; i < lost_.size();) {
            const sqlite3_int64 from = lost_[i].first;
            sqlite3_int64 to = lost_[i].second;
            for (++i; i < lost_.size(); ++i) {
                while (run < runs_.size() && runs_[run].second < to) {
                    ++run;
                }
                const bool rowsBetween = run < runs_.size() && runs_[run].first < lost_[i].first;
                if (rowsBetween) {
                    break;
                }
                to = lost_[i].second;
            }
            text += (text.empty() ? "" : ", ") + _idText(from, "start");
            if (to != from) {
                text += "-" + _idText(to, "end");
            }
            r_.lostRanges.emplace_back(from, to);
        }
        return text;
    }

    static std::string _idText(sqlite3_int64 id, const char* unbounded) {
        if (id == LLONG_MIN || id == LLONG_MAX) {
            return unbounded;
        }
        char text[32];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
        return text;
    }

    // A table without row id: its rows in key order from the start until the end or damage,
    // then from the end backwards until damage or a row read already. A table that has neither
    // row id nor key is read from its start only.
    int byKey() {
        bool any = false;
        Read outcome = Read::done;
        std::string last;
        int rc = followByKey(up_.get(), sqlite3_step(up_.get()), any, last, outcome);
        if (rc != SQLITE_OK || outcome == Read::done) {
            return rc;
        }
        const std::string after = any && byKey_ ? "after (" + last + ")" : std::string("start");
        std::string before = "end";
        if (byKey_) {
            rc = followByKey(down_.get(), sqlite3_step(down_.get()), any, last, outcome);
            if (rc != SQLITE_OK) {
                return rc;
            }
            if (any) {
                before = "before (" + last + ")";
            }
        }
        if (r_.read == 0) {
            r_.skipped = "it cannot be read at all";
        }
        r_.lost = after + " to " + before;
        return SQLITE_OK;
    }

    // follow for a select whose first column is the row's key as text: a row whose key the other
    // direction read already ends it. last gets the key of the last row read.
    int followByKey(sqlite3_stmt* select, int rc, bool& any, std::string& last, Read& outcome) {
        auto keyText = [](sqlite3_stmt* row) {
            const unsigned char* text = sqlite3_column_text(row, 0);
            return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        };
        auto notReadYet = [this](const std::string& key) {
            return !byKey_ || keysRead_.insert(key).second;
        };
        return follow(select, rc, keyText, notReadYet, any, last, outcome);
    }

    sqlite3* damaged_;
    sqlite3* replacement_;
    KeptRows& r_;
    ScopedStatement insert_;
    ScopedStatement up_;
    ScopedStatement down_;
    int columns_ = 0;
    bool byKey_ = false;  // a table without row id has a key to read it in order by
    long long probes_ = 0;
    std::vector<std::pair<sqlite3_int64, sqlite3_int64> > runs_;  // row ids read, as ranges
    std::vector<std::pair<sqlite3_int64, sqlite3_int64> > lost_;  // ranges not read
    std::set<std::string> keysRead_;                              // of a table without row id
};

}  // namespace

int setKeptRowsAside(sqlite3* db, const std::vector<std::string>& tables,
                     std::vector<KeptRows>& report) {
    report.clear();
    for (const std::string& table : tables) {
        bool listed = false;
        int rc = tableListed(db, "main", table, false, listed);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (!listed) {
            continue;
        }
        KeptRows r;
        r.table = table;
        r.aside = "vorda_kept_" + std::to_string(report.size() + 1);
        std::vector<Column> columns;
        std::string rowid;
        rc = _columns(db, "main", table, columns);
        if (rc == SQLITE_OK) {
            rc = _rowidName(db, "main", table, columns, rowid);
        }
        if (rc == SQLITE_OK) {
            rc = _sequenceOf(db, "main", table, r.sequence);
        }
        if (rc == SQLITE_OK) {
            rc = execSql(db, "CREATE TEMP TABLE " + quotedIdentifier(r.aside) + " AS SELECT " +
                                 (rowid.empty() ? "NULL" : quotedIdentifier(rowid)) + " AS " +
                                 kRowidColumn + ", * FROM main." + quotedIdentifier(table));
        }
        if (rc == SQLITE_OK) {
            rc = firstInteger(db, "SELECT count(*) FROM temp." + quotedIdentifier(r.aside), nullptr,
                              r.read);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        report.push_back(r);
    }
    return SQLITE_OK;
}

int copyKeptRowsBack(sqlite3* db, std::vector<KeptRows>& report) {
    for (KeptRows& r : report) {
        if (!r.skipped.empty()) {
            continue;
        }
        std::vector<Column> target;
        std::vector<Column> source;
        int rc = _columns(db, "main", r.table, target);
        if (rc == SQLITE_OK) {
            rc = _columns(db, "temp", r.aside, source);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (target.empty()) {
            r.skipped = "the new schema has no such table";
            continue;
        }
        std::string targetRowid;
        rc = _rowidName(db, "main", r.table, target, targetRowid);
        if (rc != SQLITE_OK) {
            return rc;
        }
        const ColumnMap map = _mapColumns(target, targetRowid, source, kRowidColumn);
        if (!map.into.empty()) {
            // The old row id is NULL for a table that had none: the engine then picks one.
            rc = execSql(db, "INSERT OR IGNORE INTO main." + quotedIdentifier(r.table) + "(" +
                                 _joined(map.into) + ") SELECT " + _joined(map.from) +
                                 " FROM temp." + quotedIdentifier(r.aside) + " ORDER BY " +
                                 kRowidColumn);
            if (rc != SQLITE_OK) {
                return rc;
            }
            r.kept = sqlite3_changes(db);
        }
        rc = _carrySequence(db, r.table, r.sequence);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    for (const KeptRows& r : report) {
        execSql(db, "DROP TABLE IF EXISTS temp." + quotedIdentifier(r.aside));
    }
    return SQLITE_OK;
}

int salvageKeptRows(sqlite3* damaged, sqlite3* replacement, const std::vector<std::string>& tables,
                    std::vector<KeptRows>& report) {
    report.clear();
    for (const std::string& table : tables) {
        KeptRows r;
        r.table = table;
        bool listed = false;
        int rc = tableListed(damaged, "main", table, false, listed);
        if (rc != SQLITE_OK && !isDamageVerdict(rc)) {
            return rc;
        }
        std::vector<Column> source;
        std::string sourceRowid;
        if (rc == SQLITE_OK && !listed) {
            continue;
        }
        if (rc == SQLITE_OK) {
            rc = _columns(damaged, "main", table, source);
        }
        if (rc == SQLITE_OK) {
            rc = _rowidName(damaged, "main", table, source, sourceRowid);
        }
        if (rc == SQLITE_OK) {
            rc = _sequenceOf(damaged, "main", table, r.sequence);
            if (isDamageVerdict(rc)) {
                // The counter is lost with its page; the largest id kept stands in for it.
                r.sequence = -1;
                rc = SQLITE_OK;
            }
        }
        if (isDamageVerdict(rc)) {
            r.skipped = std::string("the file's schema cannot be read: ") + sqlite3_errmsg(damaged);
            report.push_back(r);
            continue;
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        std::vector<Column> target;
        std::string targetRowid;
        rc = _columns(replacement, "main", table, target);
        if (rc == SQLITE_OK && !target.empty()) {
            rc = _rowidName(replacement, "main", table, target, targetRowid);
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (target.empty()) {
            r.skipped = "the new schema has no such table";
        } else {
            TableSalvage salvage(damaged, replacement, r);
            rc = salvage.run(source, sourceRowid, target, targetRowid);
            if (rc == SQLITE_OK) {
                rc = _carrySequence(replacement, table, r.sequence);
            }
            if (rc != SQLITE_OK) {
                return rc;
            }
        }
        report.push_back(r);
    }
    return SQLITE_OK;
}

}  // namespace vorda
}  // namespace zo
