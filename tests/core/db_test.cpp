/*
 * Tests the sqlite3 shell wrapper. The query and exec helpers run the real shell on a temporary
 * file, while FakeShell swaps in small sh scripts to pin down error texts, time limits, the
 * argument list and the use of standard input. Other cases cover command building, resolving the
 * program path, the shared cap on child processes and its fair queue, SQL literal rendering,
 * placeholder substitution and the millisecond clock helpers. Failures come back as Sql errors
 * whose text names the call, the exit code or signal, and each stream that holds text.
 */
#include "core/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/program_search.h"
#include "support/affinity.h"
#include "support/byte_text.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::hex_of;
using testing::TempDir;

// A fresh database file in its own directory, run through the real sqlite3 shell.
class SqliteShell : public ::testing::Test {
 protected:
  // Declared before db_, so it is constructed first and db_ can be built from it.
  TempDir dir_{"tandrel-db"};
  fs::path db_ = dir_ / "test.sqlite3";

  // Gives nullopt both on failure, which is flagged, and when the shell printed nothing but white
  // space.
  std::optional<std::string> query(std::string_view sql) {
    auto result = sqlite_query(db_, sql);
    EXPECT_TRUE(result.ok()) << result.error().display();
    return result.ok() ? *result : std::nullopt;
  }
  void exec(std::string_view sql) {
    const Status status = sqlite_exec(db_, sql);
    ASSERT_TRUE(status.ok()) << status.error().display();
  }
};

TEST_F(SqliteShell, QueryReturnsTheTrimmedOutputOrNothing) {
  struct Case {
    std::string_view sql;
    std::optional<std::string> expected;
  };
  // Output is trimmed of leading and trailing white space, including Unicode kinds, and output
  // that ends up empty becomes nullopt rather than "".
  const Case cases[] = {
      {"SELECT 42;", "42"},
      {"SELECT 1, 'a' UNION ALL SELECT 2, 'b';", "1|a\n2|b"},  // list mode, no header
      {"SELECT '  x ' || char(10, 10);", "x"},
      {"SELECT ' a' || char(10) || 'b ';", "a\nb"},  // inner line breaks stay
      {"SELECT 1 WHERE 0;", std::nullopt},
      {"SELECT '   ';", std::nullopt},
      {"SELECT char(12288, 160);", std::nullopt},  // U+3000 and U+00A0 are white space too
      {"SELECT 7", "7"},                           // no final ';' still runs
      {"", std::nullopt},
      {"SELECT json_group_array(v) FROM (SELECT 1 AS v UNION ALL SELECT 2);", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query(c.sql), c.expected);
  }
}

TEST_F(SqliteShell, TextWithQuotesLineBreaksAndNonAsciiRoundTrips) {
  // Besides quotes, line breaks and non-ASCII text, the value ends with a line holding ".quit".
  // The shell would read that as a command if it escaped the literal, so it must stay data.
  const std::string text = "it's \"quoted\"\nsecond line\r\n\ttab \\ — ünïcødé 日本 😀 ;\n.quit";
  exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES(" + sql_text_or_null(text) + ");");
  // json_object escapes every character, so the comparison sees exactly what was stored.
  EXPECT_EQ(query("SELECT json_object('v', v) FROM t;"),
            "{\"v\":\"it's \\\"quoted\\\"\\nsecond line\\r\\n\\ttab \\\\ — ünïcødé 日本 😀 "
            ";\\n.quit\"}");
  // Comparing against a freshly escaped literal gives 1 only if the stored text is identical.
  EXPECT_EQ(query("SELECT v = " + sql_text_or_null(text) + " FROM t;"), "1");
}

