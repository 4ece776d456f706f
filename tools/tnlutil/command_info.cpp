// tnlutil info: the file's kind, header values, keys and record count.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "commands.h"
#include "data_file.h"
#include "engines/indexed/indexed_header.h"
#include "engines/keyed/key_table.h"
#include "engines/keyed/keyed_format.h"

namespace tnlutil {

namespace {

const char kHelp[] =
    "usage: tnlutil info FILE [--json] [--password-file F]\n"
    "\n"
    "Prints the file's kind, its header values, its keys with their segments and\n"
    "the number of records.  The file is opened through the library first, so a\n"
    "file the library refuses is reported with the library's error.\n"
    "\n"
    "  --json          one JSON object for machines (the \"keys\" array has the\n"
    "                  form of a schema's keys, see tools/tnlutil/README.md)\n"
    "  --password-file F  first line of F: password of a protected file\n"
    "                     (or the TNLUTIL_PASSWORD environment variable)\n";

using nlohmann::json;
namespace kf = tnl::keyed;

// Callers make sure the buffer holds at least 8 bytes.
std::string magicOf(const std::vector<uint8_t>& h) {
    return std::string(h.begin(), h.begin() + 8);
}

// Decodes the 512-byte keyed header at the kHdr offsets. The blocked storage flag decides whether
// the map hints or the deleted and free chains are shown, and zlib wins over rle when both
// compression bits are set.
json keyedInfo(const std::vector<uint8_t>& p) {
    const uint8_t* h = p.data();
    json j;
    j["kind"] = "keyed";
    j["magic"] = magicOf(p);
    const uint8_t a = h[kf::kHdrFlagsA];
    const uint8_t b = h[kf::kHdrFlagsB];
    j["blockSize"] = kf::blockSizeFromCode(h[kf::kHdrBlockSizeCode]);
    j["storage"] = (a & kf::kFlagBlocked) ? "blocked" : "direct";
    j["compression"] = (b & kf::kFlagZlib) ? "zlib" : (b & kf::kFlagRunLength) ? "rle" : "none";
    j["maxDataLength"] = kf::getU16(h + kf::kHdrMaxDataLength);
    j["maxRecords"] = kf::getU32(h + kf::kHdrMaxRecords);
    j["recordCount"] = kf::getU32(h + kf::kHdrRecordCount);
    j["externalKeyLength"] = kf::getU16(h + kf::kHdrExtKeyLength);
    j["endOfFile"] = kf::getU32(h + kf::kHdrEndOfFile);
    // The change counter is read with getLE32, unlike the getU32 fields around it.
    j["changeCounter"] = kf::getLE32(h + kf::kHdrChangeCounter);
    j["serial"] = kf::getU32(h + kf::kHdrSerial);
    j["fillThreshold"] = h[kf::kHdrFillThreshold];
    // Typed fields take precedence over the separator byte. Without kFlagSeparatorByte the default
    // separator is reported.
    if (a & kf::kFlagTypedFields)
        j["separator"] = "typed";
    else
        j["separator"] =
            (a & kf::kFlagSeparatorByte) ? h[kf::kHdrSeparator] : kf::kDefaultSeparator;
    j["paddedKeys"] = (a & kf::kFlagPaddedKeys) != 0;
    j["longRecords"] = (b & kf::kFlagLongRecords) != 0;
    j["segmentFiles"] = h[kf::kHdrSegmentFiles];
    j["autoNumber"] = kf::getU32(h + kf::kHdrAutoNumber);
    j["dictionary"] = kf::getU32(h + kf::kHdrDictionary);
    j["flagsA"] = a;
    j["flagsB"] = b;
    if (a & kf::kFlagBlocked) {
        j["dataMapHint"] = kf::getU32(h + kf::kHdrDataMapHint);
        j["freeMapHint"] = kf::getU32(h + kf::kHdrFreeMapHint);
    } else {
        j["firstDeleted"] = kf::getU32(h + kf::kHdrFirstDeleted);
        j["firstFreeBlock"] = kf::getU32(h + kf::kHdrFirstFreeBlock);
    }
    kf::KeyTable table;
    // A key table that cannot be parsed adds its error code and no keys, but the header values
    // above are still returned.
    if (int32_t e = kf::parseKeyTable(h, table); e != 0) {
        j["keyTableError"] = e;
        return j;
    }
    json keys = json::array();
    for (int k = 0; k < table.keyCount; ++k) {
        const kf::KeyInfo& info = table.keys[k];
        json key;
        key["number"] = k;
        key["length"] = info.length;
        // Each key's root is a 4-byte value at kHdrRoots plus 4 times the key number. Key 0
        // reports duplicates and the other keys report unique.
        key["root"] = kf::getU32(h + kf::kHdrRoots + 4 * k);
        if (k == 0)
            key["duplicates"] = info.duplicates;
        else
            key["unique"] = info.unique;
        json segs = json::array();
        for (int s = 0; s < info.segmentCount; ++s) {
            // A key's segments are segmentCount consecutive entries of table.segments, starting at
            // firstSegment.
            const kf::KeySegment& seg = table.segments[static_cast<size_t>(info.firstSegment + s)];
            json js;
            js["field"] = seg.field;
            js["offset"] = seg.offset;
            js["length"] = seg.length;
            // Descending, options and fill are written only when they are set or nonzero.
            if (seg.descending) js["descending"] = true;
            if (seg.options != 0) js["options"] = seg.options;
            if (seg.fill != 0) js["fill"] = seg.fill;
            segs.push_back(js);
        }
        key["segments"] = segs;
        keys.push_back(key);
    }
    j["keys"] = keys;
    return j;
}

// Indexed files get one key entry of length 8 marked recordNumber. A negative separatorOf is shown
// as typed.
json indexedInfo(const std::vector<uint8_t>& p) {
    namespace ix = tnl::indexed;
    const ix::Header hd = ix::decodeHeader(p.data());
    json j;
    j["kind"] = "indexed";
    j["magic"] = magicOf(p);
    j["recordLength"] = hd.recordLength;
    j["maxRecords"] = hd.maxRecords;
    j["recordCount"] = hd.recordCount;
    const int32_t sep = ix::separatorOf(hd);
    if (sep < 0)
        j["separator"] = "typed";
    else
        j["separator"] = sep;
    j["keys"] = json::array({json{{"number", 0}, {"length", 8}, {"recordNumber", true}}});
    return j;
}

// Kind and magic share the first line. The other top-level members except keys follow one per line
// as JSON text, in the object's iteration order, which nlohmann::json's default object keeps
// sorted by name.
void printHuman(const json& j) {
    std::printf("kind: %s (%s)\n", j["kind"].get<std::string>().c_str(),
                j["magic"].get<std::string>().c_str());
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "kind" || it.key() == "magic" || it.key() == "keys") continue;
        std::printf("%s: %s\n", it.key().c_str(), it.value().dump().c_str());
    }
    if (!j.contains("keys")) return;
    for (const auto& k : j["keys"]) {
        std::printf("key %d: length %d", k["number"].get<int>(), k["length"].get<int>());
        if (k.contains("unique") && k["unique"].get<bool>()) std::printf(", unique");
        if (k.contains("duplicates") && k["duplicates"].get<bool>()) std::printf(", duplicates");
        if (k.contains("recordNumber")) std::printf(", the record number");
        if (k.contains("root")) std::printf(", root %u", k["root"].get<unsigned>());
        std::printf("\n");
        if (!k.contains("segments")) continue;
        for (const auto& s : k["segments"]) {
            const int field = s["field"].get<int>();
            std::printf("  segment: ");
            // Field 0xFF is shown as the external key and field 0 as the whole data.
            if (field == 0xFF)
                std::printf("external key");
            else if (field == 0)
                std::printf("whole data");
            else
                std::printf("field %d", field);
            std::printf(", offset %d, length %d", s["offset"].get<int>(), s["length"].get<int>());
            if (s.contains("descending")) std::printf(", descending");
            if (s.contains("options"))
                std::printf(", options 0x%04x", s["options"].get<unsigned>());
            if (s.contains("fill")) std::printf(", fill %d", s["fill"].get<int>());
            std::printf("\n");
        }
    }
}

}  // namespace

