// This engine is not built yet: its open answers error 5.
#include "frame/engine_openers.h"
#include "frame/errors.h"
#include "platform/file_io.h"

namespace tnl {

File* openView(const OpenRequest& request, int32_t* err) {
    platform::closeFile(request.fd);
    if (err != nullptr) *err = kErrBadFileType;
    return nullptr;
}

}  // namespace tnl
