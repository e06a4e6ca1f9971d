// The runner against small shell scripts written by the tests. The scripts are
// the children; the runner itself starts them from an argument vector.
#include "internal/platform/process.h"
#include "internal/platform/process_slots.h"
#include "pkg/base/call_context.h"
#include "testing/patience.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::kPatience;

// Gives each test a fresh temporary directory in which its scripts, pid files and marks live, plus
// helpers to start a script and watch the processes it leaves. A test whose script leaves a
// process behind has the script write its id to a file ending in ".pid" there, because that file
// is all TearDown has to find the process by.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "platform-process-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable, and it holds
    // the real directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // Processes a test left running on purpose recorded their ids here.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() != ".pid") continue;
      const pid_t pid = ReadPid(entry.path());
      // ReadPid yields 0 for an empty file, and kill with 0 would signal the test's own process
      // group, so ids that are not positive are skipped.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    // Comes after the loop because the pid files it reads are deleted here too.
    std::filesystem::remove_all(dir_);
  }

  // A command that runs `body` as a /bin/sh script.
  Command Script(const std::string& body) {
    // The counter goes up first, so the names run script1.sh, script2.sh and so on, and a test can
    // hold several commands without one script overwriting another.
    const std::filesystem::path path = dir_ / ("script" + std::to_string(++scripts_) + ".sh");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The file is started by its path, so it needs the execute bit; the kernel then finds the
    // shell through the "#!" line.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return Command{.program = path.string()};
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static pid_t ReadPid(const std::filesystem::path& path) {
    std::ifstream in(path);
    // The starting 0 is what a missing or empty file gives, since a failed read of that kind
    // leaves the variable untouched.
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // Waits until a script has written its pid file.
  pid_t WaitForPid(const std::string& name) {
    // Polls, because the shell creates the file before echo fills it: a file that exists but is
    // still empty reads as 0 and is tried again. The result is 0 when the patience runs out, so
    // callers check for a positive id.
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      const pid_t pid = ReadPid(Path(name));
      if (pid > 0) return pid;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return 0;
  }

  // True once the process is gone or a zombie nobody reaped yet.
  static bool IsDead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No stat file means that the process has ended and has been reaped.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. In "1234 (sleep) Z 1" it is at index 11, and the state letter is
    // two further on, at 13.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }

  static bool DiesWithin(pid_t pid, milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (IsDead(pid)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // One last look after the limit catches a death during the final sleep, and lets a limit of
    // zero still check once.
    return IsDead(pid);
  }

  // Keeps the lines next to the result, so a test can see what was handed out before a run that
  // failed.
  struct Streamed {
    base::Result<void> result;
    std::vector<std::string> lines;
  };

  static Streamed Stream(const Command& command, const StreamOptions& options = {}, std::stop_token stop = {}) {
    // The success value is only a placeholder until the run's own result is assigned.
    Streamed streamed{base::Ok(), {}};
    streamed.result =
        RunStreaming(command, options, [&](std::string_view line) { streamed.lines.emplace_back(line); }, stop);
    return streamed;
  }

  std::filesystem::path dir_;
  int scripts_ = 0;
};

TEST_F(ProcessTest, MergedOutputArrivesInTheOrderWritten) {
  // The order across the two streams can be kept only when both are written to one pipe; with a
  // pipe for each, nothing would tell which line came first.
  const Streamed run = Stream(Script("echo one; echo two >&2; echo three; echo four >&2"));
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_THAT(run.lines, ElementsAre("one", "two", "three", "four"));
}

TEST_F(ProcessTest, StderrIsDroppedWhenNotMerged) {
  const Streamed run = Stream(Script("echo out; echo err >&2"), StreamOptions{.merge_stderr = false});
  ASSERT_TRUE(run.result);
  EXPECT_THAT(run.lines, ElementsAre("out"));
}

TEST_F(ProcessTest, CarriageReturnsAndLastLineWithoutLineFeed) {
  // At most one carriage return is taken off each line end: "a\r\n" gives "a", while "b\r\r\n"
  // keeps one and gives "b\r". The empty line and the outer spaces stay, and the unfinished
  // "last\r" is still handed out, without its carriage return.
  const Streamed run = Stream(Script(R"(printf 'a\r\nb\r\r\n\n  spaced  \nlast\r')"));
  ASSERT_TRUE(run.result);
  EXPECT_THAT(run.lines, ElementsAre("a", "b\r", "", "  spaced  ", "last"));
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // The brackets make the borders of each argument visible, so a split, joined or empty one shows
  // in the output.
  Command command = Script(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  // A shell between the runner and the child would change nearly all of these: split at the space,
  // expand $HOME and the star, run what follows the semicolon and drop the empty string.
  command.args = {"a b", "$HOME", "*", "; echo injected", "--", ""};
  const Streamed run = Stream(command);
  ASSERT_TRUE(run.result);
  EXPECT_THAT(run.lines, ElementsAre("[a b]", "[$HOME]", "[*]", "[; echo injected]", "[--]", "[]"));
}

TEST_F(ProcessTest, LineOverTheLimitEndsTheLinesWhileTheChildIsDrainedToItsEnd) {
  // A line of exactly the limit passes; the next one is one byte longer. Two
  // megabytes follow: a runner that stopped reading would leave the child
  // blocked on a full pipe and the run would never end.
  const Command command = Script(
      "head -c 65536 /dev/zero | tr '\\0' a; echo\n"
      "head -c 65537 /dev/zero | tr '\\0' b; echo\n"
      "echo after\n"
      "head -c 2000000 /dev/zero | tr '\\0' c\n"
      "echo; echo end; exit 3");
  const auto start = Clock::now();
  const Streamed run = Stream(command);
  EXPECT_LT(Clock::now() - start, kPatience);
  // Only the line of 65536 bytes is handed out. The one of 65537 ends the lines, so "after" and
  // "end" are missing as well, although they are short.
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], std::string(65536, 'a'));
  ASSERT_FALSE(run.result);
  // Status 3 comes from the script's last command, which shows that the child ran to its end and
  // that the long line did not replace its status with an error of its own.
  EXPECT_EQ(run.result.error().Text(), "exit status 3");
}

TEST_F(ProcessTest, LineLimitIsConfigurable) {
  // With a limit of 5, "12345" just fits and "123456" is one byte over. The "1" after it would fit
  // but is not handed out, and the run still counts as a success.
  const Streamed run = Stream(Script("echo 12345; echo 123456; echo 1"), StreamOptions{.max_line_bytes = 5});
  ASSERT_TRUE(run.result);
  EXPECT_THAT(run.lines, ElementsAre("12345"));
}

// An exit and a death by signal share one error type: an exit carries its code and signal 0, a
// signal carries its number and exit code -1. "$$" is the shell's own id, so those scripts kill
// themselves.
TEST_F(ProcessTest, UnsuccessfulEndsCarryAnExitError) {
  struct Case {
    const char* script;
    const char* text;
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 1", "exit status 1", 1, 0},
      {"echo partial; exit 42", "exit status 42", 42, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    const Streamed run = Stream(Script(c.script));
    ASSERT_FALSE(run.result) << c.script;
    EXPECT_EQ(run.result.error().Text(), c.text);
    const ExitError* exit = run.result.error().As<ExitError>();
    ASSERT_NE(exit, nullptr) << c.script;
    EXPECT_EQ(exit->exit_code, c.exit_code);
    EXPECT_EQ(exit->signal, c.signal);
    // The two error types exclude each other, so a caller can tell a program that ran and failed
    // from one that never ran.
    EXPECT_EQ(run.result.error().As<StartError>(), nullptr);
  }
}

TEST_F(ProcessTest, ChildStartsWithSignalsUnblockedEvenWhenTheCallerBlocksThem) {
  // The daemons block SIGTERM in every thread; the child must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  // Changes the mask of this thread alone and keeps the old one for the restore below.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  // With an inherited block the signal would stay pending, the script would print "survived" and
  // the run would succeed.
  const Streamed run = Stream(Script("kill -TERM $$; echo survived"));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Checked only after the mask is restored, because a failing ASSERT leaves the test at once and
  // would otherwise leave SIGTERM blocked for the tests that follow.
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), "signal: terminated");
}

