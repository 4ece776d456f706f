// The open dispatcher: resolves the path, detects the file kind from the path
// ("[rmt:" prefix, at sign) or the file's first eight bytes, and hands the
// open to the engine of that kind.
#include <strings.h>

#include <cstring>
#include <string>

#include "frame/engine_openers.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/file.h"
#include "frame/remote_path.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "tnlio.h"

namespace tnl {

EngineOpeners& engineOpeners() {
    static EngineOpeners openers{openKeyed, openKeyed2, openIndexed, openView, openRemote};
    return openers;
}

namespace {

// Resolved paths are kept in 256-character buffers.
constexpr size_t kMaxPath = 255;

struct Detected {
    int32_t kind = 0;
    int fd = -1;
    bool writable = false;
    std::string path;
};

int32_t kindFromMagic(const char magic[8]) {
    struct Magic {
        const char* text;
        int32_t kind;
    };
    static constexpr Magic kMagics[] = {
        {"[Zedind]", KIND_INDEXED}, {"[Rezido]", KIND_INDEXED}, {"[Zedkey]", KIND_KEYED},
        {"[Ziradu]", KIND_KEYED},   {"[Zedky2]", KIND_KEYED2},
    };
    for (const auto& m : kMagics)
        if (std::memcmp(magic, m.text, 8) == 0) return m.kind;
    return 0;
}

// Returns 0 and fills `out`, or an error number.
int32_t detectKind(Environment* env, const char* path, uint16_t openFlags, Detected& out) {
    if (::strncasecmp(path, "[rmt:", 5) == 0) {
        RemotePath rp;
        if (!parseRemotePath(path + 5, rp)) return kErrNetwork;
        if (env->connection == nullptr) {
            const int32_t rc = remoteConnect(env, rp.host.c_str(), rp.port);
            if (rc != 0) return rc;
        }
        out.kind = KIND_REMOTE;
        out.writable = (openFlags & ZD_OPEN_READONLY) == 0;
        out.path = rp.path;
        return 0;
    }
    if (std::strlen(path) > kMaxPath) return kErrCantOpen;
    if (std::strchr(path, '@') != nullptr) {
        out.kind = KIND_VIEW;
        out.path = path;
        return 0;
    }
    std::string resolved = platform::resolvePath(path);
    if (resolved.size() > kMaxPath) return kErrCantOpen;

    const bool readOnly = (openFlags & ZD_OPEN_READONLY) != 0;
    const bool exclusive = (openFlags & ZD_OPEN_EXCLUSIVE) != 0;
    // The descriptor is opened for reading and writing whenever the system
    // allows it, even for a read-only File (the File's own flags refuse its
    // writes): a later writable File of the Environment shares this
    // descriptor, and byte-range locks on it are then exclusive, as the
    // runtime's are.  Only a file the user may not write gets a read-only one.
    platform::OpenedFile opened = platform::openExisting(resolved, true, exclusive);
    bool writable = !readOnly;
    if (opened.result == platform::OpenResult::AccessDenied && (readOnly || env->mode4 == 1)) {
        opened = platform::openExisting(resolved, false, exclusive);
        writable = false;
    }
    if (opened.result == platform::OpenResult::NotFound) return kErrNoSuchFile;
    if (opened.result != platform::OpenResult::Ok) return kErrCantOpen;

    char magic[8];
    if (platform::readAt(opened.fd, magic, sizeof magic, 0) != 8) {
        platform::closeFile(opened.fd);
        return kErrBadFileType;
    }
    const int32_t kind = kindFromMagic(magic);
    if (kind == 0) {
        platform::closeFile(opened.fd);
        return kErrBadFileType;
    }
    out.kind = kind;
    out.fd = opened.fd;
    out.writable = writable;
    out.path = std::move(resolved);
    return 0;
}

}  // namespace

File* openFile(Environment* env, const char* path, const char* password, int32_t passwordLength,
               uint16_t openFlags, int32_t* errorOut) {
    int32_t localError = 0;
    int32_t* err = errorOut != nullptr ? errorOut : &localError;
    *err = 0;
    if (env == nullptr || path == nullptr) {
        *err = kErrCantOpen;
        return nullptr;
    }
    LockScope guard(env->envLock);
    if (Registry::instance().fileIdsExhausted()) {
        *err = kErrNoHandles;
        return nullptr;
    }
    Detected d;
    if (int32_t rc = detectKind(env, path, openFlags, d); rc != 0) {
        *err = rc;
        return nullptr;
    }
    OpenRequest req;
    req.env = env;
    req.path = d.path.c_str();
    req.fd = d.fd;
    req.password = password;
    req.passwordLength = password != nullptr ? passwordLength : 0;
    req.openFlags = openFlags;
    req.writable = d.writable;
    req.allFlags = openFlags == 0xFFFF;

    const EngineOpeners& engines = engineOpeners();
    EngineOpenFn open = nullptr;
    switch (d.kind) {
        case KIND_KEYED:
            open = engines.keyed;
            break;
        case KIND_KEYED2:
            open = engines.keyed2;
            break;
        case KIND_INDEXED:
            open = engines.indexed;
            break;
        case KIND_VIEW:
            open = engines.view;
            break;
        case KIND_REMOTE:
            open = engines.remote;
            break;
        default:
            break;
    }
    File* f = nullptr;
    if (open == nullptr) {
        platform::closeFile(d.fd);
        *err = kErrBadFileType;
    } else {
        try {
            f = open(req, err);
        } catch (const RaisedError& e) {
            *err = e.number;
            f = nullptr;
        } catch (const std::bad_alloc&) {
            *err = kErrNoMemory;
            f = nullptr;
        }
    }
    if (f == nullptr) {
        if (*err == 0) *err = kErrCantOpen;
        return nullptr;
    }
    if (f->control != nullptr) f->control->self = f->control;
    const int32_t id = Registry::instance().takeFileId();
    if (id == -1) {
        // The counter ran out while the engine opened: undo the open.
        ZDK_close(f);
        *err = kErrNoHandles;
        return nullptr;
    }
    f->id = id;
    Registry::instance().registerFile(f);
    return f;
}

}  // namespace tnl

extern "C" {

TNLIO_API ZDFile* ZDK_OpenExt(ZDEnv* env, const char* path, const char* password,
                              int32_t passwordLength, uint16_t openFlags, int32_t* errorOut) {
    File* f = tnl::openFile(env, path, password, passwordLength, openFlags, errorOut);
    return f != nullptr ? f : ZD_NO_FILE;
}

TNLIO_API ZDFile* ZDK_openEx(const char* path, const char* password, int32_t passwordLength,
                             uint16_t openFlags) {
    Environment* env = tnl::Registry::instance().newest();
    if (env == nullptr) return ZD_NO_FILE;
    return ZDK_OpenExt(env, path, password, passwordLength, openFlags, nullptr);
}

TNLIO_API ZDFile* ZDK_open(const char* path) {
    return ZDK_openEx(path, nullptr, 0, 0);
}

}  // extern "C"
