// tnlutil check: verifies a data file's structure from its bytes.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "command_line.h"
#include "commands.h"
#include "data_file.h"
#include "indexed_checker.h"
#include "keyed_checker.h"

namespace tnlutil {

namespace {

const char kHelp[] =
    "usage: tnlutil check FILE\n"
    "\n"
    "Verifies the file's structure by reading its bytes.  Classic keyed files:\n"
    "block addresses and types, tree order and end-of-file markers, every record\n"
    "reachable exactly once from key 0, alternate keys consistent with the records,\n"
    "the record count, and the space maps (blocked storage) or the deleted-slot and\n"
    "free-block chains (direct storage), and the dictionary list, across segment\n"
    "files (FILE.001 and on) when the file has them.  Indexed files:\n"
    "the header values against the file's length.\n"
    "\n"
    "Prints each problem on its own line (and notes prefixed \"note:\"); the exit\n"
    "status is 0 only when the file is sound, 1 otherwise.\n";

// The keyed file is mapped: if another program shortens it while it is being
// checked, touching the lost pages raises SIGBUS.  Report that and stop
// instead of crashing (only async-signal-safe calls here).
extern "C" void fileShrankDuringCheck(int) {
    // Only write to descriptor 2 and _exit are called. sizeof minus one leaves out the terminating
    // null, and (void)! discards the result of write.
    static const char kMessage[] =
        "tnlutil check: the file was shortened while it was being checked\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(1);
}

// Reads the whole file in large pieces; false when it cannot be read.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    // Appends to out in 1 MiB pieces and trims each piece to gcount, so after the final short read
    // the vector holds exactly the file's bytes. Reaching eof is success, and any other stream
    // failure returns false.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    constexpr size_t kPiece = size_t{1} << 20;
    for (;;) {
        const size_t have = out.size();
        out.resize(have + kPiece);
        in.read(reinterpret_cast<char*>(out.data() + have), static_cast<std::streamsize>(kPiece));
        out.resize(have + static_cast<size_t>(in.gcount()));
        if (in.eof()) return true;
        if (!in) return false;
    }
}

}  // namespace

// Returns kExitUsage for bad arguments, kExitFailure for a file that cannot be read, is of another
// kind, or has any problem, and kExitOk only for a sound file.
int runCheck(int argc, char** argv, int first) {
    auto args = parseArgs("check", argc, argv, first, {});
    if (!args) return kExitUsage;
    if (args->help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args->positional.size() != 1) {
        reportError("check", "expects one FILE (see --help)");
        return kExitUsage;
    }
    const std::string& path = args->positional[0];
    Progress progress("check", "blocks and records");
    CheckResult result;
    // The kind is found first. Keyed files are mapped, and every other file is read in full before
    // its kind is tested, so an unreadable file of any kind reports that it cannot be read.
    const FileKind kind = kindOfFile(path);
    if (kind == FileKind::Keyed) {
        // Mapped rather than read: files with extended addresses exceed 2 GB.
        std::signal(SIGBUS, fileShrankDuringCheck);
        MappedKeyedFile bytes;
        if (!bytes.open(path)) {
            reportError("check", path + ": cannot read the file");
            return kExitFailure;
        }
        result = checkKeyedBytes(bytes, &progress);
    } else {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(path, bytes)) {
            reportError("check", path + ": cannot read the file");
            return kExitFailure;
        }
        if (kind != FileKind::Indexed) {
            reportError("check", path + ": not a classic keyed or indexed file");
            return kExitFailure;
        }
        result = checkIndexedImage(bytes);
    }
    // Progress is cleared before any result line is written.
    progress.clear();
    // Notes go to stdout first, then each problem prefixed with the path. Only the problem count
    // goes to stderr, and records are printed only for a sound file.
    for (const auto& n : result.notes) std::printf("note: %s\n", n.c_str());
    for (const auto& p : result.problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
    if (!result.sound()) {
        std::fprintf(stderr, "tnlutil check: %s: %zu problem(s) found\n", path.c_str(),
                     result.problems.size());
        return kExitFailure;
    }
    std::printf("%s: sound, %llu records\n", path.c_str(),
                static_cast<unsigned long long>(result.records));
    return kExitOk;
}

}  // namespace tnlutil
