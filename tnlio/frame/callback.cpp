// The browsing callbacks a host program uses: directory search and file mode
// on local paths; remote paths answer failure until the remote client serves
// them.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame/environment.h"
#include "platform/dir_search.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "tnlio.h"

namespace {

// The match ignores case and checks only the five-character prefix; a null path counts as local.
bool isRemote(const char* path) {
    return path != nullptr && ::strncasecmp(path, "[rmt:", 5) == 0;
}

void copyName(char* out, const std::string& name) {
    if (out == nullptr) return;
    // Keeps at most 255 bytes so the terminator still fits the 256-byte name buffers; a longer
    // name is cut off.
    size_t n = name.size() < 255 ? name.size() : 255;
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// The handle is the DirSearch pointer itself, owned by the caller until findClose deletes it; -1
// means a null or remote pattern or no match.
intptr_t findFirst(ZDEnv*, const char* pattern, char nameOut[256]) {
    if (pattern == nullptr || isRemote(pattern)) return -1;
    std::string name;
    auto search = tnl::platform::DirSearch::first(tnl::platform::resolvePath(pattern), name);
    if (!search) return -1;
    copyName(nameOut, name);
    return reinterpret_cast<intptr_t>(search.release());
}

int32_t findNext(ZDEnv* env, intptr_t handle, char nameOut[256]) {
    // With a remote connection, every handle answers "no more names".
    if (env != nullptr && env->connection != nullptr) return 0;
    // Rejects the failure value of findFirst and 0, so these are never cast back to a pointer.
    if (handle == 0 || handle == -1) return 0;
    std::string name;
    if (!reinterpret_cast<tnl::platform::DirSearch*>(handle)->next(name)) return 0;
    copyName(nameOut, name);
    return 1;
}

void findClose(ZDEnv*, intptr_t handle) {
    if (handle == 0 || handle == -1) return;
    delete reinterpret_cast<tnl::platform::DirSearch*>(handle);
}

// 0xFFFF is the failure answer; otherwise only the low 16 bits of the mode are returned.
uint32_t fileMode(ZDEnv*, const char* path) {
    if (path == nullptr || isRemote(path)) return 0xFFFF;
    uint32_t mode = 0;
    if (!tnl::platform::statMode(tnl::platform::resolvePath(path), mode)) return 0xFFFF;
    return mode & 0xFFFF;
}

uint16_t remoteRequest(ZDEnv*, const char*, const char*, const char*, const char*, const char*,
                       const char*) {
    return 0xFFFF;
}

}  // namespace

extern "C" {
// The initializer is positional, so the order must follow the members of ZDCallbackTable.
TNLIO_API ZDCallbackTable zdk_callback = {findFirst, findNext, findClose, fileMode, remoteRequest};
}
