// vorda_bench: the same workloads through libvorda, the SQLite C API and SQLiteCpp, in one run.
//
//   vorda_bench [--rows=N] [--lookups=N] [--opens=N] [--repetitions=N] [--max-file-mb=N]
//               [--dir=PATH] [--benchmark_* flags]
//       Time mode: every variant's pass runs N repetitions (default 5) under Google Benchmark;
//       the table gives the median time per row and its ratios to the raw SQLite baselines,
//       and a second table the engine's memory that one open database holds. The open
//       workloads of files larger than --max-file-mb (default 100) are left out.
//   vorda_bench --list [--callgrind] [--max-file-mb=N]
//       The names of the variants, one a line; with --callgrind those measured in instructions.
//   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no
//           vorda_bench --callgrind --variant=NAME [--rows=N] ...
//       Instruction mode: the variant's pass runs once; only the pass is instrumented and
//       counted, and callgrind dumps its count under the variant's name. One variant per
//       process: callgrind's counters are exact only for the first dump of a process.
//   vorda_bench --callgrind-report FILE...
//       Reads those dumps and prints instructions per row and the ratios to the baselines.
//
// Every pass checks what it read or wrote against the data set; a pass that got it wrong is
// reported and makes the program exit with status 1.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vordabench {

namespace {

// What a workload's pass is made of: one unit per row of the data set, per looked-up id, per
// open, or per row inserted by the thread workloads.
enum Unit { ROWS, LOOKUPS, OPENS, SIZED_OPENS, THREAD_INSERTS };

struct Workload {
    std::string name;
    Unit unit;
    int size;       // SIZED_OPENS: the index of the file's size in kOpenFileMegabytes
    bool timeOnly;  // measured in time only: threads run one at a time under callgrind
};

// Every workload, in the order of the result table.
const std::vector<Workload>& _workloads() {
    static const std::vector<Workload> workloads = [] {
        std::vector<Workload> all = {
            {"insert", ROWS, 0, false},        // every row in one transaction, one statement
            {"point", LOOKUPS, 0, false},      // lookups by id on one prepared statement
            {"query", LOOKUPS, 0, false},      // lookups by id, each on a statement of its own
            {"query-sql", LOOKUPS, 0, false},  // the same with the id in the SQL text
            {"scan", ROWS, 0, false},          // every cell of every row, one statement
            {"scan-fresh", ROWS, 0, false},    // the same on a statement made for the pass
            {"open", OPENS, 0, false},         // open, schema check, close
            {"open-check", OPENS, 0, false},   // the master's open with the integrity check
        };
        for (int size = 0; size < kOpenFileSizes; ++size) {
            all.push_back({sizedOpenWorkload(size), SIZED_OPENS, size, false});
        }
        for (const char* kind : {"lookup", "insert"}) {
            for (int threads : kThreadCounts) {
                all.push_back({threadWorkload(kind, threads),
                               kind[0] == 'l' ? LOOKUPS : THREAD_INSERTS, 0, true});
            }
        }
        return all;
    }();
    return workloads;
}

const Workload& _workload(const std::string& name) {
    for (const Workload& known : _workloads()) {
        if (name == known.name) {
            return known;
        }
    }
    fail("a variant of an unknown workload: " + name);
}

// The file of the sized open workload of size in directory.
std::string _sizedOpenPath(const std::string& directory, int size) {
    char name[64];
    std::snprintf(name, sizeof name, "/open-%gmb.db", kOpenFileMegabytes[size]);
    return directory + name;
}

}  // namespace

std::string sizedOpenWorkload(int size) {
    char name[64];
    std::snprintf(name, sizeof name, "open-%gmb", kOpenFileMegabytes[size]);
    return name;
}

std::string sizedOpenFile(const Context& context, int size) {
    const std::string path = _sizedOpenPath(context.directory, size);
    if (access(path.c_str(), F_OK) != 0) {
        createSizedOpenFile(path, kOpenFileMegabytes[size]);
    }
    return path;
}

int sizedOpens(const Context& context, int size) {
    static const int kDivisors[kOpenFileSizes] = {1, 2, 10, 40};
    return std::max(1, context.opens / kDivisors[size]);
}

std::string threadWorkload(const char* kind, int threads) {
    return std::string(kind) + "-" + std::to_string(threads) + "t";
}

int threadInserts(const Context& context) {
    return std::max(kRowsPerTransaction, static_cast<int>(context.data->items.size()) / 10);
}

