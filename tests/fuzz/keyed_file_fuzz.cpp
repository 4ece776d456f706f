// libFuzzer target: the classic keyed engine's open and read paths, and the
// structure checker of tnlutil, on arbitrary file bytes.  The input is written
// to a file of its own, opened read-only through the public interface and
// read in every way a reader can: key order forward and backward on each key,
// seeks to keys taken from the input, direct reads, getKey, physical order and
// the dictionary.  Every call must return a result or an error number; none
// may crash or touch memory outside its buffers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "keyed_checker.h"
#include "tnlio.h"

namespace {

const std::string& inputPath() {
    static const std::string path = "/tmp/keyed-file-fuzz-" + std::to_string(::getpid()) + ".dat";
    return path;
}

void readAround(ZDFile* f, int keyNumber, const uint8_t* data, size_t size) {
    uint8_t buffer[4096];
    uint8_t key[300];
    // From the start of the key, forward; then back a little.
    if (ZDK_seek(f, nullptr, -1, keyNumber + 1) < 0 && ZDK_geterrno(f) != 3) return;
    for (int i = 0; i < 300; ++i) {
        if (ZDK_read(f, buffer, sizeof buffer, ZD_READ_NEXT) == -1) break;
        ZDK_GetKey(f, key, sizeof key, keyNumber);
        if (i % 16 == 0) ZDK_GetKey(f, key, sizeof key, 0);
    }
    for (int i = 0; i < 20; ++i)
        if (ZDK_read(f, buffer, sizeof buffer, ZD_READ_PREVIOUS) == -1) break;
    // Seeks to keys cut from the input.
    for (size_t at = 0; at + 4 < size && at < 64 * 40; at += 40) {
        const int32_t length = data[at] % 24;
        if (at + 1 + static_cast<size_t>(length) > size) break;
        ZDK_seek(f, data + at + 1, length, keyNumber + 1);
        ZDK_read(f, buffer, sizeof buffer, ZD_READ_CURRENT);
        ZDK_read(f, buffer, 7, ZD_READ_NEXT);  // short buffer: -2, never an overrun
        const int32_t position = ZDK_getpos(f);
        ZDK_ExtReadDirect(f, buffer, sizeof buffer, 0, 3, position);
        ZDK_ExtReadDirect(f, nullptr, 0, ZD_READ_CURRENT, 0, 0);
    }
}

}  // namespace

// The design's waits (lock retries, prefix re-reads) shortened as in tests.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TNL_WAIT_SCALE_PERCENT", "1", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The checker first: it reads the same bytes without the library.
    tnlutil::checkKeyedImage(std::vector<uint8_t>(data, data + size));

    {
        std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static ZDEnv* env = ZDK_AllocEnv();
    int32_t err = 0;
    ZDFile* f = ZDK_OpenExt(env, inputPath().c_str(), nullptr, 0, ZD_OPEN_READONLY, &err);
    if (f == nullptr || f == ZD_NO_FILE) return 0;
    for (int k = 0; k < 3; ++k) readAround(f, k, data, size);
    uint8_t buffer[4096];
    if (ZDK_RawReadMode(f, 1) >= 0) {
        for (int i = 0; i < 300; ++i)
            if (ZDK_read(f, buffer, sizeof buffer, ZD_READ_NEXT) == -1) break;
        ZDK_RawReadMode(f, 0);
    }
    for (int entry = -3; entry < 6; ++entry) ZDK_dict(f, entry, buffer, sizeof buffer);
    ZDK_close(f);
    return 0;
}
