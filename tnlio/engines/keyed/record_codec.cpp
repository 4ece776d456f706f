/*
 * Encodes and decodes a stored record's data part with zlib or run-length codes. When encoding
 * fails or comes out longer than the data, it falls back to kRawRecordCode followed by the
 * unchanged bytes.
 */
#include "engines/keyed/record_codec.h"

#include "engines/keyed/keyed_format.h"
#include "net/compression.h"

namespace tnl::keyed {

bool encodeRecordData(bool zlib, const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    out.assign(n + kZlibSlack, 0);
    int64_t len;
    if (zlib) {
        if (!net::load_zlib()) return false;
        len = net::zlibCompress(data, n, out.data(), out.size());
        if (len == net::kZlibFailed) len = -1;
    } else {
        len = net::runLengthPack(data, n, out.data(), out.size());
    }
    // A result of exactly n bytes is kept encoded; only failures or longer results fall back to
    // the raw form.
    if (len < 0 || static_cast<size_t>(len) > n) {
        // The raw form: never longer than the data plus one byte.
        out.assign(1, kRawRecordCode);
        out.insert(out.end(), data, data + n);
        return true;
    }
    out.resize(static_cast<size_t>(len));
    return true;
}

bool decodeRecordData(bool zlib, const uint8_t* stored, size_t m, size_t limit,
                      std::vector<uint8_t>& out) {
    out.clear();
    // An empty stored part decodes to empty data.
    if (m == 0) return true;
    if (stored[0] == kRawRecordCode) {
        if (m - 1 > limit) return false;
        out.assign(stored + 1, stored + m);
        return true;
    }
    // The decoder gets exactly `limit` bytes of room, the result is cut to the length it returns,
    // and any negative length is a failure.
    out.assign(limit, 0);
    int64_t len;
    if (zlib) {
        if (!net::load_zlib()) return false;
        len = net::zlibUncompress(stored, m, out.data(), out.size());
    } else {
        // Codes 0xF1 and above are invalid after the first place.
        len = net::runLengthUnpack(stored, m, out.data(), out.size());
    }
    if (len < 0) return false;
    out.resize(static_cast<size_t>(len));
    return true;
}

}  // namespace tnl::keyed