TEST_F(SqliteShell, CarriageReturnsInTextValuesSurviveTheShellLineReader) {
  // The texts mix CR and LF in different orders. They are traced and compared as hex so that
  // invisible bytes show.
  const std::string texts[] = {"a\r\nb", "a\r\r\nb", "\r\n", "end\r", "\rx\r\n\r\ny\n\n"};
  exec("CREATE TABLE t(v TEXT);");
  for (const std::string& text : texts) {
    SCOPED_TRACE(hex_of(text));
    // The statements themselves end in CRLF, so CRs appear both as line ends of the script and as
    // bytes inside the literal.
    exec("DELETE FROM t;\r\nINSERT INTO t VALUES(" + sql_text_or_null(text) + ");\r\n");
    EXPECT_EQ(query("SELECT hex(v) FROM t;"), hex_of(text));
  }
}

TEST_F(SqliteShell, InvalidUtf8OutputIsDecodedWithReplacementCharacters) {
  // X'FF' cast to text is not valid UTF-8. The output decoder replaces it with U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(query("SELECT 'a' || CAST(X'FF' AS TEXT) || 'b';"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(SqliteShell, StatementsStopAtTheFirstFailureWithTheShellDiagnostic) {
  // With -bail the shell stops at the insert into nope, so 3 is never inserted although it is in
  // the script.
  const Status status =
      sqlite_exec(db_,
                  "CREATE TABLE t(x); INSERT INTO t VALUES(1); INSERT INTO nope VALUES(2);\n"
                  "INSERT INTO t VALUES(3);");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Sql);
  const std::string display = status.error().display();
  EXPECT_EQ(display.rfind("Sql error: sqlite3 exec exit status: exit code: 1 stderr: ", 0), 0u)
      << display;
  EXPECT_NE(display.find("no such table: nope"), std::string::npos) << display;
  // The exec statements print nothing, so no stdout section is added.
  EXPECT_EQ(display.find(" stdout: "), std::string::npos) << display;
  EXPECT_EQ(query("SELECT group_concat(x) FROM t;"), "1");

  // SELECT 1 prints before the syntax error stops the shell, and that output is carried at the end
  // of the message.
  const auto read = sqlite_query(db_, "SELECT 1; SELEC 2; SELECT 3;");
  ASSERT_FALSE(read.ok());
  const std::string read_display = read.error().display();
  EXPECT_EQ(read_display.rfind("Sql error: sqlite3 query exit status: exit code: 1 stderr: ", 0),
            0u)
      << read_display;
  EXPECT_EQ(read_display.substr(read_display.size() - 10), " stdout: 1") << read_display;
}

TEST_F(SqliteShell, QuietExecDropsResultRowsAndReportsOnlyStandardError) {
  EXPECT_TRUE(sqlite_exec_quiet(db_, "PRAGMA journal_mode=WAL;").ok());
  EXPECT_EQ(query("PRAGMA journal_mode;"), "wal");
  const Status status = sqlite_exec_quiet(db_, "SELECT 5; SELECT * FROM nope;");
  ASSERT_FALSE(status.ok());
  const std::string display = status.error().display();
  EXPECT_EQ(display.rfind("Sql error: sqlite3 exec exit status: exit code: 1 stderr: ", 0), 0u);
  // Even though SELECT 5 printed a row, the quiet error carries no stdout section.
  EXPECT_EQ(display.find("stdout"), std::string::npos) << display;
}

TEST_F(SqliteShell, SeveralMebibytesOfOutputAndOfSqlPassWithoutDeadlock) {
  // 100000 rows of 60 digits plus a newline each, minus the final newline that is trimmed, gives
  // 100000 * 61 - 1 bytes. That is far more than a pipe buffer, so output must be read while the
  // child is still writing.
  const auto rows = query(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
      "SELECT printf('%060d', i) FROM c;");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 100000u * 61 - 1);
  EXPECT_EQ(rows->substr(rows->size() - 6), "100000");

  // A statement far longer than any command line could carry.
  const std::string big(5 * 1024 * 1024, 'z');
  exec("CREATE TABLE big(v TEXT); INSERT INTO big VALUES(" + sql_text_or_null(big) + ");");
  EXPECT_EQ(query("SELECT length(v) FROM big;"), std::to_string(big.size()));
}

