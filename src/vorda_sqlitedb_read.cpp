// The engine wrapper's read paths: rows as result objects, rows as pointers into the engine's
// buffers, and every row into plain vectors. Handle, statements and execution live in
// vorda_sqlitedb.cpp, the error handling in vorda_sqlitedb_recovery.cpp.

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>

#include "decimal_text.h"
#include "log.h"
#include "report_delivery.h"
#include "sqlitedb_internal.h"
#include "timing_counters.h"
#include "transaction_state.h"
#include "vek_osal.h"
#include "vorda/sqlitedb.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

long long rowTime = 0;
long long stepTime = 0;

namespace zo {
namespace vorda {

namespace {

// The read steps: 49 busy answers are slept after (the n-th sleep lasts n x 23,238 us), the 50th
// goes to the error handling. The by-type read is not timed, and traces the answer of every step.
const BusySteps kRowBusy = {"queryStatementInt", 50, false, false, 23238, 23238, true, false};
const BusySteps kPointerBusy = {
    "queryStatementByPointersInt", 50, false, false, 23238, 23238, true, false};
const BusySteps kByTypeBusy = {
    "queryStatementAllByTypeInt", 50, false, false, 23238, 23238, false, true};

// What the pointer read hands out for a NULL cell (and for a text the engine could not
// produce): valid for the life of the library, distinct from the null pointer of integers.
const char _emptyCell = '\0';

// Holds the engine handle's own mutex while a row is copied out of the engine, so that each
// cell is fetched with one locked call (sqlite3_column_value) and then read as a value, which
// the engine allows only under that mutex. The engine's mutex is recursive and always the
// innermost lock: the wrapper's mutex is held already, and nothing else is taken inside.
class EngineRowLock {
  public:
    explicit EngineRowLock(sqlite3_stmt* stmt) : mutex_(sqlite3_db_mutex(sqlite3_db_handle(stmt))) {
        sqlite3_mutex_enter(mutex_);
    }
    ~EngineRowLock() { sqlite3_mutex_leave(mutex_); }
    EngineRowLock(const EngineRowLock&) = delete;
    EngineRowLock& operator=(const EngineRowLock&) = delete;

  private:
    sqlite3_mutex* const mutex_;
};

// The text of a cell of type (SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB) up to its first zero
// byte, as bytes and length; "" when the engine returns none (it does so for a non-NULL value
// only when it runs out of memory). The text of a blob in UTF-8 is its own bytes: they are read
// as the blob they are, since asking the engine for them as text makes it copy the blob to add a
// zero terminator. A blob of another encoding is converted by the engine, as its text always was.
void _textOf(sqlite3_value* value, int type, const char*& text, size_t& length) {
    if (type == SQLITE_BLOB && sqlite3_value_encoding(value) == SQLITE_UTF8) {
        const char* bytes = static_cast<const char*>(sqlite3_value_blob(value));
        const size_t size = bytes != nullptr ? static_cast<size_t>(sqlite3_value_bytes(value)) : 0;
        const void* zero = size != 0 ? std::memchr(bytes, '\0', size) : nullptr;
        text = bytes != nullptr ? bytes : "";
        length =
            zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
        return;
    }
    const unsigned char* engineText = sqlite3_value_text(value);
    text = engineText != nullptr ? reinterpret_cast<const char*>(engineText) : "";
    length = std::strlen(text);
}

// Assigns the text of _textOf to text.
void _assignText(sqlite3_value* value, int type, std::string& text) {
    const char* bytes;
    size_t length;
    _textOf(value, type, bytes, length);
    text.assign(bytes, length);
}

// Fills cell from column value as the row objects show it: integers with their decimal text
// (left empty without integerText), NULL empty, everything else as text up to its first zero
// byte. Reuses cell's text buffer.
void _fillCell(sqlite3_value* value, VordaResult& cell, bool integerText) {
    const int type = sqlite3_value_type(value);
    switch (type) {
        case SQLITE_INTEGER:
            cell.type = RESULT_INTEGER;
            cell.value = sqlite3_value_int64(value);
            if (integerText) {
                assignDecimal(cell.value, cell.text);
            } else {
                cell.text.clear();
            }
            break;
        case SQLITE_NULL:
            cell.type = RESULT_NULL;
            cell.value = 0;
            cell.text.clear();
            break;
        default:  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB: the text up to its first zero
            cell.type = RESULT_TEXT;
            cell.value = 0;
            _assignText(value, type, cell.text);
            break;
    }
}

}  // namespace

// --- Result sets -----------------------------------------------------------------------------

int SQLiteDB::queryStatementInt(boost::shared_ptr<VordaSQLiteResult>& result, sqlite3_stmt* stmt,
                                krGuard& guard) {
    timespec start;
    const int rc = stepRetryingBusy(stmt, kRowBusy, dbFile_, &start);
    if (rc != SQLITE_ROW) {
        result.reset();
        return rc == SQLITE_LOCKED ? VORDA_ERR_LOCKED : stepErrorInt(rc, stmt, guard);
    }

    {
        EngineRowLock engineLock(stmt);
        const int columns = sqlite3_column_count(stmt);
        result = boost::make_shared<VordaSQLiteResult>();
        VordaSQLiteResult& row = *result;
        for (int i = 0; i < columns; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            VordaResult cell;
            _fillCell(sqlite3_column_value(stmt, i), cell, true);
            row.columnsByName.insert_or_assign(std::string(name != nullptr ? name : ""), cell);
            row.columns.push_back(std::move(cell));
        }
    }
    addElapsedSince(rowTime, start);
    return 0;
}

int SQLiteDB::queryStatement(boost::shared_ptr<VordaSQLiteResult>& result,
                             boost::shared_ptr<VordaStmt> stmt, bool reset) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        result.reset();
        return VORDA_ERR_NOT_OPEN;
    }
    if (!stmt) {
        result.reset();
        return VORDA_ERR_FAILED;
    }
    // A statement that could not be made usable is neither read nor reset.
    bool usable = false;
    const int rc = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        sqlite3_stmt* handle;
        int rc = usableStatementInt(stmt, guard, handle);
        usable = rc == 0;
        return usable ? queryStatementInt(result, handle, guard) : rc;
    });
    if (reset && usable) {
        stmt->reset();
    }
    return rc;
}