TEST_F(ProcessTest, FailuresToStartAreKeptApartFromUnsuccessfulEnds) {
  // Written without the Script helper, so it gets no execute bit and starting it fails with
  // EACCES.
  const std::string not_executable = Path("plain.txt");
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  const std::string missing_dir = Path("no-such-dir");
  // The text names the step that failed: the search for a bare name, the start of a path, or the
  // change of directory. /bin/true can be started, so in the last case only the directory is at
  // fault.
  struct Case {
    Command command;
    std::string text;
    int error_number;
  } cases[] = {
      {Command{.program = "no-such-program-for-platform-tests"},
       R"(exec: "no-such-program-for-platform-tests": executable file not found in $PATH)", ENOENT},
      {Command{.program = Path("missing")}, "fork/exec " + Path("missing") + ": no such file or directory", ENOENT},
      {Command{.program = not_executable}, "fork/exec " + not_executable + ": permission denied", EACCES},
      {Command{.program = "/bin/true", .dir = missing_dir}, "chdir " + missing_dir + ": no such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    const Streamed run = Stream(c.command);
    ASSERT_FALSE(run.result) << c.text;
    EXPECT_EQ(run.result.error().Text(), c.text);
    const StartError* start = run.result.error().As<StartError>();
    ASSERT_NE(start, nullptr) << c.text;
    EXPECT_EQ(start->stage, StartStage::kStart);
    EXPECT_EQ(start->error_number, c.error_number);
    EXPECT_EQ(run.result.error().As<ExitError>(), nullptr);

    // The same command goes through the captured and the detached entry points too, which must
    // report the same text as the streamed one.
    const auto captured = RunCaptured(c.command, {}, {});
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().Text(), c.text);

    const auto detached = StartDetached(c.command);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().Text(), c.text);
    ASSERT_NE(detached.error().As<StartError>(), nullptr) << c.text;
    EXPECT_EQ(detached.error().As<StartError>()->error_number, c.error_number);
  }
}

