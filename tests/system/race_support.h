// What the race rounds share: other users of the files, who take no lock, act while the real
// program runs. Each race is repeated over many short rounds, within a bound on the count
// and on the time, and its counts are printed as one figure line. The random timing comes
// from a seed that is always printed and can be given back through MAILMEND_TEST_SEED.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "stops_support.h"
#include "test_seed.h"

namespace mailmend::system_test {

// Rounds until `max_rounds` or until `budget` has passed since the first; at least one.
class RoundBudget {
 public:
  RoundBudget(int max_rounds, std::chrono::milliseconds budget)
      : max_rounds_(max_rounds), budget_(budget), start_(std::chrono::steady_clock::now()) {}
  bool Another() {
    if (rounds_ > 0 &&
        (rounds_ >= max_rounds_ || std::chrono::steady_clock::now() - start_ >= budget_)) {
      return false;
    }
    ++rounds_;
    return true;
  }
  int rounds() const { return rounds_; }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  int max_rounds_;
  std::chrono::milliseconds budget_;
  std::chrono::steady_clock::time_point start_;
  int rounds_ = 0;
};

// Prints "[ figure   ] TEXT" and records it as the test's property `key`, so that the
// figure stands in the output and in an XML report.
void Figure(const std::string& key, const std::string& text);

// Sleeps a random time below `limit`.
void Jitter(std::mt19937& random, std::chrono::microseconds limit);

// One name of a directory as lstat sees it, with the bytes of a regular file.
struct Entry {
  bool regular = false;
  bool symlink = false;
  std::string bytes;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

// Every name in `dir`, hidden ones included; symlinks are not followed. Names that vanish
// while the directory is read are left out.
std::map<std::string, Entry> Inventory(const fs::path& dir);

// Writes `bytes` to a new file `path` (never an existing one) with `mode`; false on failure.
[[nodiscard]] bool CreateFile(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`; false on failure.
[[nodiscard]] bool WriteFully(int fd, std::string_view bytes);

// The bytes up to and including the end of the third line: what the addressee test reads.
std::string_view FirstThreeLines(std::string_view bytes);

// `message` with `tag` appended to both its original and its export: a version of it that
// no other version equals.
Message Tagged(Message message, const std::string& tag);

// Runs the program on `import_dir` with `output_dir` until it ends (a minute at most).
Ended RunMailmend(const fs::path& import_dir, const fs::path& output_dir);

}  // namespace mailmend::system_test
