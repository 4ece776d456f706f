/*
 * Supplies the bytes of a keyed file and its segment files to the structure checker. ImageBytes
 * offers only the caller's image of the main file and refuses every segment. MappedKeyedFile maps
 * the main file when open is called, and maps each segment on its first request, caching it by
 * index. Every mapping it keeps is recorded so the destructor can unmap it, while link files read
 * along the way are unmapped at once. Call open before segment, since segment files are named from
 * the stored path.
 */
#include "keyed_file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engines/keyed/keyed_format.h"

namespace tnlutil {

using namespace tnl::keyed;

// The output span is left untouched, and the reason names only the suffix (index 7 gives ".007")
// because no path is known.
bool ImageBytes::segment(int index, ByteSpan&, std::string& why) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", index);
    why = std::string("segment file \"") + suffix +
          "\" is not available (only the main file's bytes were given)";
    return false;
}

bool mapWholeFile(const std::string& path, ByteSpan& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Resetting first means an empty regular file succeeds with a null, zero-size span, since mmap
    // is not called for a zero length.
    out = ByteSpan{};
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        out.data = static_cast<const uint8_t*>(p);
        out.size = st.st_size;
    }
    ::close(fd);
    // The mapping stays valid after the descriptor is closed, and the caller must unmap it.
    return true;
}

MappedKeyedFile::~MappedKeyedFile() {
    for (const ByteSpan& m : mappings_)
        ::munmap(const_cast<uint8_t*>(m.data), static_cast<size_t>(m.size));
}

bool MappedKeyedFile::open(const std::string& path) {
    path_ = path;
    if (!mapWholeFile(path, main_)) return false;
    // An empty main file has no mapping to release, so nothing is recorded.
    if (main_.data) mappings_.push_back(main_);
    return true;
}

// Follows the engine's way of opening a segment: the file must begin with a
// prefix whose bytes 4 to 7 read "seg]"; one whose bytes read "lnk]" names
// the real segment file in bytes 8 to 67 (trailing spaces dropped), and that
// file must then be a real segment (a link is followed once).
bool MappedKeyedFile::segment(int index, ByteSpan& out, std::string& why) {
    // A segment already found is returned from the cache without mapping it again.
    if (auto it = segments_.find(index); it != segments_.end()) {
        out = it->second;
        return true;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", index);
    std::string name = path_ + suffix;
    // At most two passes are made. The first opens "path.NNN" and the second opens a link's
    // target, and a link found on the second pass is not followed because of the hop check.
    for (int hop = 0; hop < 2; ++hop) {
        ByteSpan s;
        if (!mapWholeFile(name, s)) {
            why = "segment file \"" + name + "\" cannot be opened";
            return false;
        }
        // The size check keeps the comparison of bytes 4 to 7 inside the file.
        if (s.size >= 8 && std::memcmp(s.data + 4, kSegmentMagic, 4) == 0) {
            if (s.data) mappings_.push_back(s);
            segments_[index] = s;
            out = s;
            return true;
        }
        const bool link = hop == 0 && s.size >= kLinkPathOffset + kLinkPathLength &&
                          std::memcmp(s.data + 4, kLinkMagic, 4) == 0;
        std::string target;
        if (link) {
            // Trailing spaces and zero bytes are trimmed from the fixed-length name field, so an
            // all-blank field gives an empty target.
            int len = kLinkPathLength;
            const uint8_t* p = s.data + kLinkPathOffset;
            while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == 0)) --len;
            target.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        }
        // The target was copied out first because it points into this mapping.
        if (s.data) ::munmap(const_cast<uint8_t*>(s.data), static_cast<size_t>(s.size));
        if (!link) {
            why = "segment file \"" + name + "\" does not begin with a segment prefix (\"seg]\")";
            return false;
        }
        if (target.empty()) {
            why = "segment link \"" + name + "\" names no file";
            return false;
        }
        name = target;
    }
    // This is reached only when the file a link names is neither a segment nor a link that may
    // still be followed.
    why = "segment link leads to \"" + name + "\", which is not a segment file";
    return false;
}

}  // namespace tnlutil
