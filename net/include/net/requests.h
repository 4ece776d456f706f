// The requests between the library's remote client and the server: their
// codes, and for each request one definition of its fields and of its reply
// that both ends use (see wire_codec.h for how a layout is walked).
//
// A request body is its one-byte code followed by its fields; a reply body
// has no code. A receiver reads the fields in order and ignores anything
// after them. F = File id, E = Environment id, S = SQLSession id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/catalog_records.h"
#include "net/wire_codec.h"

namespace tnl::net {

enum RequestCode : uint8_t {
    REQ_CLOSE = 2,
    REQ_DICT = 3,
    REQ_READ = 4,
    REQ_SEEK = 5,
    REQ_REMOVE = 7,
    REQ_GETERRNO = 10,
    REQ_OPEN_GATE = 11,
    REQ_GETPOS = 12,
    REQ_SETPOS = 13,
    REQ_ECHO = 16,
    REQ_SESSION_MODE_2 = 17,
    REQ_SESSION_MODE_1 = 18,
    REQ_PUT_RESTRICT_INFO = 21,
    REQ_REFUSED = 23,
    REQ_PROFILE_STRING = 24,
    REQ_FIND_FIRST = 25,
    REQ_FIND_NEXT = 26,
    REQ_FIND_CLOSE = 27,
    REQ_STAT = 28,
    REQ_GETKEY = 30,
    REQ_SESSION_MODE_7 = 31,
    REQ_SESSION_MODE_6 = 32,
    REQ_RESTRICTED_READ = 33,
    REQ_EXT_WRITE = 35,
    REQ_SET_ENV_MODE = 37,
    REQ_ALLOC_ENV = 38,
    REQ_DEALLOC_ENV = 39,
    REQ_OPEN = 40,
    REQ_READ_FIRST = 42,
    REQ_DESCRIBE_FILE = 43,
    REQ_DESCRIBE_INDEX = 44,
    REQ_BEGIN_TX = 48,
    REQ_COMMIT_TX = 49,
    REQ_ROLLBACK_TX = 50,
    REQ_RAW_READ_MODE = 51,
    REQ_UNLOCK_RECORD = 52,
    REQ_KEYADJUST = 53,
    REQ_DICT_ADD = 54,
    REQ_GET_TABLES = 55,
    REQ_GET_COLUMNS = 56,
    REQ_FETCH_TABLE = 57,
    REQ_FETCH_COLUMN = 58,
    REQ_REQUEST_HANDLE = 59,
    REQ_FREE_HANDLE = 60,
    REQ_SET_ERRNO = 61,
    REQ_BULK_RESTRICTED_READ = 62,
    REQ_EXT_READ_DIRECT = 63,
    REQ_READ_ALL = 64,
    REQ_GET_ENV_MODE = 65,
    REQ_IDENTIFY = 66,
    REQ_LOGON = 67,
    REQ_LOGOFF = 68,
    REQ_NEGOTIATE = 69,
    REQ_CATALOG_INFO = 70,
};

// The code named in the unknown-request line for a request refused by the
// session gate.
inline constexpr int kGateRefusedCode = 99;
// The line the server writes to its standard error stream for a code
// without a handler (with kGateRefusedCode before the gate opened).
inline constexpr const char* kUnknownRequestFormat = "Unknown TNLIO Opcode - %d\n";

// Until one of these codes has arrived on a connection, the server treats
// every other request as the unknown code kGateRefusedCode.
constexpr bool opensSessionGate(int code) {
    return code == 11 || code == 38 || code == 69;
}

// Environment modes whose values are addresses or texts: REQ_GET_ENV_MODE
// answers -1 for them.
constexpr bool isUnsentMode(int32_t mode) {
    switch (mode) {
        case -7:
        case -1:
        case 6:
        case 7:
        case 8:
        case 9:
        case 12:
        case 16:
        case 17:
        case 18:
        case 19:
        case 25:
            return true;
        default:
            return false;
    }
}

// Limits of received keys and texts.
inline constexpr size_t kKeyLimit = 256;
inline constexpr size_t kBoundKeyLimit = 240;
inline constexpr size_t kKeyAreaSize = 241;
inline constexpr size_t kPathLimit = 255;
inline constexpr size_t kProfileTextLimit = 127;
inline constexpr size_t kModeTextLimit = 1023;
inline constexpr size_t kConditionTextLimit = 4095;
inline constexpr size_t kPasswordLimit = 63;
// Record and data blobs are bounded by the message itself.
inline constexpr size_t kDataLimit = kDefaultMaxMessageLength;

// ---- Replies shared by several requests --------------------------------

// One int32: the library operation's result.
struct StatusReply {
    int32_t status = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(status);
    }
};

