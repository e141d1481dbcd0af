// support/shared_service.h: one running service shared by the cases of a test suite: started
// before the suite's first case and killed after its last, so a suite of many small route
// cases pays for one start-up. Cases talk to it through the verbs below and read or change
// its database with the real sqlite3 shell. A suite derives from SharedService; one that
// needs options or more shared state writes its own SetUpTestSuite around start_service.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/service.h"

namespace tandrel::testing {

class SharedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_service(); }
  static void TearDownTestSuite() { stop_service(); }
  // Starts the suite's service (a failed start fails the suite); stop_service kills it.
  static void start_service(ServiceOptions options = {});
  static void stop_service();

  static HttpReply get(const std::string& target) { return service_->get(target); }
  static HttpReply post(const std::string& target, const std::string& body) {
    return service_->post(target, body);
  }
  // The whole raw reply.
  static std::string get_raw(const std::string& target) { return get(target).raw; }
  static std::string post_raw(const std::string& target, const std::string& body) {
    return post(target, body).raw;
  }
  // The body of a 200 reply; any other reply fails the test and answers its raw bytes.
  static std::string ok_body(const HttpReply& reply);
  static std::string get_ok(const std::string& target) { return ok_body(get(target)); }
  static std::string post_ok(const std::string& target, const std::string& body) {
    return ok_body(post(target, body));
  }

  // What the shell prints for a query on the service's database, trimmed ("" for nothing);
  // a failure fails the test.
  static std::string sql(std::string_view query);
  // Runs statements on the service's database; a failure fails the test.
  static void exec(std::string_view statements);
  // The number of rows in a table.
  static std::int64_t count(std::string_view table);

  // The suite's service; null outside a suite's run.
  static inline std::unique_ptr<Service> service_;
};

}  // namespace tandrel::testing