TEST_F(ProcessTest, ADetachedProgramIsLeftToItselfInASessionOfItsOwn) {
  // F_DUPFD returns the lowest free descriptor from 57 up, with close-on-exec clear, so the child
  // would inherit it unless it is closed on the way. The exact number may be higher, hence the
  // check with "at least".
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_GE(leaked, 57);
  // Its record is written whole before its pid file shows up.
  Command command = Script("fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "{ cat /proc/$$/stat; echo \"$fds\"; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                           " ] && echo leaked; pwd; } > " + Path("record") + "\necho $$ > " + Path("detached.pid") +
                           "\nexec sleep 60");
  command.dir = dir_.string();
  const base::Result<pid_t> started = StartDetached(command);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().Text();
  const pid_t pid = WaitForPid("detached.pid");
  ASSERT_GT(pid, 0);
  // The script writes its own id and then uses exec, which keeps it. Equal ids show that the
  // returned one belongs to the program itself and not to some process in between.
  EXPECT_EQ(*started, pid);

  std::ifstream in(Path("record"));
  std::string stat;
  std::getline(in, stat);
  // Starts after the name in parentheses, so the fields read are state, parent, group and session,
  // as in " S 1 1234 1234".
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
  ASSERT_TRUE(fields >> state >> parent >> group >> session) << stat;
  EXPECT_NE(parent, ::getpid());  // not this process's child
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(group, ::getpgrp());
  // Asks the kernel again about the live process; the sleep keeps it there until TearDown kills it
  // through detached.pid.
  EXPECT_EQ(::getsid(pid), session);
  std::vector<std::string> rest;
  for (std::string line; std::getline(in, line);) rest.push_back(line);
  // The match is exact, so a "leaked" line between the descriptors and the directory would fail
  // it. The path is made canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_THAT(rest, ElementsAre("/dev/null", "/dev/null", "/dev/null", std::filesystem::canonical(dir_).string()));
}

