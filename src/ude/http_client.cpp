#include "ude/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "platform/cloexec_socket.h"

namespace tandrel {
namespace {

constexpr long HTTP_BODY_CHUNK_BYTES = 64 * 1024;

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers the engine itself owns: the framing and hop-by-hop headers of the connection, the
// byte range of each request, the content coding and a cache's validators. Copied from a
// captured browser request they would make a server wait for a body that never comes, turn
// the size probe's answer into the size of a part or into 304 Not Modified, or have the
// server send compressed bytes that would be verified and kept as the file. A task may store
// them; they never go out from its header map.
constexpr std::string_view ENGINE_OWNED_HEADERS[] = {
    // the connection and the message framing
    "Connection",
    "Keep-Alive",
    "Proxy-Connection",
    "Transfer-Encoding",
    "TE",
    "Trailer",
    "Upgrade",
    "Content-Length",
    "Expect",
    // which bytes are asked for: the range, the coding, the conditions
    "Range",
    "If-Range",
    "Accept-Encoding",
    "If-None-Match",
    "If-Match",
    "If-Modified-Since",
    "If-Unmodified-Since",
};

bool is_engine_owned_header(std::string_view name) {
  return std::any_of(std::begin(ENGINE_OWNED_HEADERS), std::end(ENGINE_OWNED_HEADERS),
                     [name](std::string_view owned) { return ascii_iequals(owned, name); });
}

// Sets name to value, replacing an existing pair of the same name in any letter case.
void put_header(HttpHeaderPairs& headers, const std::string& name, const std::string& value) {
  for (auto& pair : headers) {
    if (ascii_iequals(pair.first, name)) {
      pair = {name, value};
      return;
    }
  }
  headers.emplace_back(name, value);
}

// What every request sends first, to any host: the user agent, and a request for the bytes
// as the server stores them (a request without Accept-Encoding allows any coding).
HttpHeaderPairs engine_headers() {
  return {{"User-Agent", std::string(UDE_HTTP_USER_AGENT)},
          {"Accept-Encoding", std::string(UDE_HTTP_ACCEPT_ENCODING)}};
}

Status global_init() {
  // curl_global_init is not safe to race with itself; a function-local static runs it once.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return CoreError::other(curl_easy_strerror(code));
  return {};
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HttpAbortCheck abort_when_set(std::shared_ptr<const std::atomic<bool>> flag) {
  return [flag = std::move(flag)] { return flag && flag->load(); };
}

bool is_http_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_http_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

Result<HttpClient> HttpClient::build(const std::map<std::string, std::string>& task_headers) {
  if (auto init = global_init(); !init.ok()) return init.error();
  HttpHeaderPairs defaults = engine_headers();
  for (const auto& [name, value] : task_headers) {
    if (!is_http_header_name(name) || !is_http_header_value(value)) continue;
    if (is_engine_owned_header(name)) continue;
    put_header(defaults, name, value);
  }
  return HttpClient(std::make_shared<const HttpHeaderPairs>(std::move(defaults)));
}

// --- One request, following redirects ---------------------------------------------------

namespace {

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Scheme, host and port (default ports filled in), lower-cased: what "the same host" means
// for sending the task's headers after a redirect.
std::optional<std::string> url_origin(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(handle.get(), CURLUPART_HOST, 0);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

// location resolved against base; nothing when it is no http or https URL.
std::optional<std::string> resolve_redirect(const std::string& base, std::string_view location) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string target(location);
  if (curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  if (!scheme || (ascii_lower(*scheme) != "http" && ascii_lower(*scheme) != "https")) {
    return std::nullopt;
  }
  return url_part(handle.get(), CURLUPART_URL, 0);
}

// The request target exactly as the URL text holds it: what follows the authority, up to a
// fragment, "/" standing in for an empty path. libcurl would remove dot segments and
// percent-encode some bytes; the resource is asked for as it was given. Nothing when the
// text holds a byte that cannot stand in a request line (a control character or a blank),
// or has no authority to cut off.
std::optional<std::string> raw_request_target(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(std::min(rest.find_first_of("/?#"), rest.size()));
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  const bool sendable = std::none_of(rest.begin(), rest.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  if (!sendable) return std::nullopt;
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl's header list. An empty (or all-blank) value takes the "Name;" form, since
// "Name:" alone would tell libcurl to drop the header.
HeaderList header_list(const HttpHeaderPairs& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    const bool blank =
        std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
    const std::string line = blank ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) break;
    list = next;
  }
  return HeaderList(list);
}

// What one hop (one libcurl transfer) saw; the callbacks fill it.
struct Hop {
  CURL* easy = nullptr;
  const std::string* url = nullptr;
  const HttpGetHandlers* handlers = nullptr;
  HttpResponseHead head;
  bool head_done = false;
  std::optional<std::string> redirect_to;  // set when this hop's answer is a redirect we follow
  bool stopped = false;
  bool aborted = false;
};

bool abort_requested(Hop& hop) {
  if (hop.handlers->should_abort && hop.handlers->should_abort()) hop.aborted = true;
  return hop.aborted;
}

// The head is complete: decide between following a redirect and handing it to the caller.
// Answers whether the transfer goes on.
bool finish_head(Hop& hop) {
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    hop.head.headers.clear();  // an interim answer; the real one follows
    return true;
  }
  hop.head.status = static_cast<int>(status);
  hop.head_done = true;
  if (is_redirect_status(hop.head.status)) {
    if (auto location = hop.head.headers.first("Location")) {
      hop.redirect_to = resolve_redirect(*hop.url, *location);
      if (hop.redirect_to) return false;  // the redirect's body is of no interest
    }
  }
  if (hop.handlers->on_head && !hop.handlers->on_head(hop.head)) {
    hop.stopped = true;
    return false;
  }
  return true;
}

void add_header_line(HttpHeaders& headers, std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  headers.add(std::string(line.substr(0, colon)), std::string(value));
}

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  if (hop.head_done) return length;  // trailers of a chunked body
  std::string_view line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return finish_head(hop) ? length : 0;
  if (line.starts_with("HTTP/")) {
    hop.head.headers.clear();
  } else if (line.front() != ' ' && line.front() != '\t') {  // obsolete folding: dropped
    add_header_line(hop.head.headers, line);
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  if (!hop.head_done || hop.redirect_to || hop.stopped) return 0;
  if (abort_requested(hop)) return 0;
  if (hop.handlers->on_chunk && !hop.handlers->on_chunk(std::string_view(data, length))) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abort_requested(*static_cast<Hop*>(user)) ? 1 : 0;
}

// libcurl does not make its connections close-on-exec itself.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = open_cloexec_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// One transfer of method to url with these headers. Returns libcurl's outcome; hop holds what
// the callbacks saw.
//
// head_only: no body is read (HEAD, or the GET of the size probe), so the response's
// Content-Length is left to the caller to judge; libcurl would refuse a malformed one.
CURLcode perform_hop(Hop& hop, bool head_method, bool head_only, const std::string& target,
                     const HttpHeaderPairs& headers, std::string& error_text) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return CURLE_FAILED_INIT;
  hop.easy = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList list = header_list(headers);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, hop.url->c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target.c_str());
  if (head_only) curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Byte counts and Content-Range offsets are about the bytes as sent: never decode.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Larger body chunks mean fewer positional writes from the eight workers of a download.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, HTTP_BODY_CHUNK_BYTES);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (head_method) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  const CURLcode code = curl_easy_perform(e);
  error_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  hop.easy = nullptr;
  return code;
}

struct Outcome {
  HttpResponseHead head;
  HttpTransferEnd end = HttpTransferEnd::Complete;
};

// Runs method against url, following redirects, and sends the task's headers only to the
// original scheme, host and port.
Result<Outcome> run_request(const HttpHeaderPairs& defaults, const std::string& url,
                            bool head_method, bool head_only, const HttpHeaderPairs& extra_headers,
                            const HttpGetHandlers& handlers) {
  const auto origin = url_origin(url);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const std::optional<std::string> target = raw_request_target(current);
    UrlHandle parsed(curl_url());
    if (!target || !parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, current.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
      return CoreError::other("request url cannot be sent as stored: " + current);
    }
    HttpHeaderPairs headers;
    if (origin && url_origin(current) == origin) {
      headers = defaults;
    } else {
      headers = engine_headers();
    }
    for (const auto& [name, value] : extra_headers) put_header(headers, name, value);

    Hop hop;
    hop.url = &current;
    hop.handlers = &handlers;
    std::string error_text;
    const CURLcode code = perform_hop(hop, head_method, head_only, *target, headers, error_text);
    if (hop.redirect_to) {
      if (redirects >= HTTP_MAX_REDIRECTS) {
        return CoreError::other(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      }
      current = *hop.redirect_to;
      continue;
    }
    if (hop.aborted) return Outcome{std::move(hop.head), HttpTransferEnd::Aborted};
    if (hop.stopped) return Outcome{std::move(hop.head), HttpTransferEnd::Stopped};
    if (code != CURLE_OK) return CoreError::other(error_text);
    if (!hop.head_done) return CoreError::other(curl_easy_strerror(CURLE_GOT_NOTHING));
    return Outcome{std::move(hop.head), HttpTransferEnd::Complete};
  }
}

}  // namespace

