/*
 * Checks the task URL helpers against tables of inputs. is_supported_task_url must accept http and
 * https URLs, even in loose spellings, and refuse other schemes, magnet links and malformed hosts,
 * ports or IPv6 literals. parse_http_url must return the scheme, host and port in their normalized
 * form.
 */
#include "ude/task_urls.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

// Each row is checked on its own, and SCOPED_TRACE labels any failure with the URL, so one wrong
// verdict does not hide the others.
TEST(TaskUrls, AcceptsHttpUrlsByTheWhatwgRulesAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // Accepted rows come first, then refused ones, and several pairs mark an edge. Port 65535 passes
  // and 65536 fails, so a port must fit in 16 bits. The single number 999999999 passes as an IPv4
  // host, while 4294967296, one past the largest 32-bit value, fails. A host ending in a number
  // part that is not a valid number, such as 08, 09 or 0x4, is refused rather than treated as a
  // domain name.
  const Case cases[] = {
      {"http://example.com/file.zip", true},
      {"HTTPS://Example.COM/Book.CBZ", true},
      {"hTTp://a.test", true},
      {"  https://a.test/x \n", true},
      {"\u00a0https://a.test/x\u3000", true},
      {"http://a.test/x\x01", true},  // trailing C0 controls are stripped by the URL rules
      {"http://a.test:8080/x", true},
      {"http://a.test:0080/x", true},
      {"http://a.test:/x", true},
      {"http://a.test:65535", true},
      {"http://user:pa:ss@a.test/", true},
      {"http://@a.test/", true},
      {"http://a@b@c.test/", true},
      {"http://\\a.test/", true},
      {"http://\\\\/a.test/", true},
      {"http://a.test\\x", true},
      {"http://a.test./", true},
      {"http://a_b.test/", true},
      {"http://a.test/p?q=1#frag", true},
      {"http://a.test?q", true},
      {"http://127.0.0.1:4000/f", true},
      {"http://0x7f.1/", true},
      {"http://0x/", true},
      {"http://1.2.3.4./", true},
      {"http://999999999/", true},
      {"http://[::1]:80/", true},
      {"http://[2001:db8::1]/", true},
      {"http://[::ffff:192.168.0.1]/", true},
      {"http://[1:2:3:4:5:6:7:8]/", true},
      {"http://ex%61mple.com/", true},
      {"http://m\u00fcnchen.example/", true},
      {"http://xn--mnchen-3ya.example/", true},
      {"http://\uff21.test/", true},  // fullwidth A maps to a

      {"", false},
      {"   ", false},
      {"example.com/file", false},
      {"ftp://a.test/f", false},
      {"javascript://a.test/", false},
      {"://a.test", false},
      {"http:/a.test", false},
      {"http:\\\\a.test", false},
      {"http://", false},
      {"https://", false},
      {"http:///a.test", false},
      {"http://?q", false},
      {"http://#f", false},
      {"http:// a.test", false},
      {"http://a.test/a b", false},
      {"http://a.test/\tx", false},
      {"http://a.test/\nx", false},
      {"http://a.test/\rx", false},
      {"http://a.test/\fx", false},
      {"http://a.test:65536/", false},
      {"http://a.test:99999999999999999999/", false},
      {"http://a.test:8x/", false},
      {"http://a.test:-1/", false},
      {"http://:80/", false},
      {"http://user@/", false},
      {"http://user@:80/", false},
      {"http://a<b.test/", false},
      {"http://a^b.test/", false},
      {"http://a|b.test/", false},
      {"http://a%25b.test/", false},
      {"http://%zz/", false},
      {"http://a%00b/", false},
      {"http://a%20b/", false},
      {"http://a.test\x01x/", false},
      {"http://\u00ad/", false},    // maps to nothing: no host left
      {"http://a\u2028b/", false},  // disallowed by IDNA
      {"http://\xff\xfe/", false},  // not UTF-8: U+FFFD is disallowed
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://a]b/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[::1::2]/", false},
      {"http://[1.2.3.4]/", false},
      {"http://[::1.2.3.256]/", false},
      {"http://[::01.2.3.4]/", false},
      {"http://[12345::]/", false},
      {"http://[1:2]/", false},
      {"http://1.2.3.256/", false},
      {"http://256.0.0.1/", false},
      {"http://1.2.3.4.5/", false},
      {"http://4294967296/", false},
      {"http://08/", false},
      {"http://foo.09/", false},
      {"http://foo.0x4/", false},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", false},
      {"magnet:?dn=x", false},
  };
  // The loop goes through every row, accepted and refused alike, and compares the verdict to the
  // expected flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_supported_task_url(c.url), c.accepted);
  }
}

// Where the first test only asks yes or no, this one checks the fields the parser extracts.
TEST(TaskUrls, ParserReadsHostAndPortTheWayTheUrlRulesDo) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  // Each row shows one normalization. The scheme and host are lowercased and %41 is decoded to a.
  // Hex and octal IPv4 parts become dotted decimal, with the last part filling the bytes that
  // remain: 127.1 gives 127.0.0.1. A non-ASCII host becomes its xn-- form. Port 0080 reads as 80.
  // A tab inside the host is dropped.
  const Case cases[] = {
      {"HTTP://EX%41mple.COM/x", "http", "example.com", std::nullopt},
      {"https://0x7f.1", "https", "127.0.0.1", std::nullopt},
      {"http://127.1:0080", "http", "127.0.0.1", 80},
      {"http://0300.0250.1", "http", "192.168.0.1", std::nullopt},
      {"http://m\u00fcnchen.EXAMPLE", "http", "xn--mnchen-3ya.example", std::nullopt},
      {"http://u:p@[::1]:8080/p", "http", "[::1]", 8080},
      {"http:a.test", "http", "a.test", std::nullopt},
      {" \x01http:\\\\a.test:/", "http", "a.test", std::nullopt},
      {"http://a.\ttest/", "http", "a.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<ParsedHttpUrl> parsed = parse_http_url(c.url);
    // ASSERT rather than EXPECT, so a failed parse ends this row before parsed is dereferenced.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  // Schemes other than http and https give no result, and so does text whose scheme part starts
  // with a digit.
  EXPECT_FALSE(parse_http_url("file:///etc/passwd").has_value());
  EXPECT_FALSE(parse_http_url("1http://a.test").has_value());
}

}  // namespace
}  // namespace tandrel
