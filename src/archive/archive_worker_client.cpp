#include "archive/archive_worker_client.h"

#include <array>
#include <mutex>
#include <optional>

#include "archive/archive_entries.h"
#include "archive/archive_extract.h"
#include "platform/extraction_files.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace tandrel {

namespace {

// What the worker or its sanitizer prints on standard error when an allocation fails
// where it cannot be caught: libarchive ends the process with exit(1) after the first.
constexpr std::array<std::string_view, 4> OUT_OF_MEMORY_TEXTS = {
    "Fatal Internal Error in libarchive: No memory",
    "hard rss limit exhausted",
    "AddressSanitizer: out of memory",
    "AddressSanitizer: requested allocation size",
};

bool says_out_of_memory(std::string_view err) {
  for (std::string_view text : OUT_OF_MEMORY_TEXTS) {
    if (err.find(text) != std::string_view::npos) return true;
  }
  return false;
}

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

std::string failure_text(const ProcessOutput& run, const WorkerReports& reports, bool extract) {
  if (reports.out_of_memory || says_out_of_memory(run.err)) return "ran out of memory";
  if (run.timed_out) {
    return extract
               ? "stopped after " + seconds_text(ARCHIVE_EXTRACT_IDLE_LIMIT) + " without progress"
               : "stopped after " + seconds_text(ARCHIVE_WORK_TIME_LIMIT);
  }
  if (!run.exited) return "ended by signal " + std::to_string(run.signal);
  if (run.exit_code != 0) return "exited with status " + std::to_string(run.exit_code);
  return "ended without a reply";
}

// Removes the file an extraction was writing when its worker was cut off, never following
// a link on the way (the extraction's own rule for its target).
void remove_unfinished_file(std::string_view body, const std::vector<std::string>& components) {
  const ExtractRequest request = read_extract_body(body);
  if (request.target_dir.empty() || request.target_dir.find('\0') != std::string::npos) return;
  auto target = ExtractionTarget::open(std::filesystem::path(request.target_dir),
                                       request.target_dir == DEFAULT_EXTRACT_DIR);
  if (target.ok()) target->remove_file(components);
}

ProcessSpec worker_spec(const std::filesystem::path& worker) {
  return ProcessSpec{worker.string(), {}, "", true};
}

// The worker started for the next request. Starting one costs an exec and the loading of its
// libraries (libzip, libarchive, OpenSSL, ICU), which would otherwise come on top of every
// page read; each worker still serves one request only.
class SpareWorker {
 public:
  // The spare when it was started from worker, else a worker started now. The next spare
  // is started beside the work, so its exec does not hold the request either.
  Result<StartedProcess> take(const std::filesystem::path& worker) {
    std::optional<StartedProcess> taken;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (spare_ && path_ == worker) taken.emplace(std::move(*spare_));
      spare_.reset();
    }
    // Without a thread there is no spare for the next request, which then starts its own.
    (void)spawn_detached_thread("tandrel-core-worker-start", [this, worker] { refill(worker); });
    if (taken) return std::move(*taken);
    return StartedProcess::start(worker_spec(worker));
  }

 private:
  void refill(const std::filesystem::path& worker) {
    auto next = StartedProcess::start(worker_spec(worker));
    if (!next.ok()) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (spare_) return;  // another request's refill came first; this one is dropped
    spare_.emplace(std::move(next.value()));
    path_ = worker;
  }

  std::mutex lock_;
  std::optional<StartedProcess> spare_;
  std::filesystem::path path_;
};

// Never destroyed: runner threads may ask for a worker while the process ends. The spare
// then reads the end of its input and ends too.
SpareWorker& spare_worker() {
  static SpareWorker* const spare = new SpareWorker;
  return *spare;
}

Result<std::string> run_on(Result<StartedProcess> started, const ArchiveWorkRequest& request) {
  const bool extract = request.work == ArchiveWork::Extract;
  const std::string prefix = work_failure_prefix(request) + "the archive reader ";
  if (!started.ok()) {
    return core_error_other(prefix + "could not start: " + started.error().message());
  }
  const std::string input = encode_work_request(request);
  auto run = extract ? started->finish(input, std::nullopt, ARCHIVE_EXTRACT_IDLE_LIMIT)
                     : started->finish(input, ARCHIVE_WORK_TIME_LIMIT);
  if (!run.ok()) {
    return core_error_other(prefix + "could not be followed: " + run.error().message());
  }
  WorkerReports reports = read_worker_reports(run->out);
  if (reports.result && run->success()) return std::move(*reports.result);
  if (extract && reports.unfinished_file) {
    remove_unfinished_file(request.args.front(), *reports.unfinished_file);
  }
  return core_error_other(prefix + failure_text(*run, reports, extract));
}