// The reply to a code without a handler (and to REQ_OPEN_GATE): int16 0.
struct UnknownReply {
    int16_t value = 0;
    template <class IO>
    void layout(IO& io) {
        io.i16(value);
    }
};

struct EmptyReply {
    template <class IO>
    void layout(IO&) {}
};

// ---- Requests that carry one id and answer a status --------------------

template <RequestCode Code>
struct IdRequest {
    static constexpr RequestCode code = Code;
    using Reply = StatusReply;
    int32_t id = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(id);
    }
};

using CloseRequest = IdRequest<REQ_CLOSE>;
using GetErrnoRequest = IdRequest<REQ_GETERRNO>;
using GetPosRequest = IdRequest<REQ_GETPOS>;
using DeallocEnvRequest = IdRequest<REQ_DEALLOC_ENV>;
using BeginTxRequest = IdRequest<REQ_BEGIN_TX>;
using CommitTxRequest = IdRequest<REQ_COMMIT_TX>;
using RollbackTxRequest = IdRequest<REQ_ROLLBACK_TX>;
using FreeHandleRequest = IdRequest<REQ_FREE_HANDLE>;

// Requests with an id and one int32 argument, answering a status.
template <RequestCode Code>
struct IdValueRequest {
    static constexpr RequestCode code = Code;
    using Reply = StatusReply;
    int32_t id = 0;
    int32_t value = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(id);
        io.i32(value);
    }
};

using SetPosRequest = IdValueRequest<REQ_SETPOS>;               // F, record address
using UnlockRecordRequest = IdValueRequest<REQ_UNLOCK_RECORD>;  // F, record address

// F, error number; the reply body is empty.
struct SetErrnoRequest {
    static constexpr RequestCode code = REQ_SET_ERRNO;
    using Reply = EmptyReply;
    int32_t file = 0;
    int32_t error = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(error);
    }
};

// ---- Record requests ---------------------------------------------------

struct DictReply {
    int32_t status = 0;
    Bytes area;  // `size` bytes when status >= 0
    template <class IO>
    void layout(IO& io) {
        io.i32(status);
        if (status >= 0) io.blob(area, kDataLimit);
    }
};

struct DictRequest {
    static constexpr RequestCode code = REQ_DICT;
    using Reply = DictReply;
    int32_t file = 0;
    int16_t entry = 0;
    int16_t size = 0;
    // The client also sends its area after the size; the server does not read it.
    Bytes callerArea;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(entry);
        io.i16(size);
        if (!IO::reading()) io.blob(callerArea, kDataLimit);
    }
};

// int32 status; when status > 0 a blob of `status` bytes.
struct DataReply {
    int32_t status = 0;
    Bytes data;
    template <class IO>
    void layout(IO& io) {
        io.i32(status);
        if (status > 0) io.blob(data, static_cast<size_t>(status));
    }
};

struct ReadRequest {
    static constexpr RequestCode code = REQ_READ;
    using Reply = DataReply;
    int32_t file = 0;
    int16_t size = 0;
    int16_t readFlags = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(size);
        io.i16(readFlags);
    }
};

struct SeekRequest {
    static constexpr RequestCode code = REQ_SEEK;
    using Reply = StatusReply;
    int32_t file = 0;
    int16_t keyNumber = 0;
    int16_t keyLength = 0;
    Bytes key;  // always sent (empty when the length is 0 or -1); read when the length is not 0
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(keyNumber);
        io.i16(keyLength);
        if (!IO::reading() || keyLength != 0) io.blob(key, kKeyLimit);
    }
};

struct RemoveRequest {
    static constexpr RequestCode code = REQ_REMOVE;
    using Reply = StatusReply;
    int32_t file = 0;
    int16_t keyLength = 0;
    Bytes key;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(keyLength);
        if (keyLength != 0) io.blob(key, kKeyLimit);
    }
};

// Opens the session gate; answered with UnknownReply.
struct OpenGateRequest {
    static constexpr RequestCode code = REQ_OPEN_GATE;
    using Reply = UnknownReply;
    template <class IO>
    void layout(IO&) {}
};

// The server has no handler: the reply body is the request body from its
// ninth byte on (empty when the request body is shorter than nine bytes).
// See prepare_echo_reply.
struct EchoRequest {
    static constexpr RequestCode code = REQ_ECHO;
    struct Reply {
        Bytes payload;
        template <class IO>
        void layout(IO& io) {
            io.rest(payload);
        }
    };
    Bytes payload;
    template <class IO>
    void layout(IO& io) {
        io.rest(payload);
    }
};

template <RequestCode Code>
struct SessionModeNumberRequest {
    static constexpr RequestCode code = Code;
    using Reply = StatusReply;
    int16_t value = 0;
    template <class IO>
    void layout(IO& io) {
        io.i16(value);
    }
};
using SessionMode2Request = SessionModeNumberRequest<REQ_SESSION_MODE_2>;
using SessionMode1Request = SessionModeNumberRequest<REQ_SESSION_MODE_1>;

