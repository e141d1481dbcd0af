// ude/ude_clock.h: the download engine's clock, wall-clock milliseconds since 1970. Every
// time the engine stores or sends is taken from here; callers use 0 when it fails.
#pragma once
#include <chrono>
#include <cstdint>
#include "base/result.h"

namespace tandrel {

// The current time in whole milliseconds since 1970-01-01 00:00 UTC, rounded down. Fails
// with CoreError::time() when the clock reads earlier than 1970.
Result<std::uint64_t> ude_now_ms();

// ude_now_ms, or 0 when the clock reads earlier than 1970: what every task route, runner
// and callback stores and sends.
std::uint64_t task_now_ms();

// The same as ude_now_ms for a given time point.
Result<std::uint64_t> ude_ms_since_epoch(std::chrono::system_clock::time_point time);

}  // namespace tandrel
