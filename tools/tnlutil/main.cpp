// tnlutil: inspect, fill, create and verify the runtime's data files.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "commands.h"

namespace {

// Written to standard error with a usage status when no command is given, and to standard output
// with success when help is asked for.
const char kUsage[] =
    "usage: tnlutil COMMAND FILE [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  info FILE [--json]                         kind, header values, keys, record count\n"
    "  dump FILE [--key N] [--format hex|text|csv] every record in the order of key N\n"
    "  dump FILE [--from KEY] [--to KEY] --where COND ...   filtered dump\n"
    "  load FILE [--mode insert|update|write]     write records read from standard input\n"
    "  remove FILE                                remove the records whose keys are read\n"
    "  create FILE --schema SCHEMA.json           create a new empty data file\n"
    "  check FILE                                 verify the file's structure\n"
    "\n"
    "Run \"tnlutil COMMAND --help\" for the details of a command.\n";

// The entry point receives argc, argv and the index of the first argument after the command name.
struct Command {
    const char* name;
    int (*run)(int, char**, int);
};

// main searches this table in order by exact name, so each name must appear only once.
constexpr Command kCommands[] = {
    {"info", tnlutil::runInfo},     {"dump", tnlutil::runDump},     {"load", tnlutil::runLoad},
    {"remove", tnlutil::runRemove}, {"create", tnlutil::runCreate}, {"check", tnlutil::runCheck},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return tnlutil::kExitUsage;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        std::fputs(kUsage, stdout);
        return tnlutil::kExitOk;
    }
    for (const auto& c : kCommands) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        // Each command gets the whole argv and starts parsing at index 2.
        const int status = c.run(argc, argv, 2);
        // Output that could not be written (a full disk, a closed pipe) is a
        // failure even when the work itself succeeded.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "tnlutil %s: cannot write standard output: %s\n", c.name,
                         std::strerror(errno));
            // A command's own failure status is kept, and only a success becomes a failure.
            return status == tnlutil::kExitOk ? tnlutil::kExitFailure : status;
        }
        return status;
    }
    // Any name not in the table, including a misspelled option, ends here.
    std::fprintf(stderr, "tnlutil: unknown command \"%s\" (see tnlutil --help)\n", argv[1]);
    return tnlutil::kExitUsage;
}
