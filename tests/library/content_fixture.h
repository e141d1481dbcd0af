// A running service shared by the content tests of one suite, with its content tables
// emptied before each test and read back through the real sqlite3 shell.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/service.h"

namespace tandrel::testing {

class ContentFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static HttpReply get(const std::string& target) { return service_->get(target); }
  static HttpReply post(const std::string& target, const std::string& body) {
    return service_->post(target, body);
  }
  // The trimmed output of a read on the service's database ("" when it prints nothing).
  static std::string query(std::string_view sql);
  static void exec(std::string_view sql);
  static const Service& service() { return *service_; }

 private:
  static Service* service_;
};

// The reply body's number after "key": (0 when missing).
std::int64_t reply_number(const std::string& body, std::string_view key);
// Upper-case hex of bytes, as SQLite's hex() writes it.
std::string hex_of(std::string_view bytes);
// A query-string value with every byte percent-encoded.
std::string percent_encoded(std::string_view bytes);

}  // namespace tandrel::testing
