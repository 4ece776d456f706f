// Command-line parsing shared by the tnlutil subcommands: options with and
// without values, repeatable options, positional arguments, and the one-line
// error and help output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tnlutil {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the operation failed (or check found problems)
inline constexpr int kExitUsage = 2;    // bad command line

struct OptionSpec {
    std::string name;  // "--key"
    bool takesValue = false;
    bool repeatable = false;
    // A value without a space takes the next two arguments too, joined with
    // spaces ("--where 3 n>= 12.50" as well as "--where '3 n>= 12.50'").
    bool threePart = false;
};

struct ParsedArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;  // option -> values in order
    bool help = false;

    bool has(const std::string& option) const { return values.count(option) != 0; }
    std::optional<std::string> value(const std::string& option) const;
};

// Parses argv[first..]; "--help" / "-h" set `help`.  Returns nullopt after
// printing a usage error for an unknown option or a missing value.
std::optional<ParsedArgs> parseArgs(const char* command, int argc, char** argv, int first,
                                    const std::vector<OptionSpec>& options);

// Prints "tnlutil COMMAND: MESSAGE" on standard error.
void reportError(const char* command, const std::string& message);
// An error of the library: "tnlutil COMMAND: CONTEXT: error N: MESSAGE".
void reportLibraryError(const char* command, const std::string& context, int number,
                        const char* message);

// Parses a decimal integer (whole argument); nullopt when it is not one.
std::optional<long long> parseInteger(const std::string& text);

}  // namespace tnlutil
