#include "convert/base64.h"

#include <sodium.h>

namespace qm::convert {
namespace {

int sodiumVariant(Base64 form) {
  switch (form) {
    case Base64::kStd: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::kStdRaw: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::kUrl: return sodium_base64_VARIANT_URLSAFE;
    case Base64::kUrlRaw: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text, std::initializer_list<Base64> forms) {
  // Line breaks are dropped here rather than through libsodium's list of
  // ignored characters, which would also let NUL bytes through.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') compact += c;
  std::string out(compact.size() / 4 * 3 + 3, '\0');
  for (Base64 form : forms) {
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), compact.data(), compact.size(),
                          nullptr, &length, nullptr, sodiumVariant(form)) == 0) {
      out.resize(length);
      return out;
    }
  }
  return Fail("illegal base64 data");
}

}  // namespace qm::convert
