// The schema JSON of "tnlutil create" (documented in README.md), read into
// the creators' specifications.
#pragma once

#include <string>
#include <variant>

#include "engines/indexed/indexed_creator.h"
#include "engines/keyed/keyed_creator.h"

namespace tnlutil {

using FileSchema = std::variant<tnl::keyed::KeyedSchema, tnl::indexed::IndexedFileLayout>;

// Parses schema text.  On error returns false with a one-line description in
// `error` (naming the member that is wrong).
bool parseSchema(const std::string& text, FileSchema& out, std::string& error);

}  // namespace tnlutil
