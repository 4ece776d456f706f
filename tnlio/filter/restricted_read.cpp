#include "filter/restricted_read.h"

#include <algorithm>
#include <cstring>

#include "frame/errors.h"

namespace tnl {

namespace {

// One read through the engine's slot, as ZDK_ExtReadDirect makes it (offset 0,
// address 0).  A raised error becomes -4 for the end of the file, else -1.
bool readOnce(File* f, void* buffer, int32_t length, int32_t readFlags, int32_t& result) {
    try {
        if (f->control != nullptr) f->control->flags &= ~kCtlLockRequested;
        result = f->ops->read(f, buffer, length, readFlags, 0, 0);
        return true;
    } catch (const RaisedError& e) {
        result = e.number == kErrEndOfFile ? -4 : -1;
        return false;
    }
}

// The bytes of the caller's buffer that the read filled.
size_t bytesReturned(const void* buffer, int32_t length, int32_t result) {
    if (buffer == nullptr || length <= 0) return 0;
    if (result == -2) return static_cast<size_t>(length);
    if (result < 0) return 0;
    return static_cast<size_t>(std::min(result, length));
}

// Converts the bound to stored form as ZDK_keyadjust does: a conversion that
// fails is not an error of the filtered read, which then compares the bound
// as far as it was converted.  The failed conversion's error number is not
// left behind.
void adjustBound(File* f, uint8_t* bound, int32_t length, int32_t keyNumber) {
    const int32_t saved = f->errorNumber;
    try {
        f->ops->keyAdjust(f, bound, length, keyNumber);
    } catch (const RaisedError&) {
        f->errorNumber = saved;
    }
}

KeyBytes currentKeyFromModes(File* f) {
    KeyBytes k;
    if (f->ops->fileMode == nullptr) return k;
    const int64_t length = f->ops->fileMode(f, -6);
    const int64_t address = f->ops->fileMode(f, -7);
    if (length <= 0 || address == 0 || address == -5) return k;
    k.bytes = reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(address));
    k.length = static_cast<int32_t>(std::min<int64_t>(length, kMaxKeyBytes));
    return k;
}

}  // namespace

RestrictSource restrictedReadSourceFromModes(File* f) {
    RestrictSource s;
    if (f->ops->fileMode == nullptr) return s;
    const int64_t separator = f->ops->fileMode(f, -10);
    s.separator = separator == -5 ? 0x8A : static_cast<int32_t>(separator);
    const int64_t external = f->ops->fileMode(f, -8);
    s.externalKeyLength = external < 0 ? 0 : static_cast<int32_t>(external);
    const int64_t keyLength = f->ops->fileMode(f, -6);
    s.boundKeyLength = keyLength < 0 ? 0 : static_cast<int32_t>(keyLength);
    s.currentKey = &currentKeyFromModes;
    return s;
}

int32_t restrictedReadCommon(File* f, const RestrictSource& source, void* buffer, int32_t length,
                             int32_t readFlags, void* keyOut, uint8_t* keyOutLength,
                             int32_t filterFlags) {
    // 1. The key output area: cleared, never beyond its capacity.
    if (keyOut != nullptr) {
        int32_t clear = std::clamp(f->maxKeyLen, 0, kMaxKeyBytes);
        if (keyOutLength != nullptr && *keyOutLength != 0)
            clear = std::min<int32_t>(clear, *keyOutLength);
        std::memset(keyOut, 0, static_cast<size_t>(clear));
        if (keyOutLength != nullptr) *keyOutLength = 0;
    }

    // 3. The bound: the stored key up to its first 0xFF, limited to the
    // current key's length, in stored form.
    uint8_t bound[kMaxKeyBytes];
    std::memset(bound, 0xFF, sizeof bound);
    std::memcpy(bound, f->maxKey, static_cast<size_t>(std::clamp(f->maxKeyLen, 0, kMaxKeyBytes)));
    const uint8_t* firstFF = static_cast<const uint8_t*>(std::memchr(bound, 0xFF, sizeof bound));
    int32_t boundLength = firstFF == nullptr ? kMaxKeyBytes : static_cast<int32_t>(firstFF - bound);
    boundLength = std::min(boundLength, std::max(source.boundKeyLength, 0));
    const bool boundActive = boundLength > 0 && source.currentKey != nullptr;
    if (boundActive && source.adjustBound) adjustBound(f, bound, boundLength, source.keyNumber);

    // 4. The first read, with the caller's flags.
    int32_t result = 0;
    if (!readOnce(f, buffer, length, readFlags, result)) return result;

    const FieldLayout layout{source.separator, source.externalKeyLength};
    for (;;) {
        if (boundActive) {
            const KeyBytes key = source.currentKey(f);
            const int32_t n = std::min(boundLength, std::max(key.length, 0));
            if (key.bytes != nullptr && n > 0 && std::memcmp(key.bytes, bound, n) > 0) return -4;
        }
        if ((filterFlags & kFilterApplyConditions) == 0 ||
            (filterFlags & kFilterIgnoreConditions) != 0 || f->restrictOwner != f)
            return result;

        const auto* record = static_cast<const uint8_t*>(buffer);
        const size_t size = bytesReturned(buffer, length, result);
        bool passes = true;
        const int32_t last = std::clamp(f->restrictMax, 0, kRestrictSlots - 1);
        for (int32_t slot = 0; slot <= last && passes; ++slot) {
            const RestrictEntry& entry = f->restrict[slot];
            if (entry.value == nullptr || entry.valueLength <= 0) break;  // the record passes
            switch (evaluateCondition(entry, record, size, layout)) {
                case ConditionResult::Pass:
                    break;
                case ConditionResult::Fail:
                    passes = false;
                    break;
                case ConditionResult::MissingField:
                    f->errorNumber = kOkay;
                    return -1;
                case ConditionResult::BadOperator:
                    raiseError(f, kErrUnknownOperator);
            }
        }
        if (passes) return result;
        if (!readOnce(f, buffer, length, 2, result)) return result;
    }
}

}  // namespace tnl