TEST_F(SqliteShell, FailureEarlyInALargeScriptLeavesTheRestUnread) {
  // The first statement fails, so with -bail the shell exits while about 4 MiB of input are still
  // unwritten. The call must still return the shell's syntax error rather than hang or report the
  // write.
  std::string script = "SELEC 1;\n";
  while (script.size() < 4 * 1024 * 1024) script += "SELECT 'filler filler filler';\n";
  const Status status = sqlite_exec(db_, script);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("syntax error"), std::string::npos);
}

TEST(SqliteCommand, BuildsTheShellArgumentsWithTheBusyTimeout) {
  struct Case {
    fs::path db;
    std::string expected_db_argument;
  };
  // A relative path starting with '-' gets "./" put in front so the shell cannot take it for an
  // option. Paths starting with '/' are passed unchanged.
  const Case cases[] = {
      {"/data/tandrel-core.sqlite3", "/data/tandrel-core.sqlite3"},
      {"rel/db.sqlite3", "rel/db.sqlite3"},
      {"--port/tandrel-core.sqlite3", "./--port/tandrel-core.sqlite3"},
      {"-x.sqlite3", "./-x.sqlite3"},
      {"/-abs/db", "/-abs/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const SqliteCommand command = sqlite_command_with("/opt/sqlite3", c.db);
    EXPECT_EQ(command.program, fs::path("/opt/sqlite3"));
    // -batch and -bail come first, then a busy timeout of 5000 ms given through -cmd, and the
    // database path last.
    const std::vector<std::string> expected = {"-batch", "-bail", "-cmd", ".timeout 5000",
                                               c.expected_db_argument};
    EXPECT_EQ(command.args, expected);
  }
}

// Runs from inside the test directory so that a relative path reaches the shell.
class WorkingDirectory {
 public:
  // The current directory is saved before it is changed, so the destructor can go back.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // The destructor restores the directory even when an ASSERT returns early from the test body.
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(SqliteShell, RelativeDatabasePathBeginningWithDashIsAFileNotAnOption) {
  // Lets the relative name "-data.sqlite3" resolve inside the test directory.
  WorkingDirectory in_dir(dir_.path());
  ASSERT_TRUE(sqlite_exec("-data.sqlite3", "CREATE TABLE t(x); INSERT INTO t VALUES(9);").ok());
  EXPECT_TRUE(fs::exists(dir_ / "-data.sqlite3"));
  const auto read = sqlite_query("-data.sqlite3", "SELECT x FROM t;");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, "9");
}

// Small stand-ins for the shell: scripts that print and exit as told.
class FakeShell : public ::testing::Test {
 protected:
  TempDir dir_{"tandrel-fake-sqlite3"};
  fs::path db_ = dir_ / "db.sqlite3";

  // Writes the body as an sh script and makes it executable (0755), so the wrapper can start it in
  // place of sqlite3.
  fs::path write_shell(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(FakeShell, ExitStatusMessagesCarryOnlyTheStreamsThatHoldText) {
  struct Case {
    std::string script;
    std::string query_message;
    std::string exec_message;
    std::string quiet_message;
  };
  // Each stream's text is trimmed, and a stream holding only white space is left out. Query and
  // exec report both streams, while quiet drops stdout. An invalid byte becomes U+FFFD, and a
  // killed shell shows "signal: 9" instead of an exit code.
  const Case cases[] = {
      {"echo ' no such table: t ' >&2; exit 1",
       "sqlite3 query exit status: exit code: 1 stderr: no such table: t",
       "sqlite3 exec exit status: exit code: 1 stderr: no such table: t",
       "sqlite3 exec exit status: exit code: 1 stderr: no such table: t"},
      {"echo rows; echo oops >&2; exit 3",
       "sqlite3 query exit status: exit code: 3 stderr: oops stdout: rows",
       "sqlite3 exec exit status: exit code: 3 stderr: oops stdout: rows",
       "sqlite3 exec exit status: exit code: 3 stderr: oops"},
      {"echo '  only out'; exit 2", "sqlite3 query exit status: exit code: 2 stdout: only out",
       "sqlite3 exec exit status: exit code: 2 stdout: only out",
       "sqlite3 exec exit status: exit code: 2"},
      {"printf ' \\n\\t'; printf '\\n' >&2; exit 255", "sqlite3 query exit status: exit code: 255",
       "sqlite3 exec exit status: exit code: 255", "sqlite3 exec exit status: exit code: 255"},
      {"printf 'bad \\377' >&2; exit 1",
       "sqlite3 query exit status: exit code: 1 stderr: bad \xEF\xBF\xBD",
       "sqlite3 exec exit status: exit code: 1 stderr: bad \xEF\xBF\xBD",
       "sqlite3 exec exit status: exit code: 1 stderr: bad \xEF\xBF\xBD"},
      {"echo dying >&2; kill -9 $$", "sqlite3 query exit status: signal: 9 stderr: dying",
       "sqlite3 exec exit status: signal: 9 stderr: dying",
       "sqlite3 exec exit status: signal: 9 stderr: dying"},
  };
  // Gives each script its own file name.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path shell = write_shell("shell" + std::to_string(n++), c.script);
    // message() is compared because it holds the text without the "Sql error: " prefix that
    // display() adds.
    const auto query = sqlite_query_with(shell, db_, "SELECT 1;");
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().kind(), ErrorKind::Sql);
    EXPECT_EQ(query.error().message(), c.query_message);
    const Status exec = sqlite_exec_with(shell, db_, "SELECT 1;");
    ASSERT_FALSE(exec.ok());
    EXPECT_EQ(exec.error().message(), c.exec_message);
    const Status quiet = sqlite_exec_quiet_with(shell, db_, "SELECT 1;");
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().message(), c.quiet_message);
  }
}

