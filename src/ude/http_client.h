// ude/http_client.h: the HTTP client of one download, over libcurl with OpenSSL. It is built
// once per download with the user agent and the task's request headers, then shared by the
// size probe and every range worker of that download (requests may run on many threads at
// the same time; each request has its own connection).
//
// What it must never do: decompress a body (byte counts are offsets into the file), turn off
// TLS certificate checks, or send the task's headers to another host after a redirect (a
// change of scheme, host or port counts as another host). The request target goes out as
// the URL text holds it (no dot segments removed, nothing percent-encoded); a URL whose
// target holds a control character or a blank, or that libcurl cannot parse, fails with
// "request url cannot be sent as stored: {url}" before any connection. A response without a
// body to read (HEAD, the head-only GET) is never refused for its Content-Length: callers
// judge that header. It never throws; transport failures come back as Other errors carrying
// libcurl's error text.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/result.h"

namespace tandrel {

inline constexpr std::string_view UDE_HTTP_USER_AGENT =
    "Tandrel-Desktop/UDE 0.1 (multi-connection)";
// The Accept-Encoding of every request: the bytes as the server stores them.
inline constexpr std::string_view UDE_HTTP_ACCEPT_ENCODING = "identity";
// Redirects followed per request; one more is a transport failure.
inline constexpr int HTTP_MAX_REDIRECTS = 10;

// Header pairs of a request, in the order they are sent.
using HttpHeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The headers of one response, in arrival order. Values are the raw bytes between the
// colon and the line end with the blanks around them removed; callers check the bytes.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value of name (ASCII case-insensitive); a repeated header keeps its first.
  std::optional<std::string_view> first(std::string_view name) const;
  const HttpHeaderPairs& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  HttpHeaderPairs entries_;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
};

// Consulted while a request runs, at every body chunk and from libcurl's progress callback
// (at least about once a second while nothing arrives); true ends the request.
using HttpAbortCheck = std::function<bool()>;
// An abort check that reads one flag; a null flag never aborts.
HttpAbortCheck abort_when_set(std::shared_ptr<const std::atomic<bool>> flag);

// How a GET ended when it did not fail.
enum class HttpTransferEnd {
  Complete,  // the body ended as the server framed it
  Stopped,   // a callback of the caller answered false
  Aborted,   // the abort check answered true
};

struct HttpGetHandlers {
  // The final response's status and headers, before any body byte (also for an empty body).
  // Answer false to read no body at all (a refused status, or a probe that needs the head
  // only).
  std::function<bool(const HttpResponseHead&)> on_head;
  // One piece of the body as libcurl delivers it. Answer false to stop reading.
  std::function<bool(std::string_view chunk)> on_chunk;
  HttpAbortCheck should_abort;
};

class HttpClient {
 public:
  // A client sending the user agent, "Accept-Encoding: identity" and then the pairs of
  // task_headers whose name is an HTTP token and whose value holds no byte below 0x20 but
  // TAB and no 0x7F (others are skipped without a word). The headers the engine owns are
  // skipped too, in any letter case: Connection, Keep-Alive, Proxy-Connection,
  // Transfer-Encoding, TE, Trailer, Upgrade, Content-Length, Expect, Range, If-Range,
  // Accept-Encoding, If-None-Match, If-Match, If-Modified-Since and If-Unmodified-Since, so
  // every request asks for the whole file as the server stores it, in no content coding
  // and under no condition. Every request of the client goes out with these defaults (a
  // redirect to another host with the user agent and the Accept-Encoding alone), so none of
  // the owned headers is ever sent from a task's map; a request's own Range comes from its
  // extra headers. A task header replaces a default header of the same name in any letter case,
  // User-Agent included; an empty value is sent as an empty value. A body sent in a coding
  // all the same is handed out as sent. Fails only when libcurl cannot be initialised.
  static Result<HttpClient> build(const std::map<std::string, std::string>& task_headers);

  // Sends HEAD and returns the final response's status and headers. Fails with libcurl's
  // error text, also when should_abort ended the request.
  Result<HttpResponseHead> head(const std::string& url,
                                const HttpAbortCheck& should_abort = {}) const;

  // Sends GET with the client's headers and extra_headers; an extra header replaces a
  // client header of the same name (any case). The handlers receive the head and then the body. A stop asked by a
  // handler or the abort check is not a failure; a transport failure (refused connection,
  // connection dropped mid-body, too many redirects) is, with libcurl's error text.
  Result<HttpTransferEnd> get(const std::string& url, const HttpHeaderPairs& extra_headers,
                              const HttpGetHandlers& handlers) const;

  // GET that reads the response head and no body byte (the size probe).
  Result<HttpResponseHead> get_head_only(const std::string& url,
                                         const HttpHeaderPairs& extra_headers,
                                         const HttpAbortCheck& should_abort = {}) const;

  // The headers sent to the download's own host, after filtering and replacement.
  const HttpHeaderPairs& default_headers() const { return *defaults_; }

 private:
  explicit HttpClient(std::shared_ptr<const HttpHeaderPairs> defaults)
      : defaults_(std::move(defaults)) {}
  // User-Agent first, then Accept-Encoding, then task headers
  std::shared_ptr<const HttpHeaderPairs> defaults_;
};

// True for a non-empty HTTP token ("!#$%&'*+-.^_`|~", digits and letters only).
bool is_http_header_name(std::string_view name);
// True when value holds no byte below 0x20 other than TAB, and no 0x7F.
bool is_http_header_value(std::string_view value);

// "405 Method Not Allowed", "200 OK": the code and its registered reason phrase, or the
// code and "<unknown status code>" when the code has none.
std::string http_status_text(int status);

}  // namespace tandrel
