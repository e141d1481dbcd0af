/*
 * Converts system-clock time points to whole milliseconds since the epoch, refusing times before
 * it; task_now_ms reads the current time and turns that refusal into 0.
 */
#include "ude/ude_clock.h"

namespace tandrel {

Result<std::uint64_t> ude_ms_since_epoch(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // A negative count would wrap to a huge unsigned value when cast, so it fails with
  // CoreError::time() instead.
  if (since_epoch < since_epoch.zero()) return CoreError::time();
  // Truncation of a non-negative count is rounding down.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Result<std::uint64_t> ude_now_ms() { return ude_ms_since_epoch(std::chrono::system_clock::now()); }

std::uint64_t task_now_ms() {
  Result<std::uint64_t> now = ude_now_ms();
  // A clock reading before 1970 becomes 0, never an error.
  return now.ok() ? now.value() : 0;
}

}  // namespace tandrel
