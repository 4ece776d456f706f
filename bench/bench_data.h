// The benchmark's data set, built once per size in both stores: records of
// about 100 bytes with a 10-byte key 0, a name field that carries the one
// alternate key, an amount field (0 to 9999, for the filtered scan) and
// filler.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tnlio.h"

namespace bench {

inline constexpr int kKeyLength = 10;
inline constexpr uint8_t kSeparator = 0x8A;

std::string keyOf(int64_t n);     // "K000000042"
std::string nameOf(int64_t n);    // 8 letters
int amountOf(int64_t n);          // 0..9999, uniform
std::string fillerOf(int64_t n);  // about 70 bytes
// The keyed file's data part: name, separator, amount (4 digits), separator, filler.
std::string dataOf(int64_t n);

// Directory for the data files (TNL_BENCH_DIR, else the working directory).
std::string dataDirectory();

// Creates an empty keyed file with the benchmark's schema (replacing one).
void createKeyedFile(const std::string& path);
// Creates and fills the keyed file with records 0..n-1 in random order.
void buildKeyedFile(const std::string& path, int64_t n);

// Opens a SQLite database in WAL mode with the benchmark's table and index.
sqlite3* openSqlite(const std::string& path, bool fresh);
void buildSqlite(const std::string& path, int64_t n);

// Shuffled order of 0..n-1 (fixed seed).
std::vector<int64_t> shuffled(int64_t n, uint32_t seed);

}  // namespace bench