TEST_F(ProcessTest, LookPathFindsExecutablesOnThePath) {
  const auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  // A name with a slash is returned as it is, without a search and even though no such file
  // exists.
  EXPECT_EQ(LookPath("./relative/name").value(), "./relative/name");
  EXPECT_FALSE(LookPath("no-such-program-for-platform-tests"));
}

TEST_F(ProcessTest, StopBeforeTheStartRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  // The script would leave a file behind, so its absence proves that no child ran.
  const Streamed run = Stream(Script("touch " + Path("ran")), {}, stop.get_token());
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Is(ErrCanceled));
  EXPECT_EQ(run.result.error().Text(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(ProcessTest, CancellationKillsTheWholeGroupPromptly) {
  // The pid file is complete before "started" is written; the cancellation
  // comes once that line has been handed out.
  Command command = Script("sleep 600 & echo $! > " + Path("grandchild.pid") + "\necho started\nwait");
  // The background sleep joins the child's group, so a kill sent to the group reaches it as well
  // as the shell.
  command.own_process_group = true;
  std::stop_source stop;
  std::promise<void> started;
  std::vector<std::string> lines;
  auto run = std::async(std::launch::async, [&] {
    return RunStreaming(
        command, {},
        [&](std::string_view line) {
          lines.emplace_back(line);
          // A promise can be set only once and throws on a second try, so only the first line sets
          // it.
          if (lines.size() == 1) started.set_value();
        },
        stop.get_token());
  });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  const pid_t grandchild = ReadPid(Path("grandchild.pid"));
  ASSERT_GT(grandchild, 0);

  const auto cancelled_at = Clock::now();
  stop.request_stop();
  const base::Result<void> result = run.get();
  EXPECT_LT(Clock::now() - cancelled_at, kPatience);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "signal: killed");
  ASSERT_NE(result.error().As<ExitError>(), nullptr);
  EXPECT_EQ(result.error().As<ExitError>()->signal, SIGKILL);
  EXPECT_THAT(lines, ElementsAre("started"));
  // The grandchild is not this process's child and cannot be waited for, so its state is polled; a
  // zombie counts as dead.
  EXPECT_TRUE(DiesWithin(grandchild, kPatience));
}

TEST_F(ProcessTest, WithoutAGroupCancellationKillsTheProcessAlone) {
  // The grandchild is outside any group of the runner's; it survives the kill.
  Command command = Script("sleep 600 & echo $! > " + Path("grandchild.pid") + "\nexec sleep 600 >/dev/null");
  std::stop_source stop;
  // Standard output is not captured, so the sleep that survives holds no output pipe that the run
  // would have to wait for.
  auto run = std::async(std::launch::async,
                        [&] { return RunCaptured(command, CaptureOptions{.capture_stdout = false}, stop.get_token()); });
  const pid_t grandchild = WaitForPid("grandchild.pid");
  ASSERT_GT(grandchild, 0);
  std::this_thread::sleep_for(milliseconds(100));  // let the script reach its exec
  stop.request_stop();
  const auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "signal: killed");
  // The survivor is ended by TearDown, through its pid file.
  EXPECT_FALSE(IsDead(grandchild));
}