int runInfo(int argc, char** argv, int first) {
    auto args = parseArgs("info", argc, argv, first,
                          {{"--json", false, false}, {"--password-file", true, false}});
    if (!args) return kExitUsage;
    if (args->help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args->positional.size() != 1) {
        reportError("info", "expects one FILE (see --help)");
        return kExitUsage;
    }
    const std::string& path = args->positional[0];
    OpenedFile file;
    // The library open comes first, so a file the library refuses ends here with its error before
    // the header is read.
    if (!file.open("info", path, args->value("--password-file"), true)) return kExitFailure;
    auto prefix = readFileStart(path, 512);
    json j;
    const FileKind kind = kindOfFile(path);
    // The keyed layout needs all 512 bytes and the indexed one only 20. Any other case, including
    // a short read, falls back to the kind name, the magic and the record count from ZDGetEnvMode
    // with -4.
    if (kind == FileKind::Keyed && prefix && prefix->size() >= 512) {
        j = keyedInfo(*prefix);
    } else if (kind == FileKind::Indexed && prefix && prefix->size() >= 20) {
        j = indexedInfo(*prefix);
    } else {
        j["kind"] = kindName(kind);
        // When fewer than 8 bytes could be read, the magic is empty.
        j["magic"] = prefix && prefix->size() >= 8 ? magicOf(*prefix) : "";
        j["recordCount"] = ZDGetEnvMode(file.file(), -4);
    }
    // --json prints the object indented by 2, otherwise the human form is printed.
    if (args->has("--json"))
        std::printf("%s\n", j.dump(2).c_str());
    else
        printHuman(j);
    return kExitOk;
}

}  // namespace tnlutil