int SQLiteDB::queryStatementCells(const boost::shared_ptr<VordaStmt>& stmt, RowCells& cells,
                                  boost::shared_ptr<const ColumnNames>& names) {
    return queryStatementCellsFor(stmt, cells, names, boost::shared_ptr<TransactionState>());
}

int SQLiteDB::queryStatementCellsFor(const boost::shared_ptr<VordaStmt>& stmt, RowCells& cells,
                                     boost::shared_ptr<const ColumnNames>& names,
                                     const boost::shared_ptr<TransactionState>& transaction) {
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        return VORDA_ERR_NOT_OPEN;
    }
    if (!stmt) {
        return VORDA_ERR_FAILED;
    }
    return retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        sqlite3_stmt* handle;
        VordaStmtImpl* impl;
        int rc = usableStatementInt(stmt, guard, handle, &impl);
        if (rc != 0) {
            return rc;
        }
        rc = admitInt(transaction.get(), TransactionRole::member);
        if (rc != kAdmitted) {
            return rc;
        }
        timespec start;
        rc = stepRetryingBusy(handle, kRowBusy, dbFile_, &start);
        if (rc == SQLITE_DONE) {
            return 0;
        }
        if (rc != SQLITE_ROW) {
            return rc == SQLITE_LOCKED ? static_cast<int>(VORDA_ERR_LOCKED)
                                       : stepErrorInt(rc, handle, guard);
        }
        {
            EngineRowLock engineLock(handle);
            const boost::shared_ptr<const ColumnNames>& kept = impl->columnNamesInt(handle);
            if (names != kept) {
                names = kept;
            }
            const int columns = sqlite3_column_count(handle);
            cells.resize(static_cast<size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                _fillCell(sqlite3_column_value(handle, i), cells[static_cast<size_t>(i)], false);
            }
        }
        addElapsedSince(rowTime, start);
        return 1;
    });
}

int SQLiteDB::queryStatementAll(std::vector<boost::shared_ptr<VordaSQLiteResult> >& results,
                                boost::shared_ptr<VordaStmt> stmt) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] Called, %p.", threadId(), static_cast<void*>(this),
         static_cast<void*>(stmt.get()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG(LOG_WARNING, "[%d %p] no db.", threadId(), static_cast<void*>(this));
        return VORDA_ERR_NOT_OPEN;
    }
    if (!stmt) {
        return VORDA_ERR_FAILED;
    }
    bool usable = false;
    const int rc = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        // The engine statement changes only in the error handling or the back-off, and both
        // end this gathering.
        sqlite3_stmt* engineStmt;
        int rc = usableStatementInt(stmt, guard, engineStmt);
        usable = rc == 0;
        if (!usable) {
            return rc;
        }
        results.clear();
        boost::shared_ptr<VordaSQLiteResult> row;
        for (;;) {
            rc = queryStatementInt(row, engineStmt, guard);
            if (rc != 0 || !row) {
                break;
            }
            results.push_back(std::move(row));
        }
        VLOG_FN(LOG_TRACE, "queryStatementAll", "query: %d %d.", static_cast<int>(results.size()),
                rc);
        return rc;
    });
    if (usable) {
        stmt->reset();
    }
    return rc;
}