TEST_F(ProcessTest, OutputHeldOpenAfterCancellationIsAbandonedAfterTheGrace) {
  // The grandchild keeps the output pipe open long after the child itself has
  // been killed.
  Command command = Script("sleep 600 & echo $! > " + Path("holder.pid") + "\necho started\nexec sleep 600");
  StreamOptions options;
  options.kill_grace = milliseconds(300);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return Stream(command, options, stop.get_token()); });
  ASSERT_GT(WaitForPid("holder.pid"), 0);
  const auto cancelled_at = Clock::now();
  stop.request_stop();
  const Streamed result = run.get();
  const auto took = Clock::now() - cancelled_at;
  // The lower bound, 50 ms under the grace of 300 ms, shows that the run did wait for the output;
  // the upper one shows that it did not wait for the 600 second sleep.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, kPatience);
  ASSERT_FALSE(result.result);
  EXPECT_EQ(result.result.error().Text(), "signal: killed");
}

TEST_F(ProcessTest, OutputHeldOpenAfterCancellationIsReadToItsEndWhenAsked) {
  Command command =
      // "started" is in the pipe before the pid file appears, so the cancellation never comes first.
      Script("echo started\n(sleep 1; echo late) & echo $! > " + Path("holder.pid") + "\nexec sleep 30");
  StreamOptions options;
  options.kill_grace = milliseconds(200);
  // The run now reads until the pipe closes, which happens when the subshell ends after about a
  // second, well past the 200 ms grace. No group is asked for, so the kill leaves the subshell
  // alive to write "late".
  options.abandon_output_after_grace = false;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return Stream(command, options, stop.get_token()); });
  ASSERT_GT(WaitForPid("holder.pid"), 0);
  stop.request_stop();
  const Streamed result = run.get();
  EXPECT_THAT(result.lines, ElementsAre("started", "late"));
  ASSERT_FALSE(result.result);
  EXPECT_EQ(result.result.error().Text(), "signal: killed");
}

TEST_F(ProcessTest, EnvironmentAdditionsReplaceVariablesOfTheSameName) {
  // Sets the variable in the test's own environment, which the child would otherwise inherit with
  // the value "old"; it is removed again after the run.
  ASSERT_EQ(::setenv("PLATFORM_TEST_VAR", "old", 1), 0);
  Command command = Script("env | grep '^PLATFORM_' | sort");
  command.env = {"PLATFORM_TEST_VAR=new", "PLATFORM_TEST_OTHER=x"};
  const Streamed run = Stream(command);
  ::unsetenv("PLATFORM_TEST_VAR");
  ASSERT_TRUE(run.result);
  // An addition merely put beside the inherited variable could show as two lines. The sort in the
  // script fixes the order.
  EXPECT_THAT(run.lines, ElementsAre("PLATFORM_TEST_OTHER=x", "PLATFORM_TEST_VAR=new"));
}

TEST_F(ProcessTest, WorkingDirectoryStandardInputAndInheritedDescriptors) {
  // A descriptor the caller opened without close-on-exec must not reach the child.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_GE(leaked, 57);
  Command command = Script(
      "pwd\n"
      "if read line; then echo input; else echo no-input; fi\n"
      "if [ -e /proc/self/fd/" +
      std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi");
  command.dir = dir_.string();
  const Streamed run = Stream(command);
  ::close(leaked);
  ASSERT_TRUE(run.result);
  // "no-input" means that read met the end of the input at once, so the child does not share the
  // test's standard input and cannot block on it.
  EXPECT_THAT(run.lines, ElementsAre(std::filesystem::canonical(dir_).string(), "no-input", "closed"));
}

TEST_F(ProcessTest, CapturedOutputKeepsTheStreamsApartOrMerged) {
  const Command command = Script("echo out1; echo err1 >&2; echo out2; exit 0");
  const auto apart = RunCaptured(command, CaptureOptions{.stderr_mode = ErrorOutput::kCapture}, {});
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->out, "out1\nout2\n");
  EXPECT_EQ(apart->err, "err1\n");

  const auto merged = RunCaptured(command, CaptureOptions{.stderr_mode = ErrorOutput::kMergeWithStdout}, {});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "out1\nerr1\nout2\n");

  // By default standard error is neither captured nor merged: err stays empty and nothing of it
  // turns up in out.
  const auto discarded = RunCaptured(command, {}, {});
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->out, "out1\nout2\n");
  EXPECT_EQ(discarded->err, "");
}

