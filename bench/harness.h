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
    // The open workload's file with about 20 MB of rows more, made by the first pass that opens
    // it (largeOpenFile below): only the variants of the integrity check read it.
    std::string largeFile;
    int opens;  // open-check-close cycles per open pass; a tenth of them (at least one) on
                // largeFile
};

// Opens of largeFile per pass.
int largeOpens(const Context& context);
// context.largeFile, made first when it is not there yet.
const std::string& largeOpenFile(const Context& context);

class Pass {
  public:
    virtual ~Pass() {}
    // The measured pass: what it read, or for writes what it wrote.
    virtual Tally run() = 0;
    // What the pass achieved, found after run() outside the measurement; by default the tally
    // run() returned. A writing pass reads its file back.
    virtual Tally outcome(const Tally& ran) { return ran; }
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
    std::string workload;  // a name of kWorkloads in main.cpp
    std::string system;    // a baseline, "sqlitecpp", or "vorda..."
    std::function<std::unique_ptr<Pass>(const Context&)> make;

    std::string name() const { return workload + "/" + system; }
};

// The maker of a Variant whose pass is a P built from the context.
template <typename P>
std::function<std::unique_ptr<Pass>(const Context&)> makePass() {
    return [](const Context& context) { return std::unique_ptr<Pass>(new P(context)); };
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
