/*
 * Turns the JSON text of a file schema into either a keyed schema or an indexed file layout,
 * reporting the first problem as a one-line message. parseSchema parses the text and dispatches on
 * "kind" to keyedSchema or indexedSchema. Those check members with allowOnly and read each value
 * through the integer, boolean and text helpers, which return a fallback when the member is
 * absent. Validation failures throw SchemaError, and JSON library errors are caught at the same
 * top level, so callers only ever see false plus a message.
 */
#include "schema.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace tnlutil {

namespace {

using nlohmann::json;
namespace kf = tnl::keyed;

// A distinct type lets parseSchema tell schema faults from nlohmann exceptions and report them
// without the "bad JSON" prefix.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Rejects any member whose name is not in names, so a misspelled member fails instead of being
// silently ignored. An empty object passes.
void allowOnly(const json& j, const std::string& where, const std::set<std::string>& names) {
    if (!j.is_object()) throw SchemaError(where + " must be an object");
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!names.count(it.key()))
            throw SchemaError(where + ": unknown member \"" + it.key() + "\"");
}

// A missing member yields fallback; a present one must be an integer within low..high inclusive.
// For example, "fillThreshold": 101 against 0..100 throws "must be from 0 to 100". A value such as
// 10.0 fails because it is not an integer number.
long long integer(const json& j, const std::string& name, long long low, long long high,
                  long long fallback) {
    if (!j.contains(name)) return fallback;
    const json& v = j.at(name);
    if (!v.is_number_integer()) throw SchemaError("\"" + name + "\" must be an integer");
    const auto n = v.get<long long>();
    if (n < low || n > high)
        throw SchemaError("\"" + name + "\" must be from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return n;
}

bool boolean(const json& j, const std::string& name, bool fallback) {
    if (!j.contains(name)) return fallback;
    // Only JSON true or false is accepted, so 0, 1 or "true" are refused.
    if (!j.at(name).is_boolean()) throw SchemaError("\"" + name + "\" must be true or false");
    return j.at(name).get<bool>();
}

std::string text(const json& j, const std::string& name, const std::string& fallback) {
    if (!j.contains(name)) return fallback;
    // Numbers are not converted to text; any non-string value is an error.
    if (!j.at(name).is_string()) throw SchemaError("\"" + name + "\" must be a string");
    return j.at(name).get<std::string>();
}

// "separator": a byte value, a one-character string, or "typed".
void separator(const json& j, bool& typed, int& value) {
    // Both outputs are reset first, so an absent member leaves typed false and value -1, which
    // callers read as "no separator given".
    typed = false;
    value = -1;
    if (!j.contains("separator")) return;
    const json& s = j.at("separator");
    if (s.is_string() && s.get<std::string>() == "typed") {
        typed = true;
    } else if (s.is_string() && s.get<std::string>().size() == 1) {
        // Going through uint8_t keeps a character above 0x7F in 0..255 instead of a negative char
        // value.
        value = static_cast<uint8_t>(s.get<std::string>()[0]);
    } else if (s.is_number_integer() && s.get<int>() >= 0 && s.get<int>() <= 255) {
        value = s.get<int>();
    } else {
        throw SchemaError("\"separator\" must be a byte value, one character or \"typed\"");
    }
}

// An absent member gives 0. A number is used as the bit mask directly if it is in 0..0xFFFF, and a
// list is ORed together from the names in kNames.
uint16_t segmentOptions(const json& s) {
    if (!s.contains("options")) return 0;
    const json& o = s.at("options");
    if (o.is_number_integer()) {
        const auto v = o.get<long long>();
        if (v < 0 || v > 0xFFFF) throw SchemaError("\"options\" must be a 16-bit value");
        return static_cast<uint16_t>(v);
    }
    if (!o.is_array()) throw SchemaError("\"options\" must be a number or a list of names");
    static const std::pair<const char*, uint16_t> kNames[] = {
        {"upper", kf::SEG_UPPER},
        {"lower", kf::SEG_LOWER},
        {"fold", kf::SEG_FOLD},
        {"reversed", kf::SEG_REVERSED},
        {"skipNull", kf::SEG_SKIP_NULL},
        {"nullOne", kf::SEG_NULL_ONE},
        {"autoBinary", kf::SEG_AUTO_BINARY},
        {"stopAtNul", kf::SEG_STOP_AT_NUL},
        {"numeric", kf::SEG_TYPE_NUMERIC},
        {"signed", kf::SEG_TYPE_SIGNED},
        {"autoZero", kf::SEG_TYPE_AUTO_ZERO},
        {"autoSpace", kf::SEG_TYPE_AUTO_SPACE}};
    uint16_t bits = 0;
    for (const auto& name : o) {
        bool found = false;
        for (const auto& [n, bit] : kNames) {
            if (name.is_string() && name.get<std::string>() == n) {
                // A name whose bit lies in SEG_TYPE_MASK is refused once bits already holds a bit
                // in that mask, so at most one type name can appear in the list.
                if ((bit & kf::SEG_TYPE_MASK) && (bits & kf::SEG_TYPE_MASK))
                    throw SchemaError(
                        "a segment has only one type (numeric, signed, autoZero, autoSpace)");
                bits = static_cast<uint16_t>(bits | bit);
                found = true;
            }
        }
        // Non-string entries never match any name, so they end up here and are quoted with dump()
        // in the message.
        if (!found) throw SchemaError("unknown segment option " + name.dump());
    }
    return bits;
}

// "external" maps to 0xFF and "data" to 0; any other string is an error. A number must be 0..255,
// and integer's fallback is unreachable because presence was checked above.
int segmentField(const json& s) {
    if (!s.contains("field")) throw SchemaError("a segment needs \"field\"");
    const json& f = s.at("field");
    if (f.is_string()) {
        if (f.get<std::string>() == "external") return 0xFF;
        if (f.get<std::string>() == "data") return 0;
        throw SchemaError("\"field\" must be \"external\", \"data\" or a field number");
    }
    return static_cast<int>(integer(s, "field", 0, 255, 0));
}

// An object form {"hex": "..."} decodes two digits per byte. A list form encodes each string as a
// length byte followed by its bytes, so ["ab","c"] becomes 02 'a' 'b' 01 'c'. An empty hex string
// or empty list gives an empty entry.
std::vector<uint8_t> dictionaryEntry(const json& e) {
    std::vector<uint8_t> out;
    if (e.is_object()) {
        allowOnly(e, "dictionary entry", {"hex"});
        const std::string hex = text(e, "hex", "");
        if (hex.size() % 2 != 0) throw SchemaError("dictionary \"hex\" has an odd digit count");
        for (size_t i = 0; i < hex.size(); i += 2) {
            size_t used = 0;
            int v = 0;
            try {
                // stoi stops at the first non-hex character, so "1g" reports used 1 and is
                // rejected. A pair with no leading digit makes stoi throw; the catch turns that
                // into the same error.
                v = std::stoi(hex.substr(i, 2), &used, 16);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != 2) throw SchemaError("dictionary \"hex\" is not hex");
            out.push_back(static_cast<uint8_t>(v));
        }
        return out;
    }
    if (!e.is_array())
        throw SchemaError("a dictionary entry is a list of field strings or {\"hex\": ...}");
    for (const auto& field : e) {
        if (!field.is_string()) throw SchemaError("dictionary fields must be strings");
        const std::string s = field.get<std::string>();
        // The limit follows from the length prefix being a single byte.
        if (s.size() > 255) throw SchemaError("a dictionary field holds at most 255 bytes");
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

kf::KeyedSchema keyedSchema(const json& j) {
    // "kind" is allowed but not read here, because parseSchema has already used it for dispatch.
    allowOnly(j, "schema",
              {"kind", "blockSize", "storage", "compression", "separator", "externalKeyLength",
               "maxDataLength", "maxRecords", "longRecords", "paddedKeys", "fillThreshold", "keys",
               "dictionary", "password", "protection", "serial"});
    kf::KeyedSchema k;
    // The range is 1024..131072 and the value must be a multiple of 1024, so 1536 fails and 2048
    // passes. The default is 1024.
    k.blockSize = static_cast<int32_t>(integer(j, "blockSize", 1024, 128 * 1024, 1024));
    if (k.blockSize % 1024 != 0) throw SchemaError("\"blockSize\" must be a multiple of 1024");
    const std::string storage = text(j, "storage", "blocked");
    if (storage != "blocked" && storage != "direct")
        throw SchemaError("\"storage\" must be \"blocked\" or \"direct\"");
    k.blocked = storage == "blocked";
    const std::string compression = text(j, "compression", "none");
    if (compression == "none")
        k.compression = kf::Compression::None;
    else if (compression == "rle")
        k.compression = kf::Compression::RunLength;
    else if (compression == "zlib")
        k.compression = kf::Compression::Zlib;
    else
        throw SchemaError("\"compression\" must be \"none\", \"rle\" or \"zlib\"");
    // The separator is written straight into typedFields and separator; an absent member leaves
    // separator at -1.
    separator(j, k.typedFields, k.separator);
    k.extKeyLength = static_cast<int32_t>(integer(j, "externalKeyLength", 0, 127, 0));
    k.maxDataLength = static_cast<int32_t>(integer(j, "maxDataLength", 0, 32767, 0));
    k.maxRecords = static_cast<uint32_t>(integer(j, "maxRecords", 0, 0xFFFFFFFFLL, 0));
    k.longRecords = boolean(j, "longRecords", false);
    k.paddedKeys = boolean(j, "paddedKeys", false);
    k.fillThreshold = static_cast<int>(integer(j, "fillThreshold", 0, 100, 10));
    k.serial = static_cast<uint32_t>(integer(j, "serial", 0, 0xFFFFFFFFLL, 0));
    k.password = text(j, "password", "");
    k.protectionMode = static_cast<int>(integer(j, "protection", 0, 255, 0));
    if (j.contains("keys")) {
        const json& keys = j.at("keys");
        // A key's position in the list is its key number n, used below for segments and
        // uniqueKeys.
        if (!keys.is_array() || keys.size() > 16)
            throw SchemaError("\"keys\" must be a list of at most 16 keys");
        for (size_t n = 0; n < keys.size(); ++n) {
            const json& key = keys[n];
            const std::string where = "key " + std::to_string(n);
            allowOnly(key, where, {"segments", "unique", "duplicates", "number", "length", "root"});
            // Key 0 takes only "duplicates" and the other keys take only "unique"; each wrong
            // pairing is rejected. Only "unique": true adds the key number to uniqueKeys.
            if (n == 0 && key.contains("unique"))
                throw SchemaError("key 0: use \"duplicates\", not \"unique\"");
            if (n != 0 && key.contains("duplicates"))
                throw SchemaError(where + ": only key 0 takes \"duplicates\"");
            if (n == 0)
                k.key0Duplicates = boolean(key, "duplicates", false);
            else if (boolean(key, "unique", false))
                k.uniqueKeys.push_back(static_cast<int>(n));
            if (!key.contains("segments") || !key.at("segments").is_array() ||
                key.at("segments").empty())
                throw SchemaError(where + ": needs a non-empty \"segments\" list");
            // Segments of all keys go into one flat list, in the order given, each tagged with its
            // key number.
            for (const json& s : key.at("segments")) {
                allowOnly(s, where + " segment",
                          {"field", "offset", "length", "options", "fill", "descending"});
                kf::SegmentSchema seg;
                seg.key = static_cast<int>(n);
                seg.field = segmentField(s);
                seg.offset = static_cast<int>(integer(s, "offset", 0, 4095, 0));
                // "length" must be given explicitly, so integer's fallback of 1 is never used.
                if (!s.contains("length"))
                    throw SchemaError(where + ": a segment needs \"length\"");
                seg.length = static_cast<int>(integer(s, "length", 1, 127, 1));
                seg.options = segmentOptions(s);
                seg.fill = static_cast<uint8_t>(integer(s, "fill", 0, 255, 0));
                seg.descending = boolean(s, "descending", false);
                k.segments.push_back(seg);
            }
        }
    }
    if (j.contains("dictionary")) {
        if (!j.at("dictionary").is_array()) throw SchemaError("\"dictionary\" must be a list");
        // Entries keep their list order in k.dictionary.
        for (const json& e : j.at("dictionary")) k.dictionary.push_back(dictionaryEntry(e));
    }
    return k;
}

tnl::indexed::IndexedFileLayout indexedSchema(const json& j) {
    allowOnly(j, "schema", {"kind", "recordLength", "maxRecords", "records", "magic", "separator"});
    tnl::indexed::IndexedFileLayout s;
    // recordLength is required; the fallback passed to integer is unreachable.
    if (!j.contains("recordLength")) throw SchemaError("an indexed schema needs \"recordLength\"");
    s.recordLength = static_cast<uint16_t>(integer(j, "recordLength", 1, 65535, 1));
    s.maxRecords = static_cast<uint32_t>(integer(j, "maxRecords", 0, 0xFFFFFFFFLL, 0));
    s.recordCount = static_cast<uint32_t>(integer(j, "records", 0, 0xFFFFFFFFLL, 0));
    // The default is "[Zedind]"; only the two literal forms are accepted, and rezidoMagic records
    // which one was chosen.
    const std::string magic = text(j, "magic", "[Zedind]");
    if (magic != "[Zedind]" && magic != "[Rezido]")
        throw SchemaError("\"magic\" must be \"[Zedind]\" or \"[Rezido]\"");
    s.rezidoMagic = magic == "[Rezido]";
    int sep = -1;
    separator(j, s.typedFields, sep);
    // When no separator byte was given, 0x8A is used. A "typed" separator also leaves sep at -1,
    // so that case gets 0x8A as well, with typedFields set.
    s.separator = sep < 0 ? 0x8A : sep;
    return s;
}

}  // namespace

// out is assigned only on success; on failure it is left as it was and error holds the message. A
// missing "kind" reads as "" and fails the dispatch.
bool parseSchema(const std::string& textIn, FileSchema& out, std::string& error) {
    try {
        const json j = json::parse(textIn);
        if (!j.is_object()) throw SchemaError("the schema must be a JSON object");
        const std::string kind = text(j, "kind", "");
        if (kind == "keyed")
            out = keyedSchema(j);
        else if (kind == "indexed")
            out = indexedSchema(j);
        else
            throw SchemaError("\"kind\" must be \"keyed\" or \"indexed\"");
        return true;
    } catch (const json::exception& e) {
        error = std::string("bad JSON: ") + e.what();
    } catch (const SchemaError& e) {
        error = e.what();
    }
    return false;
}

}  // namespace tnlutil