template <RequestCode Code>
struct SessionModeTextRequest {
    static constexpr RequestCode code = Code;
    using Reply = StatusReply;
    std::string text;
    template <class IO>
    void layout(IO& io) {
        io.text(text, kModeTextLimit);
    }
};
using SessionMode7Request = SessionModeTextRequest<REQ_SESSION_MODE_7>;
using SessionMode6Request = SessionModeTextRequest<REQ_SESSION_MODE_6>;

struct PutRestrictInfoRequest {
    static constexpr RequestCode code = REQ_PUT_RESTRICT_INFO;
    using Reply = StatusReply;
    int32_t file = 0;
    int32_t slot = 0;
    int32_t condition[6] = {};  // the sixth is the text length
    Bytes text;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(slot);
        for (int32_t& v : condition) io.i32(v);
        if (condition[5] != 0) io.blob(text, kConditionTextLimit);
    }
};

struct RefusedRequest {
    static constexpr RequestCode code = REQ_REFUSED;
    struct Reply {
        int16_t value = -2;
        template <class IO>
        void layout(IO& io) {
            io.i16(value);
        }
    };
    template <class IO>
    void layout(IO&) {}
};

struct ProfileStringRequest {
    static constexpr RequestCode code = REQ_PROFILE_STRING;
    struct Reply {
        int32_t count = 0;
        Bytes text;
        template <class IO>
        void layout(IO& io) {
            io.i32(count);
            if (count > 0) io.blob(text, static_cast<size_t>(count));
        }
    };
    std::string section;
    std::string key;
    std::string defaultText;
    int32_t resultSize = 0;
    std::string profilePath;
    template <class IO>
    void layout(IO& io) {
        io.text(section, kProfileTextLimit);
        io.text(key, kProfileTextLimit);
        io.text(defaultText, kProfileTextLimit);
        io.i32(resultSize);
        io.text(profilePath, kProfileTextLimit);
    }
};

// int32 value and, unless the value says "none", a text.
struct FindReply {
    int32_t id = 0;
    std::string name;
    // FIND_FIRST's "none" is -1, FIND_NEXT's is 0.
    int32_t noneValue = -1;
    template <class IO>
    void layout(IO& io) {
        io.i32(id);
        if (id != noneValue) io.text(name, kPathLimit);
    }
};

struct FindFirstRequest {
    static constexpr RequestCode code = REQ_FIND_FIRST;
    using Reply = FindReply;
    std::string pattern;
    template <class IO>
    void layout(IO& io) {
        io.text(pattern, kPathLimit);
    }
};

struct FindNextRequest {
    static constexpr RequestCode code = REQ_FIND_NEXT;
    struct Reply : FindReply {
        Reply() { noneValue = 0; }
    };
    int32_t id = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(id);
    }
};

using FindCloseRequest = IdRequest<REQ_FIND_CLOSE>;

struct StatRequest {
    static constexpr RequestCode code = REQ_STAT;
    struct Reply {
        int32_t status = 0;
        int16_t mode = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            if (status == 0) io.i16(mode);
        }
    };
    std::string path;
    template <class IO>
    void layout(IO& io) {
        io.text(path, kPathLimit);
    }
};

struct GetKeyRequest {
    static constexpr RequestCode code = REQ_GETKEY;
    // `size` is the request's size (not on the wire); set it before decoding.
    struct Reply {
        int32_t status = 0;
        Bytes key;
        int16_t size = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            if (status > 0 && size >= 1 && static_cast<size_t>(size) <= kKeyAreaSize) {
                io.blob(key, kKeyAreaSize);
            }
        }
    };
    int32_t file = 0;
    int16_t size = 0;
    int16_t keyNumber = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(size);
        io.i16(keyNumber);
    }
};

// The reply of REQ_RESTRICTED_READ and REQ_READ_FIRST. `recordSize` is the
// request's record size (not on the wire); set it before decoding.
struct RecordKeyReply {
    int32_t status = 0;
    Bytes record;
    uint8_t keyLength = 0;
    Bytes key;
    int32_t position = 0;
    int32_t recordSize = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(status);
        if (status == -1 || status == -4) return;
        if (recordSize != 0) io.blob(record, kDataLimit);
        io.u8(keyLength);
        if (keyLength != 0) io.blob(key, kKeyAreaSize);
        io.i32(position);
    }
};

struct RestrictedReadRequest {
    static constexpr RequestCode code = REQ_RESTRICTED_READ;
    using Reply = RecordKeyReply;
    int32_t file = 0;
    int32_t recordSize = 0;
    int16_t readFlags = 0;
    int32_t filterFlags = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(recordSize);
        io.i16(readFlags);
        io.i32(filterFlags);
    }
};