Tally onThreads(int threads, const std::function<Tally(int)>& body) {
    std::vector<Tally> tallies(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int k = 0; k < threads; ++k) {
        running.emplace_back([&tallies, &body, k] { tallies[static_cast<size_t>(k)] = body(k); });
    }
    Tally sum;
    for (int k = 0; k < threads; ++k) {
        running[static_cast<size_t>(k)].join();
        const Tally& part = tallies[static_cast<size_t>(k)];
        sum.rows += part.rows;
        sum.integers += part.integers;
        sum.textBytes += part.textBytes;
        sum.nulls += part.nulls;
    }
    return sum;
}

Tally expectedTally(const std::string& workload, const Context& context) {
    switch (_workload(workload).unit) {
        case LOOKUPS:
            return context.data->expectedLookups();
        case OPENS:
        case SIZED_OPENS: {
            Tally tally;
            tally.rows = unitsPerPass(workload, context);
            return tally;
        }
        case THREAD_INSERTS:
            return context.data->expectedScan(static_cast<size_t>(threadInserts(context)));
        case ROWS:
            break;
    }
    return context.data->expectedScan();
}

long long unitsPerPass(const std::string& workload, const Context& context) {
    const Workload& known = _workload(workload);
    switch (known.unit) {
        case LOOKUPS:
            return static_cast<long long>(context.data->ids.size());
        case OPENS:
            return context.opens;
        case SIZED_OPENS:
            return sizedOpens(context, known.size);
        case THREAD_INSERTS:
            return threadInserts(context);
        case ROWS:
            break;
    }
    return static_cast<long long>(context.data->items.size());
}

const char* unitName(const std::string& workload) {
    switch (_workload(workload).unit) {
        case LOOKUPS:
            return "lookup";
        case OPENS:
        case SIZED_OPENS:
            return "open";
        case THREAD_INSERTS:
        case ROWS:
            break;
    }
    return "row";
}

namespace {

struct Options {
    int rows = 100000;
    int lookups = -1;  // as many as rows
    int opens = 200;
    int repetitions = 5;
    double maxFileMegabytes = 100;  // the sized open workloads of larger files are left out
    std::string directory;
    bool callgrind = false;
    std::string variant;
    std::vector<std::string> reportFiles;
    bool report = false;
    bool list = false;
};

bool _intOption(const char* arg, const char* name, int& out) {
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') {
        return false;
    }
    out = std::atoi(arg + length + 1);
    if (out <= 0) {
        fail(std::string("bad value: ") + arg);
    }
    return true;
}

