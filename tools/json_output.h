// The one way the command prints a --json document: one object per command
// run, whose "schema" key says which generation of the shapes documented at
// each command it follows. Keys are only ever added within a generation;
// renaming or removing one, or changing what a value means, makes a new one,
// so a script can refuse a shape it was not written for.
#pragma once

#include <nlohmann/json.hpp>

namespace hidcfu::tools {

inline constexpr int kJsonSchema = 1;

// Adds "schema" to `document` (an object) and prints it on standard output.
void print_json(nlohmann::json document);

} // namespace hidcfu::tools
