#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm::convert {

// The Base64 forms of RFC 4648 that share links use.
enum class Base64 { kStd, kStdRaw, kUrl, kUrlRaw };  // "Raw": without padding

// Decodes text with each form in turn and returns the first success. Carriage
// returns and line feeds anywhere in the text are skipped, as subscription
// servers wrap long Base64 lines.
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text, std::initializer_list<Base64> forms);

}  // namespace qm::convert
