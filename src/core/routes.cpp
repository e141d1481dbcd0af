/*
 * Leads a request to its route and reads query parameters. find_route binary-searches the table,
 * so the table must stay sorted by route_before. route_request answers with 404 or with whatever
 * the route's adapter returns. query_param scans the raw query one '&' segment at a time and
 * decodes only the first match; query_i64_param reads numbers through it.
 */
#include "core/routes.h"

#include <algorithm>

#include "core/route_adapters.h"
#include "base/text.h"

namespace tandrel {
namespace {

// Pairs of string_views compare method first, then path, byte by byte. A table sorted any other
// way makes lower_bound miss routes.
bool route_before(const Route& route, std::pair<std::string_view, std::string_view> key) {
  return std::pair(route.method, route.path) < key;
}

std::string decode_query_value(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // Both digits must exist: a trailing "%4" is kept literally. "%41" gives high 4 and low 1, so
    // byte 0x41, 'A'.
    if (c == '%' && i + 2 < raw.size()) {
      const int high = hex_digit_value(raw[i + 1]);
      const int low = hex_digit_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  // Decoded bytes can be invalid UTF-8 (for example "%FF"), so the lossy conversion runs last.
  return utf8_lossy(bytes);
}

}  // namespace

std::string route_request(const RouteTable& table, const HttpRequest& request,
                          const CoreState& state) {
  const Route* route = find_route(table.routes, request.method, request.path);
  if (route == nullptr) return not_found_reply();
  return route->adapter(request, state);
}

const StreamRoute* find_stream_route(std::span<const StreamRoute> streams, std::string_view path) {
  for (const StreamRoute& stream : streams) {
    if (stream.path == path) return &stream;
  }
  return nullptr;
}

const Route* find_route(std::span<const Route> routes, std::string_view method,
                        std::string_view path) {
  const auto key = std::pair(method, path);
  const auto found = std::lower_bound(routes.begin(), routes.end(), key, route_before);
  // lower_bound returns the first route not before the key, which may be a neighbour or the end.
  // Equality is therefore checked.
  if (found == routes.end() || found->method != method || found->path != path) return nullptr;
  return &*found;
}

std::string not_found_reply() { return build_http_reply(404, json_error_body("not found")); }

std::string reply_in_form(ReplyForm form, const Result<std::string>& result) {
  // Every success, and every failure in Standard form, goes through reply_from_result. Only a
  // ClientError failure becomes a 400.
  if (form == ReplyForm::Standard || result.ok()) return reply_from_result(result);
  return build_http_reply(400, json_error_body(result.error().display()));
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    // Names are compared raw, before decoding. An empty segment (from "&&" or a trailing '&')
    // never matches, not even an empty name.
    if (param.substr(0, eq) == name && !param.empty()) {
      return decode_query_value(eq == std::string_view::npos ? std::string_view()
                                                             : param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::int64_t query_i64_param(std::string_view query, std::string_view name) {
  const auto value = query_param(query, name);
  if (!value) return 0;
  // A value that does not parse also gives 0, so 0 cannot be told apart from a missing parameter.
  return parse_i64_signed(*value).value_or(0);
}

}  // namespace tandrel
