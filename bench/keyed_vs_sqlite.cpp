// Classic keyed files against SQLite on the same data: point lookups by key 0,
// a full scan in key order, a scan of 10 000 records from a key, 100 000
// inserts in one transaction, and a filtered scan selecting about 1 % of
// 1 000 000 records.  After the run a summary prints each case as our time
// divided by SQLite's.
//
// SQLite runs with a table of the same columns, a primary key and an index
// on the alternate key's column, prepared statements, WAL journal with
// synchronous=NORMAL.  The keyed file uses blocked storage with 1 KiB blocks;
// the reading Environment has mode 1 on (header lock kept lazily, activity
// check instead of re-reading the change counter), mode 2 on (next/previous
// from the cached leaf) and mode 3 = 1 (records locked only when a call asks).
// The inserts run with the default modes.
//
//   TNL_BENCH_DIR    where the data files are kept (default: working directory)
//   TNL_BENCH_SIZES  comma-separated record counts (default 100000,1000000)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "bench_data.h"
#include "filter_request.h"
#include "tnlio.h"

namespace {

using bench::kKeyLength;

// Everything opened for one record count, created by storeFor on first use and shared by every
// benchmark of that size; main closes the handles after the run.
struct Store {
    int64_t n = 0;
    ZDEnv* env = nullptr;
    ZDFile* file = nullptr;
    sqlite3* db = nullptr;
    // Prepared once in storeFor and reused by each iteration after a reset; they must be finalized
    // before db is closed.
    sqlite3_stmt* lookup = nullptr;
    sqlite3_stmt* scanAll = nullptr;
    sqlite3_stmt* scanFrom = nullptr;
    sqlite3_stmt* filtered = nullptr;
    sqlite3_stmt* filteredInKeyOrder = nullptr;
};

std::map<int64_t, std::unique_ptr<Store>>& stores() {
    // A function-local static, so the map exists before the first benchmark asks for a store.
    static std::map<int64_t, std::unique_ptr<Store>> s;
    return s;
}

// Builds the data files for n records once (kept between runs) and opens them.
Store& storeFor(int64_t n) {
    // operator[] inserts a null pointer for a new size, so a non-null entry means the files are
    // already open.
    auto& s = stores()[n];
    if (s) return *s;
    s = std::make_unique<Store>();
    s->n = n;
    const std::string dir = bench::dataDirectory();
    const std::string keyed = dir + "/keyed-" + std::to_string(n) + ".dat";
    const std::string lite = dir + "/sqlite-" + std::to_string(n) + ".db";
    const std::string done = dir + "/built-" + std::to_string(n);
    // The marker is created only after both builds return, so an interrupted build is redone on
    // the next run. While it exists the files are reused as they are, even if the record helpers
    // change.
    if (!std::filesystem::exists(done)) {
        std::fprintf(stderr, "building %lld records...\n", static_cast<long long>(n));
        bench::buildKeyedFile(keyed, n);
        bench::buildSqlite(lite, n);
        std::fclose(std::fopen(done.c_str(), "w"));
    }
    s->env = ZDK_AllocEnv();
    ZDSetEnvMode(s->env, 1, 1);
    ZDSetEnvMode(s->env, 2, 1);
    ZDSetEnvMode(s->env, 3, 1);
    int32_t err = 0;
    // Opened read-only; every read benchmark goes through this one File, so each scan repositions
    // with a seek first.
    s->file = ZDK_OpenExt(s->env, keyed.c_str(), nullptr, 0, ZD_OPEN_READONLY, &err);
    if (s->file == nullptr || s->file == ZD_NO_FILE) {
        std::fprintf(stderr, "cannot open %s: error %d\n", keyed.c_str(), err);
        std::exit(1);
    }
    // fresh is false here, so the built table is kept and the CREATE statements are no-ops.
    s->db = bench::openSqlite(lite, false);
    sqlite3_prepare_v2(s->db, "SELECT k, name, amount, filler FROM t WHERE k = ?", -1, &s->lookup,
                       nullptr);
    sqlite3_prepare_v2(s->db, "SELECT k, name, amount, filler FROM t ORDER BY k", -1, &s->scanAll,
                       nullptr);
    sqlite3_prepare_v2(s->db,
                       "SELECT k, name, amount, filler FROM t WHERE k >= ? ORDER BY k LIMIT 10000",
                       -1, &s->scanFrom, nullptr);
    sqlite3_prepare_v2(s->db, "SELECT k, name, amount, filler FROM t WHERE amount < 100", -1,
                       &s->filtered, nullptr);
    // Our filtered read returns the records in key order; this is the same
    // result in the same order.
    sqlite3_prepare_v2(s->db, "SELECT k, name, amount, filler FROM t WHERE amount < 100 ORDER BY k",
                       -1, &s->filteredInKeyOrder, nullptr);
    return *s;
}

// Reads every column of the current row (what a caller of either store gets).
size_t consumeRow(sqlite3_stmt* st) {
    size_t bytes = 0;
    for (int c = 0; c < 4; ++c) {
        // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that of
        // the text form, including the integer amount converted to text.
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    return bytes;
}

void oursPointLookup(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    // The same seed in sqlitePointLookup makes both stores look up the identical key sequence;
    // rng() % n needs n at most 2^32.
    std::mt19937 rng(42);
    uint8_t buf[256];
    for (auto _ : state) {
        const std::string k = bench::keyOf(static_cast<int64_t>(rng() % static_cast<uint32_t>(n)));
        if (ZDK_seek(s.file, k.data(), kKeyLength, 1) != 0 ||
            ZDK_read(s.file, buf, sizeof buf, ZD_READ_CURRENT) <= 0) {
            // After SkipWithError the loop is left at once, as the benchmark library requires.
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
}

void sqlitePointLookup(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    std::mt19937 rng(42);
    for (auto _ : state) {
        const std::string k = bench::keyOf(static_cast<int64_t>(rng() % static_cast<uint32_t>(n)));
        // SQLITE_STATIC is enough because k outlives the step and the row reading. The statement
        // is reset before the next bind, which SQLite needs in order to accept new values.
        sqlite3_bind_text(s.lookup, 1, k.data(), kKeyLength, SQLITE_STATIC);
        if (sqlite3_step(s.lookup) != SQLITE_ROW) {
            state.SkipWithError("lookup failed");
            break;
        }
        consumeRow(s.lookup);
        sqlite3_reset(s.lookup);
    }
}

// Reads `limit` records (0 = all) forward from the start key; returns the count.
int64_t oursScan(Store& s, const std::string& start, int64_t limit) {
    uint8_t buf[256];
    // An empty start passes a null key with length -1, which the full scan uses to begin without a
    // start key.
    const int32_t rc = ZDK_seek(s.file, start.empty() ? nullptr : start.data(),
                                start.empty() ? -1 : static_cast<int32_t>(start.size()), 1);
    // When the seek reports no exact hit, the first record taken is the next one instead of the
    // current one.
    int32_t flags = rc == 0 ? ZD_READ_CURRENT : ZD_READ_NEXT;
    int64_t count = 0;
    // A limit of 0 reads until the first negative result; otherwise at most limit records are
    // read.
    while (limit == 0 || count < limit) {
        if (ZDK_read(s.file, buf, sizeof buf, flags) < 0) break;
        benchmark::DoNotOptimize(buf);
        ++count;
        flags = ZD_READ_NEXT;
    }
    return count;
}

void oursFullScan(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    for (auto _ : state)
        if (oursScan(s, "", 0) != n) state.SkipWithError("scan count");
    // Every iteration reads all n records, so the items rate is records per second.
    state.SetItemsProcessed(state.iterations() * n);
}

void sqliteFullScan(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    for (auto _ : state) {
        int64_t count = 0;
        while (sqlite3_step(s.scanAll) == SQLITE_ROW) {
            consumeRow(s.scanAll);
            ++count;
        }
        // The reset lets the next iteration run the query again from the first row.
        sqlite3_reset(s.scanAll);
        if (count != n) state.SkipWithError("scan count");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void oursScan10k(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    std::mt19937 rng(7);
    for (auto _ : state) {
        // Starts lie in 0..n-10001, so 10 000 records always follow; for n = 100000 the last start
        // is 89999, reading up to K000099998. n must exceed 10000.
        const auto from = static_cast<int64_t>(rng() % static_cast<uint32_t>(n - 10000));
        if (oursScan(s, bench::keyOf(from), 10000) != 10000) state.SkipWithError("scan count");
    }
}

void sqliteScan10k(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    std::mt19937 rng(7);
    for (auto _ : state) {
        const std::string k =
            bench::keyOf(static_cast<int64_t>(rng() % static_cast<uint32_t>(n - 10000)));
        sqlite3_bind_text(s.scanFrom, 1, k.data(), kKeyLength, SQLITE_STATIC);
        int64_t count = 0;
        while (sqlite3_step(s.scanFrom) == SQLITE_ROW) {
            consumeRow(s.scanFrom);
            ++count;
        }
        sqlite3_reset(s.scanFrom);
        if (count != 10000) state.SkipWithError("scan count");
    }
}

// Counted from amountOf, independently of both stores, once per benchmark and outside the timed
// loop. About 1 % of records qualify, since amounts span 0..9999.
int64_t expectedFiltered(int64_t n) {
    int64_t c = 0;
    for (int64_t i = 0; i < n; ++i) c += bench::amountOf(i) < 100 ? 1 : 0;
    return c;
}

void oursFiltered(benchmark::State& state, int64_t n) {
    Store& s = storeFor(n);
    tnlutil::FilterCondition amount;
    // Field 2 is the amount in dataOf's layout; the condition compares it numerically, less than
    // the text 100.
    amount.field = 2;
    amount.opFlags = ZD_COND_NUMERIC | ZD_OP_LT;
    amount.value = {'1', '0', '0'};
    std::string error;
    const auto request = tnlutil::buildReadFirstRequest({amount}, {}, 1, error);
    const int64_t expected = expectedFiltered(n);
    uint8_t buf[256];
    for (auto _ : state) {
        int32_t position = 0;
        int64_t count = 0;
        // The first call carries the packed request and returns the first match. Later calls
        // continue from position with ZDK_RestrictedRead until a negative result.
        int32_t r =
            ZDK_read_FIRST(s.file, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr, &position,
                           nullptr, 0, request->data(), static_cast<int32_t>(request->size()));
        while (r >= 0) {
            ++count;
            r = ZDK_RestrictedRead(s.file, buf, sizeof buf, ZD_READ_NEXT, nullptr, nullptr,
                                   &position, 0, 0, 2);
        }
        // Only the end-of-range result counts as a clean finish; any other negative result, or a
        // wrong count, marks the run as failed.
        if (r != ZD_RESULT_END_OF_RANGE || count != expected) state.SkipWithError("filtered count");
    }
    state.counters["selected"] = static_cast<double>(expected);
}

void sqliteFiltered(benchmark::State& state, int64_t n, bool inKeyOrder) {
    Store& s = storeFor(n);
    // The key-order statement gives the same rows in the same order as our filtered read; the
    // other lets SQLite return them in any order.
    sqlite3_stmt* st = inKeyOrder ? s.filteredInKeyOrder : s.filtered;
    const int64_t expected = expectedFiltered(n);
    for (auto _ : state) {
        int64_t count = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            consumeRow(st);
            ++count;
        }
        sqlite3_reset(st);
        if (count != expected) state.SkipWithError("filtered count");
    }
    state.counters["selected"] = static_cast<double>(expected);
}

constexpr int64_t kInserts = 100000;

// Each iteration starts from a new empty file. Creation, opening and closing run with timing
// paused, so only the transaction, inserts and commit are measured.
void oursInsert(benchmark::State& state) {
    const std::string path = bench::dataDirectory() + "/insert.dat";
    // Seed 3 differs from the build order, and sqliteInsert uses the same seed, so both stores
    // insert identical sequences.
    const auto order = bench::shuffled(kInserts, 3);
    for (auto _ : state) {
        state.PauseTiming();
        bench::createKeyedFile(path);
        ZDEnv* env = ZDK_AllocEnv();
        int32_t err = 0;
        ZDFile* f = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, &err);
        state.ResumeTiming();
        ZDK_BeginTX(env);
        for (int64_t i : order) {
            const std::string k = bench::keyOf(i), d = bench::dataOf(i);
            if (ZDK_insert(f, d.data(), static_cast<int32_t>(d.size()), k.data(), kKeyLength) !=
                0) {
                state.SkipWithError("insert failed");
                break;
            }
        }
        // All 100 000 inserts share one transaction, unlike the build's batches of 1000; after a
        // failed insert the commit still runs.
        ZDK_CommitTX(env);
        state.PauseTiming();
        ZDK_close(f);
        ZDK_DeAllocEnv(env);
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
}

void sqliteInsert(benchmark::State& state) {
    const std::string path = bench::dataDirectory() + "/insert.db";
    const auto order = bench::shuffled(kInserts, 3);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = bench::openSqlite(path, true);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &st, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int64_t i : order) {
            const std::string k = bench::keyOf(i), nm = bench::nameOf(i), fl = bench::fillerOf(i);
            // SQLITE_STATIC holds because each string lives until after the step, and every
            // binding is replaced before the next step.
            sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, nm.data(), static_cast<int>(nm.size()), SQLITE_STATIC);
            sqlite3_bind_int(st, 3, bench::amountOf(i));
            sqlite3_bind_text(st, 4, fl.data(), static_cast<int>(fl.size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) {
                state.SkipWithError("insert failed");
                break;
            }
            sqlite3_reset(st);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_finalize(st);
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

// Collects each benchmark's real time per iteration (ns) for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Aggregate rows and failed runs are left out, so a case with a skipped side shows
            // dashes in the summary.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            // Names registered with Iterations(3) are reported as, for example,
            // sqlite/insert_100000_tx/iterations:3; cutting the suffix makes them match the case
            // names main looks up.
            if (auto cut = name.find("/iterations:"); cut != std::string::npos) name.resize(cut);
            // The adjusted time is in the run's unit, and dividing by that unit's multiplier gives
            // seconds: 250 ms becomes 250 × 1e9 / 1e3 = 2.5e8 ns.
            times[name] =
                r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

std::vector<int64_t> sizes() {
    std::vector<int64_t> out;
    const char* env = std::getenv("TNL_BENCH_SIZES");
    // Each comma-separated item is parsed with std::stoll, which throws on text that is not a
    // number.
    std::stringstream s(env != nullptr ? env : "100000,1000000");
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::stoll(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> cases;
    // Registers both sides of a case under the ours/ and sqlite/ prefixes and remembers the case
    // name for the summary.
    auto pair = [&](const std::string& name, auto ours, auto lite) {
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), ours);
        benchmark::RegisterBenchmark(("sqlite/" + name).c_str(), lite);
        cases.push_back(name);
    };
    for (int64_t n : sizes()) {
        const std::string tag = "/" + std::to_string(n);
        pair(
            "point_lookup" + tag, [n](benchmark::State& s) { oursPointLookup(s, n); },
            [n](benchmark::State& s) { sqlitePointLookup(s, n); });
        pair(
            "full_scan" + tag, [n](benchmark::State& s) { oursFullScan(s, n); },
            [n](benchmark::State& s) { sqliteFullScan(s, n); });
        pair(
            "scan_10000" + tag, [n](benchmark::State& s) { oursScan10k(s, n); },
            [n](benchmark::State& s) { sqliteScan10k(s, n); });
        // The filtered cases run only for sizes of at least 1 000 000. Both register the same
        // oursFiltered, compared once against unordered and once against key-ordered SQLite
        // results.
        if (n >= 1000000)
            pair(
                "filtered_scan_1pct" + tag, [n](benchmark::State& s) { oursFiltered(s, n); },
                [n](benchmark::State& s) { sqliteFiltered(s, n, false); });
        if (n >= 1000000)
            pair(
                "filtered_scan_1pct_key_order" + tag,
                [n](benchmark::State& s) { oursFiltered(s, n); },
                [n](benchmark::State& s) { sqliteFiltered(s, n, true); });
    }
    benchmark::RegisterBenchmark("ours/insert_100000_tx", oursInsert)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/insert_100000_tx", sqliteInsert)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    cases.push_back("insert_100000_tx");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The ratio is our time divided by SQLite's, so a value below 1 means the keyed file was
    // faster.
    std::printf("\n%-34s %14s %14s %8s\n", "case", "ours (ns)", "sqlite (ns)", "ratio");
    for (const auto& c : cases) {
        auto a = reporter.times.find("ours/" + c);
        auto b = reporter.times.find("sqlite/" + c);
        // A case missing on either side, because it failed or was left out by a benchmark filter,
        // prints dashes instead of a ratio.
        if (a == reporter.times.end() || b == reporter.times.end()) {
            std::printf("%-34s %14s %14s %8s\n", c.c_str(), "-", "-", "-");
            continue;
        }
        std::printf("%-34s %14.0f %14.0f %8.2f\n", c.c_str(), a->second, b->second,
                    a->second / b->second);
    }
    for (auto& [n, s] : stores()) {
        // Statements are finalized before sqlite3_close, which returns SQLITE_BUSY and leaves the
        // database open while any remain.
        sqlite3_finalize(s->lookup);
        sqlite3_finalize(s->scanAll);
        sqlite3_finalize(s->scanFrom);
        sqlite3_finalize(s->filtered);
        sqlite3_finalize(s->filteredInKeyOrder);
        sqlite3_close(s->db);
        ZDK_close(s->file);
        ZDK_DeAllocEnv(s->env);
    }
    benchmark::Shutdown();
    return 0;
}
