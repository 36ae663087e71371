#ifndef VORDA_VORDA_STMT_IMPL_H
#define VORDA_VORDA_STMT_IMPL_H

/// @file
/// VordaStmtImpl, the statement object behind every VordaStmt.

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/thread_annotations.h"
#include "vorda/vorda_stmt.h"

namespace zo {
namespace vorda {

/// The names of the columns of an engine statement, never changed once made.
struct ColumnNames {
    std::vector<std::string> names;  ///< in column order; "" where the engine gave none
    bool distinct;                   ///< no two columns have the same name
};

/// The statement object behind every VordaStmt. Every operation but getSQL and stmtForRun takes
/// the statement's own mutex, which is always taken after the engine wrapper's mutex, never
/// before. What requires the engine wrapper's mutex says so in words only: a statement does not
/// know its wrapper, so the thread-safety analysis has no name for that mutex here.
/// Destruction finalises a valid engine statement (no log, no lock).
///
/// Bound values and invalidation: a statement remembers whether values bound to it since its
/// last reset were lost, either because it was finalised (a close, reopen or rebuild of the file)
/// after they were bound, or because a bind arrived while it was finalised. Such a statement must
/// not run with the values missing: the engine wrapper answers VORDA_ERR_SCHEMA for its execution
/// until the next reset, which clears the bindings anyway. Likewise a statement can be told that a
/// bind the engine refused since the last reset went unseen by its caller (a command's binds
/// answer 0 whatever the engine says): a parameter then holds another value than the one bound
/// last, and the engine wrapper answers VORDA_ERR_FAILED for its execution until the next reset.
///
/// The bytes of bound texts and blobs are kept by the statement, and the engine reads them there
/// without a copy of its own (see ParameterBytes).
class VORDA_EXPORT VordaStmtImpl : public VordaStmt {
  public:
    /// What the ...IfPrepared binds answer for a finalised statement: nothing was bound.
    static const int kNotPrepared = 1;

    /// A statement of the text sql, not prepared yet (not valid).
    explicit VordaStmtImpl(const std::string& sql);
    ~VordaStmtImpl() override;
    VordaStmtImpl(const VordaStmtImpl&) = delete;
    VordaStmtImpl& operator=(const VordaStmtImpl&) = delete;

    /// Resets, clears the bindings and forgets values lost since the last reset (also when the
    /// statement is not valid).
    int reset() override;
    /// Finalises the engine statement; values bound since the last reset count as lost.
    int finalize() override;
    std::string getSQL() const override;
    /// On a finalised statement these answer 0 and nothing is bound; the value counts as lost.
    ///@{
    int bindNull(int index) override;
    int bind(int index, const std::string& value) override;
    int bind(int index, int value) override;
    int bind(int index, long long value) override;
    int bind(int index, const void* data, int size) override;
    ///@}

    /// The binds above, except that a finalised statement answers kNotPrepared and the value does
    /// not count as lost: the caller prepares the statement again and binds once more.
    ///@{
    VORDA_INTERNAL int bindNullIfPrepared(int index);
    VORDA_INTERNAL int bindIfPrepared(int index, const std::string& value);
    VORDA_INTERNAL int bindIfPrepared(int index, int value);
    VORDA_INTERNAL int bindIfPrepared(int index, long long value);
    VORDA_INTERNAL int bindIfPrepared(int index, const void* data, int size);
    ///@}
    /// Counts values bound since the last reset as lost (a bind that could not land).
    VORDA_INTERNAL void loseBindings();
    /// A bind that the engine refused must not go unseen: the statement is not run until the
    /// next reset (see bindRefused).
    VORDA_INTERNAL void refuseRunsUntilReset();

    /// Installs a freshly prepared engine statement (finalising a valid old one); valid after.
    /// The new engine statement has no values; lost ones stay lost until the next reset.
    /// REQUIRES the engine wrapper's mutex, held by its only caller, the wrapper.
    virtual void stmtSet(sqlite3_stmt* stmt);
    /// The engine statement while valid, else null.
    virtual sqlite3_stmt* stmtGet();
    /// stmtGet() and whether values bound since the last reset were lost. REQUIRES the engine
    /// wrapper's mutex, which every change of the engine statement (stmtSet, and finalize from
    /// the wrapper) holds as well: the statement cannot change meanwhile, so mutex_ is not taken.
    /// A value lost by a bind on another thread at the same moment counts from the next call.
    VORDA_INTERNAL sqlite3_stmt* stmtForRun(bool& bindingsLost);
    /// Whether runs are refused until the next reset (refuseRunsUntilReset). No lock: a refusal on
    /// another thread at the same moment counts from the next call.
    bool bindRefused() const { return bindRefused_.load(std::memory_order_relaxed); }

