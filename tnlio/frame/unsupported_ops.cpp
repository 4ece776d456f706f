// The operation table of an engine that supports nothing: every slot raises
// error 5, except unlockHeader, which every kind has (it leaves the fileLock).
#include "frame/errors.h"
#include "frame/file.h"

namespace tnl {

namespace {

template <typename... A>
int32_t unsupported(File* f, A...) {
    raiseError(f, kErrBadFileType);
}

int32_t unlockHeaderOnly(File* f, int32_t, int32_t) {
    leaveFileLock(f);
    return 0;
}

}  // namespace

const FileOps kUnsupportedOps = {
    unsupported<>,
    unsupported<int32_t, void*, int32_t>,
    unsupported<const void*, int32_t, int32_t>,
    unsupported<const void*, int32_t, const void*, int32_t, int32_t, int32_t>,
    unsupported<const void*, int32_t, int32_t>,
    unsupported<int32_t>,
    unsupported<>,
    unsupported<>,
    unsupported<>,
    unsupported<void*, int32_t, int32_t, int32_t, int32_t>,
    unsupported<int32_t>,
    unsupported<int32_t>,
    unsupported<void*, int32_t, int32_t>,
    unsupported<void*, int32_t, int32_t>,
    unsupported<int32_t, const void*, int32_t>,
    unsupported<>,
    unlockHeaderOnly,
    unsupported<int32_t>,
    unsupported<void*, int32_t, int32_t, void*, uint8_t*, int32_t>,
    nullptr,
    nullptr,
};

}  // namespace tnl
