#ifndef VORDA_READER_IMPL_H
#define VORDA_READER_IMPL_H

/// @file
/// ReaderImpl, the reader behind every Reader.

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vorda/export.h"
#include "vorda/krguard.h"
#include "vorda/reader.h"
#include "vorda/result.h"
#include "vorda/sqlitedb.h"
#include "vorda/thread_annotations.h"
#include "vorda/vorda_stmt.h"

namespace zo {
namespace vorda {

class TransactionState;
struct ColumnNames;

/// The reader behind every Reader. Only CommandImpl creates one, over the command's statement;
/// the read position is that of the statement, shared with the command and its other readers.
///
/// Locking: readRow, setStatement and the getters take the reader's own mutex for their whole
/// run, since they share the current row. The pointer read and readAll touch nothing of the
/// reader but its engine wrapper, transaction and statement, and take no mutex of the reader:
/// setStatement must therefore not run while another thread reads through the same reader (the
/// library's commands hand a reader out with its statement, and never call setStatement). Engine
/// work takes the engine wrapper's mutex, then the statement's; the command's is never taken.
class VORDA_EXPORT ReaderImpl : public Reader {
  public:
    /// A reader without statement: it reads nothing.
    explicit ReaderImpl(boost::shared_ptr<SQLiteDB> db);
    /// A reader of stmt (may be empty). With transaction given (a connection's command), its
    /// reads answer as failures while the connection's transaction is cut (see CommandImpl).
    VORDA_INTERNAL ReaderImpl(boost::shared_ptr<SQLiteDB> db,
                              boost::shared_ptr<TransactionState> transaction,
                              boost::shared_ptr<VordaStmt> stmt);
    ~ReaderImpl() override;
    ReaderImpl(const ReaderImpl&) = delete;
    ReaderImpl& operator=(const ReaderImpl&) = delete;

    /// Makes stmt the statement this reader reads (releasing the one before) and sql the text
    /// its failure lines show; the current row stays. Always 0. See Locking above.
    int setStatement(boost::shared_ptr<VordaStmt> stmt, std::string sql);

    /// True when a row was read into the current row. False at the end of the rows, without a
    /// statement or engine wrapper, and when the read failed (logged at level 1000): the
    /// current row is then empty, so a `while (readRow())` loop always ends.
    bool readRow() override;
    /// True exactly when the engine delivered a row (count is set); false at the end, on
    /// failure (logged) and without statement (count 0). The current row is not touched.
    bool readRowByFixedColumnPointers(int& count, std::vector<const char*>& pointers,
                                      std::vector<unsigned long long>& values) override;
    /// Every remaining row into rows; the statement is reset afterwards. On any failure of the
    /// read rows is emptied (see Reader::readAll). Without statement or engine wrapper rows is
    /// left untouched.
    void readAll(
        int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows)
        override;

    /// Getters of the current row. Without a row: the default, silently. An unknown column:
    /// the default and a level 3000 line "<getter>(): col not found ...".
    ///@{
    bool isNull(std::string name) override;
    bool isNull(int index) override;
    std::string getString(std::string name) override;
    std::string getString(int index) override;
    int getInt(std::string name) override;
    int getInt(int index) override;
    long long getInt64(std::string name) override;
    long long getInt64(int index) override;
    ///@}

  private:
    /// REQUIRES mutex_ held. The cell, or null (after the level 3000 line naming getter). By
    /// name, the last column of that name.
    VORDA_INTERNAL const VordaResult* cellAt(int index, const char* getter) const
        VORDA_REQUIRES(mutex_);
    VORDA_INTERNAL const VordaResult* cellNamed(const std::string& name, const char* getter,
                                                bool quoted) VORDA_REQUIRES(mutex_);
    /// The text of the statement for failure lines: the one setStatement gave, else the
    /// statement's own.
    VORDA_INTERNAL std::string sqlText() const;

    /// Initialised statically: one is made for every object, and objects are made per query.
    krPosixMutex mutex_ = PTHREAD_MUTEX_INITIALIZER;
    const boost::shared_ptr<SQLiteDB> db_;
    const boost::shared_ptr<TransactionState> transaction_;  ///< may be empty
    /// The statement (may be empty) and the text setStatement gave ("" otherwise). Written under
    /// mutex_ but not guarded by it: the pointer read and readAll read them without it (see
    /// Locking above), which the analysis cannot be told.
    ///@{
    boost::shared_ptr<VordaStmt> stmt_;
    std::string sql_;
    ///@}
    /// The current row while hasRow_: its cells in column order (an integer cell without its
    /// text, which getString renders from the value), and the names of its columns (shared with
    /// the statement's other rows, never changed). The cells' buffers are kept for the next row.
    bool hasRow_ VORDA_GUARDED_BY(mutex_);
    RowCells cells_ VORDA_GUARDED_BY(mutex_);
    boost::shared_ptr<const ColumnNames> names_ VORDA_GUARDED_BY(mutex_);
    /// Where the next search by name starts: after the column found last, since callers read the
    /// cells of a row by name mostly in column order; the column found last is tried next, since
    /// a caller often asks isNull and then the value of one column. It only orders the search.
    size_t nextNamed_ VORDA_GUARDED_BY(mutex_);
};

}  // namespace vorda
}  // namespace zo

#endif