struct ExtWriteRequest {
    static constexpr RequestCode code = REQ_EXT_WRITE;
    using Reply = StatusReply;
    int32_t file = 0;
    int32_t recordLength = 0;
    Bytes record;
    int16_t keyLength = 0;
    Bytes key;
    int32_t writeMode = 0;
    int32_t reserved = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(recordLength);
        io.blob(record, kDataLimit);
        io.i16(keyLength);
        if (keyLength > 0) io.blob(key, kKeyLimit);
        io.i32(writeMode);
        io.i32(reserved);
    }
};

// Modes whose value travels as a text in REQ_SET_ENV_MODE.
constexpr bool isTextMode(int32_t mode) {
    switch (mode) {
        case 6:
        case 7:
        case 8:
        case 12:
        case 16:
        case 17:
        case 18:
        case 19:
        case 21:
        case 25:
            return true;
        default:
            return false;
    }
}

struct SetEnvModeRequest {
    static constexpr RequestCode code = REQ_SET_ENV_MODE;
    using Reply = StatusReply;
    int32_t environment = 0;
    int32_t mode = 0;
    int32_t value = 0;  // numeric modes
    std::string text;   // text modes
    template <class IO>
    void layout(IO& io) {
        io.i32(environment);
        io.i32(mode);
        if (isTextMode(mode)) {
            io.text(text, kModeTextLimit);
        } else {
            io.i32(value);
        }
    }
};

struct AllocEnvRequest {
    static constexpr RequestCode code = REQ_ALLOC_ENV;
    using Reply = StatusReply;  // the new Environment id, -1 when none
    template <class IO>
    void layout(IO&) {}
};

struct OpenRequest {
    static constexpr RequestCode code = REQ_OPEN;
    struct Reply {
        int32_t file = -1;  // -1: failed, `error` follows
        int32_t error = 0;
        int32_t keyLength = 0;      // negative when the first key is not bytewise comparable
        int32_t maxDataLength = 0;  // mode -5
        int32_t mode8 = 0;          // mode -8
        int32_t recordCount = 0;    // mode -4
        int32_t mode10 = 0;         // mode -10
        int32_t mode11 = 0;         // mode -11
        template <class IO>
        void layout(IO& io) {
            io.i32(file);
            if (file == -1) {
                io.i32(error);
                return;
            }
            for (int32_t* v :
                 {&keyLength, &maxDataLength, &mode8, &recordCount, &mode10, &mode11}) {
                io.i32(*v);
            }
        }
    };
    int32_t environment = 0;
    std::string path;
    int32_t passwordLength = 0;
    // Sent only when 1 <= passwordLength <= 63. Never logged.
    std::string password;
    int16_t openFlags = 0;
    int32_t ignored = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(environment);
        io.text(path, kPathLimit);
        io.i32(passwordLength);
        if (passwordLength >= 1 && static_cast<size_t>(passwordLength) <= kPasswordLimit) {
            io.text(password, kPasswordLimit);
        }
        io.i16(openFlags);
        io.i32(ignored);
    }
};

struct ReadFirstRequest {
    static constexpr RequestCode code = REQ_READ_FIRST;
    using Reply = RecordKeyReply;
    int32_t file = 0;
    int32_t recordSize = 0;
    int32_t packedLength = 0;
    int16_t readFlags = 0;
    int16_t boundLength = 0;
    Bytes upperBound;
    Bytes packedRequest;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(recordSize);
        io.i32(packedLength);
        io.i16(readFlags);
        io.i16(boundLength);
        if (boundLength >= 1 && static_cast<size_t>(boundLength) <= kBoundKeyLimit) {
            io.blob(upperBound, kBoundKeyLimit);
        }
        if (packedLength != 0) io.blob(packedRequest, kDataLimit);
    }
};

struct DescribeFileRequest {
    static constexpr RequestCode code = REQ_DESCRIBE_FILE;
    struct Reply {
        int32_t status = 0;
        WireFileDescription description;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            if (status == 1) description.layout(io);
        }
    };
    int32_t file = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
    }
};

