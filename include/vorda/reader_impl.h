#ifndef VORDA_READER_IMPL_H
#define VORDA_READER_IMPL_H

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vorda/export.h"
#include "vorda/reader.h"
#include "vorda/result.h"
#include "vorda/sqlitedb.h"
#include "vorda/vorda_stmt.h"

namespace zo {
namespace vorda {

class TransactionState;

// The reader behind every Reader. Only CommandImpl creates one and hands it the command's
// statement at once; the read position is that of the statement, shared with the command and
// its other readers.
//
// Locking: every operation takes the reader's own mutex for its whole run (never the
// command's); engine work then takes the engine wrapper's mutex, then the statement's.
class VORDA_EXPORT ReaderImpl : public Reader {
  public:
    explicit ReaderImpl(boost::shared_ptr<SQLiteDB> db);
    // A reader of a connection's command: its reads answer as failures while the connection's
    // transaction is cut (see CommandImpl).
    ReaderImpl(boost::shared_ptr<SQLiteDB> db, boost::shared_ptr<TransactionState> transaction);
    ~ReaderImpl() override;
    ReaderImpl(const ReaderImpl&) = delete;
    ReaderImpl& operator=(const ReaderImpl&) = delete;

    // Stores the statement to read and its text (for log lines only); the current row stays.
    // Always 0.
    int setStatement(boost::shared_ptr<VordaStmt> stmt, std::string sql);

    // True when a row was read into the current row. False at the end of the rows, without a
    // statement or engine wrapper, and when the read failed (logged at level 1000): the
    // current row is then empty, so a `while (readRow())` loop always ends.
    bool readRow() override;
    // True exactly when the engine delivered a row (count is set); false at the end, on
    // failure (logged) and without statement (count 0). The current row is not touched.
    bool readRowByFixedColumnPointers(int& count, std::vector<const char*>& pointers,
                                      std::vector<unsigned long long>& values) override;
    // Appends every remaining row; the statement is reset afterwards. Without statement or
    // engine wrapper rows is left untouched.
    void readAll(
        int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >& rows)
        override;

    // Getters of the current row. Without a row: the default, silently. An unknown column:
    // the default and a level 3000 line "<getter>(): col not found ...".
    bool isNull(std::string name) override;
    bool isNull(int index) override;
    std::string getString(std::string name) override;
    std::string getString(int index) override;
    int getInt(std::string name) override;
    int getInt(int index) override;
    long long getInt64(std::string name) override;
    long long getInt64(int index) override;

  private:
    // REQUIRES mutex_ held. The cell, or null (after the level 3000 line naming getter).
    const VordaResult* cellAt(int index, const char* getter) const;
    const VordaResult* cellNamed(const std::string& name, const char* getter, bool quoted);

    // A cell of the current row found by name.
    struct NamedCell {
        std::string name;
        const VordaResult* cell;
    };

    pthread_mutex_t mutex_;
    const boost::shared_ptr<SQLiteDB> db_;
    const boost::shared_ptr<TransactionState> transaction_;  // may be empty
    std::string sql_;
    boost::shared_ptr<VordaStmt> stmt_;
    boost::shared_ptr<VordaSQLiteResult> row_;
    // The cells found by name in the current row object, in the order they were asked for
    // since the row was read, and the position of the next: a caller that reads the cells of
    // every row by name asks for the same names in the same order, and a row refilled in place
    // keeps its cells where they were. Forgotten by readRow whenever the row object changes.
    std::vector<NamedCell> namedCells_;
    size_t nextNamed_;
};

}  // namespace vorda
}  // namespace zo

#endif
