// platform/error_line.h: the service's lines on standard error. The service has no logger,
// no level and no time stamp: a line is its text and a line feed.
#pragma once
#include <string_view>

namespace tandrel {

// One line on standard error with its line feed, written in one piece so that the lines
// of concurrent threads never interleave. Never throws: when memory has run out, which is
// what some of the lines report, the text and the line feed go out under the stream's lock.
void print_error_line(std::string_view text) noexcept;

}  // namespace tandrel
