// support/http_client.h: raw HTTP/1.1 over loopback for tests. Requests are sent as given and
// the whole reply is read until the server closes, so tests can compare exact bytes.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace tandrel::testing {

struct HttpReply {
  bool complete = false;  // a status line was read
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
};

// Sends the bytes and reads until the peer closes or the timeout passes.
std::string http_raw(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
HttpReply parse_http_reply(const std::string& raw);

HttpReply http_get(std::uint16_t port, const std::string& target);
HttpReply http_post(std::uint16_t port, const std::string& target, const std::string& body);

// A free TCP port on 127.0.0.1 (bound once by the system and released).
std::uint16_t free_loopback_port();

}  // namespace tandrel::testing
