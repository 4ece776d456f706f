// The bytes of a classic keyed file and of its segment files as the
// structure checker reads them: either a caller's in-memory image of the main
// file, or the files on disk mapped read-only, so that a file of several
// gigabytes (the extended-address form) is only paged in where the check
// looks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tnlutil {

struct ByteSpan {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

class KeyedFileBytes {
  public:
    virtual ~KeyedFileBytes() = default;
    // The main file's bytes.
    virtual ByteSpan main() const = 0;
    // Segment file `index` (1 to 254): the main path with ".001" and so on
    // appended, or the file a "lnk]" link there names.  False, with the
    // reason in `why`, when it cannot be had.
    virtual bool segment(int index, ByteSpan& out, std::string& why) = 0;
};

// Only the main file, held by the caller; segment files are not available.
class ImageBytes : public KeyedFileBytes {
  public:
    explicit ImageBytes(const std::vector<uint8_t>& file) : file_(file) {}
    ByteSpan main() const override { return {file_.data(), static_cast<int64_t>(file_.size())}; }
    bool segment(int index, ByteSpan& out, std::string& why) override;

  private:
    const std::vector<uint8_t>& file_;
};

// A keyed file on disk and its segment files, each mapped read-only when
// first asked for and unmapped with this object.
class MappedKeyedFile : public KeyedFileBytes {
  public:
    MappedKeyedFile() = default;
    MappedKeyedFile(const MappedKeyedFile&) = delete;
    MappedKeyedFile& operator=(const MappedKeyedFile&) = delete;
    ~MappedKeyedFile() override;

    // Maps the main file; false when it cannot be opened or mapped.
    bool open(const std::string& path);
    ByteSpan main() const override { return main_; }
    bool segment(int index, ByteSpan& out, std::string& why) override;

  private:
    std::string path_;
    ByteSpan main_;
    std::map<int, ByteSpan> segments_;
    std::vector<ByteSpan> mappings_;  // to unmap
};

// Maps a whole file read-only; false when it cannot be opened or mapped.
// An empty file gives an empty span.
bool mapWholeFile(const std::string& path, ByteSpan& out);

}  // namespace tnlutil
