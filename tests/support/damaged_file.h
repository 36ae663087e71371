#ifndef VORDA_TESTS_DAMAGED_FILE_H
#define VORDA_TESTS_DAMAGED_FILE_H

// Ways to damage a database file on disk, for tests of recovery. Each returns true when the
// file was changed as asked (false with a gtest failure recorded otherwise).

#include <stdint.h>

#include <string>
#include <vector>

namespace vorda_test {

// Writes `bytes` bytes of garbage (a fixed pattern, never a valid header) at offset.
bool writeGarbage(const std::string& path, int64_t offset, int64_t bytes);
// Garbage over the first 100 bytes: the file is no longer recognised as a database.
bool damageHeader(const std::string& path);
// Garbage over the whole of page `page` (1-based) of a file with pages of pageSize bytes.
bool damagePage(const std::string& path, int page, int pageSize = 4096);
// Cuts the file at offset bytes.
bool truncateAt(const std::string& path, int64_t offset);
// Cuts the file to 0 bytes.
bool cutToZero(const std::string& path);
// Puts a hot rollback journal beside path that belongs to another database: the next opener
// of path rolls foreign pages into it. path must be a database of at least one page.
bool writeForeignHotJournal(const std::string& path);

// The size of a file in bytes, -1 when it does not exist.
int64_t fileSize(const std::string& path);
// Whether a file exists.
bool fileExists(const std::string& path);
// The whole content of a file ("" when missing).
std::string readFile(const std::string& path);
// File descriptors of this process open on path (-1 when they cannot be listed).
int openDescriptors(const std::string& path);
// The names of the files in the folder of database other than the database itself and its
// rollback journal, write-ahead log and shared memory, sorted: what else was left there.
std::vector<std::string> strayFilesBeside(const std::string& database);

}  // namespace vorda_test

#endif
