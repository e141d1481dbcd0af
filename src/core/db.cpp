#include "core/db.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/processors.h"
#include "platform/program_search.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SQLITE3_PROGRAM = "sqlite3";
// The text the start failure carries when an argument or the SQL holds a NUL byte: such a
// text cannot reach the child unchanged, so no child is started at all.
constexpr std::string_view NUL_BYTE_TEXT = "nul byte found in provided data";

// A relative path that begins with '-' would read as an option of the shell.
std::string database_argument(const fs::path& db) {
  const std::string& text = db.native();
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

std::string decoded_trimmed(std::string_view bytes) {
  const std::string decoded = utf8_lossy(bytes);
  return std::string(trim_white_space(decoded));
}

// The failure detail after "exit status: ": the status text, then the non-empty streams.
std::string exit_status_detail(const ProcessOutput& output) {
  std::string detail = output.status_text();
  const std::string err = decoded_trimmed(output.err);
  const std::string out = decoded_trimmed(output.out);
  if (!err.empty()) detail += " stderr: " + err;
  if (!out.empty()) detail += " stdout: " + out;
  return detail;
}

// The shell reads its input by lines and drops one CR before every LF (CR LF line ends),
// which would silently change text values that hold CR LF. Doubling that CR makes the
// shell see exactly the SQL it was given.
std::string shell_input(std::string_view sql) {
  std::string input;
  input.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\r' && i + 1 < sql.size() && sql[i + 1] == '\n') input += '\r';
    input += sql[i];
  }
  return input;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Waits for a turn among the children, then starts one shell with the SQL on its standard
// input and waits for it. The error is the start-failure text.
Result<ProcessOutput> run_sqlite(const fs::path& program, const fs::path& db, std::string_view sql,
                                 bool capture_stdout, std::chrono::milliseconds time_limit,
                                 FairSemaphore& children) {
  SqliteCommand command = sqlite_command_with(program, db);
  ProcessSpec child;
  child.program = command.program.native();
  child.args = std::move(command.args);
  child.stdin_data = shell_input(sql);
  child.capture_stdout = capture_stdout;
  if (holds_nul(child.program) || holds_nul(child.stdin_data)) {
    return CoreError::io(std::string(NUL_BYTE_TEXT));
  }
  for (const std::string& arg : child.args) {
    if (holds_nul(arg)) return CoreError::io(std::string(NUL_BYTE_TEXT));
  }
  const FairSemaphore::Turn turn = children.acquire();
  // The limit starts here, with the child, not with the wait for the turn.
  return run_process(child, time_limit);
}

Status exec_with(const fs::path& program, const fs::path& db, std::string_view sql,
                 bool capture_stdout, std::chrono::milliseconds time_limit,
                 FairSemaphore& children) {
  const auto run = run_sqlite(program, db, sql, capture_stdout, time_limit, children);
  if (!run.ok()) return CoreError::sql("sqlite3 exec failed: " + run.error().message());
  // Uncaptured standard output is empty, so the quiet form is the same text without it.
  if (!run->success())
    return CoreError::sql("sqlite3 exec exit status: " + exit_status_detail(*run));
  return {};
}

}  // namespace

fs::path resolve_sqlite3_path(std::optional<std::string_view> env_value,
                              const std::optional<fs::path>& exe_dir) {
  if (env_value && is_valid_utf8(*env_value)) {
    const std::string_view trimmed = trim_white_space(*env_value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (exe_dir && !exe_dir->empty()) {
    const fs::path beside = *exe_dir / SQLITE3_PROGRAM;
    std::error_code ec;
    const fs::file_status status = fs::status(beside, ec);
    if (!ec && fs::exists(status)) return beside;
  }
  return fs::path(std::string(SQLITE3_PROGRAM));
}

fs::path init_sqlite3_path() {
  std::optional<std::string_view> env_value;
  if (const char* value = std::getenv("TANDREL_SQLITE3")) env_value = value;
  std::optional<fs::path> exe_dir;
  if (const auto exe = current_executable_path(); exe && exe->has_parent_path()) {
    exe_dir = exe->parent_path();
  }
  fs::path program = resolve_sqlite3_path(env_value, exe_dir);
  // Every statement starts a child: search the program path once here rather than at each
  // start. A name the search does not find stays bare, so its start fails as before.
  if (auto found = find_program_in_path(program.native())) return *found;
  return program;
}

const fs::path& sqlite3_path() {
  static const fs::path SQLITE3_PATH = init_sqlite3_path();
  return SQLITE3_PATH;
}

SqliteCommand sqlite_command_with(const fs::path& program, const fs::path& db) {
  return SqliteCommand{
      program,
      {"-batch", "-bail", "-cmd", ".timeout " + std::to_string(SQLITE_BUSY_TIMEOUT_MS),
       database_argument(db)},
  };
}

SqliteCommand sqlite_command(const fs::path& db) { return sqlite_command_with(sqlite3_path(), db); }

FairSemaphore& sqlite_children() {
  static FairSemaphore children(usable_processor_count());
  return children;
}

Result<std::optional<std::string>> sqlite_query_with(const fs::path& program, const fs::path& db,
                                                     std::string_view sql,
                                                     std::chrono::milliseconds time_limit,
                                                     FairSemaphore& children) {
  const auto run = run_sqlite(program, db, sql, true, time_limit, children);
  if (!run.ok()) return CoreError::sql("sqlite3 query failed: " + run.error().message());
  if (!run->success()) {
    return CoreError::sql("sqlite3 query exit status: " + exit_status_detail(*run));
  }
  std::string out = decoded_trimmed(run->out);
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Status sqlite_exec_with(const fs::path& program, const fs::path& db, std::string_view sql,
                        std::chrono::milliseconds time_limit, FairSemaphore& children) {
  return exec_with(program, db, sql, true, time_limit, children);
}

Status sqlite_exec_quiet_with(const fs::path& program, const fs::path& db, std::string_view sql,
                              std::chrono::milliseconds time_limit, FairSemaphore& children) {
  return exec_with(program, db, sql, false, time_limit, children);
}

Result<std::optional<std::string>> sqlite_query(const fs::path& db, std::string_view sql) {
  return sqlite_query_with(sqlite3_path(), db, sql);
}

Status sqlite_exec(const fs::path& db, std::string_view sql) {
  return sqlite_exec_with(sqlite3_path(), db, sql);
}

Status sqlite_exec_quiet(const fs::path& db, std::string_view sql) {
  return sqlite_exec_quiet_with(sqlite3_path(), db, sql);
}

std::string sql_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string sql_text_or_null(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  return "'" + sql_escape(*text) + "'";
}

std::string sql_int_or_null(std::optional<std::int64_t> value) {
  if (!value) return "NULL";
  return std::to_string(*value);
}

std::string sql_real_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "NULL";
  // Fixed notation without a precision is the shortest text that reads back as the same
  // double; the largest finite doubles need 309 digits, the smallest about 330 characters.
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::fixed);
  if (ec != std::errc()) return "NULL";
  std::string text(buf, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::int64_t unix_ms_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_unix_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace tandrel
