#include "vorda/vorda_stmt.h"

#include "log.h"
#include "strunc.h"
#include "vorda/krguard.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

VordaStmt::VordaStmt() {}

VordaStmt::~VordaStmt() {}

VordaStmtImpl::VordaStmtImpl(const std::string& sql) : sql_(sql), valid_(false), stmt_(nullptr) {
    pthread_mutex_init(&mutex_, nullptr);
}

// Runs when the last holder lets go; nobody else can reach the statement, so no lock is taken.
VordaStmtImpl::~VordaStmtImpl() {
    if (valid_ && stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    valid_ = false;
    pthread_mutex_destroy(&mutex_);
}

int VordaStmtImpl::reset() {
    krGuard guard(&mutex_);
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
    resetEngineStatement();
    return true;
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
    }
    return 0;
}

std::string VordaStmtImpl::getSQL() const {
    return sql_;
}

int VordaStmtImpl::bindNull(int index) {
    krGuard guard(&mutex_);
    if (stmt_ == nullptr || !valid_) {
        return 0;
    }
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc == SQLITE_OK) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "bindNull", "bind failed: %d, %i, %s.", index, rc, _strunc(sql_).c_str());
    return VORDA_ERR_FAILED;
}

int VordaStmtImpl::bind(int index, const std::string& value) {
    krGuard guard(&mutex_);
    if (stmt_ == nullptr || !valid_) {
        return 0;
    }
    int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %s, %i, %s.", index, value.c_str(), rc,
            _strunc(sql_).c_str());
    return VORDA_ERR_FAILED;
}

int VordaStmtImpl::bind(int index, int value) {
    krGuard guard(&mutex_);
    if (stmt_ == nullptr || !valid_) {
        return 0;
    }
    int rc = sqlite3_bind_int(stmt_, index, value);
    if (rc == SQLITE_OK) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %d, %i, %s.", index, value, rc,
            _strunc(sql_).c_str());
    return VORDA_ERR_FAILED;
}

int VordaStmtImpl::bind(int index, long long value) {
    krGuard guard(&mutex_);
    if (stmt_ == nullptr || !valid_) {
        return 0;
    }
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc == SQLITE_OK) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %lld, %i, %s.", index, value, rc,
            _strunc(sql_).c_str());
    return VORDA_ERR_FAILED;
}

int VordaStmtImpl::bind(int index, const void* data, int size) {
    krGuard guard(&mutex_);
    if (stmt_ == nullptr || !valid_) {
        return 0;
    }
    // The engine reads a negative size as "up to the first zero byte" of arbitrary memory; a
    // blob has a length, so a negative one is refused as misuse before the engine sees it.
    int rc =
        size < 0 ? SQLITE_MISUSE : sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        return 0;
    }
    VLOG_FN(LOG_WARNING, "bind", "bind failed: %d, %p, %i, %s.", index, data, rc,
            _strunc(sql_).c_str());
    return VORDA_ERR_FAILED;
}

void VordaStmtImpl::stmtSet(sqlite3_stmt* stmt) {
    krGuard guard(&mutex_);
    if (valid_ && stmt_ != nullptr) {
        VLOG_FN(LOG_TRACE, "stmtSet", "%d: finalizing %p.", threadId(), static_cast<void*>(stmt_));
        sqlite3_finalize(stmt_);
    }
    stmt_ = stmt;
    valid_ = true;
}

sqlite3_stmt* VordaStmtImpl::stmtGet() {
    krGuard guard(&mutex_);
    return valid_ ? stmt_ : nullptr;
}

}  // namespace vorda
}  // namespace zo