struct DescribeIndexRequest {
    static constexpr RequestCode code = REQ_DESCRIBE_INDEX;
    // firstKey, wantKeys and wantSegments come from the request (not on the
    // wire); set them before decoding.
    struct Reply {
        int32_t status = 0;
        int32_t keyCount = 0;
        std::vector<WireKeyDescription> keys;  // keyCount - firstKey entries
        int32_t segmentCount = 0;
        std::vector<WireSegmentDescription> segments;
        int32_t firstKey = 0;
        bool wantKeys = false;
        bool wantSegments = false;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            if (status == 0) return;
            io.i32(keyCount);
            if (wantKeys) {
                int64_t entries = int64_t{keyCount} - firstKey;
                int32_t n = entries < 0 ? 0 : static_cast<int32_t>(entries);
                if (IO::reading()) {
                    listOf(io, keys, n, WireKeyDescription::kMinWireBytes);
                } else {
                    for (int32_t i = 0; i < n && static_cast<size_t>(i) < keys.size(); ++i)
                        keys[i].layout(io);
                }
            }
            io.i32(segmentCount);
            if (wantSegments) {
                int32_t n = segmentCount < 0 ? 0 : segmentCount;
                if (IO::reading()) {
                    listOf(io, segments, n, WireSegmentDescription::kMinWireBytes);
                } else {
                    for (int32_t i = 0; i < n && static_cast<size_t>(i) < segments.size(); ++i)
                        segments[i].layout(io);
                }
            }
        }
        // Reads n entries, refusing a count the rest of the body cannot hold.
        template <class IO, class T>
        static void listOf(IO& io, std::vector<T>& list, int32_t n, size_t minBytes) {
            list.clear();
            if (!io.ok()) return;
            int32_t checked = n;
            io.checkCount(checked, minBytes);
            list.resize(static_cast<size_t>(checked));
            for (T& entry : list) entry.layout(io);
        }
    };
    int32_t file = 0;
    int32_t firstKey = 0;
    int32_t keyCount = 0;
    int32_t segmentCount = 0;
    uint8_t wantKeys = 0;
    uint8_t wantSegments = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(firstKey);
        io.i32(keyCount);
        io.i32(segmentCount);
        io.u8(wantKeys);
        io.u8(wantSegments);
    }
};

struct RawReadModeRequest {
    static constexpr RequestCode code = REQ_RAW_READ_MODE;
    using Reply = StatusReply;
    int32_t file = 0;
    bool flag = false;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.flag(flag);
    }
};

struct KeyAdjustRequest {
    static constexpr RequestCode code = REQ_KEYADJUST;
    using Reply = StatusReply;
    int32_t file = 0;
    int16_t keyLength = 0;
    Bytes key;
    int16_t keyNumber = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(keyLength);
        if (keyLength > 0) io.blob(key, kKeyLimit);
        io.i16(keyNumber);
    }
};

struct DictAddRequest {
    static constexpr RequestCode code = REQ_DICT_ADD;
    using Reply = StatusReply;
    int32_t file = 0;
    int16_t entry = 0;
    int16_t size = 0;
    Bytes data;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i16(entry);
        io.i16(size);
        if (size > 0) io.blob(data, static_cast<size_t>(size));
    }
};

struct GetTablesRequest {
    static constexpr RequestCode code = REQ_GET_TABLES;
    struct Reply {
        int32_t status = 0;
        int32_t count = 0;
        int32_t error = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            io.i32(count);
            io.i32(error);
        }
    };
    int32_t session = 0;
    std::string texts[3];  // empty = absent
    int32_t flag = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(session);
        for (std::string& t : texts) io.counted(t, 255);
        io.i32(flag);
    }
};

struct GetColumnsRequest {
    static constexpr RequestCode code = REQ_GET_COLUMNS;
    struct Reply {
        int32_t status = 0;
        int32_t count = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            io.i32(count);
        }
    };
    int32_t session = 0;
    std::string texts[4];
    template <class IO>
    void layout(IO& io) {
        io.i32(session);
        for (std::string& t : texts) io.counted(t, 254);
    }
};

// int32 n, then n records.
template <class Record>
struct RecordListReply {
    int32_t count = 0;
    std::vector<Record> records;
    template <class IO>
    void layout(IO& io) {
        if (!IO::reading()) count = static_cast<int32_t>(records.size());
        io.count(count, Record::kMinWireBytes);
        if (IO::reading()) records.resize(count > 0 ? static_cast<size_t>(count) : 0);
        for (Record& r : records) r.layout(io);
    }
};

struct FetchTableRequest {
    static constexpr RequestCode code = REQ_FETCH_TABLE;
    using Reply = RecordListReply<WireTable>;
    int32_t session = 0;
    int32_t count = 0;
    std::string nameFilter;
    template <class IO>
    void layout(IO& io) {
        io.i32(session);
        io.i32(count);
        io.counted(nameFilter, 254);
    }
};

struct FetchColumnRequest {
    static constexpr RequestCode code = REQ_FETCH_COLUMN;
    using Reply = RecordListReply<WireColumn>;
    int32_t session = 0;
    int32_t count = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(session);
        io.i32(count);
    }
};

struct RequestHandleRequest {
    static constexpr RequestCode code = REQ_REQUEST_HANDLE;
    struct Reply {
        int32_t session = 0;  // 0 when none
        int32_t error = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(session);
            io.i32(error);
        }
    };
    int32_t environment = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(environment);
    }
};

