// library/content_fixture.h: the content route tests' suite service, with its content tables
// emptied before each case.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "support/shared_service.h"

namespace tandrel::testing {

class ContentFixture : public SharedService {
 protected:
  void SetUp() override;
};

// The reply body's number after "key": (0 when missing).
std::int64_t reply_number(const std::string& body, std::string_view key);

}  // namespace tandrel::testing
