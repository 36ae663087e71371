#include "vorda/command_impl.h"

#include <boost/make_shared.hpp>

#include "log.h"
#include "own_statement.h"
#include "report_delivery.h"
#include "strunc.h"
#include "vorda/krguard.h"
#include "vorda/reader_impl.h"
#include "vorda/types.h"
#include "vorda/vorda_stmt_impl.h"

namespace zo {
namespace vorda {

namespace {

// The binds of bindLive: on the library's own statements the form that tells a finalised
// statement apart, on any other the statement's own.
int _bindNullOn(VordaStmtImpl& stmt, int index) {
    return stmt.bindNullIfPrepared(index);
}
int _bindNullOn(VordaStmt& stmt, int index) {
    return stmt.bindNull(index);
}
template <typename... Value>
int _bindOn(VordaStmtImpl& stmt, int index, const Value&... value) {
    return stmt.bindIfPrepared(index, value...);
}
template <typename... Value>
int _bindOn(VordaStmt& stmt, int index, const Value&... value) {
    return stmt.bind(index, value...);
}

}  // namespace

CommandImpl::CommandImpl(boost::shared_ptr<SQLiteDB> db)
    : db_(std::move(db)), bindsDropped_(false) {}

CommandImpl::CommandImpl(boost::shared_ptr<SQLiteDB> db,
                         boost::shared_ptr<TransactionState> transaction)
    : db_(std::move(db)), transaction_(std::move(transaction)), bindsDropped_(false) {}

bool CommandImpl::statementForBindInt() {
    if (!stmt_ && !sql_.empty() && db_) {
        // The first preparation failed (the file was closed, say): prepared now, so that the
        // value lands in the statement that will run instead of being dropped.
        VLOG(LOG_TRACE, "Refresh.");
        if (db_->prepareStatement(stmt_, sql_) == 0 && stmt_) {
            preparedAgainInt();
        }
    }
    if (stmt_) {
        return true;
    }
    bindsDropped_ = true;
    return false;
}

void CommandImpl::preparedAgainInt() {
    VordaStmtImpl* impl = ownStmtImpl(stmt_);
    if (bindsDropped_ && impl != nullptr) {
        // Values bound before this preparation were dropped: the statement must not run without
        // them.
        impl->loseBindings();
    }
    bindsDropped_ = false;
}

template <typename Bind>
int CommandImpl::bindLive(Bind bind) {
    VordaStmtImpl* impl = ownStmtImpl(stmt_);
    if (impl == nullptr) {
        return bind(*stmt_);
    }
    int rc = bind(*impl);
    if (rc == VordaStmtImpl::kNotPrepared) {
        // Finalised by a close, reopen or rebuild: prepared again, the value lands in the live
        // statement instead of being dropped.
        if (db_) {
            db_->prepareAgain(stmt_);
        }
        rc = bind(*impl);
        if (rc == VordaStmtImpl::kNotPrepared) {
            impl->loseBindings();
            rc = 0;
        }
    }
    if (rc != 0) {
        // The caller's bind answers 0 whatever the engine said: the parameter still holds its
        // earlier value, so the statement must not run before a reset and new binds.
        impl->refuseRunsUntilReset();
    }
    return rc;
}

CommandImpl::~CommandImpl() {
    pthread_mutex_destroy(&mutex_);
}

int CommandImpl::prepareStatement(std::string sql) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] %s.", threadId(), this, sql.c_str());
    krGuard guard(&mutex_);
    if (stmt_ || !db_) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        // Refused: the statement held stays, and a caller that went on to bind and execute
        // would run it instead of sql.
        return stmt_ ? VORDA_ERR_FAILED : 0;
    }
    sql_ = std::move(sql);
    const int rc = db_->prepareStatement(stmt_, sql_);
    if (rc != 0 || !stmt_) {
        VLOG(LOG_FAILURE, "[%d %p] Failed: %d %s %p.", threadId(), this, rc, _strunc(sql_).c_str(),
             static_cast<void*>(stmt_.get()));
        return rc;
    }
    return 0;
}

int CommandImpl::executeNonQuery(std::string sql) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] %s.", threadId(), this, sql.c_str());
    krGuard guard(&mutex_);
    if (!db_) {
        return 0;
    }
    const int rc = db_->runCmdFor(sql, transaction_);
    if (rc < 0) {
        VLOG(LOG_FAILURE, "sql failed: %d, %s", rc, _strunc(sql).c_str());
    }
    VLOG(LOG_TRACE, "[%d %p] Result %d.", threadId(), this, rc);
    return rc;
}

int CommandImpl::executeNonQuery() {
    DeliveryScope delivery;
    return executeNonQueryAs(SQLiteDB::TransactionRole::member);
}

int CommandImpl::executeNonQueryAs(SQLiteDB::TransactionRole role) {
    DeliveryScope delivery;
    // The entry line reads the stored text, so it is written under the mutex.
    krGuard guard(&mutex_);
    VLOG_FN(LOG_TRACE, "executeNonQuery", "[%d %p] %s.", threadId(), this, sql_.c_str());
    if (!stmt_ && !sql_.empty() && db_) {
        VLOG_FN(LOG_TRACE, "executeNonQuery", "Refresh.");
        const int rc = db_->prepareStatement(stmt_, sql_);
        if (rc != 0 || !stmt_) {
            VLOG_FN(LOG_FAILURE, "executeNonQuery", "Prepare failed: %d, %s.", rc,
                    _strunc(sql_).c_str());
            return rc;
        }
        preparedAgainInt();
    }
    if (!stmt_ || !db_) {
        VLOG_FN(LOG_WARNING, "executeNonQuery", "Failed: %p %p %s.",
                static_cast<void*>(stmt_.get()), static_cast<void*>(db_.get()),
                _strunc(sql_).c_str());
        return 0;
    }
    const int rc = db_->runStatementFor(stmt_, transaction_, role);
    if (rc < 0) {
        VLOG_FN(LOG_FAILURE, "executeNonQuery", "Run failed: %d, %s.", rc, _strunc(sql_).c_str());
    }
    return rc;
}

