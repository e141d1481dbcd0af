/*
 * Sends raw HTTP/1.1 requests to a loopback port and splits whatever comes back into status,
 * headers and body. http_get and http_post build the request text, http_raw sends it and reads
 * until the server closes, and parse_http_reply takes those bytes apart.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"
#include "support/raw_client.h"

namespace tandrel::testing {

std::string http_raw(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout) {
  auto sock = connect_loopback(port);
  // A refused connection gives an empty string, which parse_http_reply turns into a reply with
  // complete left false.
  if (!sock.ok()) return std::string();
  sock->set_receive_timeout(timeout);
  // An empty request sends nothing, so only what the server sends unprompted is read.
  if (!request.empty()) (void)sock->write_all(request);
  return read_to_end(sock.value()).bytes;
}

HttpReply parse_http_reply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  // Anything not starting "HTTP/1.1 " keeps only raw, with complete false.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  std::string head = raw.substr(0, head_end == std::string::npos ? raw.size() : head_end);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The code starts at offset 9 and the reason at 13, which assumes a three-digit code and one
  // space: "HTTP/1.1 404 Not Found" gives 404 and "Not Found".
  reply.status = std::atoi(status_line.c_str() + 9);
  if (status_line.size() > 13) reply.reason = status_line.substr(13);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lower-cased for lookup; a header repeated in the reply keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  reply.complete = true;
  // Without a blank line the whole reply counts as head and body stays empty.
  if (head_end != std::string::npos) reply.body = raw.substr(head_end + 4);
  return reply;
}

HttpReply http_get(std::uint16_t port, const std::string& target) {
  return parse_http_reply(http_raw(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
}

HttpReply http_post(std::uint16_t port, const std::string& target, const std::string& body) {
  return parse_http_reply(
      http_raw(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
}

std::uint16_t free_loopback_port() {
  // Port 0 lets the system choose; the listener closes on return, so the port was free only at
  // that moment.
  auto listener = TcpListener::bind_loopback(0, 1);
  if (!listener.ok()) return 0;
  return listener->local_port();
}

}  // namespace tandrel::testing
