// Directories of message files for the tests that run the real binary.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mailmend::system_test {

// A directory of the test's own under `base` (the system's temporary directory when empty),
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program as another user can run it: a copy of the binary in a directory of its own
// under the system's temporary directory, that every user may enter, made once per test
// process and removed when it ends. A test that runs the program as the board's user needs
// it, since the build tree may lie under a directory that only its owner can enter (as one
// made by mktemp -d). Empty when the copy could not be made.
const std::filesystem::path& BinaryForEveryone();

// "00001.MSG" for 1: the names of numbered messages.
std::string MessageName(int number);

// A message addressed to a user of the board itself: no run moves or changes it.
std::string LocalMessageText(int number);

// Writes LocalMessageText(number) as `file`; false when it could not be written.
[[nodiscard]] bool WriteLocalMessage(const std::filesystem::path& file, int number);

// Messages 1 to `count` in `directory`; false when one could not be written.
[[nodiscard]] bool WriteLocalMessages(const std::filesystem::path& directory, int count);

// The names in `directory` in the order its listing gives them ("." and ".." left out).
// The program is not told to sort, so its list and transcript follow this order.
std::vector<std::string> ListingOrder(const std::filesystem::path& directory);

}  // namespace mailmend::system_test
