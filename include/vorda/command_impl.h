#ifndef VORDA_COMMAND_IMPL_H
#define VORDA_COMMAND_IMPL_H

/// @file
/// CommandImpl, the command behind every Command.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "vorda/command.h"
#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/reader.h"
#include "vorda/sqlitedb.h"
#include "vorda/thread_annotations.h"
#include "vorda/vorda_stmt.h"

namespace zo {
namespace vorda {

class TransactionState;
class VordaStmtImpl;

/// The command behind every Command: one statement of the shared engine wrapper, prepared once
/// from a text the command remembers, plus one-off SQL.
///
/// The statement keeps its position and bindings between calls; nothing here resets it
/// implicitly. After a close, reopen or rebuild of the file the engine wrapper prepares the
/// statement again from its text on next use. A bind then lands in the statement prepared
/// again; values bound before the close, reopen or rebuild are gone, and the statement is not
/// run without them: its execution and reads answer VORDA_ERR_SCHEMA until resetStatement().
/// Readers share the statement: resetStatement() sends them all back to the first row.
///
/// A command made by a connection belongs to that connection's transactions: while one of them
/// is cut (its engine handle was closed or replaced), the command's executions and its readers'
/// reads answer VORDA_ERR_SCHEMA until the connection rolls back.
///
/// Locking: every operation but construction and destruction holds the command's mutex for
/// its whole run (its entry line is written before). Lock order: command, engine wrapper,
/// statement. Readers handed out do not take this mutex.
class VORDA_EXPORT CommandImpl : public Command {
  public:
    /// db may be empty: the command then exists, but its operations do nothing (logged).
    explicit CommandImpl(boost::shared_ptr<SQLiteDB> db);
    /// A command of the connection whose transactions transaction follows (may be empty).
    VORDA_INTERNAL CommandImpl(boost::shared_ptr<SQLiteDB> db,
                               boost::shared_ptr<TransactionState> transaction);
    ~CommandImpl() override;
    CommandImpl(const CommandImpl&) = delete;
    CommandImpl& operator=(const CommandImpl&) = delete;

    /// 0 once prepared; VORDA_ERR_FAILED (level 3000 "Failed.") when a statement is held
    /// already, which stays as it was; 0 (the same line) without engine wrapper; the engine's
    /// negative code when preparing fails (the text is kept for a later executeNonQuery() or
    /// executeReader()).
    int prepareStatement(std::string sql) override;
    /// Runs every statement of sql; the prepared statement and its text are not touched. The
    /// sum of change counts or a negative code (VORDA_ERR_SCHEMA while the connection's
    /// transaction is cut); 0 without engine wrapper.
    int executeNonQuery(std::string sql) override;
    /// Runs the statement, preparing the remembered text first when none is held ("Refresh.").
    /// The change count, a negative code (VORDA_ERR_SCHEMA when bound values were lost or the
    /// connection's transaction is cut; VORDA_ERR_FAILED, without running, when the engine
    /// refused a bind since the last reset), or 0 when there is nothing to run (level 3000).
    int executeNonQuery() override;
    /// Finalises the held statement and prepares sql in its place. A reader over it, an
    /// unusable reader without engine wrapper, or empty when preparing fails (the command then
    /// holds no statement).
    boost::shared_ptr<Reader> executeReader(std::string sql) override;
    /// A reader over the held statement (preparing the remembered text when none is held), or
    /// empty when there is nothing to read.
    boost::shared_ptr<Reader> executeReader() override;
    /// Resets the statement and clears its bindings. Always 0.
    int resetStatement() override;
    /// Always 0; a missing statement or a refused bind is only logged at level 3000 (after a
    /// refused bind the statement does not run until resetStatement). A statement that a close,
    /// reopen or rebuild finalised is prepared again first, so the value lands.
    ///@{
    int bindNull(int index) override;
    int bind(int index, std::string value) override;
    int bind(int index, int value) override;
    int bind(int index, long long value) override;
    int bind(int index, const void* data, int size) override;
    ///@}

    /// executeNonQuery() for the statement of the connection's transaction that the command
    /// runs in role (the connection's begin, commit and rollback commands).
    VORDA_INTERNAL int executeNonQueryAs(SQLiteDB::TransactionRole role);

  private:
    /// REQUIRES mutex_ held, a statement held. Binds through bind (one of VordaStmtImpl's
    /// ...IfPrepared binds) and, when the statement was finalised, prepares it again and binds
    /// once more; a value that still cannot land counts as lost. bind's result otherwise; a
    /// refusal of the engine keeps the statement from running until the next reset.
    template <typename Bind>
    VORDA_INTERNAL int bindLive(Bind bind) VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held. Whether a statement is held for a bind, preparing the remembered
    /// text when none is; false (the value is dropped, and remembered as such) otherwise. The
    /// binds call it only when no statement is held.
    VORDA_INTERNAL bool statementForBindInt() VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held, a statement just prepared from the remembered text. Values bound
    /// and dropped before it count as lost in it (its execution then refuses until a reset).
    VORDA_INTERNAL void preparedAgainInt() VORDA_REQUIRES(mutex_);

    /// Initialised statically: one is made for every object, and objects are made per query.
    krPosixMutex mutex_ = PTHREAD_MUTEX_INITIALIZER;
    const boost::shared_ptr<SQLiteDB> db_;
    const boost::shared_ptr<TransactionState> transaction_;  ///< empty: belongs to no connection
    /// Empty until a preparation succeeds.
    boost::shared_ptr<VordaStmt> stmt_ VORDA_GUARDED_BY(mutex_);
    std::string sql_ VORDA_GUARDED_BY(mutex_);    ///< text of the last preparation attempted
    bool bindsDropped_ VORDA_GUARDED_BY(mutex_);  ///< a bind found no statement since the reset
};

}  // namespace vorda
}  // namespace zo

#endif