Result<std::string> run_in_child(ArchiveWork work, std::vector<std::string> args) {
  const std::filesystem::path worker = archive_worker_path();
  return run_on(spare_worker().take(worker), ArchiveWorkRequest{work, std::move(args)});
}

}  // namespace

std::filesystem::path archive_worker_path() {
  const auto self = current_executable_path();
  const std::filesystem::path dir = self ? self->parent_path() : std::filesystem::path(".");
  return dir / std::string(ARCHIVE_WORKER_NAME);
}

std::string work_failure_prefix(const ArchiveWorkRequest& request) {
  const std::string_view path =
      request.args.empty() ? std::string_view() : std::string_view(request.args.front());
  switch (request.work) {
    case ArchiveWork::Read:
    case ArchiveWork::Images: {
      const auto kind = archive_kind_from_path(path);
      if (kind.ok() && *kind == ArchiveKind::Rar) return "rar open: ";
      if (kind.ok() && *kind == ArchiveKind::SevenZip) return "7z open: ";
      return "zip open: ";
    }
    case ArchiveWork::Extract: {
      const auto named = archive_extension_kind(archive_extension(read_extract_body(path).path));
      switch (named ? named->format : ArchiveFormat::Zip) {
        case ArchiveFormat::Zip:
          return "zip: ";
        case ArchiveFormat::Rar:
          return "rar extract: ";
        case ArchiveFormat::SevenZip:
          return "7z extract: ";
        case ArchiveFormat::Tar:
        case ArchiveFormat::TarGzip:
          return "tar entry: ";
        case ArchiveFormat::Gzip:
          return "gunzip: ";
      }
      return "zip: ";
    }
    case ArchiveWork::List:
    case ArchiveWork::EpubSpine:
    case ArchiveWork::EpubChapter:
    case ArchiveWork::EpubAsset:
    case ArchiveWork::DocxText:
    case ArchiveWork::XlsxText:
      break;
  }
  return "zip open: ";
}

Result<std::string> run_archive_work(const std::filesystem::path& worker,
                                     const ArchiveWorkRequest& request) {
  return run_on(StartedProcess::start(worker_spec(worker)), request);
}

Result<std::string> handle_ude_archive_read_in_child(std::string_view path,
                                                     std::string_view entry) {
  return run_in_child(ArchiveWork::Read, {std::string(path), std::string(entry)});
}
Result<std::string> handle_ude_archive_images_in_child(std::string_view path) {
  return run_in_child(ArchiveWork::Images, {std::string(path)});
}
Result<std::string> handle_ude_archive_list_in_child(std::string_view path) {
  return run_in_child(ArchiveWork::List, {std::string(path)});
}
Result<std::string> handle_ude_archive_extract_in_child(std::string_view body) {
  return run_in_child(ArchiveWork::Extract, {std::string(body)});
}
Result<std::string> handle_ude_epub_spine_in_child(std::string_view path) {
  return run_in_child(ArchiveWork::EpubSpine, {std::string(path)});
}
Result<std::string> handle_ude_epub_chapter_in_child(std::string_view path,
                                                     std::string_view index) {
  return run_in_child(ArchiveWork::EpubChapter, {std::string(path), std::string(index)});
}
Result<std::string> handle_ude_epub_asset_in_child(std::string_view path, std::string_view entry) {
  return run_in_child(ArchiveWork::EpubAsset, {std::string(path), std::string(entry)});
}
Result<std::string> handle_ude_docx_text_in_child(std::string_view path) {
  return run_in_child(ArchiveWork::DocxText, {std::string(path)});
}
Result<std::string> handle_ude_xlsx_text_in_child(std::string_view path) {
  return run_in_child(ArchiveWork::XlsxText, {std::string(path)});
}

}  // namespace tandrel
