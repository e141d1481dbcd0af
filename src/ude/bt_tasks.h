// ude/bt_tasks.h: what the download engine needs of the BitTorrent client, which is built
// above it: whether a url is a magnet link the client reads, and the runner of such a task.
// Start-up puts them into the engine before the first request; an engine without them
// refuses magnet links as task urls and never starts a BitTorrent runner.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ude/task_registry.h"

namespace tandrel {

class DownloadEngine;

// What a BitTorrent runner owns: copies taken at the worker start. The url is the magnet
// link; filename and request headers are not passed on.
struct BtTaskInputs {
  DownloadEngine* engine = nullptr;
  std::string id;
  std::string url;
  std::string save_path;
  std::filesystem::path db;
  TaskStopFlag stop;
};

struct BtTaskHooks {
  // True when the magnet parser reads a link from url.
  std::function<bool(std::string_view url)> reads_magnet_link;
  // Runs one BitTorrent task to its end on the calling thread.
  std::function<void(const BtTaskInputs&)> run_task;

  // Both present, and reads_magnet_link(url).
  bool accepts(std::string_view url) const {
    return reads_magnet_link && run_task && reads_magnet_link(url);
  }
};

}  // namespace tandrel