// --- Bulk row access -------------------------------------------------------------------------

int SQLiteDB::queryStatementByPointersInt(sqlite3_stmt* stmt, int& count,
                                          std::vector<const char*>& pointers,
                                          std::vector<unsigned long long>& values, krGuard& guard) {
    timespec start;
    int rc = stepRetryingBusy(stmt, kPointerBusy, dbFile_, &start);
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_LOCKED) {
            return VORDA_ERR_LOCKED;
        }
        rc = stepErrorInt(rc, stmt, guard);
        count = 0;
        return rc;
    }

    int columns = sqlite3_column_count(stmt);
    // The caller's pointers cap the columns delivered. Its values must be as large; a smaller
    // one caps them as well rather than being written past its end.
    const int capacity = static_cast<int>(std::min(pointers.size(), values.size()));
    if (columns > capacity) {
        VLOG(LOG_WARNING, "truncating result: %d > %d", columns, capacity);
        columns = capacity;
    }
    const char** pointer = pointers.data();
    unsigned long long* value = values.data();
    {
        EngineRowLock engineLock(stmt);
        for (int i = 0; i < columns; ++i) {
            sqlite3_value* cell = sqlite3_column_value(stmt, i);
            switch (sqlite3_value_type(cell)) {
                case SQLITE_INTEGER:
                    pointer[i] = nullptr;
                    value[i] = static_cast<unsigned long long>(sqlite3_value_int64(cell));
                    break;
                case SQLITE_NULL:
                    pointer[i] = &_emptyCell;
                    break;
                case SQLITE_BLOB:
                    // Pointer before length, as the engine asks; an empty blob gives null and 0.
                    pointer[i] = static_cast<const char*>(sqlite3_value_blob(cell));
                    value[i] = static_cast<unsigned long long>(sqlite3_value_bytes(cell));
                    break;
                default: {  // SQLITE_FLOAT, SQLITE_TEXT
                    const unsigned char* text = sqlite3_value_text(cell);
                    pointer[i] =
                        text != nullptr ? reinterpret_cast<const char*>(text) : &_emptyCell;
                    break;
                }
            }
        }
    }
    count = columns;
    addElapsedSince(rowTime, start);
    return 1;
}

int SQLiteDB::queryStatementByPointers(boost::shared_ptr<VordaStmt> stmt, int& count,
                                       std::vector<const char*>& pointers,
                                       std::vector<unsigned long long>& values) {
    DeliveryScope delivery;
    return queryStatementByPointersFor(stmt, count, pointers, values,
                                       boost::shared_ptr<TransactionState>());
}

int SQLiteDB::queryStatementByPointers(const boost::shared_ptr<VordaStmt>& stmt, int& count,
                                       std::vector<const char*>& pointers,
                                       std::vector<unsigned long long>& values, HeldByCaller) {
    return queryStatementByPointersFor(stmt, count, pointers, values,
                                       boost::shared_ptr<TransactionState>());
}

int SQLiteDB::queryStatementByPointersFor(const boost::shared_ptr<VordaStmt>& stmt, int& count,
                                          std::vector<const char*>& pointers,
                                          std::vector<unsigned long long>& values,
                                          const boost::shared_ptr<TransactionState>& transaction) {
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG(LOG_FAILURE, "called on closed database");
        return 0;
    }
    if (!stmt) {
        return 0;
    }
    return retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        sqlite3_stmt* handle;
        int rc = usableStatementInt(stmt, guard, handle);
        if (rc != 0) {
            return rc;
        }
        rc = admitInt(transaction.get(), TransactionRole::member);
        if (rc != kAdmitted) {
            count = 0;
            return rc;
        }
        rc = queryStatementByPointersInt(handle, count, pointers, values, guard);
        VLOG_FN(LOG_TRACE, "queryStatementByPointers", "query: %d %d.", rc, count);
        return rc;
    });
}

