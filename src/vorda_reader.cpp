#include "vorda/reader_impl.h"

#include "log.h"
#include "transaction_state.h"
#include "vorda/krguard.h"
#include "vorda/types.h"

namespace zo {
namespace vorda {

namespace {

// Lookups by name remembered per row; a caller asking for more cells than this per row is
// served from the row's map beyond them.
const size_t kMaxNamedCells = 64;

}  // namespace

ReaderImpl::ReaderImpl(boost::shared_ptr<SQLiteDB> db) : db_(std::move(db)), nextNamed_(0) {
    pthread_mutex_init(&mutex_, nullptr);
}

ReaderImpl::ReaderImpl(boost::shared_ptr<SQLiteDB> db,
                       boost::shared_ptr<TransactionState> transaction)
    : db_(std::move(db)), transaction_(std::move(transaction)), nextNamed_(0) {
    pthread_mutex_init(&mutex_, nullptr);
}

ReaderImpl::~ReaderImpl() {
    pthread_mutex_destroy(&mutex_);
    stmt_.reset();
}

int ReaderImpl::setStatement(boost::shared_ptr<VordaStmt> stmt, std::string sql) {
    krGuard guard(&mutex_);
    stmt_ = std::move(stmt);
    sql_ = std::move(sql);
    return 0;
}

bool ReaderImpl::readRow() {
    krGuard guard(&mutex_);
    if (!stmt_ || !db_) {
        return false;
    }
    const VordaSQLiteResult* const read = row_.get();
    const int rc = transaction_ && transaction_->refuses(*db_)
                       ? static_cast<int>(VORDA_ERR_SCHEMA)
                       : db_->queryStatement(row_, stmt_, false);
    if (rc < 0) {
        VLOG(LOG_FAILURE, "Failed: %d, %s.", rc, sql_.c_str());
        // A failed read is no row: a read loop must end, and the getters must not go on
        // serving the row before the failure (a failed re-preparation leaves it in place).
        row_.reset();
    }
    // The cells found by name stay valid only in the same row object, which the engine
    // wrapper refills in place; a new object (made while the old one was still held, so never
    // at its address) or none at all makes them dangle. Without a row there are none to forget.
    if (row_.get() != read) {
        namedCells_.clear();
    }
    nextNamed_ = 0;
    return rc >= 0 && (rc > 0 || row_);
}

bool ReaderImpl::readRowByFixedColumnPointers(int& count, std::vector<const char*>& pointers,
                                              std::vector<unsigned long long>& values) {
    krGuard guard(&mutex_);
    if (!stmt_ || !db_) {
        count = 0;
        return false;
    }
    if (transaction_ && transaction_->refuses(*db_)) {
        count = 0;
        return false;
    }
    const int rc = db_->queryStatementByPointers(stmt_, count, pointers, values);
    if (rc < 0) {
        VLOG(LOG_FAILURE, "Failed: %d, %s.", rc, sql_.c_str());
    }
    return rc > 0;
}

void ReaderImpl::readAll(
    int expectedRows,
    std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows) {
    krGuard guard(&mutex_);
    if (stmt_ && db_ && !(transaction_ && transaction_->refuses(*db_))) {
        db_->queryStatementAllByType(stmt_, expectedRows, rows);
    }
}

const VordaResult* ReaderImpl::cellAt(int index, const char* getter) const {
    if (!row_) {
        return nullptr;
    }
    if (index < 0 || static_cast<size_t>(index) >= row_->columns.size()) {
        VLOG_RAW(LOG_WARNING, "%s(): col not found %i", getter, index);
        return nullptr;
    }
    return &row_->columns[static_cast<size_t>(index)];
}

const VordaResult* ReaderImpl::cellNamed(const std::string& name, const char* getter, bool quoted) {
    if (!row_) {
        return nullptr;
    }
    if (nextNamed_ < namedCells_.size() && namedCells_[nextNamed_].name == name) {
        return namedCells_[nextNamed_++].cell;
    }
    auto found = row_->columnsByName.find(name);
    if (found != row_->columnsByName.end() && nextNamed_ < kMaxNamedCells) {
        // Asked for in another order than on the last row: remember this order from here.
        namedCells_.resize(nextNamed_);
        namedCells_.push_back(NamedCell{name, &found->second});
        ++nextNamed_;
    }
    if (found == row_->columnsByName.end()) {
        if (quoted) {
            VLOG_RAW(LOG_WARNING, "%s(): col not found: '%s'", getter, name.c_str());
        } else {
            VLOG_RAW(LOG_WARNING, "%s(): col not found %s", getter, name.c_str());
        }
        return nullptr;
    }
    return &found->second;
}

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
    return cell == nullptr ? std::string() : cell->text;
}

std::string ReaderImpl::getString(int index) {
    krGuard guard(&mutex_);
    const VordaResult* cell = cellAt(index, "getString");
    return cell == nullptr ? std::string() : cell->text;
}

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
