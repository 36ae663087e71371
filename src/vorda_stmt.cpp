#include "vorda/vorda_stmt.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>

#include "log.h"
#include "strunc.h"
#include "vorda/krguard.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

VordaStmt::VordaStmt() {}

VordaStmt::~VordaStmt() {}

VordaStmtImpl::VordaStmtImpl(const std::string& sql)
    : sql_(sql),
      valid_(false),
      stmt_(nullptr),
      boundSinceReset_(false),
      bindingsLost_(false),
      bindRefused_(false),
      columnNamesReprepares_(0) {}

// Runs when the last holder lets go; nobody else can reach the statement, so no lock is taken.
VordaStmtImpl::~VordaStmtImpl() {
    if (valid_ && stmt_ != nullptr) {
        sqlite3_finalize(stmt_);  // ends a run of the statement as a reset would
    }
    stmt_ = nullptr;
    valid_ = false;
    pthread_mutex_destroy(&mutex_);
}

int VordaStmtImpl::reset() {
    krGuard guard(&mutex_);
    boundSinceReset_ = false;
    bindingsLost_ = false;
    bindRefused_.store(false, std::memory_order_relaxed);
    if (!valid_) {
        VLOG_FN(LOG_WARNING, "reset", "Statement not valid.");
        return 0;
    }
    resetEngineStatement();
    return 0;
}

bool VordaStmtImpl::resetIfValid() {
    krGuard guard(&mutex_);
    if (!valid_) {
        return false;
    }
    boundSinceReset_ = false;
    bindingsLost_ = false;
    bindRefused_.store(false, std::memory_order_relaxed);
    resetEngineStatement();
    return true;
}

namespace {

// A slot whose buffer is larger than this gives it up before it takes a smaller value, so that
// a statement keeps no more than the last two values of a parameter, while the buffers of the
// usual short values are reused from bind to bind.
const size_t kReusedSlotBytes = 4096;
// The size of a slot's first buffer: the short values of most parameters fit it.
const size_t kFirstSlotBytes = 16;

}  // namespace

int VordaStmtImpl::bindBytesInt(int index, const char* data, int size, bool text) {
    if (parameterBytes_.empty()) {
        parameterBytes_.resize(static_cast<size_t>(sqlite3_bind_parameter_count(stmt_)));
    }
    if (index < 1 || static_cast<size_t>(index) > parameterBytes_.size()) {
        // No such parameter: the engine refuses it, and nothing of it needs keeping.
        return text ? sqlite3_bind_text(stmt_, index, data, size, SQLITE_TRANSIENT)
                    : sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT);
    }
    ParameterBytes& parameter = parameterBytes_[static_cast<size_t>(index - 1)];
    const int free = 1 - parameter.engineReads;
    ParameterBytes::Slot& slot = parameter.slots[free];
    const size_t length = static_cast<size_t>(size);
    if (slot.capacity > kReusedSlotBytes && slot.capacity > length) {
        slot.bytes.reset();
        slot.capacity = 0;
    }
    if (!slot.bytes || slot.capacity < length) {
        // Grown as a string grows, to at least twice its size, so that values of slowly rising
        // lengths do not each take a new buffer.
        const size_t capacity = std::max({length, 2 * slot.capacity, kFirstSlotBytes});
        slot.bytes.reset(new char[capacity]);
        slot.capacity = capacity;
    }
    std::memcpy(slot.bytes.get(), data, length);
    const int rc = text ? sqlite3_bind_text(stmt_, index, slot.bytes.get(), size, SQLITE_STATIC)
                        : sqlite3_bind_blob(stmt_, index, slot.bytes.get(), size, SQLITE_STATIC);
    if (rc == SQLITE_OK) {
        parameter.engineReads = free;
    }
    return rc;
}

void VordaStmtImpl::resetEngineStatement() {
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_WARNING, "reset", "reset statement failed: %i", rc);
    }
    rc = sqlite3_clear_bindings(stmt_);
    if (rc != SQLITE_OK) {
        VLOG_FN(LOG_WARNING, "reset", "clear_bindings failed: %i", rc);
    }
}

