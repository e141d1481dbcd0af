// ude/task_description.h: what a task runner is started with, HTTP or BitTorrent alike.
// The worker start copies it from the row's values; a runner never reads it back from the
// row, so a later change to the row never reaches a runner that is already started.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "ude/task_registry.h"

namespace tandrel {

class DownloadEngine;

struct TaskDescription {
  DownloadEngine* engine = nullptr;
  std::string id;
  std::string url;       // an http(s) url, or the magnet link of a BitTorrent task
  std::string filename;  // HTTP only: chooses whether a preview is written
  std::string save_path;
  std::filesystem::path db;
  TaskStopFlag stop;  // the flag registered for this runner
  // HTTP only: the task's request headers (a RequestHeaders, ude/request_headers.h).
  std::map<std::string, std::string> headers;
  // The worker start took the runner's task slot before it spawned the runner, so that the
  // wait held no thread; the runner gives it back. Unset, the runner waits for one itself,
  // unless its stop flag is set: then (a task paused or cancelled while the worker start
  // waited for its slot) it ends as that stop without one.
  bool slot_held = false;
};

}  // namespace tandrel