// int32 total length of the result area; when not 0 a blob with the area.
struct BulkRestrictedReadRequest {
    static constexpr RequestCode code = REQ_BULK_RESTRICTED_READ;
    struct Reply {
        int32_t total = 0;
        Bytes area;
        template <class IO>
        void layout(IO& io) {
            io.i32(total);
            if (total != 0) io.blob(area, kDataLimit);
        }
    };
    int32_t file = 0;
    int32_t batchCount = 0;
    int32_t recordSize = 0;
    uint8_t keyLength = 0;
    Bytes key;
    int16_t readFlags = 0;
    int32_t filterFlags = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(batchCount);
        io.i32(recordSize);
        io.u8(keyLength);
        if (keyLength >= 1 && keyLength <= kBoundKeyLimit) io.blob(key, kBoundKeyLimit);
        io.i16(readFlags);
        io.i32(filterFlags);
    }
};

struct ExtReadDirectRequest {
    static constexpr RequestCode code = REQ_EXT_READ_DIRECT;
    // int32 status; when > 0 a blob of `status` bytes; when -2 a blob of the
    // full record size.
    struct Reply {
        int32_t status = 0;
        Bytes record;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            if (status > 0) {
                io.blob(record, static_cast<size_t>(status));
            } else if (status == -2) {
                io.blob(record, kDataLimit);
            }
        }
    };
    int32_t file = 0;
    int32_t recordSize = 0;
    int16_t readFlags = 0;
    int32_t offset = 0;
    int32_t recordAddress = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(recordSize);
        io.i16(readFlags);
        io.i32(offset);
        io.i32(recordAddress);
    }
};

struct ReadAllRequest {
    static constexpr RequestCode code = REQ_READ_ALL;
    // int32 d (-1: the File cannot be read whole; nothing follows), a blob of
    // n x d bytes whose front holds the entries, int32 bytes used.
    struct Reply {
        int32_t entrySize = 0;
        Bytes entries;
        int32_t used = 0;
        template <class IO>
        void layout(IO& io) {
            io.i32(entrySize);
            if (entrySize == -1) return;
            io.blob(entries, kDataLimit);
            io.i32(used);
        }
    };
    int32_t file = 0;
    int32_t keyNumber = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(file);
        io.i32(keyNumber);
    }
};

struct GetEnvModeRequest {
    static constexpr RequestCode code = REQ_GET_ENV_MODE;
    using Reply = StatusReply;  // the value
    int32_t environment = 0;
    int32_t mode = 0;
    template <class IO>
    void layout(IO& io) {
        io.i32(environment);
        io.i32(mode);
    }
};

struct IdentifyRequest {
    static constexpr RequestCode code = REQ_IDENTIFY;
    using Reply = UnknownReply;  // int16 permission result
    std::optional<std::string> user;
    std::optional<std::string> company;
    std::optional<std::string> third;
    std::optional<std::string> dictionaryPath;
    std::optional<std::string> iniPath;
    std::optional<std::string> clientName;
    template <class IO>
    void layout(IO& io) {
        io.flagged(user, 63);
        io.flagged(company, 127);
        io.flagged(third, 63);
        io.flagged(dictionaryPath, 127);
        io.flagged(iniPath, 127);
        io.flagged(clientName, 127);
    }
};

struct LogonRequest {
    static constexpr RequestCode code = REQ_LOGON;
    struct Reply {
        int32_t status = 0;
        int32_t dataLength = 0;
        Bytes data;  // the logon data block; never logged
        int32_t resultKind = 0;
        std::string pluginName;  // when resultKind is 2
        std::string message;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            // Without a data block the length goes as 0 and no blob follows.
            if (!IO::reading() && data.empty()) dataLength = 0;
            io.i32(dataLength);
            if (dataLength != 0) io.blob(data, kDataLimit);
            io.i32(resultKind);
            if (resultKind == 2) io.text(pluginName, kPathLimit);
            io.text(message, 255);
        }
    };
    int32_t environment = 0;
    std::string texts[5];  // limits 63, 127, 63, 15, 127; never logged
    template <class IO>
    void layout(IO& io) {
        static constexpr size_t kLimits[5] = {63, 127, 63, 15, 127};
        io.i32(environment);
        for (size_t i = 0; i < 5; ++i) io.counted(texts[i], kLimits[i]);
    }
};

struct LogoffRequest {
    static constexpr RequestCode code = REQ_LOGOFF;
    struct Reply {
        int32_t status = 0;
        int32_t second = 0;
        std::string message;
        template <class IO>
        void layout(IO& io) {
            io.i32(status);
            io.i32(second);
            io.text(message, 255);
        }
    };
    int32_t environment = 0;
    std::string texts[4];  // limits 63, 127, 63, 15
    int32_t value = 0;
    template <class IO>
    void layout(IO& io) {
        static constexpr size_t kLimits[4] = {63, 127, 63, 15};
        io.i32(environment);
        for (size_t i = 0; i < 4; ++i) io.counted(texts[i], kLimits[i]);
        io.i32(value);
    }
};