// Takes the program's own options out of argv and leaves Google Benchmark's.
Options _parse(int& argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options.report) {
            options.reportFiles.push_back(arg);
        } else if (_intOption(arg, "--rows", options.rows) ||
                   _intOption(arg, "--lookups", options.lookups) ||
                   _intOption(arg, "--opens", options.opens) ||
                   _intOption(arg, "--repetitions", options.repetitions)) {
        } else if (std::strncmp(arg, "--max-file-mb=", 14) == 0) {
            options.maxFileMegabytes = std::atof(arg + 14);
        } else if (std::strncmp(arg, "--dir=", 6) == 0) {
            options.directory = arg + 6;
        } else if (std::strncmp(arg, "--variant=", 10) == 0) {
            options.variant = arg + 10;
        } else if (std::strcmp(arg, "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(arg, "--callgrind") == 0) {
            options.callgrind = true;
        } else if (std::strcmp(arg, "--callgrind-report") == 0) {
            options.report = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (options.lookups < 0) {
        options.lookups = options.rows;
    }
    return options;
}

// The variants the options ask for: without the sized opens of files beyond their limit, and
// in instruction mode without the workloads measured in time only.
std::vector<Variant> _variants(const Options& options) {
    std::vector<Variant> variants;
    addSqliteVariants(variants);
    addSqliteCppVariants(variants);
    addVordaVariants(variants);
    for (const Variant& variant : variants) {
        _workload(variant.workload);  // fails for a workload missing from the table
    }
    // Reported by workload, the baselines first, in the order above within a workload.
    std::vector<Variant> sorted;
    for (const Workload& workload : _workloads()) {
        if ((workload.unit == SIZED_OPENS &&
             kOpenFileMegabytes[workload.size] > options.maxFileMegabytes) ||
            (workload.timeOnly && options.callgrind)) {
            continue;
        }
        for (const Variant& variant : variants) {
            if (variant.workload == workload.name) {
                sorted.push_back(variant);
            }
        }
    }
    return sorted;
}

bool _checked(const Variant& variant, const Context& context, const Tally& got) {
    const Tally expected = expectedTally(variant.workload, context);
    if (got == expected) {
        return true;
    }
    std::cerr << "CHECK FAILED: " << variant.name() << " got " << got.describe() << "; expected "
              << expected.describe() << std::endl;
    return false;
}

// One line of the result table per variant: a cost per unit and its ratios to the baselines.
struct Line {
    std::string workload;
    std::string system;
    double perUnit;
    bool failed;
};

// The cost per unit of each workload's baseline that did not fail.
std::map<std::string, double> _baseline(const std::vector<Line>& lines, const char* system) {
    std::map<std::string, double> costs;
    for (const Line& line : lines) {
        if (line.system == system && !line.failed) {
            costs[line.workload] = line.perUnit;
        }
    }
    return costs;
}

void _printRatio(const std::map<std::string, double>& baseline, const Line& line) {
    auto base = baseline.find(line.workload);
    if (base != baseline.end() && base->second > 0) {
        std::printf(" %10.3f", line.perUnit / base->second);
    } else {
        std::printf(" %10s", "-");
    }
}

void _printTable(const std::vector<Line>& lines, const char* costName, const char* format) {
    const std::map<std::string, double> baseline = _baseline(lines, kBaseline);
    const std::map<std::string, double> user = _baseline(lines, kUserBaseline);
    const std::map<std::string, double> userText = _baseline(lines, kUserTextBaseline);
    std::printf("\n%-10s %-22s %-6s %14s %10s %10s %10s\n", "workload", "variant", "per", costName,
                "vs sqlite", "vs user", "vs u+text");
    for (const Line& line : lines) {
        std::printf("%-10s %-22s %-6s ", line.workload.c_str(), line.system.c_str(),
                    unitName(line.workload));
        if (line.failed) {
            std::printf("%14s %10s %10s %10s\n", "CHECK FAILED", "-", "-", "-");
            continue;
        }
        std::printf(format, line.perUnit);
        _printRatio(baseline, line);
        _printRatio(user, line);
        _printRatio(userText, line);
        std::printf("\n");
    }
    std::printf(
        "(vs sqlite: the C API doing what the library must do; vs user: the C API as a "
        "raw user writes it; vs u+text: the raw user's code with the REAL bound and read as "
        "text)\n");
}

// The scratch folder and the two shared files; removed again by the destructor.
class Files {
  public:
    Files(const Options& options, const DataSet& data) {
        if (options.directory.empty()) {
            const char* tmp = getenv("TMPDIR");
            std::string pattern =
                std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorda-bench-XXXXXX";
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (mkdtemp(buffer.data()) == nullptr) {
                fail("cannot create a scratch folder");
            }
            directory_ = buffer.data();
            owned_ = true;
        } else {
            directory_ = options.directory;
        }
        readFile_ = directory_ + "/read.db";
        openFile_ = directory_ + "/open.db";
        createFilledItemFile(readFile_, data);
        createOpenFile(openFile_);
    }
    ~Files() {
        removeDatabaseFile(readFile_);
        removeDatabaseFile(openFile_);
        for (int size = 0; size < kOpenFileSizes; ++size) {
            removeDatabaseFile(_sizedOpenPath(directory_, size));
        }
        if (owned_) {
            rmdir(directory_.c_str());
        }
    }
    Context context(const DataSet& data, int opens) const {
        return Context{&data, directory_, readFile_, openFile_, opens};
    }

  private:
    std::string directory_;
    std::string readFile_;
    std::string openFile_;
    bool owned_ = false;
};

// Keeps the median of the repetitions (or the single run) of every benchmark while the console
// reporter prints its usual lines.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((median || single) && !run.error_occurred && run.iterations > 0) {
                seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per pass, or a negative number when the benchmark did not finish.
    double secondsPerPass(const std::string& name) const {
        auto found = seconds_.find(name);
        return found != seconds_.end() ? found->second : -1.0;
    }

  private:
    std::map<std::string, double> seconds_;
};

