#ifndef VORDA_BENCH_HARNESS_H
#define VORDA_BENCH_HARNESS_H

// What the benchmark program runs: variants (one system doing one workload in one way), each
// as a pass object whose constructor does the unmeasured setup and whose run() is the
// measured pass.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workload.h"

namespace vordabench {

// Everything a pass may need, built once per run of the program.
struct Context {
    const DataSet* data;
    std::string directory;  // scratch folder of the database files
    std::string readFile;   // the filled item file the point queries and scans read
    std::string openFile;   // the file of the open workload
    int opens;              // open-check-close cycles per pass of the open workload
};

// The open workloads on files of growing size: ten tables of 200-byte rows, in all about this
// many MB ("open-0.2mb", ...). Each file is made by the first pass that opens it.
const double kOpenFileMegabytes[] = {0.2, 2, 20, 100};
const int kOpenFileSizes = sizeof kOpenFileMegabytes / sizeof kOpenFileMegabytes[0];
std::string sizedOpenWorkload(int size);
// The file of size (an index of kOpenFileMegabytes), made first when it is not there yet.
std::string sizedOpenFile(const Context& context, int size);
// Opens per pass of size: fewer the larger the file.
int sizedOpens(const Context& context, int size);

// The thread workloads: lookups by id, and inserts in transactions of kRowsPerTransaction rows,
// from each of these many threads at once ("lookup-4t", "insert-4t"); every thread does its
// share of one fixed amount of work.
const int kThreadCounts[] = {1, 2, 4, 8};
const int kRowsPerTransaction = 10;
std::string threadWorkload(const char* kind, int threads);
// The rows a pass of an insert workload inserts (the first of the data set), as many for every
// thread count.
int threadInserts(const Context& context);
// Runs body(0) .. body(threads - 1), each on a thread of its own, all at once, and returns the
// sum of what they tallied.
Tally onThreads(int threads, const std::function<Tally(int)>& body);

class Pass {
  public:
    virtual ~Pass() {}
    // The measured pass: what it read, or for writes what it wrote.
    virtual Tally run() = 0;
    // What the pass achieved, found after run() outside the measurement; by default the tally
    // run() returned. A writing pass reads its file back.
    virtual Tally outcome(const Tally& ran) { return ran; }
    // For an open workload, the engine's memory that one open database holds (its page cache
    // the bulk of it), found outside the measurement by one more open; -1 for the others.
    virtual long long heldBytes() { return -1; }
};

// The baselines, all on the SQLite C API: the one that does what the library must do for its
// callers (every workload has it), and the one written as a raw user writes it, who owns the
// buffers and knows the column types (every workload that reads or writes items has it). The
// third is the raw user's code with the REAL column alone in the library's form, bound as its
// decimal text and read as the engine's text of it: what the library's variants cost beyond it
// is the library's own work, what it costs beyond the raw user's is the engine's conversions
// between the REAL and its text.
const char* const kBaseline = "sqlite";
const char* const kUserBaseline = "sqlite:user";
const char* const kUserTextBaseline = "sqlite:user+text";

struct Variant {
    std::string workload;  // a name of the workloads in main.cpp
    std::string system;    // a baseline, "sqlitecpp", or "vorda..."
    std::function<std::unique_ptr<Pass>(const Context&)> make;

    std::string name() const { return workload + "/" + system; }
};

// The maker of a Variant whose pass is a P built from the context.
template <typename P>
std::function<std::unique_ptr<Pass>(const Context&)> makePass() {
    return [](const Context& context) { return std::unique_ptr<Pass>(new P(context)); };
}

// The maker of a P built from the context and the thread count of a thread workload.
template <typename P>
std::function<std::unique_ptr<Pass>(const Context&)> makeThreadPass(int threads) {
    return [threads](const Context& context) {
        return std::unique_ptr<Pass>(new P(context, threads));
    };
}

// The maker of a P built from the path and the opens per pass of the open workload's file, or
// (size >= 0) of the sized one of size.
template <typename P>
std::function<std::unique_ptr<Pass>(const Context&)> makeOpenPass(int size = -1) {
    return [size](const Context& context) {
        return std::unique_ptr<Pass>(
            new P(size < 0 ? context.openFile : sizedOpenFile(context, size),
                  size < 0 ? context.opens : sizedOpens(context, size)));
    };
}

// The variants of each system, in the order they are reported.
void addSqliteVariants(std::vector<Variant>& variants);
void addSqliteCppVariants(std::vector<Variant>& variants);
void addVordaVariants(std::vector<Variant>& variants);

// What a correct pass of a workload gives, and what it counts per pass ("rows", ...).
Tally expectedTally(const std::string& workload, const Context& context);
long long unitsPerPass(const std::string& workload, const Context& context);
const char* unitName(const std::string& workload);

}  // namespace vordabench

#endif
