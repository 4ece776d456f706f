/*
 * Packs and unpacks byte buffers either with a simple run-length format or through zlib's compress
 * and uncompress, chosen by pack and unpack from a method code. The run-length coder writes
 * through BoundedOutput, so running out of the caller's buffer ends packing with kPackFailed. zlib
 * is not linked: load_zlib opens the shared library once and keeps the outcome of that first try.
 * resolve then looks up each zlib function on first use and caches it in an atomic slot of the
 * shared ZlibState. Callers get back a byte count or a failure code.
 */
#include "net/compression.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/dynamic_library.h"

namespace tnl::net {

namespace {

// Longest run one repeat item holds, and the zero-run item's base count.
constexpr size_t kMaxRepeat = 111;
// Most extra zeros a zero-run item adds beyond kMaxRepeat, held in its one-byte operand; one such
// item covers up to 111 + 255 = 366 zeros.
constexpr size_t kMaxZeroRunExtra = 255;
// Literal items use the control byte as their count, so this must stay below kRepeatBase (128) for
// the unpacker to tell the two kinds apart.
constexpr size_t kMaxLiteral = 127;
// Control byte of a zero-run item; 240 is kRepeatBase + 112, the first value past the longest
// repeat item, and control bytes above it are rejected when unpacking.
constexpr uint8_t kZeroRunControl = 240;
// Repeat items carry the control byte kRepeatBase + count (128 to 239), followed by the repeated
// value.
constexpr uint8_t kRepeatBase = 128;

// Appends bytes to a bounded output; remembers when it ran out of room.
class BoundedOutput {
  public:
    // The caller keeps ownership of data, which must have room for capacity bytes.
    BoundedOutput(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    bool put(uint8_t b) {
        if (used_ >= capacity_) return false;
        data_[used_++] = b;
        return true;
    }
    bool put(const uint8_t* bytes, size_t n) {
        // used_ never exceeds capacity_, so the subtraction cannot wrap; a block that does not fit
        // is refused whole, with nothing written.
        if (n > capacity_ - used_) return false;
        if (n > 0) std::memcpy(data_ + used_, bytes, n);
        used_ += n;
        return true;
    }
    size_t used() const { return used_; }

  private:
    uint8_t* data_;
    size_t capacity_;
    size_t used_ = 0;
};

// Runs start only at three equal bytes, so pairs of equal bytes stay inside literal items.
bool startsRun(const uint8_t* s, size_t n, size_t i) {
    return i + 3 <= n && s[i] == s[i + 1] && s[i] == s[i + 2];
}

// Writes a run of length copies of value. Zero runs longer than kMaxRepeat use zero-run items: 400
// zeros give 240,255 (366 zeros) and leave 34, closed by 162,0. Other runs are split into 111-byte
// items: 250 'A's give 239,'A' twice and then 156,'A'. Returns false as soon as the output is
// full.
bool emitRun(BoundedOutput& out, uint8_t value, size_t length) {
    if (length > kMaxRepeat && value == 0) {
        while (length > kMaxRepeat) {
            size_t k =
                length - kMaxRepeat < kMaxZeroRunExtra ? length - kMaxRepeat : kMaxZeroRunExtra;
            if (!out.put(kZeroRunControl) || !out.put(static_cast<uint8_t>(k))) return false;
            length -= kMaxRepeat + k;
        }
        // A zero run of exactly 111 + k bytes is fully covered by zero-run items, so no closing
        // repeat item follows; for example, 112 zeros become just 240,1.
        if (length == 0) return true;
    } else {
        while (length > kMaxRepeat) {
            if (!out.put(static_cast<uint8_t>(kRepeatBase + kMaxRepeat)) || !out.put(value)) {
                return false;
            }
            length -= kMaxRepeat;
        }
    }
    return out.put(static_cast<uint8_t>(kRepeatBase + length)) && out.put(value);
}

}  // namespace

// Scans the source once. Each run of three or more equal bytes becomes a repeat item, and each
// other stretch of up to kMaxLiteral bytes becomes a literal item (count byte, then the bytes).
// Returns the packed size, or kPackFailed when capacity is too small.
int64_t runLengthPack(const uint8_t* source, size_t n, uint8_t* destination, size_t capacity) {
    BoundedOutput out(destination, capacity);
    size_t i = 0;
    while (i < n) {
        if (startsRun(source, n, i)) {
            size_t end = i + 3;
            while (end < n && source[end] == source[i]) ++end;
            if (!emitRun(out, source[i], end - i)) return kPackFailed;
            i = end;
            continue;
        }
        size_t count = 0;
        // A literal stops before the next run, at kMaxLiteral bytes, or when fewer than three
        // bytes remain to test; near the end this leaves count at 0.
        while (count < kMaxLiteral && i + count + 3 <= n && !startsRun(source, n, i + count)) {
            ++count;
        }
        // Forces progress: the byte at i is not a run start, so it goes out alone, and each of the
        // last one or two source bytes becomes its own one-byte literal.
        if (count == 0) count = 1;
        if (!out.put(static_cast<uint8_t>(count)) || !out.put(source + i, count)) {
            return kPackFailed;
        }
        i += count;
    }
    return static_cast<int64_t>(out.used());
}

// Reverses runLengthPack item by item. Control bytes below 128 copy that many literal bytes, 128
// to 239 repeat the next byte (control - 128) times, and 240 writes 111 + operand zeros. Returns
// the unpacked length, or kPackFailed for a truncated item, an unknown control byte or output
// beyond capacity.
int64_t runLengthUnpack(const uint8_t* source, size_t m, uint8_t* destination, size_t capacity) {
    size_t in = 0;
    size_t out = 0;
    while (in < m) {
        uint8_t c = source[in++];
        if (c < kRepeatBase) {
            // Both bounds are checked as subtractions so nothing can overflow; in never passes m
            // and out never passes capacity.
            if (c > m - in || c > capacity - out) return kPackFailed;
            std::memcpy(destination + out, source + in, c);
            in += c;
            out += c;
            continue;
        }
        // in >= m means the control byte was the last input byte, so its operand is missing.
        if (c > kZeroRunControl || in >= m) return kPackFailed;
        uint8_t operand = source[in++];
        // For example, control 240 with operand 10 yields 121 zeros, and control 150 with operand
        // 7 yields 22 bytes of 7.
        size_t count = c == kZeroRunControl ? kMaxRepeat + operand : size_t{c} - kRepeatBase;
        uint8_t value = c == kZeroRunControl ? 0 : operand;
        if (count > capacity - out) return kPackFailed;
        std::memset(destination + out, value, count);
        out += count;
    }
    return static_cast<int64_t>(out);
}

namespace {

// zlib's compress and uncompress share this signature (uLongf is unsigned long).
using ZlibFunction = int (*)(uint8_t* dest, unsigned long* destLen, const uint8_t* source,
                             unsigned long sourceLen);

// Default library name opened by load_zlib; testing::resetZlib can replace it.
constexpr const char* kZlibLibraryName = "libz.so.1";

// Process-wide zlib state: mutex serialises load attempts and guards tried and name, while the
// handle and function slots are atomics read without the lock.
struct ZlibState {
    std::mutex mutex;
    bool tried = false;
    std::atomic<void*> library{nullptr};
    std::atomic<ZlibFunction> compress{nullptr};
    std::atomic<ZlibFunction> uncompress{nullptr};
    std::string name = kZlibLibraryName;
};

ZlibState& zlibState() {
    static ZlibState state;
    return state;
}

// Returns the cached function, or else loads the library if needed and looks the symbol up. A
// failed lookup stores null, so later calls look it up again.
ZlibFunction resolve(std::atomic<ZlibFunction>& slot, const char* name) {
    ZlibFunction f = slot.load();
    if (f != nullptr) return f;
    // The library is loaded on first use when no one loaded it yet (for
    // example a client whose wish came from ZDK_COMPRESSION_MODE); the
    // outcome of the first try is kept.
    if (!load_zlib()) return nullptr;
    void* library = zlibState().library.load();
    if (library == nullptr) return nullptr;
    f = reinterpret_cast<ZlibFunction>(platform::findSymbol(library, name));
    slot.store(f);
    return f;
}

// Presets destLen to capacity so zlib knows the room it has; any return other than 0 (Z_OK), or a
// reported length beyond capacity, becomes kZlibFailed.
int64_t callZlib(std::atomic<ZlibFunction>& slot, const char* name, const uint8_t* source, size_t n,
                 uint8_t* destination, size_t capacity) {
    ZlibFunction f = resolve(slot, name);
    if (f == nullptr) return kZlibFailed;
    unsigned long outLength = capacity;
    if (f(destination, &outLength, source, n) != 0 || outLength > capacity) return kZlibFailed;
    return static_cast<int64_t>(outLength);
}

}  // namespace

// Only the first call after start or after resetZlib tries to open the library; later calls report
// that outcome without retrying, and other threads wait on the mutex during the try.
bool load_zlib() {
    ZlibState& z = zlibState();
    std::lock_guard<std::mutex> lock(z.mutex);
    if (!z.tried) {
        z.tried = true;
        z.library.store(platform::loadLibrary(z.name));
    }
    return z.library.load() != nullptr;
}

// Never loads: false until some load_zlib call has succeeded.
bool zlibAvailable() {
    return zlibState().library.load() != nullptr;
}

int64_t zlibCompress(const uint8_t* source, size_t n, uint8_t* destination, size_t capacity) {
    return callZlib(zlibState().compress, "compress", source, n, destination, capacity);
}

int64_t zlibUncompress(const uint8_t* source, size_t m, uint8_t* destination, size_t capacity) {
    return callZlib(zlibState().uncompress, "uncompress", source, m, destination, capacity);
}

// The argument order differs from the packers (destination first here); an unknown method returns
// kPackFailed.
int64_t pack(uint8_t* destination, size_t capacity, const uint8_t* source, size_t n, int method) {
    if (method == kMethodRunLength) return runLengthPack(source, n, destination, capacity);
    if (method == kMethodZlib) return zlibCompress(source, n, destination, capacity);
    return kPackFailed;
}

int64_t unpack(uint8_t* destination, size_t limit, const uint8_t* source, size_t m, int method) {
    if (method == kMethodRunLength) return runLengthUnpack(source, m, destination, limit);
    if (method == kMethodZlib) return zlibUncompress(source, m, destination, limit);
    return kPackFailed;
}

namespace testing {

// Makes the next load_zlib try again, optionally with another library name, and drops cached
// functions so they are looked up in the new library.
void resetZlib(const char* libraryName) {
    ZlibState& z = zlibState();
    std::lock_guard<std::mutex> lock(z.mutex);
    // The old handle stays loaded: functions resolved from it may still be in use.
    z.tried = false;
    z.library.store(nullptr);
    z.compress.store(nullptr);
    z.uncompress.store(nullptr);
    z.name = libraryName != nullptr ? libraryName : kZlibLibraryName;
}

}  // namespace testing

}  // namespace tnl::net
