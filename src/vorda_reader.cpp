#include "vorda/reader_impl.h"

#include <algorithm>

#include "decimal_text.h"
#include "log.h"
#include "report_delivery.h"
#include "vorda/krguard.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

// Without a statement readRow returns false at once, so hasRow_ stays false and the getters give
// their defaults.
ReaderImpl::ReaderImpl(boost::shared_ptr<SQLiteDB> db)
    : db_(std::move(db)), hasRow_(false), nextNamed_(0) {}

ReaderImpl::ReaderImpl(boost::shared_ptr<SQLiteDB> db,
                       boost::shared_ptr<TransactionState> transaction,
                       boost::shared_ptr<VordaStmt> stmt)
    : db_(std::move(db)),
      transaction_(std::move(transaction)),
      stmt_(std::move(stmt)),
      hasRow_(false),
      nextNamed_(0) {}

ReaderImpl::~ReaderImpl() {
    pthread_mutex_destroy(&mutex_);
}

int ReaderImpl::setStatement(boost::shared_ptr<VordaStmt> stmt, std::string sql) {
    krGuard guard(&mutex_);
    stmt_ = std::move(stmt);
    sql_ = std::move(sql);
    return 0;
}

std::string ReaderImpl::sqlText() const {
    return sql_.empty() && stmt_ ? stmt_->getSQL() : sql_;
}

bool ReaderImpl::readRow() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    if (!stmt_ || !db_) {
        return false;
    }
    const int rc = db_->queryStatementCellsFor(stmt_, cells_, names_, transaction_);
    if (rc < 0) {
        // A failed read is no row: a read loop must end, and the getters must not go on
        // serving the row before the failure.
        VLOG(LOG_FAILURE, "Failed: %d, %s.", rc, sqlText().c_str());
    }
    hasRow_ = rc > 0;
    return hasRow_;
}

bool ReaderImpl::readRowByFixedColumnPointers(int& count, std::vector<const char*>& pointers,
                                              std::vector<unsigned long long>& values) {
    DeliveryScope delivery;
    // No mutex of the reader: only its engine wrapper, transaction and statement are read (see
    // the class's comment on setStatement).
    if (!stmt_ || !db_) {
        count = 0;
        return false;
    }
    const int rc = db_->queryStatementByPointersFor(stmt_, count, pointers, values, transaction_);
    if (rc < 0) {
        VLOG(LOG_FAILURE, "Failed: %d, %s.", rc, sqlText().c_str());
    }
    return rc > 0;
}

void ReaderImpl::readAll(
    int expectedRows,
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows) {
    DeliveryScope delivery;
    // No mutex of the reader, as for the pointer read.
    if (!stmt_ || !db_) {
        return;
    }
    const int rc = db_->queryStatementAllByTypeFor(stmt_, expectedRows, rows, transaction_);
    if (rc < 0) {
        // Part of the rows would pass for all of them: the caller gets none (the engine
        // wrapper's line tells why).
        rows.clear();
    }
}

namespace {

// The line of a getter that found no column of that index or name, kept out of the getters'
// own code.
__attribute__((noinline)) void _indexNotFound(const char* getter, int index) {
    VLOG_RAW(LOG_WARNING, "%s(): col not found %i", getter, index);
}

__attribute__((noinline)) void _nameNotFound(const char* getter, const std::string& name,
                                             bool quoted) {
    if (quoted) {
        VLOG_RAW(LOG_WARNING, "%s(): col not found: '%s'", getter, name.c_str());
    } else {
        VLOG_RAW(LOG_WARNING, "%s(): col not found %s", getter, name.c_str());
    }
}

// The text of a cell as the row objects show it: an integer's in decimal.
inline std::string _textOf(const VordaResult& cell) {
    if (cell.type != RESULT_INTEGER) {
        return cell.text;
    }
    std::string text;
    assignDecimal(cell.value, text);
    return text;
}

}  // namespace

// The pointer leads into cells_, which the next readRow refills, so callers keep mutex_ until they
// have copied the value. With no row the answer is null without a log line.
inline const VordaResult* ReaderImpl::cellAt(int index, const char* getter) const {
    if (!hasRow_) {
        return nullptr;
    }
    if (index < 0 || static_cast<size_t>(index) >= cells_.size()) {
        _indexNotFound(getter, index);
        return nullptr;
    }
    return &cells_[static_cast<size_t>(index)];
}

inline const VordaResult* ReaderImpl::cellNamed(const std::string& name, const char* getter,
                                                bool quoted) {
    if (!hasRow_) {
        return nullptr;
    }
    const std::vector<std::string>& names = names_->names;
    // Bounded by both lists, so an index found in names is valid in cells_ too.
    const size_t count = std::min(names.size(), cells_.size());
    if (names_->distinct) {
        // Callers mostly ask in column order, so the search starts after the last hit. With
        // columns a, b, c, reading a sets nextNamed_ to 1 and b matches at once; after c it is 3,
        // which wraps to 0 for the next row.
        size_t i = nextNamed_ < count ? nextNamed_ : 0;
        if (count > 0 && names[i] == name) {
            nextNamed_ = i + 1;
            return &cells_[i];
        }
        // The column just read is tried next, as for isNull followed by getString on one name.
        // nextNamed_ stays put, so the following column is still the first guess.
        const size_t last = nextNamed_ > 0 && nextNamed_ <= count ? nextNamed_ - 1 : count;
        if (last < count && names[last] == name) {
            return &cells_[last];
        }
        // Goes once round the other columns: of three, starting at 1, it visits 2 and then 0,
        // skipping last as already compared.
        for (size_t tried = 1; tried < count; ++tried) {
            i = i + 1 < count ? i + 1 : 0;
            if (i != last && names[i] == name) {
                nextNamed_ = i + 1;
                return &cells_[i];
            }
        }
    } else {
        // Of two columns of one name, the later one is read.
        for (size_t i = count; i > 0; --i) {
            if (names[i - 1] == name) {
                return &cells_[i - 1];
            }
        }
    }
    _nameNotFound(getter, name, quoted);
    return nullptr;
}

// A missing column or row counts as null too.
bool ReaderImpl::isNull(std::string name) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellNamed(name, "isNull", true);
    return cell == nullptr || cell->type == RESULT_NULL;
}

bool ReaderImpl::isNull(int index) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellAt(index, "isNull");
    return cell == nullptr || cell->type == RESULT_NULL;
}

std::string ReaderImpl::getString(std::string name) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellNamed(name, "getString", true);
    return cell == nullptr ? std::string() : _textOf(*cell);
}

std::string ReaderImpl::getString(int index) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellAt(index, "getString");
    return cell == nullptr ? std::string() : _textOf(*cell);
}

// The stored 64-bit value is cut to int: 4294967301 comes back as 5 where int has 32 bits.
// getInt64 returns it whole. Both give 0 for a missing cell, which only isNull tells from a stored
// 0.
int ReaderImpl::getInt(std::string name) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellNamed(name, "getInt", false);
    return cell == nullptr ? 0 : static_cast<int>(cell->value);
}

int ReaderImpl::getInt(int index) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellAt(index, "getInt");
    return cell == nullptr ? 0 : static_cast<int>(cell->value);
}

long long ReaderImpl::getInt64(std::string name) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellNamed(name, "getInt64", false);
    return cell == nullptr ? 0 : cell->value;
}

long long ReaderImpl::getInt64(int index) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellAt(index, "getInt64");
    return cell == nullptr ? 0 : cell->value;
}

}  // namespace vorda
}  // namespace zo
