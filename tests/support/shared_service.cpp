/*
 * Defines the shared service's static helpers. Start and stop set and reset the one service
 * pointer. The database helpers run the sqlite3 shell functions on that service's database path
 * and report failures through gtest.
 */
#include "support/shared_service.h"

#include "core/db.h"

namespace tandrel::testing {

void SharedService::start_service(ServiceOptions options) {
  service_ = Service::start(std::move(options));
}

void SharedService::stop_service() { service_.reset(); }

std::string SharedService::ok_body(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.raw;
  return reply.status == 200 ? reply.body : reply.raw;
}

std::string SharedService::sql(std::string_view query) {
  Result<std::optional<std::string>> printed = sqlite_query(service_->db_path(), query);
  EXPECT_TRUE(printed.ok()) << (printed.ok() ? "" : printed.error().display());
  // A failed query fails the test but still answers an empty string, and so does a query that
  // prints nothing.
  return printed.ok() ? printed->value_or("") : std::string();
}

void SharedService::exec(std::string_view statements) {
  const Status done = sqlite_exec(service_->db_path(), statements);
  // ASSERT_TRUE returns only from exec, not from the calling test, so the test goes on after a
  // failed statement.
  ASSERT_TRUE(done.ok()) << done.error().display();
}

std::int64_t SharedService::count(std::string_view table) {
  return std::stoll(sql("SELECT COUNT(*) FROM " + std::string(table) + ";"));
}

}  // namespace tandrel::testing
