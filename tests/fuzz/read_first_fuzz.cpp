// The packed request of ZDK_read_FIRST arrives from the network: feed arbitrary
// bytes to it (and to the filtered reads that follow) on a small classic
// keyed file and a small indexed file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engines/indexed/indexed_creator.h"
#include "engines/keyed/keyed_creator.h"
#include "tnlio.h"

namespace {

// Shared by every input, so the environment, the two open files and whatever position, filters or
// bound an earlier input left on them carry over to the next call.
struct Files {
    ZDEnv* env = nullptr;
    ZDFile* keyed = nullptr;
    ZDFile* indexed = nullptr;
};

Files& files() {
    // The static lambda runs once per process and builds both files with the replacing flag set,
    // so a leftover file of the same name is overwritten rather than refused.
    static Files f = [] {
        Files out;
        // The process id in the name keeps fuzzing processes that run side by side from sharing
        // files.
        const std::string base = "/tmp/read-first-fuzz-" + std::to_string(::getpid());
        tnl::keyed::KeyedSchema s;
        s.extKeyLength = 6;
        s.maxDataLength = 60;
        s.separator = '|';
        s.segments = {{0, 0xFF, 0, 6, 0, 0, false}, {1, 1, 0, 8, 0, 0, false}};
        tnl::keyed::createKeyedFile(base + ".dat", s, true);
        tnl::indexed::IndexedFileLayout layout;
        layout.recordLength = 24;
        layout.separator = '|';
        tnl::indexed::createIndexedFile(base + ".idx", layout, true);
        out.env = ZDK_AllocEnv();
        out.keyed = ZDK_OpenExt(out.env, (base + ".dat").c_str(), nullptr, 0, 0, nullptr);
        out.indexed = ZDK_OpenExt(out.env, (base + ".idx").c_str(), nullptr, 0, 0, nullptr);
        const char* rows[] = {"ALPHA|10.50|X", "BRAVO|-3|", "CHARLIE|1,000.25|Y", "DELTA||Z",
                              "ECHO|abc|X"};
        int n = 0;
        for (const char* r : rows) {
            // Keys run K1000 to K1004, one per row, in insertion order.
            const std::string key = "K" + std::to_string(1000 + n++);
            const std::string data = r;
            ZDK_insert(out.keyed, data.data(), static_cast<int32_t>(data.size()), key.data(),
                       static_cast<int32_t>(key.size()));
            // With no key the indexed write appends at the header count, so the rows land as
            // records 0 to 4; the longest row, 18 bytes, fits the 24-byte record.
            ZDK_write(out.indexed, data.data(), static_cast<int32_t>(data.size()), nullptr, 0);
        }
        return out;
    }();
    return f;
}

void scan(ZDFile* f, const uint8_t* data, size_t size) {
    uint8_t buffer[128];
    uint8_t keyOut[241];
    // Byte 0 is passed in through keyLength, so the length the read starts from comes straight
    // from the input.
    uint8_t keyLength = static_cast<uint8_t>(size > 0 ? data[0] : 0);
    int32_t position = 0;
    // The first byte chooses the read flags, the next ones the bound.
    const int32_t flags = size > 1 ? data[1] % 4 : 2;
    // Byte 2 gives a bound of 0 to 8 bytes taken from data[3]; the packed request is everything
    // after it, e.g. size 20 and data[2] 13 give bound 4, skip 7 and a 13-byte request.
    const int32_t boundLength = size > 2 ? data[2] % 9 : 0;
    const size_t skip = 3 + static_cast<size_t>(boundLength);
    if (size < skip) return;
    // The parity of size switches between the full 128-byte buffer and a 9-byte one, so
    // short-buffer results are exercised too.
    int32_t r = ZDK_read_FIRST(f, buffer, static_cast<int32_t>(size % 2 ? sizeof buffer : 9),
                               flags, keyOut, &keyLength, &position, data + 3, boundLength,
                               data + skip, static_cast<int32_t>(size - skip));
    for (int i = 0; i < 20 && r >= 0; ++i) {
        // keyOut's full capacity is put back before each follow-up read, because the previous call
        // got keyLength by pointer.
        keyLength = sizeof keyOut;
        r = ZDK_RestrictedRead(f, buffer, sizeof buffer, 2, keyOut, &keyLength, &position, 0, 0,
                               2);
    }
}

}  // namespace

// setenv with 0 as its last argument leaves a value already present in the environment in place.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TNL_WAIT_SCALE_PERCENT", "1", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Files& f = files();
    // Both engines see the same bytes, the keyed file first.
    scan(f.keyed, data, size);
    scan(f.indexed, data, size);
    return 0;
}