struct NegotiateRequest {
    static constexpr RequestCode code = REQ_NEGOTIATE;
    struct Reply {
        uint8_t mode = 0;  // 100 when zlib was agreed
        template <class IO>
        void layout(IO& io) {
            io.u8(mode);
        }
    };
    uint8_t wish = 0;
    int32_t smallLimit = 0;
    int32_t zlibLimit = 0;
    template <class IO>
    void layout(IO& io) {
        io.u8(wish);
        io.i32(smallLimit);
        io.i32(zlibLimit);
    }
};

struct CatalogInfoRequest {
    static constexpr RequestCode code = REQ_CATALOG_INFO;
    struct Reply {
        int32_t found = 0;
        std::string dictionaryPath;
        std::string iniFile;
        std::string prefix;
        std::string viewsLibrary;
        template <class IO>
        void layout(IO& io) {
            io.i32(found);
            io.text(dictionaryPath, kModeTextLimit);
            io.text(iniFile, kModeTextLimit);
            io.text(prefix, kModeTextLimit);
            io.text(viewsLibrary, kModeTextLimit);
        }
    };
    int32_t environment = 0;
    std::string catalogName;
    template <class IO>
    void layout(IO& io) {
        io.i32(environment);
        io.text(catalogName, kPathLimit);
    }
};

// ---- Encoding and decoding ---------------------------------------------

// Client: builds the request (code and fields) in the Channel's buffer.
template <class Request>
bool encode_request(Channel& channel, Request& request) {
    begin_message(channel);
    if (!put_byte(channel, Request::code)) return false;
    WireWriter writer(channel);
    request.layout(writer);
    return writer.ok();
}

// Server: reads the fields after the code byte (position 1). False when the
// request is malformed (a field past the end of the body or over its limit).
template <class Request>
bool decode_request(Channel& channel, Request& request) {
    if (channel.length < 1) return false;  // not even a code byte
    channel.malformed = false;
    channel.position = 1;
    WireReader reader(channel);
    request.layout(reader);
    return reader.ok();
}

// Server: builds a reply in the Channel's buffer.
template <class Reply>
bool encode_reply(Channel& channel, Reply& reply) {
    begin_message(channel);
    WireWriter writer(channel);
    reply.layout(writer);
    return writer.ok();
}

// Server: turns the received REQ_ECHO body still in the buffer into its
// reply. send_message then frames bytes 8 onwards, its header overwriting
// the first eight bytes of the request.
inline void prepare_echo_reply(Channel& channel) {
    if (channel.length < kHeaderSize) channel.length = kHeaderSize;
    channel.position = kHeaderSize;
}

// Client: reads a received reply from byte 0.
template <class Reply>
bool decode_reply(Channel& channel, Reply& reply) {
    channel.malformed = false;
    channel.position = 0;
    WireReader reader(channel);
    reply.layout(reader);
    return reader.ok();
}

// One row per request code, for dispatch tables, logging and tests.
struct RequestInfo {
    RequestCode code;
    const char* name;
};