TEST_F(ProcessTest, CapturedFailureCarriesStandardError) {
  const auto result =
      RunCaptured(Script("echo partial; echo 'something broke' >&2; exit 2"),
                  CaptureOptions{.stderr_mode = ErrorOutput::kCapture}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "exit status 2");
  const ExitError* exit = result.error().As<ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 2);
  // A failed result holds no captured output, so the text from standard error travels inside the
  // error.
  EXPECT_EQ(exit->stderr_output, "something broke\n");
}

TEST_F(ProcessTest, CapturedLargeOutputOnBothStreams) {
  // Both pipes fill at once; reading only one of them would deadlock.
  const auto result = RunCaptured(
      Script("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"),
      CaptureOptions{.stderr_mode = ErrorOutput::kCapture}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out.size(), 300000u);
  // Two writes of 300000 bytes, one before and one after the standard output, make 600000.
  EXPECT_EQ(result->err.size(), 600000u);
}

TEST_F(ProcessTest, CapturedTimeOutKillsTheChild) {
  const auto start = Clock::now();
  const auto result =
      RunCaptured(Script("echo begun; exec sleep 600"), CaptureOptions{.timeout = milliseconds(200)}, {});
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(180));
  EXPECT_LT(took, kPatience);
  ASSERT_FALSE(result);
  // The child was still running at the time-out, so the error tells how it ended, by the kill, and
  // not that a deadline passed.
  EXPECT_EQ(result.error().Text(), "signal: killed");
  ASSERT_NE(result.error().As<ExitError>(), nullptr);
}

TEST_F(ProcessTest, CapturedTimeOutWithOutputHeldOpenByAGrandchildStillEnds) {
  // The child exits at once; its grandchild keeps standard output open.
  Command command = Script("sleep 600 & echo $! > " + Path("holder.pid") + "\necho done");
  CaptureOptions options;
  options.timeout = milliseconds(200);
  options.kill_grace = milliseconds(200);
  const auto start = Clock::now();
  const auto result = RunCaptured(command, options, {});
  EXPECT_LT(Clock::now() - start, kPatience);
  ASSERT_FALSE(result);
  // Here the child had already exited with status 0 and left no failure to report, so the time-out
  // itself becomes the error.
  EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded));
}

