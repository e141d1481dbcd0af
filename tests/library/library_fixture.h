// library/library_fixture.h: what the library route tests share besides the suite's
// service: exact reply bytes, JSON string literals, and the table of hostile texts that every
// text field is fed, with a fixture that checks after each case that none ran the shell.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/shared_service.h"

namespace tandrel::testing {

// The whole reply the service sends for a status and a JSON body.
std::string reply_bytes(int status, std::string_view body);
// The reply for a handler error: {"error":"..."} with the message escaped.
std::string error_reply(int status, std::string_view message);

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

// After each case, no hostile text has run a shell command.
class LibraryTest : public SharedService {
 protected:
  void TearDown() override;
};

}  // namespace tandrel::testing