int VordaStmtImpl::finalize() {
    krGuard guard(&mutex_);
    if (valid_ && stmt_ != nullptr) {
        valid_ = false;
        int rc = sqlite3_finalize(stmt_);
        if (rc != SQLITE_OK) {
            VLOG_FN(LOG_WARNING, "finalize", "finalize statement failed: %i", rc);
        }
        stmt_ = nullptr;
        bindingsLost_ = bindingsLost_ || boundSinceReset_;
        boundSinceReset_ = false;
    }
    return 0;
}

std::string VordaStmtImpl::getSQL() const {
    return sql_;
}

template <typename EngineBind, typename FailureLine>
int VordaStmtImpl::bindWith(EngineBind engineBind, FailureLine fail, bool loseWhenFinalised) {
    if (stmt_ == nullptr || !valid_) {
        bindingsLost_ = bindingsLost_ || loseWhenFinalised;
        return kNotPrepared;
    }
    const int rc = engineBind();
    if (rc == SQLITE_OK) {
        boundSinceReset_ = true;
        return 0;
    }
    fail(rc);
    return VORDA_ERR_FAILED;
}

inline int VordaStmtImpl::bindNullInt(int index, bool loseWhenFinalised) {
    krGuard guard(&mutex_);
    return bindWith([&] { return sqlite3_bind_null(stmt_, index); },
                    [&](int rc) {
                        VLOG_FN(LOG_WARNING, "bindNull", "bind failed: %d, %i, %s.", index, rc,
                                _strunc(sql_).c_str());
                    },
                    loseWhenFinalised);
}

inline int VordaStmtImpl::bindTextInt(int index, const std::string& value, bool loseWhenFinalised) {
    krGuard guard(&mutex_);
    return bindWith(
        [&]() VORDA_REQUIRES(mutex_) {
            return bindBytesInt(index, value.data(), static_cast<int>(value.size()), true);
        },
        [&](int rc) {
            VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %s, %i, %s.", index, value.c_str(), rc,
                    _strunc(sql_).c_str());
        },
        loseWhenFinalised);
}

inline int VordaStmtImpl::bindIntInt(int index, int value, bool loseWhenFinalised) {
    krGuard guard(&mutex_);
    return bindWith([&] { return sqlite3_bind_int(stmt_, index, value); },
                    [&](int rc) {
                        VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %d, %i, %s.", index, value,
                                rc, _strunc(sql_).c_str());
                    },
                    loseWhenFinalised);
}

inline int VordaStmtImpl::bindInt64Int(int index, long long value, bool loseWhenFinalised) {
    krGuard guard(&mutex_);
    return bindWith([&] { return sqlite3_bind_int64(stmt_, index, value); },
                    [&](int rc) {
                        VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %lld, %i, %s.", index, value,
                                rc, _strunc(sql_).c_str());
                    },
                    loseWhenFinalised);
}

inline int VordaStmtImpl::bindBlobInt(int index, const void* data, int size,
                                      bool loseWhenFinalised) {
    krGuard guard(&mutex_);
    return bindWith(
        [&]() VORDA_REQUIRES(mutex_) {
            // The engine reads a negative size as "up to the first zero byte" of arbitrary
            // memory; a blob has a length, so a negative one is refused as misuse before the
            // engine sees it.
            if (size < 0) {
                return SQLITE_MISUSE;
            }
            // A null pointer binds NULL, as the engine defines it, whatever the size.
            if (data == nullptr) {
                return sqlite3_bind_blob(stmt_, index, nullptr, size, SQLITE_TRANSIENT);
            }
            return bindBytesInt(index, static_cast<const char*>(data), size, false);
        },
        [&](int rc) {
            VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %p, %i, %s.", index, data, rc,
                    _strunc(sql_).c_str());
        },
        loseWhenFinalised);
}