int SQLiteDB::queryStatementAllByTypeInt(sqlite3_stmt* stmt, std::vector<std::string>& texts,
                                         std::vector<unsigned long long>& values, krGuard& guard) {
    VLOG(LOG_TRACE, "[%d %p] Called, %p.", threadId(), static_cast<void*>(this),
         static_cast<void*>(stmt));
    const int rc = stepRetryingBusy(stmt, kByTypeBusy, dbFile_, nullptr);
    if (rc == SQLITE_ROW) {
        EngineRowLock engineLock(stmt);
        const size_t columns = static_cast<size_t>(sqlite3_column_count(stmt));
        // Empty vectors, as those of every row after the caller's first are, are built cell by
        // cell, each text made once with its length; others are sized to the row and written
        // over, leaving the texts of INTEGER and NULL cells and the values of the others as they
        // were. Both give empty vectors the same contents.
        const bool fresh = texts.empty() && values.empty();
        if (fresh) {
            texts.reserve(columns);
            values = std::vector<unsigned long long>(columns);
        } else {
            texts.resize(columns);
            values.resize(columns);
        }
        for (size_t i = 0; i < columns; ++i) {
            sqlite3_value* cell = sqlite3_column_value(stmt, static_cast<int>(i));
            const int type = sqlite3_value_type(cell);
            switch (type) {
                case SQLITE_INTEGER:
                    values[i] = static_cast<unsigned long long>(sqlite3_value_int64(cell));
                    if (fresh) {
                        texts.emplace_back();
                    }
                    break;
                case SQLITE_NULL:
                    if (fresh) {
                        texts.emplace_back();
                    }
                    break;
                default: {  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
                    const char* text;
                    size_t length;
                    _textOf(cell, type, text, length);
                    if (fresh) {
                        texts.emplace_back(text, length);
                    } else {
                        texts[i].assign(text, length);
                    }
                    break;
                }
            }
        }
        return 0;
    }
    if (rc == SQLITE_LOCKED) {
        return VORDA_ERR_LOCKED;
    }
    if (rc == SQLITE_DONE) {
        return SQLITE_DONE;
    }
    return stepErrorInt(rc, stmt, guard);
}

void SQLiteDB::queryStatementAllByType(
    boost::shared_ptr<VordaStmt> stmt, int expectedRows,
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows) {
    DeliveryScope delivery;
    queryStatementAllByTypeFor(stmt, expectedRows, rows, boost::shared_ptr<TransactionState>());
}

int SQLiteDB::queryStatementAllByTypeFor(
    const boost::shared_ptr<VordaStmt>& stmt, int expectedRows,
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows,
    const boost::shared_ptr<TransactionState>& transaction) {
    VLOG_FN(LOG_TRACE, "queryStatementAllByType", "[%d %p] Called, %d %p.", threadId(),
            static_cast<void*>(this), expectedRows, static_cast<void*>(stmt.get()));
    krGuard guard(&mutex_);
    if (db_ == nullptr) {
        VLOG_FN(LOG_FAILURE, "queryStatementAllByType", "called on closed database");
        return VORDA_ERR_NOT_OPEN;
    }
    if (!stmt) {
        return VORDA_ERR_FAILED;
    }
    const int prepared = recreateStatement(stmt, guard);
    if (prepared != 0) {
        return prepared;
    }
    if (expectedRows > 0) {
        rows.reserve(static_cast<size_t>(expectedRows));
    }
    // Row k goes into slot k - 1. Only the caller's first pair is reused: the vector is cut to
    // one entry before the first row and grows by an empty pair for every further row, which
    // the row is built into.
    rows.resize(1);
    size_t k = 1;
    bool usable = false;
    const int rc = retryWhileLocked(guard, [&]() VORDA_REQUIRES(mutex_) {
        // The engine statement changes only in the error handling or the back-off, and both end
        // this attempt: it is taken once for all the rows that follow.
        sqlite3_stmt* handle;
        const int made = usableStatementInt(stmt, guard, handle);
        usable = made == 0;
        if (!usable) {
            return made;
        }
        const int admitted = admitInt(transaction.get(), TransactionRole::member);
        if (admitted != kAdmitted) {
            return admitted;
        }
        return readRowsByTypeInt(handle, stmt, rows, k, guard);
    });
    // The row that did not come leaves no slot behind. A statement that could not be made
    // usable again after a back-off is not reset.
    rows.resize(k - 1);
    if (usable) {
        stmt->reset();
    }
    return rc;
}

int SQLiteDB::readRowsByTypeInt(
    sqlite3_stmt* handle, const boost::shared_ptr<VordaStmt>& stmt,
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows,
    size_t& k, krGuard& guard) {
    for (;; ++k) {
        if (rows.size() < k) {
            rows.emplace_back();
        }
        const int rc =
            queryStatementAllByTypeInt(handle, rows[k - 1].first, rows[k - 1].second, guard);
        VLOG_FN(LOG_TRACE, "queryStatementAllByType", "query: %d %d.", static_cast<int>(k + 1), rc);
        if (rc < 0) {
            VLOG_FN(LOG_FAILURE, "queryStatementAllByType", "Failed: %d, %s.", rc,
                    stmt->getSQL().c_str());
        }
        if (rc != 0) {
            return rc == SQLITE_DONE ? 0 : rc;
        }
    }
}

}  // namespace vorda
}  // namespace zo
