#ifndef VORDA_READER_H
#define VORDA_READER_H

/// @file
/// Reader, the interface through which a client reads the rows of a command's statement.

#include <string>
#include <utility>
#include <vector>

#include "vorda/export.h"

namespace zo {
namespace vorda {

/// Reads the rows of a command's prepared statement. Obtained from Command::executeReader.
/// The read position is that of the statement shared with the command and its other readers.
/// Getters never fail: a missing row or column gives the default (true, "", 0, 0).
///
/// Threads: a reader may be called from several threads, but each read moves the position that
/// it shares with its command and the command's other readers, and reads in whatever transaction
/// is open on the database object's handle, so a query's rows belong to the one thread that
/// reads them.
class VORDA_EXPORT Reader {
  public:
    virtual ~Reader() {}

    /// Reads the next row into the current row. True when a row was read; false at the end of
    /// the rows and when the read failed (the failure is logged; the current row is then empty).
    virtual bool readRow() = 0;
    /// Delivers the next row as pointers into the engine's own buffers: per column a null
    /// pointer and the integer in values[i], a pointer to the text (NULL: an empty string owned
    /// by the library), or the blob's bytes and its length in values[i]. The caller sizes both
    /// vectors (values at least as large as pointers); at most pointers.size() columns are
    /// delivered, their number in count. True when a row was delivered.
    ///
    /// The pointers are valid until this reader's next read or the statement's next reset (by
    /// this reader, its command or another reader of it), and only while no other thread closes,
    /// reopens or rebuilds the database: each of those finalises the statement, which frees the
    /// engine's buffers. A caller that shares the database object with other threads copies what
    /// it keeps before it lets them go on.
    virtual bool readRowByFixedColumnPointers(int& count, std::vector<const char*>& pointers,
                                              std::vector<unsigned long long>& values) = 0;
    /// Copies every remaining row into rows (per row: texts and 64-bit integers per column) and
    /// leaves the statement reset. expectedRows > 0 only reserves room.
    ///
    /// All or nothing: when a read fails on the way (a damaged page, an I/O error, a closed
    /// database, a transaction of the connection that is cut), rows is left empty, whatever it
    /// held before and however many rows were read, and the failure is logged at level 1000. So
    /// rows never holds part of the rows as if they were all of them; an empty rows means that
    /// the query has no further row, or that the read failed (the log tells which).
    virtual void readAll(
        int expectedRows,
        std::vector<std::pair<std::vector<std::string>, std::vector<unsigned long long> > >&
            rows) = 0;
    /// Whether the current row's cell, by column name or by index (from 0), is NULL.
    ///@{
    virtual bool isNull(std::string name) = 0;
    virtual bool isNull(int index) = 0;
    ///@}
    /// The text of a cell: an integer's in decimal; a REAL, TEXT or BLOB cell's up to its first
    /// zero byte; "" for NULL.
    ///@{
    virtual std::string getString(std::string name) = 0;
    virtual std::string getString(int index) = 0;
    ///@}
    /// The low 32 bits of an integer cell; 0 for REAL, TEXT, BLOB and NULL cells.
    ///@{
    virtual int getInt(std::string name) = 0;
    virtual int getInt(int index) = 0;
    ///@}
    /// The integer of an integer cell; 0 for REAL, TEXT, BLOB and NULL cells.
    ///@{
    virtual long long getInt64(std::string name) = 0;
    virtual long long getInt64(int index) = 0;
    ///@}
};

}  // namespace vorda
}  // namespace zo

#endif
