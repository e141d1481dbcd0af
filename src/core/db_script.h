// core/db_script.h: consecutive writes in one sqlite3 child. Statements that follow each
// other with no read between them go to one shell as one script, one statement per line
// start; with "-bail" and no transaction each statement still commits by itself and the
// first failing one stops the rest, so what stays after a failure is exactly what running
// them one by one would leave. The error is the failing statement's own, as it would read
// had that statement run alone. Every text of several writes for one child, scripts and
// the routes' own batches alike, syncs the disk as the database initialisation asks
// (synchronous NORMAL), not at every one of its commits; single statements keep the
// shell's own level.
#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// Runs the statements in order, in as few children as it can (none when the list is
// empty). Returns nothing, or the error of the first statement that fails: the runner's
// texts of sqlite_exec, with the shell's "near line N" counted from that statement's first
// line. A statement holding a NUL byte is refused as sqlite_exec refuses it, after every
// statement before it has run.
Status sqlite_exec_script(const std::filesystem::path& db, std::span<const std::string> statements);

// Runs a text of several writes in one child, after "PRAGMA synchronous=NORMAL;" on a line
// of its own. Fails as sqlite_exec fails, with the shell's "near line N" counted from the
// text's own first line.
Status sqlite_exec_batch(const std::filesystem::path& db, std::string_view batch);

// The error text of a failed script with its first "near line N:" renumbered from the
// statement that begins at the greatest start line not above N (start lines are 1-based,
// ascending). Unchanged when the text has no such mention.
std::string renumber_script_error(std::string_view message, std::span<const std::size_t> starts);

}  // namespace tandrel
