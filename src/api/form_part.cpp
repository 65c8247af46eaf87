#include "api/form_part.h"

#include "http/multipart.h"

namespace qm::api {

http::RouteOptions StreamedForm() {
  http::RouteOptions options;
  options.execution = http::Execution::kBlocking;
  options.bodySink = http::MultipartReader::Factory();
  return options;
}

}  // namespace qm::api
