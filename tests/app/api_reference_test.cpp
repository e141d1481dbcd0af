// The API reference (docs/api.md) names every route of the table, so that the front end's
// developers never meet a route the reference does not describe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/routes_table.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

std::string read_reference() {
  return testing::read_file(std::filesystem::path(TANDREL_SOURCE_DIR) / "docs/api.md");
}

// A route is described under a heading of its own: "### GET /path".
TEST(ApiReference, DescribesEveryRouteAndTheEventStream) {
  const std::string reference = read_reference();
  ASSERT_FALSE(reference.empty()) << "docs/api.md is missing";
  for (const Route& route : route_table()) {
    const std::string heading =
        "\n### " + std::string(route.method) + " " + std::string(route.path) + "\n";
    EXPECT_NE(reference.find(heading), std::string::npos) << heading;
  }
  for (const StreamRoute& stream : app_route_table().streams) {
    const std::string heading = "\n### GET " + std::string(stream.path) + "\n";
    EXPECT_NE(reference.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
}  // namespace tandrel
