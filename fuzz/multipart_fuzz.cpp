// libFuzzer target for the streaming multipart/form-data reader. The first
// byte picks the size of the pieces the body arrives in, so that boundaries
// and header blocks split across reads are tried as often as whole ones.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "http/multipart.h"

namespace {

const std::filesystem::path& uploadDir() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/multipart-fuzz-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::span<const char> body(reinterpret_cast<const char*>(data) + 1, size - 1);
  qm::http::MultipartOptions options;
  options.tempDir = uploadDir();
  options.fieldBytesLimit = 256;
  options.partLimit = 4;
  options.partHeaderLimit = 256;
  auto reader = qm::http::MultipartReader::Create("multipart/form-data; boundary=xY", options);
  if (!reader) __builtin_trap();
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!(*reader)->Write(body.subspan(at, std::min(piece, body.size() - at)))) return 0;
  }
  if ((*reader)->Finish()) {
    for (const auto& part : (*reader)->files())
      if (part.file && !std::filesystem::exists(part.file->path())) __builtin_trap();
  }
  return 0;
}