namespace {

// A public bind on a finalised statement accepts the value silently (it counts as lost).
int _accepted(int rc) {
    return rc == VordaStmtImpl::kNotPrepared ? 0 : rc;
}

}  // namespace

int VordaStmtImpl::bindNull(int index) {
    return _accepted(bindNullInt(index, true));
}

int VordaStmtImpl::bind(int index, const std::string& value) {
    return _accepted(bindTextInt(index, value, true));
}

int VordaStmtImpl::bind(int index, int value) {
    return _accepted(bindIntInt(index, value, true));
}

int VordaStmtImpl::bind(int index, long long value) {
    return _accepted(bindInt64Int(index, value, true));
}

int VordaStmtImpl::bind(int index, const void* data, int size) {
    return _accepted(bindBlobInt(index, data, size, true));
}

int VordaStmtImpl::bindNullIfPrepared(int index) {
    return bindNullInt(index, false);
}

int VordaStmtImpl::bindIfPrepared(int index, const std::string& value) {
    return bindTextInt(index, value, false);
}

int VordaStmtImpl::bindIfPrepared(int index, int value) {
    return bindIntInt(index, value, false);
}

int VordaStmtImpl::bindIfPrepared(int index, long long value) {
    return bindInt64Int(index, value, false);
}

int VordaStmtImpl::bindIfPrepared(int index, const void* data, int size) {
    return bindBlobInt(index, data, size, false);
}

void VordaStmtImpl::loseBindings() {
    krGuard guard(&mutex_);
    bindingsLost_ = true;
}

void VordaStmtImpl::refuseRunsUntilReset() {
    krGuard guard(&mutex_);
    bindRefused_.store(true, std::memory_order_relaxed);
}

void VordaStmtImpl::stmtSet(sqlite3_stmt* stmt) {
    krGuard guard(&mutex_);
    if (valid_ && stmt_ != nullptr) {
        VLOG_FN(LOG_TRACE, "stmtSet", "%d: finalizing %p.", threadId(), static_cast<void*>(stmt_));
        sqlite3_finalize(stmt_);
        bindingsLost_ = bindingsLost_ || boundSinceReset_;
    }
    stmt_ = stmt;
    valid_ = true;
    boundSinceReset_ = false;
    columnNames_.reset();
}

sqlite3_stmt* VordaStmtImpl::stmtGet() {
    krGuard guard(&mutex_);
    return valid_ ? stmt_.load() : nullptr;
}

sqlite3_stmt* VordaStmtImpl::stmtForRun(bool& bindingsLost) {
    bindingsLost = bindingsLost_.load(std::memory_order_relaxed);
    return valid_.load(std::memory_order_relaxed) ? stmt_.load(std::memory_order_relaxed) : nullptr;
}

const boost::shared_ptr<const ColumnNames>& VordaStmtImpl::columnNamesInt(sqlite3_stmt* stmt) {
    const int reprepares = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (columnNames_ && columnNamesReprepares_ == reprepares) {
        return columnNames_;
    }
    boost::shared_ptr<ColumnNames> made = boost::make_shared<ColumnNames>();
    std::vector<std::string>& names = made->names;
    names.resize(static_cast<size_t>(sqlite3_column_count(stmt)));
    bool complete = true;
    for (size_t i = 0; i < names.size(); ++i) {
        const char* name = sqlite3_column_name(stmt, static_cast<int>(i));
        complete = complete && name != nullptr;
        names[i] = name != nullptr ? name : "";
    }
    made->distinct = true;
    for (size_t i = 0; i < names.size() && made->distinct; ++i) {
        made->distinct = std::find(names.begin() + i + 1, names.end(), names[i]) == names.end();
    }
    columnNames_ = made;
    // A name the engine could not give (it ran out of memory) is asked for again with the next
    // row: no preparation count is ever negative.
    columnNamesReprepares_ = complete ? reprepares : -1;
    return columnNames_;
}

}  // namespace vorda
}  // namespace zo
