/*
 * Classifies data files by their first eight bytes and reads the field-splitting settings from
 * fixed header offsets. These settings drive splitFields, which cuts a record's data part into
 * fields. OpenedFile owns one library environment and one File opened on it. It resolves the
 * password before opening, maps the byte-based kind to the library's kind constants, and reads
 * records into a buffer that grows for long records. kindOfFile reads the file directly rather
 * than through the library, so it also works on a file the library refuses to open.
 */
#include "data_file.h"
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "command_line.h"
#include "frame/errors.h"

namespace tnlutil {

std::optional<std::vector<uint8_t>> readFileStart(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes(n);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

FileKind kindOfFile(const std::string& path) {
    auto start = readFileStart(path, 8);
    // A file shorter than eight bytes, or one that cannot be opened, is Unknown; the eight bytes
    // must match one of the spellings exactly.
    if (!start || start->size() < 8) return FileKind::Unknown;
    const std::string magic(start->begin(), start->end());
    if (magic == "[Zedkey]" || magic == "[Ziradu]") return FileKind::Keyed;
    if (magic == "[Zedky2]") return FileKind::Keyed2;
    if (magic == "[Zedind]" || magic == "[Rezido]") return FileKind::Indexed;
    return FileKind::Unknown;
}

const char* kindName(FileKind kind) {
    switch (kind) {
        case FileKind::Keyed:
            return "keyed";
        case FileKind::Keyed2:
            return "keyed2";
        case FileKind::Indexed:
            return "indexed";
        case FileKind::Unknown:
            break;
    }
    return "unknown";
}

FieldSplit fieldSplitOf(const std::string& path) {
    FieldSplit split;
    const FileKind kind = kindOfFile(path);
    auto start = readFileStart(path, 256);
    if (!start) return split;
    const auto& h = *start;
    // Keyed files need the whole 256-byte header. The 0x10 bit takes precedence over 0x08. With
    // neither bit set, or for Keyed2 and Unknown files, the default separator of FieldSplit is
    // kept.
    if (kind == FileKind::Keyed && h.size() >= 256) {
        if (h[241] & 0x10)
            split.typed = true;
        else if (h[241] & 0x08)
            split.separator = h[247];
    } else if (kind == FileKind::Indexed && h.size() >= 20) {
        if (h[18] & 0x10)
            split.typed = true;
        else if (h[18] & 0x08)
            split.separator = h[19];
    }
    return split;
}

std::vector<std::vector<uint8_t>> splitFields(const FieldSplit& split, const uint8_t* data,
                                              size_t n) {
    std::vector<std::vector<uint8_t>> fields;
    // Empty data yields no fields rather than one empty field.
    if (n == 0) return fields;
    if (!split.typed) {
        size_t start = 0;
        // Running i up to n closes the last field at the end of the data. With separator '|',
        // "a|b|" yields "a", "b" and a final empty field, so k separators always give k+1 fields.
        for (size_t i = 0; i <= n; ++i) {
            if (i == n || data[i] == split.separator) {
                fields.emplace_back(data + start, data + i);
                start = i + 1;
            }
        }
        return fields;
    }
    // Typed fields: a length prefix in front of every field.
    size_t p = 0;
    while (p < n) {
        const uint8_t b = data[p];
        size_t prefix = 1;
        uint64_t length = 0;
        // A byte below 0x80 is itself the length, with a one-byte prefix.
        if (b < 0x80) {
            length = b;
        } else if (b == 241 || b == 242 || b == 244) {
            const size_t width = b == 241 ? 1 : b == 242 ? 2 : 4;
            if (p + 1 + width > n) break;
            for (size_t k = 0; k < width; ++k) length = (length << 8) | data[p + 1 + k];
            prefix = 1 + width;
        } else {
            // Any other byte carries its length in the low three bits, plus one when the high
            // nibble is 9: 0x93 gives 4, 0xA3 gives 3.
            length = b & 7u;
            if ((b & 0xF0) == 0x90) length += 1;
        }
        const size_t begin = p + prefix;
        // A length running past the data is clipped to the end. begin never exceeds n here and end
        // is always beyond p, so the loop ends.
        const size_t end = length > n - std::min(n, begin) ? n : begin + length;
        fields.emplace_back(data + std::min(begin, n), data + end);
        p = end;
    }
    return fields;
}

OpenedFile::~OpenedFile() {
    // After a failed open file_ is null, but an allocated environment is still released here.
    if (file_ != nullptr && file_ != ZD_NO_FILE) ZDK_close(file_);
    if (env_ != nullptr) ZDK_DeAllocEnv(env_);
}

namespace {

// The password of a protected file: the first line of the file named by
// --password-file, else the TNLUTIL_PASSWORD environment variable.  Never an
// argument: those are visible to every user in the process list.
bool passwordFor(const char* command, const std::optional<std::string>& passwordFile,
                 std::optional<std::string>& password) {
    if (passwordFile) {
        std::ifstream in(*passwordFile, std::ios::binary);
        std::string line;
        if (!in || !std::getline(in, line)) {
            tnlutil::reportError(command, "cannot read the password file " + *passwordFile);
            return false;
        }
        // A password file with CRLF line ends keeps no trailing CR. An empty file fails getline
        // and is an error, while an empty first line gives an empty password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = line;
        return true;
    }
    // With no file and no variable the password stays nullopt, and the open passes a null pointer
    // with length 0.
    if (const char* v = std::getenv("TNLUTIL_PASSWORD")) password = std::string(v);
    return true;
}

}  // namespace

bool OpenedFile::open(const char* command, const std::string& path,
                      const std::optional<std::string>& passwordFile, bool readOnly) {
    std::optional<std::string> password;
    // The password is resolved before anything is allocated, so this failure needs no cleanup.
    if (!passwordFor(command, passwordFile, password)) return false;
    path_ = path;
    env_ = ZDK_AllocEnv();
    if (env_ == nullptr) {
        tnlutil::reportError(command, "cannot allocate an environment");
        return false;
    }
    int32_t err = 0;
    const char* pw = password ? password->c_str() : nullptr;
    const int32_t pwLength = password ? static_cast<int32_t>(password->size()) : 0;
    file_ = ZDK_OpenExt(env_, path.c_str(), pw, pwLength,
                        static_cast<uint16_t>(readOnly ? ZD_OPEN_READONLY : 0), &err);
    // Both null and ZD_NO_FILE count as failure. file_ is reset to null so the destructor does not
    // close it; the error number comes from `err` because there is no File to ask.
    if (file_ == nullptr || file_ == ZD_NO_FILE) {
        file_ = nullptr;
        reportLibraryError(command, path, err, messageOfError(err));
        return false;
    }
    const FileKind kind = kindOfFile(path);
    // A file the bytes do not classify gets kind 0.
    kind_ = kind == FileKind::Keyed     ? KIND_KEYED
            : kind == FileKind::Indexed ? KIND_INDEXED
            : kind == FileKind::Keyed2  ? KIND_KEYED2
                                        : 0;
    return true;
}

void OpenedFile::reportError(const char* command, const std::string& context) const {
    reportLibraryError(command, context, errorNumber(), errorMessage());
}

int32_t OpenedFile::read(int32_t readFlags, std::vector<uint8_t>& out) {
    // Starts with at least 65536 + 512 bytes, so most records need a single call. A successful
    // read shrinks `out` to the record length, and the next call grows it again.
    if (out.size() < 65536 + 512) out.resize(65536 + 512);
    for (;;) {
        const int32_t n =
            ZDK_ExtReadDirect(file_, out.data(), static_cast<int32_t>(out.size()), readFlags, 0, 0);
        if (n != ZD_RESULT_BUFFER_SHORT) {
            if (n >= 0) out.resize(static_cast<size_t>(n));
            return n;
        }
        // A long record: ask for its full length, then read it again in place.
        const int32_t full = ZDK_ExtReadDirect(file_, nullptr, 0, ZD_READ_CURRENT, 0, 0);
        if (full < 0) return full;
        // If the reported length already fits, growing would not help, so ZD_RESULT_BUFFER_SHORT
        // is returned instead of looping forever.
        if (static_cast<size_t>(full) <= out.size()) return ZD_RESULT_BUFFER_SHORT;
        out.resize(static_cast<size_t>(full));
        readFlags = ZD_READ_CURRENT;
    }
}

const char* messageOfError(int number) {
    return tnl::errorMessage(number);
}

}  // namespace tnlutil
