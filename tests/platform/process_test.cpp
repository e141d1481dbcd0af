#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace tandrel {
namespace {

ProcessSpec shell(const std::string& script, std::string stdin_data = "") {
  ProcessSpec child;
  child.program = "/bin/sh";
  child.args = {"-c", script};
  child.stdin_data = std::move(stdin_data);
  return child;
}

TEST(RunProcess, EchoesSeveralMebibytesOfInputWhileReadingItsOutput) {
  // cat writes back while it still reads: feeding all input before reading would block
  // both sides once the pipe buffers fill.
  std::string input(6 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  const auto run = run_process(shell("cat", input));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_TRUE(run->success());
  EXPECT_EQ(run->out, input);
  EXPECT_EQ(run->err, "");
}

TEST(RunProcess, ReadsLargeStandardErrorAfterLargeStandardOutput) {
  const auto run =
      run_process(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 4"));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), 2000000u);
  EXPECT_EQ(run->status_text(), "exit code: 4");
}

TEST(RunProcess, ChildThatExitsWithoutReadingItsInputDoesNotEndTheCaller) {
  // The unread input meets a closed pipe: that must be EPIPE here, not SIGPIPE.
  const auto run = run_process(shell("exit 3", std::string(8 * 1024 * 1024, 'q')));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->status_text(), "exit code: 3");
}

TEST(RunProcess, ChildEndedBySignalHasTheSignalStatusText) {
  const auto run = run_process(shell("echo partial; kill -9 $$"));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_FALSE(run->success());
  EXPECT_FALSE(run->exited);
  EXPECT_EQ(run->status_text(), "signal: 9");
  EXPECT_EQ(run->out, "partial\n");
}

TEST(RunProcess, UncapturedStandardOutputGoesNowhere) {
  ProcessSpec child = shell("echo out; echo err >&2");
  child.capture_stdout = false;
  const auto run = run_process(child);
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "err\n");
}

TEST(RunProcess, ProgramThatCannotStartIsAnErrorWithTheOsText) {
  for (const char* program : {"/nonexistent/tandrel-prog", "tandrel-no-such-program"}) {
    SCOPED_TRACE(program);
    ProcessSpec child;
    child.program = program;
    const auto run = run_process(child);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "No such file or directory (os error 2)");
  }
}

TEST(RunProcess, ChildInheritsOnlyItsThreeStandardStreams) {
  // A descriptor some library opened without close-on-exec must not reach the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 100);  // well above what ls itself opens
  ::close(opened);
  ASSERT_EQ(leaked, 100);
  auto r = run_process({"/bin/sh", {"-c", "ls /proc/self/fd"}, "", true});
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.find(std::to_string(leaked) + "\n"), std::string::npos) << r->out;
}

TEST(ProcessOutput, StatusTextWritesCodesWithBit31InHexadecimal) {
  ProcessOutput out;
  out.exit_code = 0;
  EXPECT_EQ(out.status_text(), "exit code: 0");
  out.exit_code = static_cast<int>(0xC0000005u);
  EXPECT_EQ(out.status_text(), "exit code: 0xc0000005");
}

// An idle limit ends a child that has gone silent, keeps what it wrote, and tells a kill at
// a limit from a child's own end by a signal.
TEST(RunProcessIdleLimit, AChildSilentPastItsIdleLimitIsKilledWithWhatItWrote) {
  const auto run = run_process(shell("echo started; sleep 1000; echo never"), std::nullopt,
                               std::chrono::milliseconds(200));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status_text(), "signal: 9");
  EXPECT_EQ(run->out, "started\n");

  const auto own = run_process(shell("kill -9 $$"), std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(own.ok()) << own.error().display();
  EXPECT_EQ(own->status_text(), "signal: 9");
  EXPECT_FALSE(own->timed_out);
}

TEST(RunProcessIdleLimit, OutputKeepsAChildRunningPastItsIdleLimit) {
  // Three seconds in all, never more than a quarter of one without a line.
  const auto run =
      run_process(shell("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $i; sleep 0.25; done"),
                  std::nullopt, std::chrono::seconds(2));
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_TRUE(run->success()) << run->status_text();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
}

}  // namespace
}  // namespace tandrel
