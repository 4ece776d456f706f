// Environments, lookups and the numbered settings (modes).
#include <climits>
#include <cstring>

#include "frame/api_entry.h"
#include "frame/engine_openers.h"
#include "frame/environment.h"
#include "frame/file.h"
#include "tnlio.h"

namespace {

// Every rejected mode, value or handle in this file answers this one code, for setters and getters
// alike.
constexpr int64_t kBadMode = ZD_RESULT_BAD_MODE;

// Accepts only 0 and 1; it guards the on/off modes 1, 2, 4, 20, 23 and 26.
bool isFlag(int64_t v) {
    return v == 0 || v == 1;
}

// Copies at most `maxChars` characters of a caller's string into an array.
template <size_t N>
void copyString(char (&dest)[N], const char* src, size_t maxChars) {
    static_assert(N > 0);
    // The limit also leaves room for the terminator: a 16-byte array with maxChars 255 keeps at
    // most 15 characters. Longer text is cut off without an error, and reading stops at the first
    // NUL.
    size_t limit = maxChars < N - 1 ? maxChars : N - 1;
    size_t n = 0;
    while (n < limit && src[n] != '\0') ++n;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

// Returns 0 on success, not the previous value as the numeric setters do. A null text is accepted
// only for mode 12, where it empties the host; every other string mode rejects it.
int64_t setString(Environment* env, int32_t mode, const char* text) {
    if (text == nullptr) {
        if (mode != 12) return kBadMode;
        env->host[0] = '\0';
        return 0;
    }
    switch (mode) {
        case 6:
            copyString(env->mode6, text, 255);
            break;
        case 7:
            copyString(env->mode7, text, 1023);
            break;
        case 8:
            copyString(env->mode8, text, 255);
            break;
        case 12:
            copyString(env->host, text, 126);
            break;
        case 16:
            copyString(env->mode16, text, 127);
            break;
        case 17:
            copyString(env->mode17, text, 64);
            break;
        case 18:
            copyString(env->mode18, text, 63);
            break;
        case 19:
            copyString(env->mode19, text, 15);
            break;
        case 25:
            copyString(env->mode25, text, 255);
            break;
        default:
            return kBadMode;
    }
    return 0;
}

// The value is narrowed to 32 bits without a check, so each caller must range-check before
// calling; the old value is returned widened.
int64_t setNumber(int32_t& field, int64_t value) {
    int64_t previous = field;
    field = static_cast<int32_t>(value);
    return previous;
}

bool fitsInt32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Runs under envLock, taken by ZDSetEnvMode. Numeric modes answer their previous value, string
// modes and mode 21 answer 0.
int64_t setEnvironmentMode(Environment* env, int32_t mode, int64_t value) {
    switch (mode) {
        case 1: {
            if (!isFlag(value)) return kBadMode;
            // Mode 1 is atomic, so it is swapped and read with atomic operations. Turning it off
            // also wakes the sweeper.
            int64_t previous = env->mode1.exchange(static_cast<int32_t>(value));
            if (value == 0) tnl::wakeSweeper(env);
            return previous;
        }
        case 2:
            return isFlag(value) ? setNumber(env->mode2, value) : kBadMode;
        case 3: {
            const int64_t low = value & 7;
            // The low three bits must lie from 1 to 4 and the value must fit a nonnegative int32.
            // For example, 10 (low bits 2) is accepted, while 8 (low 0) and 13 (low 5) are
            // rejected.
            if (!fitsInt32(value) || value < 0 || low < 1 || low > 4) return kBadMode;
            return setNumber(env->mode3, value);
        }
        case 4:
            return isFlag(value) ? setNumber(env->mode4, value) : kBadMode;
        case 5:
            return value >= 0 && value <= 2000 ? setNumber(env->mode5, value) : kBadMode;
        case 9: {
            // Mode 9 takes the value as a pointer with no check and answers the old pointer as an
            // integer.
            auto previous = reinterpret_cast<intptr_t>(env->sqlSessions);
            env->sqlSessions = reinterpret_cast<SQLSession*>(static_cast<intptr_t>(value));
            return previous;
        }
        case 13:
            return fitsInt32(value) ? setNumber(env->port, value) : kBadMode;
        case 20:
            return isFlag(value) ? setNumber(env->mode20, value) : kBadMode;
        case 21:
            // Mode 21 stores nothing: any nonzero value answers 0 and zero answers kBadMode.
            return value != 0 ? 0 : kBadMode;
        case 22:
            return value >= 0 && value <= INT32_MAX ? setNumber(env->mode22, value) : kBadMode;
        case 23:
            return isFlag(value) ? setNumber(env->mode23, value) : kBadMode;
        case 26:
            return isFlag(value) ? setNumber(env->mode26, value) : kBadMode;
        case 6:
        case 7:
        case 8:
        case 12:
        case 16:
        case 17:
        case 18:
        case 19:
        case 25:
            // For string modes the 64-bit value carries the address of the caller's text.
            return setString(env, mode,
                             reinterpret_cast<const char*>(static_cast<intptr_t>(value)));
        default:
            return kBadMode;
    }
}

int64_t address(const void* p) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}

// String modes answer the address of the Environment's own buffer, so the caller reads the text in
// place.
int64_t getEnvironmentMode(Environment* env, int32_t mode) {
    switch (mode) {
        case 1:
            return env->mode1.load();
        case 2:
            return env->mode2;
        case 3:
            return env->mode3;
        case 4:
            return env->mode4;
        case 5:
            return env->mode5;
        case 6:
            return address(env->mode6);
        case 7:
            return address(env->mode7);
        case 8:
            return address(env->mode8);
        case 9:
            return address(env->sqlSessions);
        case 10:
            return TNLIO_VERSION;
        case 11: {
            // A nonzero cached serverVersion is answered directly; otherwise the connected server
            // is asked.
            if (env->serverVersion != 0) return env->serverVersion;
            return tnl::remoteServerVersion(env);
        }
        case 12:
            return address(env->host);
        case 13:
            return env->port;
        case 14: {
            // Mode 14 is a connect action rather than a value. It needs a host and a nonzero port,
            // answers 0 when a connection already exists, and negates a failure code, so rc 12
            // becomes -12.
            if (env->host[0] == '\0' || env->port == 0) return kBadMode;
            if (env->connection != nullptr) return 0;
            const int32_t rc = tnl::remoteConnect(env, env->host, env->port);
            return rc == 0 ? 0 : -static_cast<int64_t>(rc);
        }
        case 16:
            return address(env->mode16);
        case 17:
            return address(env->mode17);
        case 18:
            return address(env->mode18);
        case 19:
            return address(env->mode19);
        case 24:
            return address(env->mode24);
        case 25:
            return address(env->mode25);
        default:
            return kBadMode;  // 20, 21, 22, 23, 26 cannot be read back
    }
}

// Modes -1 and -11 are answered from the FileControl here. Modes below -11 are rejected, and the
// rest go to the engine's fileMode hook; without that hook, only -4 has an answer (-1).
int64_t getFileMode(File* f, int32_t mode) {
    if (!tnl::validFileHandle(f)) return kBadMode;
    switch (mode) {
        case -1:
            return f->control != nullptr ? address(&f->control->callerSlot) : kBadMode;
        case -11:
            return f->control != nullptr ? f->control->flags.load() : kBadMode;
        default:
            break;
    }
    if (mode < -11) return kBadMode;
    if (f->ops->fileMode == nullptr) {
        if (mode == -4) return -1;
        return kBadMode;
    }
    int64_t result = kBadMode;
    // If the engine raises an error inside guarded, rc is nonzero and kBadMode is answered instead
    // of a partial result.
    int32_t rc = tnl::guarded(f, [&] {
        result = f->ops->fileMode(f, mode);
        return 0;
    });
    return rc == 0 ? result : kBadMode;
}

}  // namespace

