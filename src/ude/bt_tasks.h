// ude/bt_tasks.h: what the download engine needs of the BitTorrent client, which is built
// above it: whether a url is a magnet link the client reads, and the runner of such a task.
// Start-up hands them in once, before the first request; until then (and in a process that
// never does) magnet links are refused as task urls and never start a BitTorrent runner.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ude/task_registry.h"

namespace tandrel {

// What a BitTorrent runner owns: copies taken at the worker start. The url is the magnet
// link; filename and request headers are not passed on.
struct BtTaskInputs {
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
};

// Installs the client's hooks (start-up, once, before serving).
void install_bt_task_hooks(BtTaskHooks hooks);
// The installed hooks; both empty before install_bt_task_hooks.
const BtTaskHooks& bt_task_hooks();

}  // namespace tandrel
