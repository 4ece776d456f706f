// This engine is not built yet: its open answers error 5.
#include "frame/engine_openers.h"
#include "frame/errors.h"
#include "platform/file_io.h"

namespace tnl {

File* openRemote(const OpenRequest& request, int32_t* err) {
    platform::closeFile(request.fd);
    if (err != nullptr) *err = kErrBadFileType;
    return nullptr;
}

}  // namespace tnl

namespace tnl {

// Until the remote client exists, a connection answers as its engine does: error 5.
int32_t remoteConnect(Environment*, const char*, int32_t) {
    return kErrBadFileType;
}
void remoteForwardMode(Environment*, int32_t, int64_t) {}
int32_t remoteTransaction(Environment*, int32_t) {
    return 0;
}
int64_t remoteServerVersion(Environment*) {
    return -5;
}
void remoteDisconnect(Environment*) {}

}  // namespace tnl
