// ude/bt_tasks.h: what the download engine needs of the BitTorrent client, which is built
// above it: whether a url is a magnet link the client reads, and the runner of such a task.
// Start-up puts them into the engine before the first request; an engine without them
// refuses magnet links as task urls and never starts a BitTorrent runner.
#pragma once
#include <functional>
#include <string_view>

#include "ude/task_description.h"

namespace tandrel {

struct BtTaskHooks {
  // True when the magnet parser reads a link from url.
  std::function<bool(std::string_view url)> reads_magnet_link;
  // Runs one BitTorrent task to its end on the calling thread. The url is the magnet link;
  // the filename and the request headers are not passed on.
  std::function<void(const TaskDescription&)> run_task;

  // Both present, and reads_magnet_link(url).
  bool accepts(std::string_view url) const {
    return reads_magnet_link && run_task && reads_magnet_link(url);
  }
};

}  // namespace tandrel
