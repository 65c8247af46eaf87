/*
 * Runs one blocking HTTP GET with libcurl and turns the outcome into a FetchResponse or a coded
 * error. HttpGet builds a handle and a header list. It wires appendBody to collect the body
 * straight into the response under the request's size limit, and checkCancel to stop on the
 * caller's flag. It then sorts failures by whether the limit was hit and whether a status line had
 * arrived.
 */
#include "common/http_fetch.h"
#include "common/unique_handle.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>

namespace qm {
namespace {

using CurlHandle = UniqueHandle<CURL, curl_easy_cleanup>;
using CurlList = UniqueHandle<curl_slist, curl_slist_free_all>;

void ensureCurl() {
  // A function-local static runs curl_global_init once, on the first call, even when several
  // threads call at the same time; its result is not checked.
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;
}

// The write target shared with appendBody: body refers to the response's own string, so the bytes
// land in the result with no extra copy.
struct BodySink {
  std::string& body;
  size_t limit;  // 0: none
  bool overLimit = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const size_t n = size * count;
  // Compared as n against the room left, not as size plus n, so the sum cannot overflow, and
  // body.size() never passes limit. Example: limit 10, body 8, chunk 5: 2 bytes are kept,
  // overLimit is set and 0 is returned.
  if (sink.limit != 0 && n > sink.limit - sink.body.size()) {
    sink.body.append(data, sink.limit - sink.body.size());
    sink.overLimit = true;
    return 0;  // any short count makes curl end the transfer
  }
  sink.body.append(data, n);
  return n;
}

int checkCancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

Result<FetchResponse> HttpGet(const FetchRequest& request) {
  ensureCurl();
  CurlHandle curl(curl_easy_init());
  if (!curl) return Fail(ErrorCode::kInvalidInput, "failed to create request");
  CurlList headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return Fail(ErrorCode::kInvalidInput, "out of memory");
    // curl_slist_append returns the head of the list, which can be the pointer already owned;
    // release comes first so that reset does not free the list that next still holds.
    headers.release();
    headers.reset(next);
  }
  FetchResponse response;
  BodySink sink{response.body, request.bodyLimit};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which the threads of one process would share.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Only http and https are accepted, for the first URL and for every redirect target, so a
  // redirect to any other scheme fails.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    // libcurl calls the transfer callback only while progress reporting is on, so the cancel flag
    // would never be read without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(c);
  // Read even after a failure: 0 means no status line arrived, and the choice of error code below
  // depends on it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Checked before code because ending the transfer from appendBody makes curl_easy_perform report
  // an error; with truncateBody that error is skipped and the cut body is returned.
  if (sink.overLimit && !request.truncateBody) {
    return Fail(ErrorCode::kTooLarge, fmt::format("get {}: body larger than {} bytes", request.url, request.bodyLimit));
  }
  if (code != CURLE_OK && !sink.overLimit) {
    // A URL that curl cannot use (no scheme, say) fails like an unreachable
    // host: nothing was sent. With a status, an answer had begun when the
    // body broke off.
    const ErrorCode kind = response.status != 0 ? ErrorCode::kBrokenOff : ErrorCode::kUnreachable;
    return Fail(kind, fmt::format("get {}: {}", request.url, curl_easy_strerror(code)));
  }
  char* type = nullptr;
  // The type string belongs to the handle, so it is copied before the handle is freed on return.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.contentType = type;
  return response;
}

}  // namespace qm
