// library/library_fixture.h: one running service shared by a test suite, with the helpers the
// library route tests use: requests, exact reply bytes, the database read back through the
// real sqlite3 shell, and the table of hostile texts that every text field is fed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/service.h"

namespace tandrel::testing {

// The whole reply the service sends for a status and a JSON body.
std::string reply_bytes(int status, std::string_view body);
// The reply for a handler error: {"error":"..."} with the message escaped.
std::string error_reply(int status, std::string_view message);

// %XX for every byte but unreserved ASCII.
std::string url_encode(std::string_view text);

// Text as a JSON string literal, quotes included; bytes that are not UTF-8 pass through raw.
std::string json_text(std::string_view text);

// A hostile text as it goes into a JSON body (json) and as the service must keep it (stored),
// or refused: a NUL can never reach the shell, so those requests fail with the runner's text.
struct HostileText {
  std::string name;
  std::string json;    // a JSON string literal, quotes included
  std::string stored;  // what reading it back must give
  bool refused = false;
  // The 1 MiB text: fed to one field of each record only, since it costs a second a request.
  bool large = false;
};
const std::vector<HostileText>& hostile_texts();
// The shell's marker file that a ".shell" line in a hostile text would create.
std::string hostile_marker_path();

class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void TearDown() override;

  static HttpReply get(const std::string& target);
  static HttpReply post(const std::string& target, const std::string& body);
  // The whole raw reply.
  static std::string get_raw(const std::string& target);
  static std::string post_raw(const std::string& target, const std::string& body);
  // What the real sqlite3 shell prints for the query on the service's database ("" for none).
  static std::string sql(const std::string& query);
  static void exec(const std::string& statements);
  static std::int64_t count(const std::string& table);

  static Service* service_;
};

}  // namespace tandrel::testing
