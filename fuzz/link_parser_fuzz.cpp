// libFuzzer target for the share-link and subscription parsers. The first
// byte picks what the rest of the input is fed to, so that the fuzzer can
// reach the JSON inside vmess links without having to learn Base64.

#include <sodium.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/link_parser.h"
#include "convert/proxy.h"
#include "convert/subscription.h"

namespace {

using namespace qm::convert;

void writeForms(const Proxy& proxy) {
  (void)ToJson(proxy).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)ToYaml(proxy);
}

std::string asVMessLink(std::string_view json) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string encoded(sodium_base64_encoded_len(json.size(), variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(json.data()),
                    json.size(), variant);
  encoded.resize(encoded.size() - 1);
  return "vmess://" + encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto proxy = ParseLink(input)) writeForms(*proxy);
      break;
    case 1:
      if (auto proxies = ParseSubscription(input))
        for (const auto& proxy : *proxies) writeForms(proxy);
      break;
    case 2:
      if (auto proxy = ParseVMess(asVMessLink(input))) writeForms(*proxy);
      break;
  }
  return 0;
}
