/*
 * Parses a subcommand's arguments against a list of OptionSpec entries into a ParsedArgs, prints
 * tnlutil's one-line error messages on standard error, and parses whole-argument integers.
 * parseArgs prints its own error and returns nullopt at the first bad option, so callers only turn
 * that into an exit status.
 */
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "progress.h"

namespace tnlutil {

// Returns the last value given. A flag stores one empty string each time it appears, so for a flag
// that was given this returns an engaged empty string, not nullopt.
std::optional<std::string> ParsedArgs::value(const std::string& option) const {
    auto it = values.find(option);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::optional<ParsedArgs> parseArgs(const char* command, int argc, char** argv, int first,
                                    const std::vector<OptionSpec>& options) {
    ParsedArgs out;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        // Anything not starting with two dashes is positional, including single-dash words other
        // than -h and the bare "--".
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            out.positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // "--mode=insert" splits into the name "--mode" and the inline value "insert".
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionSpec* option = nullptr;
        for (const auto& o : options)
            if (o.name == name) option = &o;
        if (option == nullptr) {
            reportError(command, "unknown option " + name + " (see --help)");
            return std::nullopt;
        }
        auto& slot = out.values[name];
        if (!option->repeatable && !slot.empty()) {
            reportError(command, "option " + name + " given twice");
            return std::nullopt;
        }
        if (!option->takesValue) {
            if (inlineValue) {
                reportError(command, "option " + name + " takes no value");
                return std::nullopt;
            }
            slot.emplace_back();
            continue;
        }
        if (inlineValue) {
            slot.push_back(*inlineValue);
        } else if (i + 1 < argc) {
            slot.push_back(argv[++i]);
        } else {
            reportError(command, "option " + name + " needs a value");
            return std::nullopt;
        }
        // With "--where 3 n>= 12.50" the value "3" has no space, so "n>=" and "12.50" are appended
        // and i moves past them. A quoted value that already holds a space is kept as given.
        if (option->threePart && slot.back().find(' ') == std::string::npos) {
            if (i + 2 >= argc) {
                reportError(command, "option " + name + " needs FIELD OP VALUE");
                return std::nullopt;
            }
            slot.back() += std::string(" ") + argv[i + 1] + " " + argv[i + 2];
            i += 2;
        }
    }
    return out;
}

void reportError(const char* command, const std::string& message) {
    Progress::clearActive();
    std::fprintf(stderr, "tnlutil %s: %s\n", command, message.c_str());
}

void reportLibraryError(const char* command, const std::string& context, int number,
                        const char* message) {
    Progress::clearActive();
    std::fprintf(stderr, "tnlutil %s: %s: error %d: %s\n", command, context.c_str(), number,
                 message != nullptr ? message : "");
}

std::optional<long long> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // errno is cleared so that ERANGE from an out-of-range number is detected. strtoll accepts
    // leading whitespace and a sign, but any trailing character, as in "12x", gives nullopt.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace tnlutil
