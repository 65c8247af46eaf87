#pragma once

#include <string>
#include <string_view>

// How the configuration file writes a text value: plain where YAML reads it
// back as the same text, in double quotes otherwise. Each check is one linear
// pass, so values of any length (a core secret of megabytes) cost no stack.
namespace qm::config {

// True when a plain scalar with this text would read back as something other
// than a string: a boolean (YAML 1.1 and 1.2 words), null, a number or a merge key.
bool readsAsOtherType(std::string_view s);
// True when the text can stand as a plain scalar and read back unchanged.
bool plainSafe(std::string_view s);
std::string doubleQuoted(std::string_view s);
// The text as the file writes it.
std::string yamlScalar(std::string_view s);

}  // namespace qm::config