boost::shared_ptr<Reader> CommandImpl::executeReader(std::string sql) {
    DeliveryScope delivery;
    VLOG(LOG_TRACE, "[%d %p] %s.", threadId(), this, sql.c_str());
    krGuard guard(&mutex_);
    if (!db_) {
        return boost::make_shared<ReaderImpl>(db_);
    }
    if (stmt_) {
        db_->finalizeStatement(stmt_, SQLiteDB::HeldByCaller());
        stmt_.reset();
    }
    sql_ = std::move(sql);
    const int rc = db_->prepareStatement(stmt_, sql_);
    if (rc == 0 && stmt_) {
        boost::shared_ptr<ReaderImpl> reader =
            boost::make_shared<ReaderImpl>(db_, transaction_, stmt_);
        VLOG(LOG_TRACE, "[%d %p] Reader %p, statement %p.", threadId(), this,
             static_cast<void*>(reader.get()), static_cast<void*>(stmt_.get()));
        return reader;
    }
    VLOG(LOG_FAILURE, "Prepare failed: %d, %s.", rc, _strunc(sql_).c_str());
    return boost::shared_ptr<Reader>();
}

boost::shared_ptr<Reader> CommandImpl::executeReader() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    int rc = 0;
    if (!stmt_ && !sql_.empty() && db_) {
        rc = db_->prepareStatement(stmt_, sql_);
        if (rc == 0 && stmt_) {
            preparedAgainInt();
        }
    }
    if (stmt_ && rc == 0) {
        return boost::make_shared<ReaderImpl>(db_, transaction_, stmt_);
    }
    VLOG(LOG_FAILURE, "Prepare failed: %d, %s.", rc, _strunc(sql_).c_str());
    return boost::shared_ptr<Reader>();
}

int CommandImpl::resetStatement() {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    bindsDropped_ = false;
    if (stmt_ && db_) {
        // Through the engine wrapper's mutex: a reader of this statement on another thread may
        // be between its step and the copy of the row, which a bare reset would free. And
        // prepared again when a close, reopen or rebuild finalised it, so that the binds that
        // follow land in it: on the finalised statement they would be dropped, and the next
        // execution would prepare it anew and run it without them.
        db_->resetStatement(stmt_, SQLiteDB::HeldByCaller());
    } else if (stmt_) {
        stmt_->reset();
    } else {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
    }
    return 0;
}

// The binds' entry lines show the held statement, so they are written under the mutex.
int CommandImpl::bindNull(int index) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    VLOG(LOG_TRACE, "[%d %p] %p %d.", threadId(), this, static_cast<void*>(stmt_.get()), index);
    if (!stmt_ && !statementForBindInt()) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        return 0;
    }
    if (bindLive([&](auto& stmt) { return _bindNullOn(stmt, index); }) != 0) {
        VLOG(LOG_WARNING, "[%d %p] failed, %d %s.", threadId(), this, index, _strunc(sql_).c_str());
    }
    return 0;
}

int CommandImpl::bind(int index, std::string value) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    VLOG(LOG_TRACE, "[%d %p] %p %d %s.", threadId(), this, static_cast<void*>(stmt_.get()), index,
         value.c_str());
    if (!stmt_ && !statementForBindInt()) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        return 0;
    }
    if (bindLive([&](auto& stmt) { return _bindOn(stmt, index, value); }) != 0) {
        VLOG(LOG_WARNING, "[%d %p] failed, %d %s %s.", threadId(), this, index, value.c_str(),
             _strunc(sql_).c_str());
    }
    return 0;
}

int CommandImpl::bind(int index, int value) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    VLOG(LOG_TRACE, "[%d %p] %p %d %d.", threadId(), this, static_cast<void*>(stmt_.get()), index,
         value);
    if (!stmt_ && !statementForBindInt()) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        return 0;
    }
    if (bindLive([&](auto& stmt) { return _bindOn(stmt, index, value); }) != 0) {
        VLOG(LOG_WARNING, "[%d %p] failed, %d %d %s.", threadId(), this, index, value,
             _strunc(sql_).c_str());
    }
    return 0;
}

int CommandImpl::bind(int index, long long value) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    VLOG(LOG_TRACE, "[%d %p] %p %d %lld.", threadId(), this, static_cast<void*>(stmt_.get()), index,
         value);
    if (!stmt_ && !statementForBindInt()) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        return 0;
    }
    if (bindLive([&](auto& stmt) { return _bindOn(stmt, index, value); }) != 0) {
        VLOG(LOG_WARNING, "[%d %p] failed, %d %lld %s.", threadId(), this, index, value,
             _strunc(sql_).c_str());
    }
    return 0;
}

int CommandImpl::bind(int index, const void* data, int size) {
    DeliveryScope delivery;
    krGuard guard(&mutex_);
    VLOG(LOG_TRACE, "[%d %p] %p %d %p %d.", threadId(), this, static_cast<void*>(stmt_.get()),
         index, data, size);
    if (!stmt_ && !statementForBindInt()) {
        VLOG(LOG_WARNING, "[%d %p] Failed.", threadId(), this);
        return 0;
    }
    if (bindLive([&](auto& stmt) { return _bindOn(stmt, index, data, size); }) != 0) {
        VLOG(LOG_WARNING, "[%d %p] failed, %d %p %d %s.", threadId(), this, index, data, size,
             _strunc(sql_).c_str());
    }
    return 0;
}

}  // namespace vorda
}  // namespace zo
