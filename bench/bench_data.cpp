/*
 * Builds the benchmark's records from an integer index alone, so the same n always yields the same
 * key, name, amount and filler. buildKeyedFile and buildSqlite draw a fixed shuffled order of
 * 0..n-1, derive each record with the helpers and insert it. createKeyedFile and openSqlite
 * prepare the empty store that each build fills.
 */
#include "bench_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "engines/keyed/keyed_creator.h"

namespace bench {

// Zero-padded to nine digits, so keys sort numerically as text and are exactly kKeyLength bytes
// while n stays below 1 000 000 000.
std::string keyOf(int64_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "K%09lld", static_cast<long long>(n));
    return b;
}

std::string nameOf(int64_t n) {
    // The multiply wraps modulo 2^64 and scatters neighbouring indices. The loop writes x's eight
    // lowest base-26 digits, least significant first, as A to Z; for n = 0, x is 0 and the name is
    // AAAAAAAA.
    uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    std::string s(8, 'a');
    for (auto& c : s) {
        c = static_cast<char>('A' + x % 26);
        x /= 26;
    }
    return s;
}

int amountOf(int64_t n) {
    // Multiply modulo 2^64, drop the low 7 bits, reduce to 0..9999: for n = 1, 2654435761 >> 7 is
    // 20737779, giving 7779.
    return static_cast<int>((static_cast<uint64_t>(n) * 2654435761ull >> 7) % 10000);
}

std::string fillerOf(int64_t n) {
    std::string s = "filler text for record " + std::to_string(n) + " ";
    while (s.size() < 70) s += "abcdefghij";
    // The prefix is 23 bytes plus digits and a space, grown in 10-byte steps to at least 70 and
    // then cut. The result is always exactly 70 bytes; for n = 5 it grows 25, 35, ..., 75 and is
    // cut to 70.
    s.resize(70);
    return s;
}

// Always 8 + 1 + 4 + 1 + 70 = 84 bytes, under the schema's 120-byte data limit; the name is the
// first separated field and the amount the second.
std::string dataOf(int64_t n) {
    char amount[8];
    std::snprintf(amount, sizeof amount, "%04d", amountOf(n));
    std::string d = nameOf(n);
    d.push_back(static_cast<char>(kSeparator));
    d += amount;
    d.push_back(static_cast<char>(kSeparator));
    d += fillerOf(n);
    return d;
}

std::string dataDirectory() {
    const char* dir = std::getenv("TNL_BENCH_DIR");
    std::string d = dir != nullptr ? dir : ".";
    std::filesystem::create_directories(d);
    return d;
}

std::vector<int64_t> shuffled(int64_t n, uint32_t seed) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    // The fixed seed repeats the order between runs only with the same standard library, because
    // std::shuffle's algorithm is not fixed by the standard.
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

void createKeyedFile(const std::string& path) {
    namespace kf = tnl::keyed;
    kf::KeyedSchema s;
    s.blockSize = 1024;
    s.blocked = true;
    s.extKeyLength = kKeyLength;
    s.maxDataLength = 120;
    kf::SegmentSchema k0;
    k0.key = 0;
    k0.field = 0xFF;
    k0.length = kKeyLength;
    kf::SegmentSchema k1;
    k1.key = 1;
    k1.field = 1;
    k1.length = 8;
    s.segments = {k0, k1};
    if (kf::createKeyedFile(path, s, true) != 0) throw std::runtime_error("cannot create " + path);
}

void buildKeyedFile(const std::string& path, int64_t n) {
    createKeyedFile(path);
    ZDEnv* env = ZDK_AllocEnv();
    int32_t err = 0;
    ZDFile* f = ZDK_OpenExt(env, path.c_str(), nullptr, 0, 0, &err);
    if (f == nullptr || f == ZD_NO_FILE) throw std::runtime_error("cannot open " + path);
    const auto order = shuffled(n, 1);
    for (size_t i = 0; i < order.size(); ++i) {
        // Inserts are grouped 1000 per transaction; for n = 2500 the batches are 0-999, 1000-1999
        // and 2000-2499, and n = 0 starts none.
        if (i % 1000 == 0) ZDK_BeginTX(env);
        const std::string k = keyOf(order[i]);
        const std::string d = dataOf(order[i]);
        if (ZDK_insert(f, d.data(), static_cast<int32_t>(d.size()), k.data(), kKeyLength) != 0)
            throw std::runtime_error("insert failed: error " + std::to_string(ZDK_geterrno(f)));
        if (i % 1000 == 999 || i + 1 == order.size()) ZDK_CommitTX(env);
    }
    ZDK_close(f);
    ZDK_DeAllocEnv(env);
}

namespace {
void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string m = msg != nullptr ? msg : "?";
        sqlite3_free(msg);
        throw std::runtime_error(std::string("sqlite: ") + m);
    }
}
}  // namespace

sqlite3* openSqlite(const std::string& path, bool fresh) {
    if (fresh) {
        // The WAL and shared-memory files are removed too, so a leftover log is not applied to the
        // new database.
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=NORMAL");
    exec(db,
         "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, name TEXT, amount INTEGER, "
         "filler TEXT)");
    exec(db, "CREATE INDEX IF NOT EXISTS t_name ON t(name)");
    return db;
}

void buildSqlite(const std::string& path, int64_t n) {
    sqlite3* db = openSqlite(path, true);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    // Same seed as buildKeyedFile, so both stores receive the rows in the same order.
    const auto order = shuffled(n, 1);
    exec(db, "BEGIN");
    for (int64_t i : order) {
        const std::string k = keyOf(i), nm = nameOf(i), fl = fillerOf(i);
        sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, nm.data(), static_cast<int>(nm.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, amountOf(i));
        sqlite3_bind_text(st, 4, fl.data(), static_cast<int>(fl.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
        sqlite3_reset(st);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace bench