inline constexpr RequestInfo kRequests[] = {
    {REQ_CLOSE, "REQ_CLOSE"},
    {REQ_DICT, "REQ_DICT"},
    {REQ_READ, "REQ_READ"},
    {REQ_SEEK, "REQ_SEEK"},
    {REQ_REMOVE, "REQ_REMOVE"},
    {REQ_GETERRNO, "REQ_GETERRNO"},
    {REQ_OPEN_GATE, "REQ_OPEN_GATE"},
    {REQ_GETPOS, "REQ_GETPOS"},
    {REQ_SETPOS, "REQ_SETPOS"},
    {REQ_ECHO, "REQ_ECHO"},
    {REQ_SESSION_MODE_2, "REQ_SESSION_MODE_2"},
    {REQ_SESSION_MODE_1, "REQ_SESSION_MODE_1"},
    {REQ_PUT_RESTRICT_INFO, "REQ_PUT_RESTRICT_INFO"},
    {REQ_REFUSED, "REQ_REFUSED"},
    {REQ_PROFILE_STRING, "REQ_PROFILE_STRING"},
    {REQ_FIND_FIRST, "REQ_FIND_FIRST"},
    {REQ_FIND_NEXT, "REQ_FIND_NEXT"},
    {REQ_FIND_CLOSE, "REQ_FIND_CLOSE"},
    {REQ_STAT, "REQ_STAT"},
    {REQ_GETKEY, "REQ_GETKEY"},
    {REQ_SESSION_MODE_7, "REQ_SESSION_MODE_7"},
    {REQ_SESSION_MODE_6, "REQ_SESSION_MODE_6"},
    {REQ_RESTRICTED_READ, "REQ_RESTRICTED_READ"},
    {REQ_EXT_WRITE, "REQ_EXT_WRITE"},
    {REQ_SET_ENV_MODE, "REQ_SET_ENV_MODE"},
    {REQ_ALLOC_ENV, "REQ_ALLOC_ENV"},
    {REQ_DEALLOC_ENV, "REQ_DEALLOC_ENV"},
    {REQ_OPEN, "REQ_OPEN"},
    {REQ_READ_FIRST, "REQ_READ_FIRST"},
    {REQ_DESCRIBE_FILE, "REQ_DESCRIBE_FILE"},
    {REQ_DESCRIBE_INDEX, "REQ_DESCRIBE_INDEX"},
    {REQ_BEGIN_TX, "REQ_BEGIN_TX"},
    {REQ_COMMIT_TX, "REQ_COMMIT_TX"},
    {REQ_ROLLBACK_TX, "REQ_ROLLBACK_TX"},
    {REQ_RAW_READ_MODE, "REQ_RAW_READ_MODE"},
    {REQ_UNLOCK_RECORD, "REQ_UNLOCK_RECORD"},
    {REQ_KEYADJUST, "REQ_KEYADJUST"},
    {REQ_DICT_ADD, "REQ_DICT_ADD"},
    {REQ_GET_TABLES, "REQ_GET_TABLES"},
    {REQ_GET_COLUMNS, "REQ_GET_COLUMNS"},
    {REQ_FETCH_TABLE, "REQ_FETCH_TABLE"},
    {REQ_FETCH_COLUMN, "REQ_FETCH_COLUMN"},
    {REQ_REQUEST_HANDLE, "REQ_REQUEST_HANDLE"},
    {REQ_FREE_HANDLE, "REQ_FREE_HANDLE"},
    {REQ_SET_ERRNO, "REQ_SET_ERRNO"},
    {REQ_BULK_RESTRICTED_READ, "REQ_BULK_RESTRICTED_READ"},
    {REQ_EXT_READ_DIRECT, "REQ_EXT_READ_DIRECT"},
    {REQ_READ_ALL, "REQ_READ_ALL"},
    {REQ_GET_ENV_MODE, "REQ_GET_ENV_MODE"},
    {REQ_IDENTIFY, "REQ_IDENTIFY"},
    {REQ_LOGON, "REQ_LOGON"},
    {REQ_LOGOFF, "REQ_LOGOFF"},
    {REQ_NEGOTIATE, "REQ_NEGOTIATE"},
    {REQ_CATALOG_INFO, "REQ_CATALOG_INFO"},
};

template <class... T>
struct TypeList {};

// Every request definition, in code order.
using AllRequests =
    TypeList<CloseRequest, DictRequest, ReadRequest, SeekRequest, RemoveRequest, GetErrnoRequest,
             OpenGateRequest, GetPosRequest, SetPosRequest, EchoRequest, SessionMode2Request,
             SessionMode1Request, PutRestrictInfoRequest, RefusedRequest, ProfileStringRequest,
             FindFirstRequest, FindNextRequest, FindCloseRequest, StatRequest, GetKeyRequest,
             SessionMode7Request, SessionMode6Request, RestrictedReadRequest, ExtWriteRequest,
             SetEnvModeRequest, AllocEnvRequest, DeallocEnvRequest, OpenRequest, ReadFirstRequest,
             DescribeFileRequest, DescribeIndexRequest, BeginTxRequest, CommitTxRequest,
             RollbackTxRequest, RawReadModeRequest, UnlockRecordRequest, KeyAdjustRequest,
             DictAddRequest, GetTablesRequest, GetColumnsRequest, FetchTableRequest,
             FetchColumnRequest, RequestHandleRequest, FreeHandleRequest, SetErrnoRequest,
             BulkRestrictedReadRequest, ExtReadDirectRequest, ReadAllRequest, GetEnvModeRequest,
             IdentifyRequest, LogonRequest, LogoffRequest, NegotiateRequest, CatalogInfoRequest>;

// Calls visitor.template operator()<Request>() for the definition of `code`;
// false when the code has none.
template <class Visitor, class... T>
bool visit_request_impl(int code, Visitor& visitor, TypeList<T...>) {
    bool found = false;
    ((!found && T::code == code ? (visitor.template operator()<T>(), found = true) : false), ...);
    return found;
}

template <class Visitor>
bool visit_request(int code, Visitor&& visitor) {
    return visit_request_impl(code, visitor, AllRequests{});
}

// The name of a request code, or nullptr for a code without a definition.
constexpr const char* request_name(int code) {
    for (const RequestInfo& r : kRequests) {
        if (r.code == code) return r.name;
    }
    return nullptr;
}

}  // namespace tnl::net
