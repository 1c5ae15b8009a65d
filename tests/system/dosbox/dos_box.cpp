/*
 * Runs DOSBox as a child process and watches it until it ends or its deadline passes. The
 * constructor writes the configuration, prepares arguments and environment and forks, which leaves
 * the parent with a process id and a pidfd. Ended() and WaitForEnd() both go through Reap(), the
 * one place that stores the exit status and sets reaped_; the destructor kills and collects a
 * process that was not reaped. The deadline counts from construction, so time spent before
 * WaitForEnd() is part of it.
 */
#include "dos_box.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ignore.h"
#include "stops_support.h"

namespace mailmend::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string Quoted(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// As little as DOSBox needs: no sound, no MIDI, no speaker, the fastest CPU the host gives,
// and the [autoexec] that mounts C:, runs the batch file and exits.
std::string Configuration(const fs::path& drive_c, const std::string& batch) {
  // The batch file is started with "call": DOS does not come back from a batch file started
  // without it, and the "exit" after it would not run.
  return "[sdl]\n"
         "output=surface\n"
         "[render]\n"
         "frameskip=10\n"
         "[cpu]\n"
         "core=auto\n"
         "cycles=max\n"
         "[mixer]\n"
         "nosound=true\n"
         "[midi]\n"
         "mpu401=none\n"
         "mididevice=none\n"
         "[speaker]\n"
         "pcspeaker=false\n"
         "tandy=off\n"
         "disney=false\n"
         "[dos]\n"
         "ems=false\n"
         "[autoexec]\n"
         "mount c " +
         Quoted(drive_c) +
         "\n"
         "c:\n"
         "call " +
         batch +
         "\n"
         "exit\n";
}

}  // namespace

std::string DosBox::Unavailable() {
  std::string missing;
  for (const char* program : {"dosbox", "nasm"}) {
    if (!OnPath(program)) {
      // The separator goes before every name but the first: with both missing the text is "not
      // installed: dosbox, nasm".
      missing += std::string(missing.empty() ? "" : ", ") + program;
    }
  }
  return missing.empty() ? std::string() : "not installed: " + missing;
}

DosBox::DosBox(const fs::path& work, const std::string& name, const fs::path& drive_c,
               const std::string& batch, std::chrono::seconds limit)
    : name_(name),
      log_(work / (name + ".log")),
      deadline_(std::chrono::steady_clock::now() + limit) {
  const fs::path config = work / (name + ".conf");
  const fs::path home = work / (name + ".home");
  std::error_code error;
  fs::create_directories(home, error);
  WriteBytes(config, Configuration(drive_c, batch));
  // These strings must stay alive and unmoved until the exec, since args holds bare pointers into
  // them.
  const std::vector<std::string> argv = {"dosbox", "-conf", config.string(), "-exit"};
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  // SDL's dummy drivers, and a home of its own for the configuration DOSBox writes there;
  // the rest of the environment as it is.
  std::vector<std::string> variables = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                        "HOME=" + home.string()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    // The inherited values of the three variables are dropped, so that each name stands in the new
    // environment once, with the value set above.
    if (!text.starts_with("SDL_VIDEODRIVER=") && !text.starts_with("SDL_AUDIODRIVER=") &&
        !text.starts_with("HOME=")) {
      variables.emplace_back(text);
    }
  }
  // The pointers are taken only now that variables is full: a vector that grows moves its strings,
  // and earlier pointers would dangle.
  std::vector<char*> env;
  for (std::string& variable : variables) {
    env.push_back(variable.data());
  }
  env.push_back(nullptr);
  // Built before the fork, like the arrays, so that the child has only to redirect its descriptors
  // and exec.
  const std::string log = log_.string();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: its own process group, no terminal, its output into the log, which nobody
    // reads while it runs (a pipe could fill and stop it).
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      _exit(126);
    }
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << name_ << ": fork: " << std::strerror(errno);
    return;
  }
  pid_ = pid;
  // The id cannot have passed to another process yet: even a child that has already ended keeps it
  // until it is waited for.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A failure is recorded, but the object goes on working: Reap() then asks waitpid without
  // blocking.
  EXPECT_GE(pidfd_, 0) << name_ << ": pidfd_open: " << std::strerror(errno);
}

DosBox::~DosBox() {
  if (pid_ > 0 && !reaped_) {
    platform::Ignore(kill(pid_, SIGKILL), "it may have ended by itself meanwhile");
    int status = 0;
    platform::Ignore(waitpid(pid_, &status, 0) < 0 ? errno : 0, "reaped or never there");
  }
  if (pidfd_ >= 0) {
    platform::Ignore(close(pidfd_), "the test is done with it");
  }
}

bool DosBox::Reap(std::chrono::milliseconds timeout) {
  // Once reaped the answer stays true and status_ stays as it was; a process that never started
  // gives false.
  if (reaped_ || pid_ <= 0) {
    return reaped_;
  }
  pollfd ended{pidfd_, POLLIN, 0};
  // A timeout (0) and an interrupted poll (-1) both count as "not ended yet". Without a descriptor
  // the timeout is not used at all, which is why WaitForEnd() sleeps between its looks.
  if (pidfd_ >= 0 && poll(&ended, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  // Readable, or no descriptor to watch: a wait that does not block tells.
  if (waitpid(pid_, &status_, pidfd_ >= 0 ? 0 : WNOHANG) == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

bool DosBox::Ended() {
  return Reap(0ms);
}

::testing::AssertionResult DosBox::WaitForEnd() {
  if (pid_ <= 0) {
    return ::testing::AssertionFailure() << name_ << " was never started";
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      break;
    }
    // Waits in slices of at most a second: with 2500 ms left, about 1000, 1000 and 500, the
    // deadline being read again before each.
    if (Reap(std::min<std::chrono::milliseconds>(left, 1000ms))) {
      // status_ is the raw wait status, so a child that could not exec DOSBox and left with 127 is
      // reported as 32512 (127 * 256).
      if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure() << name_ << " ended with status " << status_ << "\n"
                                           << LogTail();
    }
    if (pidfd_ < 0) {
      // Without a descriptor to wait on, only the limit tells: look again in a while.
      std::this_thread::sleep_for(50ms);
    }
  }
  platform::Ignore(kill(pid_, SIGKILL), "it may have ended at this very moment");
  Reap(10s);
  return ::testing::AssertionFailure() << name_ << " overran its limit and was killed\n"
                                       << LogTail();
}

std::string DosBox::LogTail() const {
  std::ifstream in(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::string tail = "--- the end of " + log_.string() + " ---\n";
  // With 25 lines this starts at index 5. The test comes before the subtraction because the size
  // is unsigned and 20 or fewer lines would wrap around.
  for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    tail += lines[i] + "\n";
  }
  return tail;
}

::testing::AssertionResult Assemble(const std::string& source, const fs::path& com) {
  // The flat output of "-f bin" is what DOS loads as a .COM file: code without any header.
  const Ended ended = RunToEnd({"nasm", "-f", "bin", "-o", com.string(),
                                std::string(MAILMEND_DOSBOX_SOURCES) + "/" + source},
                               60s);
  if (ended.exited && ended.status == 0 && fs::exists(com)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nasm " << source << ": " << ended;
}

}  // namespace mailmend::system_test
