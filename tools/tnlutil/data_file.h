// Opening data files for tnlutil through the public interface, and the few
// facts about a file that tnlutil takes from its first bytes (kind, field
// separator) for display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tnlio.h"

namespace tnlutil {

enum class FileKind { Keyed, Keyed2, Indexed, Unknown };

// The kind named by a file's first eight bytes; Unknown when it cannot be read.
FileKind kindOfFile(const std::string& path);
const char* kindName(FileKind kind);

// Reads up to `n` bytes at offset 0; the vector holds what was read.
std::optional<std::vector<uint8_t>> readFileStart(const std::string& path, size_t n);

// How a record's data part splits into fields.
struct FieldSplit {
    bool typed = false;
    uint8_t separator = 0x8A;
};
FieldSplit fieldSplitOf(const std::string& path);
// Splits data into fields (typed: length-prefixed; else at the separator).
std::vector<std::vector<uint8_t>> splitFields(const FieldSplit& split, const uint8_t* data,
                                              size_t n);

// An Environment with one File open on it; both are released on destruction.
class OpenedFile {
  public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Opens `path`; on failure prints "tnlutil COMMAND: PATH: error N: MESSAGE"
    // and returns false.
    bool open(const char* command, const std::string& path,
              const std::optional<std::string>& passwordFile, bool readOnly);

    ZDFile* file() const { return file_; }
    ZDEnv* env() const { return env_; }
    int kind() const { return kind_; }
    const std::string& path() const { return path_; }

    // The File's error number and message.
    int errorNumber() const { return ZDK_geterrno(file_); }
    const char* errorMessage() const { return ZDK_strerr(file_); }
    // Prints the File's error as a library error of `command`.
    void reportError(const char* command, const std::string& context) const;

    // Reads a record with the given flags into `out` (growing the buffer for
    // long records).  Returns the library's result (>= 0 the length read).
    int32_t read(int32_t readFlags, std::vector<uint8_t>& out);

  private:
    ZDEnv* env_ = nullptr;
    ZDFile* file_ = nullptr;
    int kind_ = 0;
    std::string path_;
};

// The message of an error number when no File exists (a failed open).
const char* messageOfError(int number);

}  // namespace tnlutil