TEST_F(FakeShell, AShellThatDoesNotEndInTimeIsKilledAndItsCallFails) {
  // The real limit is a minute; the stand-ins hang for far longer than the short one here.
  constexpr auto LIMIT = std::chrono::milliseconds(300);
  // The hangs differ in how the pipes behave. With exec, the child itself sleeps. In a plain
  // sleep, a grandchild keeps the output open. In the third, every pipe is closed early. With cat,
  // standard input is drained first. In each case the limit has to come from the timer, not from
  // the pipes closing.
  const std::string scripts[] = {
      "exec sleep 600",
      "sleep 600",                                   // a grandchild keeps the output pipes open
      "exec >/dev/null 2>&1 </dev/null; sleep 600",  // every pipe closed, no end
      "cat >/dev/null; sleep 600",
  };
  int n = 0;
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const fs::path shell = write_shell("hang" + std::to_string(n++), script);
    const auto query = sqlite_query_with(shell, db_, "SELECT 1;", LIMIT);
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().kind(), ErrorKind::Sql);
    // A shell killed at the limit reports signal 9 and no stream sections, since it printed
    // nothing.
    EXPECT_EQ(query.error().message(), "sqlite3 query exit status: signal: 9");
    const Status exec = sqlite_exec_with(shell, db_, "SELECT 1;", LIMIT);
    ASSERT_FALSE(exec.ok());
    EXPECT_EQ(exec.error().message(), "sqlite3 exec exit status: signal: 9");
    const Status quiet = sqlite_exec_quiet_with(shell, db_, "SELECT 1;", LIMIT);
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().message(), "sqlite3 exec exit status: signal: 9");
  }
  // A shell that ends within the limit is untouched by it.
  const fs::path quick = write_shell("quick", "sleep 0.1; echo ' 7 '");
  const auto query = sqlite_query_with(quick, db_, "SELECT 7;", std::chrono::seconds(20));
  ASSERT_TRUE(query.ok()) << query.error().display();
  EXPECT_EQ(*query, "7");
}

TEST_F(FakeShell, StandardErrorIsIgnoredWhenTheShellSucceeds) {
  // The shell prints a warning on stderr but exits 0. All three calls succeed, and the query still
  // returns the trimmed stdout.
  const fs::path shell = write_shell("ok", "echo ' value '; echo warning >&2; exit 0");
  const auto query = sqlite_query_with(shell, db_, "SELECT 1;");
  ASSERT_TRUE(query.ok()) << query.error().display();
  EXPECT_EQ(*query, "value");
  EXPECT_TRUE(sqlite_exec_with(shell, db_, "x").ok());
  EXPECT_TRUE(sqlite_exec_quiet_with(shell, db_, "x").ok());
}

