// tnlutil dump: every record in the order of one key, or the records of a
// filtered read (ZDK_read_FIRST, then ZDK_RestrictedRead).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "data_file.h"
#include "filter_request.h"
#include "hex.h"
#include "progress.h"

namespace tnlutil {

namespace {

const char kHelp[] =
    "usage: tnlutil dump FILE [--key N] [--format hex|text|csv] [--password-file F]\n"
    "       tnlutil dump FILE [--key N] [--from KEY] [--to KEY] [--where COND]...\n"
    "\n"
    "Prints every record in the order of key N, numbered as the file numbers its\n"
    "keys (0 = the primary key, the default).  Indexed files have one key, the\n"
    "record number.\n"
    "\n"
    "  --format hex    one line per record: the lower-case hex of exactly the bytes\n"
    "                  the library's read returns (external key, then data)\n"
    "  --format text   the external key and the fields, separated by \" | \";\n"
    "                  bytes outside printable ASCII as \\xNN (the default)\n"
    "  --format csv    the external key and the fields as CSV columns\n"
    "\n"
    "Filtered dump (runs the library's filtered read, ZDK_read_FIRST):\n"
    "  --from KEY      start key in external form: text, or 0x followed by hex\n"
    "  --to KEY        upper bound, same forms; reading stops past it\n"
    "  --where COND    a condition \"FIELD OP VALUE\" (one argument, or three):\n"
    "                  FIELD the field number (1 = first data field), optionally\n"
    "                  FIELD:OFFSET, FIELD:OFFSET:MAXLEN, FIELD:OFFSET:MAXLEN:DECIMALS;\n"
    "                  OP one of = != <= < >= >, with n before it for a numeric\n"
    "                  comparison (\"3 n>= 12.50\"); VALUE text or 0x hex.\n"
    "                  Repeat --where for several conditions; all must hold.\n";

enum class Format { Hex, Text, Csv };

// Indexed files always have an 8-byte key. Keyed files store the length big-endian in header bytes
// 18 and 19, so bytes 0x00 0x0C give 12. Other kinds, or a header shorter than 20 bytes, give 0,
// which means no key column.
int32_t externalKeyLength(const std::string& path) {
    const FileKind kind = kindOfFile(path);
    if (kind == FileKind::Indexed) return 8;
    if (kind != FileKind::Keyed) return 0;
    auto h = readFileStart(path, 20);
    if (!h || h->size() < 20) return 0;
    return ((*h)[18] << 8) | (*h)[19];
}

// Printable ASCII is copied as it is, and every other byte becomes \xNN, for example 0x0a becomes
// "\x0a". A backslash is escaped too, so every backslash in the output starts an escape.
std::string textOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

// Quotes a field only when it contains a comma, a double quote, CR or LF, and doubles inner
// quotes, so a"b becomes "a""b". Other bytes pass through unchanged as chars.
std::string csvOf(const std::vector<uint8_t>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

class Printer {
  public:
    Printer(Format format, int32_t extKeyLength, FieldSplit split)
        : format_(format), extKeyLength_(extKeyLength), split_(split) {}

    // Hex prints the whole record. Otherwise the first extKeyLength bytes, clipped to the record's
    // size, form the key column, and splitFields divides the remainder according to split_.
    void print(const std::vector<uint8_t>& record) const {
        if (format_ == Format::Hex) {
            std::printf("%s\n", toHex(record).c_str());
            return;
        }
        const size_t keyBytes = std::min(record.size(), static_cast<size_t>(extKeyLength_));
        std::vector<std::vector<uint8_t>> columns;
        // With a key length of 0 no key column is added, so the line holds only the fields.
        if (extKeyLength_ > 0)
            columns.emplace_back(record.begin(), record.begin() + static_cast<long>(keyBytes));
        auto fields = splitFields(split_, record.data() + keyBytes, record.size() - keyBytes);
        columns.insert(columns.end(), fields.begin(), fields.end());
        std::string line;
        for (size_t i = 0; i < columns.size(); ++i) {
            // Columns are joined with "," for CSV and " | " for text.
            if (i > 0) line += format_ == Format::Csv ? "," : " | ";
            line += format_ == Format::Csv ? csvOf(columns[i]) : textOf(columns[i]);
        }
        std::printf("%s\n", line.c_str());
    }

  private:
    Format format_;
    int32_t extKeyLength_;
    FieldSplit split_;
};

// Positions before the first record of key `key` (counted from 0).  Returns
// the read flags that take the first record, or 0 after reporting an error.
int32_t positionAtStart(OpenedFile& file, int key, const std::vector<uint8_t>& start) {
    // An empty start key is passed as null with length -1. The library is given the key number
    // plus one, because the tool counts keys from 0.
    const int32_t rc = ZDK_seek(file.file(), start.empty() ? nullptr : start.data(),
                                start.empty() ? -1 : static_cast<int32_t>(start.size()), key + 1);
    // A successful seek reads the record it landed on. Error number 3 from the seek means the key
    // is absent, so reading resumes with the next record, and any other error is reported and
    // gives 0.
    if (rc == 0) return ZD_READ_CURRENT;
    if (file.errorNumber() == 3) return ZD_READ_NEXT;
    file.reportError("dump", file.path() + ": seek");
    return 0;
}

// Reads with the flags from positionAtStart first and with ZD_READ_NEXT after that. A read
// returning -1 with error number 4 is taken as the normal end of the key order, and any other
// negative result fails.
int plainDump(OpenedFile& file, int key, const Printer& printer) {
    int32_t flags = positionAtStart(file, key, {});
    if (flags == 0) return kExitFailure;
    std::vector<uint8_t> record;
    Progress progress("dump", "records");
    for (;;) {
        const int32_t n = file.read(flags, record);
        if (n < 0) {
            if (n == -1 && file.errorNumber() == 4) return kExitOk;
            file.reportError("dump", file.path() + ": read");
            return kExitFailure;
        }
        printer.print(record);
        progress.step();
        flags = ZD_READ_NEXT;
    }
}

// --from accepts a key of any length here, while --to is limited to 255 bytes. A malformed key or
// condition is a usage error, reported before the file is read.
int filteredDump(OpenedFile& file, int key, const ParsedArgs& args, const Printer& printer) {
    std::vector<uint8_t> from, to;
    if (auto v = args.value("--from")) {
        auto k = keyArgument(*v);
        if (!k) {
            reportError("dump", "bad hex in --from");
            return kExitUsage;
        }
        from = *k;
    }
    if (auto v = args.value("--to")) {
        auto k = keyArgument(*v);
        if (!k || k->size() > 255) {
            reportError("dump", "bad --to key (hex, at most 255 bytes)");
            return kExitUsage;
        }
        to = *k;
    }
    std::vector<FilterCondition> conditions;
    if (args.has("--where")) {
        // Each --where value is parsed in order, and the first one that fails ends the command
        // with its error message.
        for (const auto& w : args.values.at("--where")) {
            std::string error;
            auto c = parseCondition(w, error);
            if (!c) {
                reportError("dump", error);
                return kExitUsage;
            }
            conditions.push_back(*c);
        }
    }
    std::string error;
    // The request holds the conditions, the start key and the library's key number (key plus one),
    // and it is sent only with the first read.
    auto request = buildReadFirstRequest(conditions, from, key + 1, error);
    if (!request) {
        reportError("dump", error);
        return kExitUsage;
    }
    // The filtered read seeks the start key itself; a seek of our own tells
    // whether that key exists (read it) or not (read the next one).
    const int32_t flags = positionAtStart(file, key, from);
    if (flags == 0) return kExitFailure;
    // Flag value 2 is passed to the later reads only when there are conditions.
    const int32_t filterFlags = conditions.empty() ? 0 : 2;
    std::vector<uint8_t> buffer(1 << 20);
    const auto length = static_cast<int32_t>(buffer.size());
    int32_t position = 0;
    Progress progress("dump", "records");
    // The first call carries the start flags, the --to bound and the request. The same position
    // variable goes to every call, and n is the length of the record placed in buffer.
    int32_t n =
        ZDK_read_FIRST(file.file(), buffer.data(), length, flags, nullptr, nullptr, &position,
                       to.empty() ? nullptr : to.data(), static_cast<int32_t>(to.size()),
                       request->data(), static_cast<int32_t>(request->size()));
    for (;;) {
        // ZD_RESULT_END_OF_RANGE is tested before the general negative test, so the end of the
        // range is never reported as an error.
        if (n == ZD_RESULT_END_OF_RANGE) return kExitOk;
        if (n < 0) {
            file.reportError("dump", file.path() + ": filtered read");
            return kExitFailure;
        }
        printer.print(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
        progress.step();
        // Later reads pass no end key or request, only ZD_READ_NEXT and the filter flags.
        n = ZDK_RestrictedRead(file.file(), buffer.data(), length, ZD_READ_NEXT, nullptr, nullptr,
                               &position, 0, 0, filterFlags);
    }
}

}  // namespace

// --where is the only option that may repeat. --key must lie from 0 to 15, and --format defaults
// to text.
int runDump(int argc, char** argv, int first) {
    auto args = parseArgs("dump", argc, argv, first,
                          {{"--key", true, false},
                           {"--format", true, false},
                           {"--password-file", true, false},
                           {"--from", true, false},
                           {"--to", true, false},
                           {"--where", true, true, true}});
    if (!args) return kExitUsage;
    if (args->help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args->positional.size() != 1) {
        reportError("dump", "expects one FILE (see --help)");
        return kExitUsage;
    }
    int key = 0;
    if (auto v = args->value("--key")) {
        auto k = parseInteger(*v);
        if (!k || *k < 0 || *k > 15) {
            reportError("dump", "--key must be a key number from 0 to 15");
            return kExitUsage;
        }
        key = static_cast<int>(*k);
    }
    Format format = Format::Text;
    if (auto v = args->value("--format")) {
        if (*v == "hex")
            format = Format::Hex;
        else if (*v == "text")
            format = Format::Text;
        else if (*v == "csv")
            format = Format::Csv;
        else {
            reportError("dump", "--format must be hex, text or csv");
            return kExitUsage;
        }
    }
    const std::string& path = args->positional[0];
    OpenedFile file;
    // The file is opened through the library before its header is read for the printer, and a
    // failed open ends the command with kExitFailure.
    if (!file.open("dump", path, args->value("--password-file"), true)) return kExitFailure;
    // The key length and field split come from the file at path. Hex output ignores both.
    const Printer printer(format, externalKeyLength(path), fieldSplitOf(path));
    // Any of --from, --to or --where selects the filtered read, otherwise every record is dumped
    // in key order.
    if (args->has("--from") || args->has("--to") || args->has("--where"))
        return filteredDump(file, key, *args, printer);
    return plainDump(file, key, printer);
}

}  // namespace tnlutil