Result<HttpResponseHead> HttpClient::head(const std::string& url,
                                          const HttpAbortCheck& should_abort) const {
  HttpGetHandlers handlers;
  handlers.should_abort = should_abort;
  auto outcome = run_request(*defaults_, url, true, true, {}, handlers);
  if (!outcome.ok()) return outcome.error();
  if (outcome->end == HttpTransferEnd::Aborted) {
    return CoreError::other(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
  }
  return std::move(outcome->head);
}

Result<HttpTransferEnd> HttpClient::get(const std::string& url,
                                        const HttpHeaderPairs& extra_headers,
                                        const HttpGetHandlers& handlers) const {
  auto outcome = run_request(*defaults_, url, false, false, extra_headers, handlers);
  if (!outcome.ok()) return outcome.error();
  return outcome->end;
}

Result<HttpResponseHead> HttpClient::get_head_only(const std::string& url,
                                                   const HttpHeaderPairs& extra_headers,
                                                   const HttpAbortCheck& should_abort) const {
  HttpGetHandlers handlers;
  handlers.on_head = [](const HttpResponseHead&) { return false; };
  handlers.should_abort = should_abort;
  auto outcome = run_request(*defaults_, url, false, true, extra_headers, handlers);
  if (!outcome.ok()) return outcome.error();
  if (outcome->end == HttpTransferEnd::Aborted) {
    return CoreError::other(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
  }
  return std::move(outcome->head);
}

}  // namespace tandrel
