// ude/progress.h: the callables through which a download reports to its task runner. A
// download calls them on its own thread, one call at a time, never from a range worker; the
// runner decides what a count means (the row's received or total bytes, an event).
#pragma once
#include <cstdint>
#include <functional>

namespace tandrel {

// Receives a byte count: bytes held so far, or the total once it is known.
using ProgressCallback = std::function<void(std::uint64_t)>;
// Receives the number of distinct peers a BitTorrent download found at its trackers.
using PeerCountCallback = std::function<void(std::uint32_t)>;

}  // namespace tandrel
