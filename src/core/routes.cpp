#include "core/routes.h"

namespace tandrel {

std::string route_request(const HttpRequest& request, const CoreState& state) {
  (void)request;
  (void)state;
  return build_http_reply(404, json_error_body("not found"));
}

}  // namespace tandrel