TEST_F(FakeShell, SqlArrivesOnStandardInputAndNeverOnTheCommandLine) {
  const fs::path args_file = dir_ / "args";
  const fs::path stdin_file = dir_ / "stdin";
  // The script records each argument in brackets in one file and copies its standard input to
  // another.
  const fs::path shell =
      write_shell("record", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                args_file.string() + "'\ncat > '" + stdin_file.string() + "'");
  const std::string sql = "SELECT 'secret cookie';\nSELECT 2;";
  ASSERT_TRUE(sqlite_exec_with(shell, db_, sql).ok());
  // The arguments are exactly the five fixed ones. The SQL, including its distinctive text,
  // appears only in what the shell read on standard input.
  EXPECT_EQ(testing::read_file(args_file),
            "[-batch][-bail][-cmd][.timeout 5000][" + db_.string() + "]");
  EXPECT_EQ(testing::read_file(stdin_file), sql);
}

TEST_F(FakeShell, SqlWithANulByteIsRefusedBeforeAnyShellStarts) {
  const fs::path marker = dir_ / "started";
  const fs::path shell = write_shell("touch", "touch '" + marker.string() + "'");
  // Giving the length keeps the embedded nul. The 13 characters are SELECT, a space, the quoted a,
  // nul and b, and the closing semicolon.
  const std::string sql("SELECT 'a\0b';", 13);
  const auto query = sqlite_query_with(shell, db_, sql);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().display(),
            "Sql error: sqlite3 query failed: nul byte found in provided data");
  const Status exec = sqlite_exec_with(shell, db_, sql);
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message(), "sqlite3 exec failed: nul byte found in provided data");
  const Status quiet = sqlite_exec_quiet_with(shell, db_, sql);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message(), "sqlite3 exec failed: nul byte found in provided data");
  // The marker file would exist if any of the three calls had started the script.
  EXPECT_FALSE(fs::exists(marker));
}

