// Helpers shared by the keyed engine tests: temporary files, schemas and a
// small RAII wrapper around an Environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engines/keyed/keyed_creator.h"
#include "tnlio.h"

namespace keyed_test {

// The process id plus a per-process counter keeps names distinct between concurrent test processes
// and between calls, for example "/tmp/keyed_4242_3_model". TMPDIR is used when it is set.
inline std::string tempPath(const std::string& name) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir ? dir : "/tmp";
    return base + "/keyed_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
           name;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Any existing file is truncated. Write errors are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    // The istreambuf_iterator keeps every byte, whitespace included. An unopenable file yields an
    // empty vector.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Key 0 = 10-byte external key; key 1 = field 1 (unique when asked), 8 bytes.
inline tnl::keyed::KeyedSchema basicSchema(bool blocked, bool uniqueKey1 = false) {
    tnl::keyed::KeyedSchema s;
    s.blocked = blocked;
    s.extKeyLength = 10;
    s.maxDataLength = 200;
    s.separator = '|';
    // The 10-byte length of key 0's segment matches extKeyLength.
    s.segments.push_back({0, 0xFF, 0, 10, 0, 0, false});
    s.segments.push_back({1, 1, 0, 8, 0, 0, false});
    // When requested, key 1 is listed among the unique keys.
    if (uniqueKey1) s.uniqueKeys.push_back(1);
    s.serial = 12345;
    return s;
}

// Owns one environment from construction to destruction. Files opened through it are closed by the
// tests before it goes away.
struct Env {
    ZDEnv* env = ZDK_AllocEnv();
    ~Env() { ZDK_DeAllocEnv(env); }
    ZDFile* open(const std::string& path, const char* pw = nullptr, uint16_t flags = 0,
                 int32_t* err = nullptr) {
        int32_t e = 0;
        // The password length comes from the string itself, and no password passes a length of 0.
        ZDFile* f = ZDK_OpenExt(env, path.c_str(), pw,
                                pw ? static_cast<int32_t>(std::string(pw).size()) : 0, flags, &e);
        if (err) *err = e;
        // ZD_NO_FILE becomes nullptr, so callers can use ASSERT_NE(f, nullptr). The open error
        // reaches the caller only when err is given.
        return f == ZD_NO_FILE ? nullptr : f;
    }
};

inline int32_t put(ZDFile* f, const std::string& key, const std::string& data, int mode = 1) {
    // Key and data lengths are passed explicitly, so keys need no terminator. The mode defaults to
    // 1.
    return ZDK_ExtWrite(f, data.data(), static_cast<int32_t>(data.size()), key.data(),
                        static_cast<int32_t>(key.size()), mode, 0);
}

// Reads one record; returns the data part (without the external key) or
// "<err N>".
inline std::string get(ZDFile* f, int flags, int ext = 10) {
    char buf[4096];
    const int32_t n = ZDK_read(f, buf, sizeof buf, flags);
    if (n < 0) return "<err " + std::to_string(ZDK_geterrno(f)) + ">";
    // The first ext bytes, the external key, are dropped from the result.
    return std::string(buf + ext, buf + n);
}

inline std::string extOf(ZDFile* f) {
    char buf[4096];
    // The current record is read again rather than relying on an earlier read.
    const int32_t n = ZDK_read(f, buf, sizeof buf, ZD_READ_CURRENT);
    // A record shorter than the external key yields an empty key.
    if (n < 10) return "";
    std::string k(buf, buf + 10);
    while (!k.empty() && k.back() == '\0') k.pop_back();
    return k;
}

}  // namespace keyed_test