TEST_F(ProcessTest, PlainRunReportsOnlyHowTheChildEnded) {
  EXPECT_TRUE(platform::Run(Script("echo ignored; echo ignored >&2"), {}));
  const auto failed = platform::Run(Script("exit 7"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 7");
}

TEST_F(ProcessTest, ManyRunsSideBySide) {
  std::vector<std::future<Streamed>> runs;
  const Command command = Script("for i in 1 2 3 4 5; do echo line$i; done; exit 0");
  // All runs share one command and script, and each collects into its own Streamed, so a line that
  // strayed between runs would break the exact match below.
  for (int i = 0; i < 16; ++i) runs.push_back(std::async(std::launch::async, [&] { return Stream(command); }));
  for (auto& run : runs) {
    const Streamed result = run.get();
    ASSERT_TRUE(result.result);
    EXPECT_THAT(result.lines, ElementsAre("line1", "line2", "line3", "line4", "line5"));
  }
}

// The call a thread serves rules its tools: an open call's tools stop at the
// call's time limit (named in the error), and a caller that leaves the bus
// stops the tools running for it and any it would start.
TEST_F(ProcessTest, AnOpenCallsToolsStopAtItsTimeLimit) {
  const auto start = Clock::now();
  const base::CallContext open{.access = base::CallAccess::kOpen, .tool_time_limit = milliseconds(300)};
  const auto captured = [&] {
    // The scope lives only inside this lambda, so the 300 ms limit no longer rules the thread when
    // the next part sets its own.
    const base::CallScope scope(&open);
    return RunCaptured(Script("exec sleep 600"), CaptureOptions{}, {});
  }();
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().Text(), "stopped at the time limit of 300 ms for a tool run by an open call");
  EXPECT_TRUE(captured.error().Is(ErrDeadlineExceeded));

  // What a streamed tool printed before its limit is kept. The limit leaves a
  // loaded machine ample time to start the shell and print.
  const base::CallContext roomy{.access = base::CallAccess::kOpen, .tool_time_limit = milliseconds(5000)};
  const Streamed streamed = [&] {
    const base::CallScope scope(&roomy);
    return Stream(Script("echo first; exec sleep 600"));
  }();
  EXPECT_LT(Clock::now() - start, kPatience);
  ASSERT_FALSE(streamed.result);
  // The limit is written in the unit that suits it: 5000 ms reads as "5 seconds", while 300 ms
  // above stays in milliseconds.
  EXPECT_EQ(streamed.result.error().Text(), "stopped at the time limit of 5 seconds for a tool run by an open call");
  EXPECT_THAT(streamed.lines, ElementsAre("first"));

  // A run's own shorter time-out keeps its own error.
  CaptureOptions quick;
  // 100 ms is far below the call's 5000 ms, so the run's own time-out fires first and the error is
  // the plain one for a killed child, with no word of the call's limit.
  quick.timeout = milliseconds(100);
  const base::CallScope scope(&roomy);
  const auto own = RunCaptured(Script("exec sleep 600"), quick, {});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "signal: killed");
}

TEST_F(ProcessTest, ACallerThatLeavesStopsItsToolsAndStartsNoMore) {
  std::stop_source left;
  const base::CallContext call{.access = base::CallAccess::kOpen, .stop = left.get_token()};
  auto run = std::async(std::launch::async, [&] {
    // The scope rules the thread it is made on, so it has to be made inside the task and not by
    // the test's main thread.
    const base::CallScope scope(&call);
    return Stream(Script("echo $$ > '" + Path("child.pid") + "'; exec sleep 600")).result;
  });
  const pid_t child = WaitForPid("child.pid");
  ASSERT_GT(child, 0);
  left.request_stop();
  EXPECT_TRUE(DiesWithin(child, kPatience));
  ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(run.get());

  // The same call, whose token has already fired, now rules the main thread, so the next run must
  // be refused before it starts.
  const base::CallScope scope(&call);
  const auto later = platform::Run(Script("touch '" + Path("ran") + "'"), {});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

// A guarded call's tools run to their end when its caller leaves, and a tool
// it starts afterwards still runs: authorized work is not undone halfway.
TEST_F(ProcessTest, AGuardedCallsToolsRunToTheirEndWhenItsCallerLeaves) {
  std::stop_source left;
  const base::CallContext call{.access = base::CallAccess::kGuarded, .stop = left.get_token()};
  const std::string gate = Path("gate");
  auto run = std::async(std::launch::async, [&] {
    const base::CallScope scope(&call);
    return Stream(Script("echo $$ > '" + Path("child.pid") + "'; while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo done"));
  });
  ASSERT_GT(WaitForPid("child.pid"), 0);
  left.request_stop();  // what the stop would do, it has done when this returns
  // Creating the file ends the script's loop. It comes after the stop, so "done" can be printed
  // only by a child that outlived it.
  std::ofstream(gate) << "";
  const Streamed ended = run.get();
  EXPECT_TRUE(ended.result) << ended.result.error().Text();
  EXPECT_THAT(ended.lines, ElementsAre("done"));

  const base::CallScope scope(&call);
  EXPECT_TRUE(platform::Run(Script("touch '" + Path("ran") + "'"), {}));
  EXPECT_TRUE(std::filesystem::exists(Path("ran")));
}

// Adds a way to keep all process slots busy for as long as a test needs. The gate file holds the
// children back, the files in "running" count them, and the futures collect their results.
class BoundTest : public ProcessTest {
 protected:
  // Fills every process slot with a child that runs until the gate goes; each
  // marks itself in the directory "running" while it runs.
  void FillSlots(std::size_t runs) {
    // The gate must exist before the first child starts, or that child would find it gone and end
    // at once.
    std::ofstream(gate_) << "";
    std::filesystem::create_directory(running_);
    const Command held = Script("touch \"$1\"; while [ -e '" + gate_ + "' ]; do sleep 0.02; done; rm -f \"$1\"");
    for (std::size_t i = 0; i < runs; ++i) {
      Command command = held;
      // Each run gets a mark file of its own as "$1", so one script serves them all and the number
      // of files equals the number of children running.
      command.args = {running_ + "/" + std::to_string(i)};
      // The command is copied into the task because the loop variable is gone before the child
      // ends.
      runs_.push_back(std::async(std::launch::async, [command] { return platform::Run(command, {}); }));
    }
    // Waits until the bound is reached, not for all runs, since those above the bound cannot start
    // yet. Running out of time is not reported here; the tests check Running() themselves.
    const auto deadline = Clock::now() + kPatience;
    while (Running() < kMaxConcurrentProcesses && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  }
  std::size_t Running() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(running_)) ++n;
    return n;
  }
  void OpenGate() {
    std::filesystem::remove(gate_);
    // get() blocks until its run has ended. Runs still in line start as slots come free, find the
    // gate gone and end at once.
    for (auto& run : runs_) EXPECT_TRUE(run.get());
    runs_.clear();
  }
  void TearDown() override {
    // The gate must go before the base class removes the directory, while the children still use
    // it. When a test has opened the gate itself the list is empty and this is skipped.
    if (!runs_.empty()) OpenGate();
    ProcessTest::TearDown();
  }

  void SetUp() override {
    // Must come first, since Path() builds on the directory made there.
    ProcessTest::SetUp();
    gate_ = Path("gate");
    running_ = Path("running");
  }

  std::string gate_;     // in the test's own directory, set once it exists
  std::string running_;
  std::vector<std::future<base::Result<void>>> runs_;
};

