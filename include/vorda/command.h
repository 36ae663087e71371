#ifndef VORDA_COMMAND_H
#define VORDA_COMMAND_H

/// @file
/// Command, the interface of a client's prepared statement.

#include <boost/shared_ptr.hpp>
#include <string>

#include "vorda/export.h"
#include "vorda/reader.h"

namespace zo {
namespace vorda {

/// The client's handle on one prepared statement of the shared engine wrapper, plus one-off
/// SQL. Obtained from Connection::createCommand; stays usable after its connection is gone and
/// across a close, reopen or rebuild of the file (the statement is prepared again from its text
/// on next use; its bindings are then lost).
///
/// Threads: a command may be called from several threads, one call at a time, but its statement,
/// bindings and read position are one for all of them, and its statements run in whatever
/// transaction is open on the database object's handle, so a thread that binds and runs it owns
/// it from its first bind to its reset.
class VORDA_EXPORT Command {
  public:
    virtual ~Command() {}

    /// Prepares sql once. A second call on a command that holds a statement is refused (0,
    /// logged). The engine's code when preparation fails.
    virtual int prepareStatement(std::string sql) = 0;
    /// Runs every statement of sql directly; the prepared statement is not touched. Sum of the
    /// change counts, or a negative code.
    virtual int executeNonQuery(std::string sql) = 0;
    /// Runs the prepared statement (preparing the stored text again when needed). Change count
    /// or a negative code; 0 when there is nothing to run (logged).
    virtual int executeNonQuery() = 0;
    /// Replaces the statement by sql and returns a reader over it; empty when preparing fails.
    virtual boost::shared_ptr<Reader> executeReader(std::string sql) = 0;
    /// A reader over the prepared statement; empty when there is none.
    virtual boost::shared_ptr<Reader> executeReader() = 0;
    /// Resets the statement (all its readers start again) and clears its bindings. Always 0.
    virtual int resetStatement() = 0;
    /// Binds: always 0; a failure (no statement, index out of range, statement not reset) is
    /// only logged. Indices start at 1. Texts and blobs are copied.
    ///@{
    virtual int bindNull(int index) = 0;
    virtual int bind(int index, std::string value) = 0;
    virtual int bind(int index, int value) = 0;
    virtual int bind(int index, long long value) = 0;
    virtual int bind(int index, const void* data, int size) = 0;
    ///@}
};

}  // namespace vorda
}  // namespace zo

#endif
