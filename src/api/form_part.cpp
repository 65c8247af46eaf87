/*
 * Builds the route options for streamed multipart uploads and turns a body-limit failure into its
 * HTTP answer. StreamedForm's sink reads the limit from the store again for each request, so a
 * changed setting applies to the next upload without re-registering the route.
 */
#include "api/form_part.h"

#include "api/respond.h"
#include "http/multipart.h"

namespace qm::api {
namespace {

constexpr char kNoSpaceText[] = "not enough free space";

uint64_t limitBytes(const config::ConfigStore& config, UploadKind kind) {
  const config::FilesConfig limits = config::EffectiveFiles(config.Snapshot()->Files);
  const int64_t mib = kind == UploadKind::kFile ? limits.UploadLimitMB : limits.RestoreLimitMB;
  // MiB to bytes by a shift of 20: a limit of 8 gives 8 << 20 = 8388608 bytes.
  return static_cast<uint64_t>(mib) << 20;
}

}  // namespace

http::RouteOptions StreamedForm(const config::ConfigStore& config, UploadKind kind) {
  http::RouteOptions options;
  options.execution = http::Execution::kBlocking;
  // The store is captured by reference, so it must outlive the route.
  options.bodySink = [&config, kind](const http::Request& request) {
    http::MultipartOptions limits;
    limits.bodyBytesLimit = limitBytes(config, kind);
    limits.freeSpaceReserve = kUploadSpaceReserve;
    return http::MultipartReader::Factory(std::move(limits))(request);
  };
  return options;
}

std::optional<http::Response> UploadRefused(const Error& bodyError) {
  if (bodyError.Code() != ErrorCode::kTooLarge) return std::nullopt;
  // Both refusals carry kTooLarge; only the error text tells the free-space case from the size
  // case.
  if (bodyError.Text().find(kNoSpaceText) != std::string::npos) return ErrorAnswer(507, kNoSpaceText);
  return ErrorAnswer(413, "upload too large");
}

}  // namespace qm::api