extern "C" {

TNLIO_API ZDEnv* ZDK_AllocEnv(void) {
    return tnl::Registry::instance().allocate();
}

TNLIO_API void ZDK_DeAllocEnv(ZDEnv* env) {
    tnl::Registry::instance().deallocate(env);
}

TNLIO_API void ZD_SocketClosed(int64_t socket) {
    tnl::Registry::instance().socketClosed(socket);
}

TNLIO_API int64_t ZDSetEnvMode(void* handle, int32_t mode, int64_t value) {
    if (handle == nullptr) return kBadMode;
    // Mode -1 treats the handle as a File and sets its error number; every other mode treats it as
    // an Environment.
    if (mode == -1) {
        auto* f = static_cast<File*>(handle);
        if (!tnl::validFileHandle(f)) return kBadMode;
        f->errorNumber = static_cast<int32_t>(value);
        return 0;
    }
    auto* env = static_cast<Environment*>(handle);
    int64_t result;
    {
        // The lock covers only the local change, so the remote forwarding below runs without
        // envLock held.
        tnl::LockScope guard(env->envLock);
        result = setEnvironmentMode(env, mode, value);
    }
    // Accepted changes are also sent to a connected server, except modes 20 and 21.
    if (result != kBadMode && mode != 20 && mode != 21 && env->connection != nullptr)
        tnl::remoteForwardMode(env, mode, value);
    return result;
}

TNLIO_API int64_t ZDGetEnvMode(void* handle, int32_t mode) {
    if (handle == nullptr) return kBadMode;
    // The sign of the mode decides how the handle is read: negative modes use a File, all others
    // an Environment.
    if (mode < 0) return getFileMode(static_cast<File*>(handle), mode);
    return getEnvironmentMode(static_cast<Environment*>(handle), mode);
}

TNLIO_API ZDEnv* GetLocalEnvironmentById(int32_t id) {
    return tnl::Registry::instance().findEnvironment(id);
}

TNLIO_API ZDFile* GetLocalFileById(int32_t id) {
    return tnl::Registry::instance().findFile(id);
}

TNLIO_API ZDSession* GetLocalSQLSessionById(int32_t id) {
    return tnl::Registry::instance().findSession(id);
}

TNLIO_API int32_t GetNumConnections(void) {
    return tnl::Registry::instance().environmentCount();
}

TNLIO_API int32_t GetNumOpenFiles(void) {
    return tnl::Registry::instance().openFileCount();
}

TNLIO_API int32_t ZDGetEnvId(ZDEnv* env) {
    // Answers -1 for a null Environment and 0 for a null File's environment is never reached,
    // because only the pointer is checked here.
    return env != nullptr ? env->id : -1;
}

TNLIO_API int32_t ZDGetFileId(ZDFile* f) {
    return tnl::validFileHandle(f) ? f->id : -1;
}

TNLIO_API void ZDSetEnvSocket(ZDEnv* env, int64_t socket) {
    // The socket is stored as given, without validation.
    if (env != nullptr) env->socket = socket;
}

}  // extern "C"
