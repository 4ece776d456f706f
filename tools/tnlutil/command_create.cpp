// tnlutil create: a new, empty data file from a schema (see README.md).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "command_line.h"
#include "commands.h"
#include "data_file.h"
#include "schema.h"

namespace tnlutil {

namespace {

const char kHelp[] =
    "usage: tnlutil create FILE --schema SCHEMA.json [--force]\n"
    "\n"
    "Creates a new, empty classic keyed or indexed file as the schema describes\n"
    "(the format is documented in tools/tnlutil/README.md).  An existing FILE is\n"
    "kept unless --force is given.\n";

}  // namespace

// Needs exactly one FILE and a --schema value. The schema file is read whole into a string and
// parsed into a variant that picks the engine.
int runCreate(int argc, char** argv, int first) {
    auto args = parseArgs("create", argc, argv, first,
                          {{"--schema", true, false}, {"--force", false, false}});
    if (!args) return kExitUsage;
    if (args->help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args->positional.size() != 1 || !args->has("--schema")) {
        reportError("create", "expects FILE --schema SCHEMA.json (see --help)");
        return kExitUsage;
    }
    const std::string& path = args->positional[0];
    const std::string schemaPath = *args->value("--schema");
    std::ifstream in(schemaPath);
    // A schema that cannot be opened is a failure, not a usage error, and the message names the
    // schema path rather than FILE.
    if (!in) {
        reportError("create", schemaPath + ": cannot read the schema");
        return kExitFailure;
    }
    std::stringstream text;
    text << in.rdbuf();
    FileSchema schema;
    std::string error;
    // Parse errors are reported with the schema path as a prefix, and no file is created.
    if (!parseSchema(text.str(), schema, error)) {
        reportError("create", schemaPath + ": " + error);
        return kExitFailure;
    }
    // Without --force the create call is given false for overwrite, so an existing FILE is kept as
    // the help text promises.
    const bool overwrite = args->has("--force");
    int32_t rc = 0;
    // A KeyedSchema goes to the keyed engine. Any other schema is taken as an IndexedFileLayout
    // for the indexed engine.
    if (auto* keyed = std::get_if<tnl::keyed::KeyedSchema>(&schema))
        rc = tnl::keyed::createKeyedFile(path, *keyed, overwrite);
    else
        rc = tnl::indexed::createIndexedFile(
            path, std::get<tnl::indexed::IndexedFileLayout>(schema), overwrite);
    // A nonzero library code is printed with its message for FILE, and the tool exits with
    // kExitFailure.
    if (rc != 0) {
        reportLibraryError("create", path, rc, messageOfError(rc));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace tnlutil