// More runs than the bound: never more children at once than the bound, the
// others wait their turn, and a waiter whose token fires gives up at once
// without ever starting its child.
TEST_F(BoundTest, ChildrenRunAtOnceAreBounded) {
  // Eight runs more than there are slots, so some are in line already when the waiter below joins
  // them.
  FillSlots(kMaxConcurrentProcesses + 8);
  EXPECT_EQ(Running(), kMaxConcurrentProcesses);

  std::stop_source cancel;
  const Command waiter = Script("touch '" + Path("waiter-ran") + "'");
  auto waiting = std::async(std::launch::async, [&] { return platform::Run(waiter, cancel.get_token()); });
  // Gives the waiter time to get in line, and a child started beyond the bound time to leave its
  // mark.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Running(), kMaxConcurrentProcesses) << "the rest wait";
  cancel.request_stop();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  const auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));

  OpenGate();  // the 8 that waited run too
  EXPECT_FALSE(std::filesystem::exists(Path("waiter-ran")));
}

// A captured run's time-out counts its wait for a slot.
TEST_F(BoundTest, TimeOutCoversTheWaitForASlot) {
  // Takes exactly all slots with none in line, so the run below waits only because no slot is
  // free.
  FillSlots(kMaxConcurrentProcesses);
  ASSERT_EQ(Running(), kMaxConcurrentProcesses);
  CaptureOptions options;
  options.timeout = milliseconds(200);
  const auto start = Clock::now();
  const auto late = RunCaptured(Script("echo never"), options, {});
  EXPECT_LT(Clock::now() - start, kPatience);
  ASSERT_FALSE(late);
  // No child was started, so there is no kill to report and the error is the deadline itself,
  // unlike a time-out that strikes a running child.
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace platform
