// The filtered read of classic keyed files: the shared routine, told how this
// engine's records and keys look.
#include "engines/keyed/keyed_ops_internal.h"
#include "filter/restricted_read.h"

namespace tnl::keyed {

namespace {

KeyBytes currentStoredKey(File* file) {
    auto* f = static_cast<KeyedFile*>(file);
    if (!f->hasCurKey) return {};
    return KeyBytes{f->curKeyValue, f->curKeyLength};
}

}  // namespace

int32_t opRestrictedRead(File* file, void* buffer, int32_t length, int32_t readFlags, void* keyOut,
                         uint8_t* keyOutLength, int32_t filterFlags) {
    auto* f = static_cast<KeyedFile*>(file);
    RestrictSource source;
    {
        FileLockScope lock(f);
        const KeyedControl* c = f->ctl();
        const KeyInfo& key = c->table.keys[f->curKey];
        // Typed-field files have no separator byte (-1), as indexed files do.
        source.separator = c->format.typed ? -1 : c->format.separator;
        source.externalKeyLength = c->extKeyLength;
        // Keys that end with a record address or an automatic number are
        // bounded without those four bytes.
        source.boundKeyLength = key.hasSuffix ? key.valueLength : key.length;
    }
    source.currentKey = &currentStoredKey;
    return restrictedReadCommon(f, source, buffer, length, readFlags, keyOut, keyOutLength,
                                filterFlags);
}

}  // namespace tnl::keyed
