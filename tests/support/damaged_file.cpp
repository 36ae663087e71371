/*
 * Damages and inspects files on disk directly, past any SQLite handle that has them open.
 * Overwriting goes through writeGarbage and shortening through truncateAt; each records a gtest
 * failure besides returning false. The foreign journal is instead produced by SQLite itself, from
 * an unfinished transaction on a scratch database beside the target. The inspecting functions
 * change nothing and mostly signal trouble through their return value.
 */
#include "damaged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace vorda_test {

namespace {

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
        return false;
    }
    // Inserting an empty source sets the stream's failbit, so copying an empty file returns false.
    out << in.rdbuf();
    return static_cast<bool>(out);
}

bool exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace

bool writeGarbage(const std::string& path, int64_t offset, int64_t bytes) {
    // Without O_CREAT a missing file is a failure, and without O_TRUNC the bytes outside the range
    // stay as they were.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    std::vector<unsigned char> garbage(static_cast<size_t>(bytes));
    for (size_t i = 0; i < garbage.size(); ++i) {
        // Byte 0 is 0xA5 and byte 1 is 0xA5 ^ 0x25 = 0x80, whereas a SQLite header starts with the
        // letter S (0x53).
        garbage[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
    }
    bool ok =
        pwrite(fd, garbage.data(), garbage.size(), offset) == static_cast<ssize_t>(garbage.size());
    // fsync stands before "&& ok" so that it runs even after a short write, which itself counts as
    // failure.
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok) {
        ADD_FAILURE() << "cannot write garbage into " << path;
    }
    return ok;
}

bool damageHeader(const std::string& path) {
    return writeGarbage(path, 0, 100);
}

bool damagePage(const std::string& path, int page, int pageSize) {
    // Page 3 of 4096-byte pages starts at 2 * 4096 = 8192. The cast comes before the
    // multiplication so that large offsets don't overflow int.
    return writeGarbage(path, static_cast<int64_t>(page - 1) * pageSize, pageSize);
}

bool truncateAt(const std::string& path, int64_t offset) {
    if (truncate(path.c_str(), offset) != 0) {
        ADD_FAILURE() << "cannot truncate " << path;
        return false;
    }
    return true;
}

bool cutToZero(const std::string& path) {
    return truncateAt(path, 0);
}

bool writeForeignHotJournal(const std::string& path) {
    // A journal is hot when it exists with a valid header, the database is not empty and no
    // connection holds a lock on it. Take one from a write transaction of another database
    // that is still under way; without syncs the header's page count says "up to the end".
    const std::string foreign = path + ".foreign";
    // A scratch file left by an interrupted run would make the CREATE TABLE below fail.
    unlink(foreign.c_str());
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(foreign.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK;
    ok = ok && exec(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;") &&
         exec(db,
              "CREATE TABLE foreign_rows(x); INSERT INTO foreign_rows VALUES "
              "(randomblob(3000)), (randomblob(3000)), (randomblob(3000));") &&
         // Touches the schema page and the table's root page, so both are in the journal.
         exec(db, "BEGIN; CREATE TABLE more_rows(y); DELETE FROM foreign_rows;");
    // The copy must precede the close, which rolls the transaction back and removes the journal.
    // After a failed step the copy is skipped, but the close and the unlinks still run.
    ok = ok && copyFile(foreign + "-journal", path + "-journal");
    sqlite3_close(db);
    unlink(foreign.c_str());
    unlink((foreign + "-journal").c_str());
    if (ok && fileSize(path + "-journal") <= 512) {
        ADD_FAILURE() << "the foreign journal holds no pages";
        ok = false;
    }
    return ok;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    // Any stat failure gives -1, while an empty file gives 0 and so still exists for fileExists.
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool fileExists(const std::string& path) {
    return fileSize(path) >= 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int openDescriptors(const std::string& path) {
    int found = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminating null, hence the explicit length. The link holds an
        // absolute, resolved path, so path must be given in that form to match.
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) {
            ++found;
        }
    }
    closedir(dir);
    return found;
}

std::vector<std::string> strayFilesBeside(const std::string& database) {
    const size_t slash = database.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : database.substr(0, slash);
    const std::string name = slash == std::string::npos ? database : database.substr(slash + 1);
    std::vector<std::string> stray;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << folder;
        return stray;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == name || file == name + "-journal" ||
            file == name + "-wal" || file == name + "-shm") {
            continue;
        }
        stray.push_back(file);
    }
    closedir(dir);
    // readdir returns entries in no fixed order.
    std::sort(stray.begin(), stray.end());
    return stray;
}

}  // namespace vorda_test
