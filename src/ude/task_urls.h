// ude/task_urls.h: which urls a download task accepts. A task url is an http or https url
// as the WHATWG URL rules read it (what the front end's own url handling agrees with),
// written without blanks, or a magnet link that the BitTorrent client reads (through the
// engine's hooks, ude/bt_tasks.h).
//
// Only the http(s) part of the WHATWG rules is here: scheme, authority, userinfo, host and
// port. Path, query and fragment cannot make such a url fail, so they are not parsed. The
// accepted url is stored and fetched as the caller sent it; nothing here normalises it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ude/bt_tasks.h"

namespace tandrel {

struct ParsedHttpUrl {
  std::string scheme;  // "http" or "https"
  // The host: the ASCII domain (lower case, IDNA applied), the IPv4 address in dotted
  // decimal, or an IPv6 address with its brackets, as written.
  std::string host;
  std::optional<std::uint16_t> port;  // absent when the url names none (or an empty one)
};

// Parses input by the WHATWG URL rules without a base url: leading and trailing C0 controls
// and spaces stripped, tabs and newlines removed, '\' read as '/', any run of slashes after
// the scheme skipped, userinfo up to the last '@', the host percent-decoded, mapped through
// IDNA (UTS #46) and checked for forbidden code points, hosts ending in a number read as
// IPv4 (0x7f.1 included), [IPv6] in brackets, and a decimal port up to 65535. Nothing when
// the rules fail it or the scheme is neither http nor https.
std::optional<ParsedHttpUrl> parse_http_url(std::string_view input);

// True when text, trimmed of Unicode white space, holds no tab, line feed, form feed,
// carriage return or space, begins with http:// or https:// (the scheme in any letter
// case) followed by something other than '/', '?' or '#', and parse_http_url accepts it.
// A text of at least 8 bytes beginning "magnet:?" is accepted exactly when bt accepts it
// (never without hooks). False for everything else.
bool is_supported_task_url(std::string_view text, const BtTaskHooks& bt = {});

}  // namespace tandrel