// With one place, shells run one after another in the order their calls came, each with its
// own statement, and a call's time limit counts from its shell's start: the waiters here
// wait longer than their limit and still end well.
TEST_F(FakeShell, ShellsBeyondTheCapWaitTheirTurnInOrderAndTheirLimitStartsWithThem) {
  const fs::path log = dir_ / "log";
  const fs::path fifo = dir_ / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script reads all of its input, appends it to the log and, if the input is "hold", blocks
  // reading the FIFO until a writer closes it. It then prints the input padded with spaces, which
  // a query trims.
  const fs::path shell =
      write_shell("queued", "sql=$(cat)\nprintf '%s\\n' \"$sql\" >> '" + log.string() +
                                "'\nif [ \"$sql\" = hold ]; then cat '" + fifo.string() +
                                "' >/dev/null; fi\nprintf ' %s ' \"$sql\"");
  // Polls every 2 ms for up to 30 s and reports whether the condition was reached.
  auto eventually = [](auto reached) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  // One slot, passed to every call below, so the four shells must take turns.
  FairSemaphore one(1);
  Status held;
  // The holder takes the slot and blocks on the FIFO. Its 60 s limit keeps it from being killed
  // while the waiters queue.
  std::thread holder(
      [&] { held = sqlite_exec_with(shell, db_, "hold", std::chrono::seconds(60), one); });
  // Waiting until the holder's shell has logged makes sure it holds the slot before any waiter
  // starts.
  EXPECT_TRUE(eventually([&] { return fs::exists(log) && testing::read_file(log) == "hold\n"; }));

  constexpr auto LIMIT = std::chrono::seconds(2);
  constexpr int WAITERS = 3;
  std::vector<Result<std::optional<std::string>>> answers(WAITERS, std::optional<std::string>());
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; ++i) {
    // Waiters start one at a time, and each is confirmed as queued through waiting() before the
    // next starts, which fixes the queue order 0, 1, 2.
    waiters.emplace_back([&, i] {
      answers[i] = sqlite_query_with(shell, db_, "SELECT " + std::to_string(i) + ";", LIMIT, one);
    });
    EXPECT_TRUE(eventually([&] { return one.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Every waiter has now waited longer than its own limit before its shell starts.
  std::this_thread::sleep_for(LIMIT + std::chrono::milliseconds(500));
  // So far only the holder's shell has run.
  EXPECT_EQ(testing::read_file(log), "hold\n");
  { std::ofstream(fifo.string()) << "go"; }
  holder.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_TRUE(held.ok()) << held.error().display();
  for (int i = 0; i < WAITERS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error().display();
    // Each waiter got back its own statement, trimmed of the padding spaces.
    EXPECT_EQ(*answers[i], "SELECT " + std::to_string(i) + ";");
  }
  // The log shows the shells ran in the order the calls queued.
  EXPECT_EQ(testing::read_file(log), "hold\nSELECT 0;\nSELECT 1;\nSELECT 2;\n");
  // Once every call has finished, no slot is still held.
  EXPECT_EQ(one.holding(), 0u);
}

TEST(SqliteChildren, RunAsManyShellsAtOnceAsTheProcessMayUseProcessors) {
  // The cap equals the processors this process may use, and is at least 1.
  EXPECT_EQ(sqlite_children().capacity(), std::max<std::size_t>(1, testing::allowed_processors()));
}

TEST(SqliteChildrenDeathTest, UnderANarrowedAffinityRunOneShellPerProcessorOfIt) {
  // Each case in a fresh process: the cap is fixed at its first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    // A count beyond what the process may use cannot be set, so it is skipped.
    if (count > testing::allowed_processors()) continue;
    SCOPED_TRACE(count);
    auto check = [count] {
      // Exit codes from the child: 2 means the affinity could not be narrowed, 3 means the cap did
      // not match, and 0 means success. _Exit skips destructors and atexit handlers in the child.
      if (!testing::restrict_to_processors(count)) std::_Exit(2);
      std::_Exit(sqlite_children().capacity() == count ? 0 : 3);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(FakeShell, MissingProgramIsAStartFailureWithTheOsErrorText) {
  // A missing full path and a bare name not found on PATH both fail to start with the text of OS
  // error 2.
  for (const fs::path& program : {dir_ / "no-such-sqlite3", fs::path("tandrel-no-such-sqlite3")}) {
    SCOPED_TRACE(program);
    const auto query = sqlite_query_with(program, db_, "SELECT 1;");
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().display(),
              "Sql error: sqlite3 query failed: No such file or directory (os error 2)");
    const Status exec = sqlite_exec_with(program, db_, "SELECT 1;");
    ASSERT_FALSE(exec.ok());
    EXPECT_EQ(exec.error().message(),
              "sqlite3 exec failed: No such file or directory (os error 2)");
  }
}

TEST(ResolveSqlite3Path, PrefersTheTrimmedVariableThenTheExecutableDirectoryThenPath) {
  TempDir with_shell("tandrel-exe");
  // An empty file named sqlite3 is enough for that directory to be chosen.
  testing::write_file(with_shell / "sqlite3", "");
  TempDir without_shell("tandrel-exe");
  struct Case {
    std::optional<std::string> env;
    std::optional<fs::path> exe_dir;
    fs::path expected;
  };
  // A value set in the variable is trimmed, including Unicode white space, and used as is. A
  // blank, empty or non-UTF-8 value falls through to the executable's directory if it holds
  // sqlite3, and otherwise to the bare name "sqlite3".
  const Case cases[] = {
      {"/opt/bin/sqlite3", with_shell.path(), "/opt/bin/sqlite3"},
      {"  /opt/my sqlite3 \t", std::nullopt, "/opt/my sqlite3"},
      {"\xC2\xA0/x/sqlite3\xE3\x80\x80", std::nullopt, "/x/sqlite3"},  // U+00A0, U+3000
      {" \t\n", with_shell.path(), with_shell / "sqlite3"},
      {"", with_shell.path(), with_shell / "sqlite3"},
      {"/opt/\xFF/sqlite3", with_shell.path(), with_shell / "sqlite3"},  // not UTF-8
      {std::nullopt, with_shell.path(), with_shell / "sqlite3"},
      {std::nullopt, without_shell.path(), "sqlite3"},
      {std::nullopt, std::nullopt, "sqlite3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // The view points into the case's own string, which lives for the whole loop iteration.
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    EXPECT_EQ(resolve_sqlite3_path(env, c.exe_dir), c.expected);
  }
}

// The bare name is searched once, when the program is resolved, so that each child is
// started by its full path; a bare TANDREL_SQLITE3 is searched the same way.
TEST(InitSqlite3Path, SearchesABareNameOnceAndKeepsAnUnknownOneBare) {
  // The variable is saved so it can be restored after the cases and later tests see the original
  // environment.
  std::optional<std::string> old;
  if (const char* value = std::getenv("TANDREL_SQLITE3")) old = value;
  const std::optional<fs::path> found = find_program_in_path("sqlite3");
  // This test needs the real shell on PATH to know the expected full path.
  ASSERT_TRUE(found.has_value()) << "the sqlite3 shell must be on PATH";
  struct Case {
    std::optional<std::string> env;
    fs::path expected;
  };
  // An unset variable and a padded " sqlite3 " both resolve to the full path found on PATH. An
  // unknown bare name stays bare, and an absolute path is kept.
  const Case cases[] = {
      {std::nullopt, *found},  // the test binaries have no sqlite3 beside them
      {" sqlite3 ", *found},
      {"no-such-sqlite3-shell", "no-such-sqlite3-shell"},
      {"/opt/bin/sqlite3", "/opt/bin/sqlite3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    if (c.env) {
      ::setenv("TANDREL_SQLITE3", c.env->c_str(), 1);
    } else {
      ::unsetenv("TANDREL_SQLITE3");
    }
    EXPECT_EQ(init_sqlite3_path(), c.expected);
  }
  if (old) {
    ::setenv("TANDREL_SQLITE3", old->c_str(), 1);
  } else {
    ::unsetenv("TANDREL_SQLITE3");
  }
}

TEST(SqlLiterals, EscapeDoublesSingleQuotesAndNothingElse) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Only single quotes are doubled. The last case gives its length, 15, so the nul is kept, and
  // the backslash, nul and newline pass through unchanged.
  const Case cases[] = {
      {"it's", "it''s"},
      {"''", "''''"},
      {"plain", "plain"},
      {"", ""},
      {std::string("back\\slash\0nul\n", 15), std::string("back\\slash\0nul\n", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sql_escape(c.text), c.escaped);
  }
  // Text is wrapped in single quotes after escaping, and a missing value becomes NULL.
  EXPECT_EQ(sql_text_or_null(std::nullopt), "NULL");
  EXPECT_EQ(sql_text_or_null(""), "''");
  EXPECT_EQ(sql_text_or_null("it's"), "'it''s'");
  EXPECT_EQ(sql_int_or_null(std::nullopt), "NULL");
  EXPECT_EQ(sql_int_or_null(-5), "-5");
  // The smallest int64 is written out in full.
  EXPECT_EQ(sql_int_or_null(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(SqlLiterals, RealIsTheShortestPositionalTextOrNull) {
  struct Case {
    std::optional<double> value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A real becomes the shortest text that reads back to the same value, always positional and
  // always with a decimal point. For example, 1e21 is written with 21 zeros and ".0", and 0.1 +
  // 0.2 needs 17 significant digits. NaN, both infinities and a missing value become NULL.
  const Case cases[] = {
      {2.0, "2.0"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {4.25, "4.25"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NULL"},
      {inf, "NULL"},
      {-inf, "NULL"},
      {std::nullopt, "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sql_real_or_null(c.value), c.text);
  }
  // The extremes still fit and read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min()}) {
    const std::string text = sql_real_or_null(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // strtod must give back exactly the same double, not merely a close one.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(UnixMs, TruncatesToWholeMillisecondsAndIsZeroBefore1970) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point time;
    std::int64_t ms;
  };
  // Conversion truncates toward zero milliseconds: 1,500,999 µs gives 1500 and 999 µs gives 0. Any
  // time before the epoch, even 1 µs before, gives 0.
  const Case cases[] = {
      {system_clock::time_point(), 0},
      {system_clock::time_point(microseconds(1'500'999)), 1500},
      {system_clock::time_point(microseconds(999)), 0},
      {system_clock::time_point(microseconds(-1)), 0},
      {system_clock::time_point(microseconds(-86'400'000'000)), 0},
      {system_clock::time_point(microseconds(1'700'000'000'123'456)), 1'700'000'000'123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(unix_ms_at(c.time), c.ms);
  }
  // Only a lower bound, so the check does not depend on the exact clock reading.
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

TEST(SqlStatement, PlaceholdersTakeTypedValuesInOrder) {
  struct Case {
    std::string_view text;
    std::vector<SqlValue> values;
    std::string_view rendered;
  };
  const std::optional<std::string> absent_text;
  // Each ? outside quotes takes the next value: text is escaped and quoted, integers are written
  // as is, and reals follow sql_real_or_null, so NaN becomes NULL. An empty optional of any type
  // becomes NULL. A fragment is inserted verbatim, so one built statement can be nested in
  // another.
  const Case cases[] = {
      {"SELECT 1;", {}, "SELECT 1;"},
      {"INSERT INTO t VALUES (?, ?, ?);",
       {"it's", std::int64_t{-7}, 2.5},
       "INSERT INTO t VALUES ('it''s', -7, 2.5);"},
      {"UPDATE t SET a = ?, b = ?, c = ?;",
       {absent_text, std::optional<std::int64_t>(), std::optional<double>()},
       "UPDATE t SET a = NULL, b = NULL, c = NULL;"},
      {"SELECT ?, ?;", {std::nan(""), 3.0}, "SELECT NULL, 3.0;"},
      {"SELECT ?;", {std::nullopt}, "SELECT NULL;"},
      // Quoted literals and identifiers keep their question marks.
      {"SELECT '?', \"a?\", ? FROM t WHERE x = 'it''s?';",
       {"v"},
       "SELECT '?', \"a?\", 'v' FROM t WHERE x = 'it''s?';"},
      // A value holding a question mark or a quote is never read as SQL.
      {"SELECT ?, ?;", {"?", "'; DROP TABLE t; --"}, "SELECT '?', '''; DROP TABLE t; --';"},
      {"INSERT INTO t VALUES ?;",
       {SqlValue::fragment(sql_statement("(?), (?)", {1, 2}))},
       "INSERT INTO t VALUES (1), (2);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sql_statement(c.text, c.values), c.rendered);
  }
}

TEST(SqlStatement, ACountOfValuesThatDiffersFromThePlaceholdersIsRefused) {
  // Too few values, too many values, and a ? that sits inside quotes and so does not count as a
  // placeholder each throw std::logic_error.
  EXPECT_THROW((void)sql_statement("SELECT ?, ?;", {1}), std::logic_error);
  EXPECT_THROW((void)sql_statement("SELECT 1;", {1}), std::logic_error);
  EXPECT_THROW((void)sql_statement("SELECT '?';", {1}), std::logic_error);
}

TEST_F(SqliteShell, BuiltStatementsStoreHostileTextsVerbatim) {
  exec("CREATE TABLE t(v TEXT);");
  // The second text holds a dot command on its own line, which the shell would run if the value
  // left its literal.
  const std::string texts[] = {"it's", "a;\n.shell echo no\n", "?", "\"x\"", "--", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    exec(sql_statement("DELETE FROM t; INSERT INTO t VALUES (?);", {text}));
    // The count is 1 only when the stored value equals the text exactly.
    EXPECT_EQ(query(sql_statement("SELECT count(*) FROM t WHERE v = ?;", {text})), "1");
  }
}

}  // namespace
}  // namespace tandrel
