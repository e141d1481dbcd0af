// library/library_service.h: one running service shared by the cases of a library test
// suite, with the verbs those cases use: send a route, read or change its tables with the
// real sqlite3 shell, clear a table between cases.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "library/library_fixture.h"
#include "support/service.h"

namespace tandrel::testing {

class LibraryService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = Service::start().release(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static HttpReply get(const std::string& target) { return service_->get(target); }
  static HttpReply post(const std::string& target, const std::string& body) {
    return service_->post(target, body);
  }
  // The body of a 200 reply; any other reply fails the test and answers its raw bytes.
  static std::string ok_body(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return reply.status == 200 ? reply.body : reply.raw;
  }
  static std::string get_ok(const std::string& target) { return ok_body(get(target)); }
  static std::string post_ok(const std::string& target, const std::string& body) {
    return ok_body(post(target, body));
  }

  // The trimmed output of a query on the service's database ("" for none).
  static std::string sql(std::string_view query) {
    Result<std::optional<std::string>> out = sqlite_query(service_->db_path(), query);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
    return out.ok() ? out->value_or("") : "";
  }
  static void exec(std::string_view statements) {
    const Status done = sqlite_exec(service_->db_path(), statements);
    ASSERT_TRUE(done.ok()) << done.error().display();
  }

  static Service* service_;
};

inline Service* LibraryService::service_ = nullptr;

}  // namespace tandrel::testing
