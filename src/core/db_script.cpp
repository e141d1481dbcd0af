// Consecutive writes joined into one shell script.
#include "core/db_script.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace tandrel {
namespace {

constexpr std::string_view NEAR_LINE = "near line ";
// A child's connection syncs every commit by default, which for thousands of single-row
// commits costs seconds of disk flushes. NORMAL is what the database initialisation asks
// for: each statement still commits atomically, and in WAL mode only the newest commits may
// be lost at a power failure, never the database's consistency.
constexpr std::string_view SYNC_HEAD = "PRAGMA synchronous=NORMAL;\n";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Runs statements that hold no NUL byte as one script.
Status run_chunk(const std::filesystem::path& db, std::span<const std::string> chunk) {
  if (chunk.empty()) return {};
  std::string script;
  std::size_t size = 0;
  for (const std::string& statement : chunk) size += statement.size() + 1;
  script.reserve(size);
  std::vector<std::size_t> starts;
  starts.reserve(chunk.size());
  std::size_t line = 1;
  for (const std::string& statement : chunk) {
    starts.push_back(line);
    script += statement;
    script += '\n';
    line += static_cast<std::size_t>(std::count(statement.begin(), statement.end(), '\n')) + 1;
  }
  Status status = sqlite_exec_batch(db, script);
  if (status.ok()) return status;
  return CoreError::sql(renumber_script_error(status.error().message(), starts));
}

}  // namespace

std::string renumber_script_error(std::string_view message, std::span<const std::size_t> starts) {
  const std::size_t at = message.find(NEAR_LINE);
  if (at == std::string_view::npos || starts.empty()) return std::string(message);
  const std::size_t digits = at + NEAR_LINE.size();
  std::size_t line = 0;
  const auto [end, ec] =
      std::from_chars(message.data() + digits, message.data() + message.size(), line);
  if (ec != std::errc() || end == message.data() + digits) return std::string(message);
  const auto next = std::upper_bound(starts.begin(), starts.end(), line);
  if (next == starts.begin()) return std::string(message);
  const std::size_t own = line - *(next - 1) + 1;
  std::string out(message.substr(0, digits));
  out += std::to_string(own);
  out += std::string_view(end, message.data() + message.size() - end);
  return out;
}

Status sqlite_exec_batch(const std::filesystem::path& db, std::string_view batch) {
  std::string text;
  text.reserve(SYNC_HEAD.size() + batch.size());
  text += SYNC_HEAD;
  text += batch;
  Status status = sqlite_exec(db, text);
  if (status.ok()) return status;
  // The head is line 1: the batch's own lines start at 2.
  constexpr std::size_t BATCH_START[] = {2};
  return CoreError::sql(renumber_script_error(status.error().message(), BATCH_START));
}

Status sqlite_exec_script(const std::filesystem::path& db,
                          std::span<const std::string> statements) {
  const auto nul = std::find_if(statements.begin(), statements.end(),
                                [](const std::string& statement) { return holds_nul(statement); });
  const auto before = static_cast<std::size_t>(nul - statements.begin());
  if (Status status = run_chunk(db, statements.first(before)); !status.ok()) return status;
  if (nul == statements.end()) return {};
  return sqlite_exec(db, *nul);
}

}  // namespace tandrel