int _timeMode(const Options& options, int argc, char** argv) {
    const DataSet data(options.rows, options.lookups);
    Files files(options, data);
    const Context context = files.context(data, options.opens);
    const std::vector<Variant> variants = _variants(options);
    std::map<std::string, bool> failed;     // by variant name: the pass read or wrote wrong data
    std::map<std::string, long long> held;  // by variant name: Pass::heldBytes, when it has any

    for (const Variant& variant : variants) {
        benchmark::RegisterBenchmark(
            variant.name().c_str(),
            [&variant, &context, &failed, &held](benchmark::State& state) {
                std::unique_ptr<Pass> pass = variant.make(context);
                Tally ran;
                for (auto _ : state) {
                    ran = pass->run();
                }
                if (!_checked(variant, context, pass->outcome(ran))) {
                    failed[variant.name()] = true;
                    state.SkipWithError("the pass read or wrote the wrong data");
                }
                if (held.count(variant.name()) == 0) {
                    held[variant.name()] = pass->heldBytes();
                }
            })
            ->Iterations(1)
            ->Repetitions(options.repetitions)
            ->ReportAggregatesOnly(options.repetitions > 1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }

    // The repetitions of all variants run in random order unless told otherwise, so that a
    // slow spell of a shared machine spreads over every variant instead of hitting one.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char* arg) {
            return std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
        })) {
        args.insert(args.begin() + 1, interleave);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Line> lines;
    std::vector<Line> memory;
    bool anyFailed = false;
    for (const Variant& variant : variants) {
        const double seconds = reporter.secondsPerPass(variant.name());
        const bool wrong = failed.count(variant.name()) > 0;
        anyFailed = anyFailed || wrong;
        if (seconds < 0 && !wrong) {
            continue;  // filtered out
        }
        const double units = static_cast<double>(unitsPerPass(variant.workload, context));
        lines.push_back({variant.workload, variant.system, seconds * 1e9 / units, wrong});
        auto bytes = held.find(variant.name());
        if (bytes != held.end() && bytes->second >= 0) {
            memory.push_back({variant.workload, variant.system,
                              static_cast<double>(bytes->second) / 1024, wrong});
        }
    }
    std::printf("\n%d rows, %d lookups, %d opens; median of %d repetitions\n", options.rows,
                options.lookups, options.opens, options.repetitions);
    _printTable(lines, "ns", "%14.1f");
    if (!memory.empty()) {
        std::printf(
            "\nThe engine's memory held by one open database (its page cache the bulk of it)\n");
        _printTable(memory, "KB", "%14.1f");
    }
    return anyFailed ? 1 : 0;
}

int _callgrindMode(const Options& options) {
    if (!RUNNING_ON_VALGRIND) {
        std::cerr << "vorda_bench: --callgrind runs under valgrind --tool=callgrind "
                     "--instr-atstart=no --collect-atstart=no (tools/bench-callgrind.sh)"
                  << std::endl;
        return 2;
    }
    const std::vector<Variant> variants = _variants(options);
    auto variant = std::find_if(variants.begin(), variants.end(),
                                [&](const Variant& v) { return v.name() == options.variant; });
    if (variant == variants.end()) {
        fail("--callgrind needs --variant=NAME, one of --list");
    }
    const DataSet data(options.rows, options.lookups);
    Files files(options, data);
    const Context context = files.context(data, options.opens);
    std::unique_ptr<Pass> pass = variant->make(context);
    // The dump's name carries the units, so that the report needs nothing else.
    const std::string dump =
        variant->name() + "@" + std::to_string(unitsPerPass(variant->workload, context));
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    const Tally ran = pass->run();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    const bool passed = _checked(*variant, context, pass->outcome(ran));
    std::cout << (passed ? "measured " : "FAILED   ") << dump << std::endl;
    return passed ? 0 : 1;
}

// Reads callgrind dumps named "<workload>/<system>@<units>" and tabulates them.
int _reportMode(const Options& options) {
    const std::string trigger = "desc: Trigger: Client Request: ";
    std::vector<Line> lines;
    for (const std::string& file : options.reportFiles) {
        std::ifstream in(file);
        std::string line, name;
        double instructions = -1;
        while (std::getline(in, line)) {
            if (line.compare(0, trigger.size(), trigger) == 0) {
                name = line.substr(trigger.size());
            } else if (line.compare(0, 8, "totals: ") == 0) {
                instructions = std::atof(line.c_str() + 8);
            }
        }
        const size_t slash = name.find('/');
        const size_t at = name.rfind('@');
        if (slash == std::string::npos || at == std::string::npos || instructions < 0) {
            continue;  // the dump at program end, or another program's
        }
        const double units = std::atof(name.c_str() + at + 1);
        lines.push_back({name.substr(0, slash), name.substr(slash + 1, at - slash - 1),
                         instructions / units, false});
    }
    if (lines.empty()) {
        std::cerr << "vorda_bench: no measured passes in the given files" << std::endl;
        return 2;
    }
    // The order of the variants, whatever order the files came in.
    std::vector<Line> ordered;
    for (const Variant& variant : _variants(options)) {
        for (const Line& line : lines) {
            if (line.workload == variant.workload && line.system == variant.system) {
                ordered.push_back(line);
            }
        }
    }
    _printTable(ordered, "instructions", "%14.0f");
    return 0;
}

}  // namespace

}  // namespace vordabench

int main(int argc, char** argv) {
    using namespace vordabench;
    const Options options = _parse(argc, argv);
    if (options.report) {
        return _reportMode(options);
    }
    if (options.list) {
        for (const Variant& variant : _variants(options)) {
            std::cout << variant.name() << "\n";
        }
        return 0;
    }
    if (options.callgrind) {
        return _callgrindMode(options);
    }
    return _timeMode(options, argc, argv);
}
