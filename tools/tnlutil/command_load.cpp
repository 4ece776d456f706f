// tnlutil load and remove: records and keys read from standard input, written
// or removed one by one through the library.
#include <cstdio>
#include <iostream>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "data_file.h"
#include "hex.h"
#include "progress.h"

namespace tnlutil {

namespace {

const char kLoadHelp[] =
    "usage: tnlutil load FILE [--mode insert|update|write] [--password-file F]\n"
    "\n"
    "Reads lines \"EXTKEY DATA\" from standard input and writes each record:\n"
    "  --mode insert   ZDK_insert: a record whose key exists is refused\n"
    "  --mode update   ZDK_update: the record must exist\n"
    "  --mode write    ZDK_write: insert or replace (the default)\n"
    "\n"
    "Keyed files: EXTKEY is the external key in hex, or - for an empty external\n"
    "key (files whose key 0 is built from the data); DATA is the data part in\n"
    "hex (either case), missing or - for empty data.  In a file whose key 0\n"
    "allows duplicates a write that may replace names the current record, so\n"
    "new records there need --mode insert.\n"
    "Indexed files: EXTKEY is the record number in decimal digits, or - to write\n"
    "at the record count, that is to append a new record; DATA is the record in\n"
    "hex (the mode is not used: a write always replaces or appends).\n"
    "\n"
    "Blank lines are skipped.  On the first failure the line number, the error\n"
    "number and its message are printed and the exit status is 1; the records\n"
    "written before that line stay written.\n";

const char kRemoveHelp[] =
    "usage: tnlutil remove FILE [--password-file F]\n"
    "\n"
    "Reads key-0 values in external form, in hex (either case), one a line, from\n"
    "standard input and removes each record through ZDK_remove.  Blank lines are\n"
    "skipped.  On the first failure the line number, the error number and its\n"
    "message are printed and the exit status is 1; the records removed before\n"
    "that line stay removed.\n";

// Strips spaces, tabs, CR and LF from both ends, so CRLF input lines work. A line of only
// whitespace becomes empty and is then skipped as blank.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts unsigned decimal digits only: an empty string, a sign or a space all fail.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Common part: arguments, help, open for writing.
std::optional<std::string> commonArgs(const char* command, const char* help, int argc, char** argv,
                                      int first, std::vector<OptionSpec> options,
                                      std::optional<ParsedArgs>& args, int& status) {
    // Every command using this helper also accepts --password-file, which takes one value and may
    // appear only once.
    options.push_back({"--password-file", true, false});
    args = parseArgs(command, argc, argv, first, options);
    // When the result is nullopt, `status` tells the caller what to return: kExitUsage after a
    // printed parse error or a wrong FILE count, kExitOk after printing the help.
    if (!args) {
        status = kExitUsage;
        return std::nullopt;
    }
    if (args->help) {
        std::fputs(help, stdout);
        status = kExitOk;
        return std::nullopt;
    }
    if (args->positional.size() != 1) {
        reportError(command, "expects one FILE (see --help)");
        status = kExitUsage;
        return std::nullopt;
    }
    return args->positional[0];
}

}  // namespace

int runLoad(int argc, char** argv, int first) {
    std::optional<ParsedArgs> args;
    int status = kExitOk;
    auto path =
        commonArgs("load", kLoadHelp, argc, argv, first, {{"--mode", true, false}}, args, status);
    if (!path) return status;
    // Without --mode, each line is written with ZDK_write. The "update" spelling maps to
    // ZD_WRITE_REPLACE, which selects ZDK_update below.
    int mode = ZD_WRITE_EITHER;
    if (auto m = args->value("--mode")) {
        if (*m == "insert")
            mode = ZD_WRITE_INSERT;
        else if (*m == "update")
            mode = ZD_WRITE_REPLACE;
        else if (*m == "write")
            mode = ZD_WRITE_EITHER;
        else {
            reportError("load", "--mode must be insert, update or write");
            return kExitUsage;
        }
    }
    OpenedFile file;
    // The last argument false asks for a writable open; open has already printed its error when it
    // returns false.
    if (!file.open("load", *path, args->value("--password-file"), false)) return kExitFailure;
    const bool indexed = file.kind() == KIND_INDEXED;
    Progress progress("load", "lines");
    std::string line;
    long lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        // The line count advances for blank lines too, so the numbers in messages match the input
        // lines.
        progress.update(static_cast<uint64_t>(lineNumber));
        const std::string text = trim(line);
        if (text.empty()) continue;
        // The key is the text up to the first space or tab, and the data is the rest, trimmed. For
        // "0A1B ff00" the key bytes are 0x0A 0x1B and the data bytes are 0xFF 0x00. A line holding
        // only a key gives empty data.
        const size_t space = text.find_first_of(" \t");
        const std::string keyText = text.substr(0, space);
        const std::string dataText = space == std::string::npos ? "" : trim(text.substr(space));
        const std::string where = *path + ": line " + std::to_string(lineNumber);
        std::vector<uint8_t> key;
        // A "-" key leaves `key` empty, and the library receives a zero key length.
        if (keyText != "-") {
            if (indexed) {
                if (!allDigits(keyText)) {
                    reportError("load", where + ": the record number must be decimal digits or -");
                    return kExitFailure;
                }
                // For indexed files the record number is passed as its ASCII digit characters, not
                // as a converted number: "12" becomes the two bytes '1' '2'.
                key.assign(keyText.begin(), keyText.end());
            } else {
                auto k = fromHex(keyText);
                if (!k) {
                    reportError("load", where + ": the external key is not hex");
                    return kExitFailure;
                }
                key = std::move(*k);
            }
        }
        std::vector<uint8_t> data;
        // Empty data text and "-" both give zero-length data.
        if (!dataText.empty() && dataText != "-") {
            auto d = fromHex(dataText);
            if (!d) {
                reportError("load", where + ": the data is not hex");
                return kExitFailure;
            }
            data = std::move(*d);
        }
        // An empty vector's data() may be null, so a zero-length key or data is passed as a
        // pointer to this local byte with length 0.
        const uint8_t empty = 0;
        const void* keyPtr = key.empty() ? &empty : key.data();
        const void* dataPtr = data.empty() ? &empty : data.data();
        const auto keyLength = static_cast<int32_t>(key.size());
        const auto dataLength = static_cast<int32_t>(data.size());
        int32_t rc = 0;
        // The call is chosen by the mode alone, for indexed files as well.
        if (mode == ZD_WRITE_INSERT)
            rc = ZDK_insert(file.file(), dataPtr, dataLength, keyPtr, keyLength);
        else if (mode == ZD_WRITE_REPLACE)
            rc = ZDK_update(file.file(), dataPtr, dataLength, keyPtr, keyLength);
        else
            rc = ZDK_write(file.file(), dataPtr, dataLength, keyPtr, keyLength);
        // Stops at the first negative result. Earlier lines are not undone, because each record
        // was written by its own call.
        if (rc < 0) {
            file.reportError("load", where);
            return kExitFailure;
        }
    }
    return kExitOk;
}

int runRemove(int argc, char** argv, int first) {
    std::optional<ParsedArgs> args;
    int status = kExitOk;
    auto path = commonArgs("remove", kRemoveHelp, argc, argv, first, {}, args, status);
    if (!path) return status;
    OpenedFile file;
    if (!file.open("remove", *path, args->value("--password-file"), false)) return kExitFailure;
    Progress progress("remove", "lines");
    std::string line;
    long lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        progress.update(static_cast<uint64_t>(lineNumber));
        const std::string text = trim(line);
        if (text.empty()) continue;
        const std::string where = *path + ": line " + std::to_string(lineNumber);
        auto key = fromHex(text);
        // A line whose hex decodes to nothing is refused like bad hex, so ZDK_remove never
        // receives an empty key. Unlike load, "-" is not accepted here.
        if (!key || key->empty()) {
            reportError("remove", where + ": the key is not hex");
            return kExitFailure;
        }
        // Records removed on earlier lines stay removed when a later line fails.
        if (ZDK_remove(file.file(), key->data(), static_cast<int32_t>(key->size())) < 0) {
            file.reportError("remove", where);
            return kExitFailure;
        }
    }
    return kExitOk;
}

}  // namespace tnlutil