    /// reset() of a valid statement under a single lock; false, with no line and no change,
    /// when the statement is not valid, so that the engine wrapper prepares it again first.
    VORDA_INTERNAL bool resetIfValid();

    /// REQUIRES the engine wrapper's mutex; stmt is this object's engine statement, stepped to a
    /// row\. The names of its columns, shared by the rows read with it.
    VORDA_INTERNAL const boost::shared_ptr<const ColumnNames>& columnNamesInt(sqlite3_stmt* stmt);

  private:
    /// REQUIRES mutex_ held. One bind: kNotPrepared when finalised (counted as lost when
    /// loseWhenFinalised), else the engine's answer turned into 0 or VORDA_ERR_FAILED (logged
    /// by fail, which receives the engine's result).
    template <typename EngineBind, typename FailureLine>
    VORDA_INTERNAL int bindWith(EngineBind engineBind, FailureLine fail, bool loseWhenFinalised)
        VORDA_REQUIRES(mutex_);
    /// The five binds, each under one lock; loseWhenFinalised as for bindWith.
    ///@{
    VORDA_INTERNAL int bindNullInt(int index, bool loseWhenFinalised);
    VORDA_INTERNAL int bindTextInt(int index, const std::string& value, bool loseWhenFinalised);
    VORDA_INTERNAL int bindIntInt(int index, int value, bool loseWhenFinalised);
    VORDA_INTERNAL int bindInt64Int(int index, long long value, bool loseWhenFinalised);
    VORDA_INTERNAL int bindBlobInt(int index, const void* data, int size, bool loseWhenFinalised);
    ///@}
    /// REQUIRES mutex_ held and the statement valid. Resets it and clears its bindings; each
    /// failure is logged at level 3000 under the name of reset.
    VORDA_INTERNAL void resetEngineStatement() VORDA_REQUIRES(mutex_);
    /// REQUIRES mutex_ held and the statement valid. Binds a copy of size bytes at data to
    /// parameter index as a text (else a blob), kept in the parameter's slots; the engine's
    /// answer.
    VORDA_INTERNAL int bindBytesInt(int index, const char* data, int size, bool text)
        VORDA_REQUIRES(mutex_);

    /// The bytes of one text or blob parameter. The engine binds them without a copy
    /// (SQLITE_STATIC) and reads them until the parameter is bound anew, the statement is reset
    /// or finalised, or the statement object is destroyed (after the engine statement). A bind
    /// writes the slot that the engine does not read and makes it the read one only once the
    /// engine has taken it: a refused bind (the statement is running) leaves the engine reading
    /// the earlier bytes, which are then neither overwritten nor freed.
    struct ParameterBytes {
        /// Storage kept from value to value, written with one copy of the value's bytes.
        struct Slot {
            std::unique_ptr<char[]> bytes;  ///< never null once written: an empty text is not NULL
            size_t capacity = 0;            ///< the size of the storage at bytes
        };
        Slot slots[2];        ///< the two slots of the parameter
        int engineReads = 0;  ///< the slot the engine was last given
    };

    const std::string sql_;
    /// Written under mutex_; atomic so that stmtForRun, which the wrapper calls with its own
    /// mutex held on every step, reads them without taking mutex_ (see there).
    ///@{
    std::atomic<bool> valid_;
    std::atomic<sqlite3_stmt*> stmt_;
    ///@}
    /// A value was bound to the engine statement since the last reset.
    bool boundSinceReset_ VORDA_GUARDED_BY(mutex_);
    std::atomic<bool> bindingsLost_;  ///< a value bound since the last reset is gone
    std::atomic<bool> bindRefused_;   ///< a refused bind since the last reset went unseen
    /// One per parameter of the statement, made by the first text or blob bind and never
    /// resized afterwards (the engine holds pointers into them); its text, and so its parameter
    /// count, is that of every engine statement the object gets.
    std::vector<ParameterBytes> parameterBytes_ VORDA_GUARDED_BY(mutex_);
    /// The column names of the engine statement, and the engine's count of preparing it again
    /// by itself when they were taken. Made again when that count has changed (another
    /// connection changed the schema, which may have changed the names) and forgotten by
    /// stmtSet (another engine statement). Guarded by the engine wrapper's mutex, not by
    /// mutex_: only the wrapper uses them (columnNamesInt, stmtSet), always with its mutex held,
    /// which the analysis cannot name from here.
    ///@{
    boost::shared_ptr<const ColumnNames> columnNames_;
    int columnNamesReprepares_;
    ///@}
    /// Initialised statically: one is made for every object, and objects are made per query.
    krPosixMutex mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace vorda
}  // namespace zo

#endif
