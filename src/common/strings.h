#pragma once

#include <string_view>

namespace qm {

// The text without leading and trailing white space: ASCII white space and
// the other Unicode White_Space characters in UTF-8 (no-break space,
// U+2000 to U+200A, the line and paragraph separators and the like).
std::string_view TrimSpace(std::string_view text);

// Whether the text holds an ASCII control character (NUL, CR, LF, DEL and
// the like): one would cut a path, a header line or a YAML scalar short.
bool HasControlCharacter(std::string_view text);

}  // namespace qm
