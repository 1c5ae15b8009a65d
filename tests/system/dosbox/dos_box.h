// A headless DOSBox (Debian's dosbox, 0.74) for the tests: a DOS that runs a batch file with a
// host directory mounted as C:, beside the real binary on the host. It draws into SDL's dummy
// video driver, plays into the dummy audio driver, runs its [autoexec] and exits; it gets one
// wall-clock limit from its start, and is ended by its own process id when it overruns it.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace mailmend::system_test {

class DosBox {
 public:
  // What this machine lacks for it: empty when dosbox and nasm are installed.
  static std::string Unavailable();

  // Starts DOSBox with `drive_c` mounted as C:, running the batch file `batch` (a name in
  // C:\) and then ending. Its configuration, its home directory and its log (what it prints)
  // go to `work`, under `name`.
  DosBox(const std::filesystem::path& work, const std::string& name,
         const std::filesystem::path& drive_c, const std::string& batch,
         std::chrono::seconds limit);
  // Ends it by its process id if it still runs.
  ~DosBox();
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  bool Started() const { return pid_ > 0; }
  // Whether it has ended; does not wait.
  bool Ended();
  // Waits until it ends, or until its limit has passed: then it is killed, and that is a
  // failure. Ending with a status other than 0 is a failure too. Either names the end of its
  // log.
  ::testing::AssertionResult WaitForEnd();
  std::string LogTail() const;

 private:
  // Waits up to `timeout` for the process to end; true once it has been reaped.
  bool Reap(std::chrono::milliseconds timeout);

  std::string name_;
  std::filesystem::path log_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the process has ended
  bool reaped_ = false;
  int status_ = 0;
};

// Assembles the DOS program `source` (a file of this folder) with nasm into `com`.
::testing::AssertionResult Assemble(const std::string& source, const std::filesystem::path& com);

}  // namespace mailmend::system_test
