// The sender check: the API has one intended sender, the desktop front end on this
// machine. A Host other than the loopback names means a DNS-rebinding page; an Origin of a
// web site means a page driving downloads, extraction and settings.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.h"
#include "base/text.h"

namespace tandrel {
namespace {

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of "host[:port]" or "[v6]:port", lower-cased; nullopt when the port part is not
// digits or anything else follows the host.
std::optional<std::string> host_of_authority(std::string_view authority) {
  std::size_t host_end = 0;
  if (!authority.empty() && authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  const std::string_view rest = authority.substr(host_end);
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
  return ascii_lower(authority.substr(0, host_end));
}

// Four dotted decimal octets, the first 127.
bool is_loopback_ipv4(std::string_view host) {
  int octets = 0;
  for (std::size_t pos = 0; pos <= host.size(); ++octets) {
    const std::size_t dot = std::min(host.find('.', pos), host.size());
    const std::string_view octet = host.substr(pos, dot - pos);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (octet.empty() || octet.size() > 3 || !all_digits(octet) || error != std::errc() ||
        value > 255 || (octets == 0 && value != 127)) {
      return false;
    }
    pos = dot + 1;
  }
  return octets == 4;
}

// A name of letters, digits, '-' and '.' ending in ".localhost".
bool is_localhost_subdomain(std::string_view host) {
  constexpr std::string_view suffix = ".localhost";
  if (host.size() < suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    return false;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool host_header_allowed(std::string_view value) {
  const std::optional<std::string> host = host_of_authority(value);
  return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}

bool origin_header_allowed(std::string_view value) {
  const std::size_t separator = value.find("://");
  if (separator == std::string_view::npos) return false;  // "null" among them
  const std::string_view scheme = value.substr(0, separator);
  if (!is_scheme(scheme)) return false;
  const std::string lower_scheme = ascii_lower(scheme);
  if (lower_scheme != "http" && lower_scheme != "https") return true;
  const std::optional<std::string> host = host_of_authority(value.substr(separator + 3));
  if (!host) return false;
  return *host == "localhost" || is_localhost_subdomain(*host) || *host == "[::1]" ||
         is_loopback_ipv4(*host);
}

bool sender_allowed(const HttpRequest& request) {
  for (const HttpHeader& header : request.headers) {
    const std::string name = ascii_lower(header.name);
    if (name == "host" && !host_header_allowed(header.value)) return false;
    if (name == "origin" && !origin_header_allowed(header.value)) return false;
  }
  return true;
}

}  // namespace tandrel
