#include "message_dir.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "platform/ignore.h"

namespace mailmend::system_test {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& base) {
  std::error_code error;
  const std::filesystem::path under =
      base.empty() ? std::filesystem::temp_directory_path(error) : base;
  if (error)
    return;
  std::string pattern = (under / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr)
    path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::filesystem::path& BinaryForEveryone() {
  namespace fs = std::filesystem;
  static const TempDir home("mailmend-binary");
  // Runs once, so a failure is kept for the whole process too.
  static const fs::path binary = [] {
    if (home.path().empty())
      return fs::path();
    const fs::path copy = home.path() / "mailmend";
    std::error_code error;
    fs::copy_file(MAILMEND_BINARY, copy, error);
    // mkdtemp creates the directory with mode 0700; 0755 lets other users enter it.
    if (!error)
      fs::permissions(home.path(),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      error);
    if (!error)
      fs::permissions(copy,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      error);
    return error ? fs::path() : copy;
  }();
  return binary;
}

std::string MessageName(int number) {
  // Fits any 32-bit int: -2147483648 takes 11 characters, ".MSG" 4 and the terminator 1.
  char name[16];
  std::snprintf(name, sizeof name, "%05d.MSG", number);
  return name;
}

std::string LocalMessageText(int number) {
  return "TO: SOME USER\r\nFROM: THE SYSOP\r\nSUBJECT: NOTE " + std::to_string(number) +
         "\r\n\r\nA message that stays on the board.\r\n";
}

bool WriteLocalMessage(const std::filesystem::path& file, int number) {
  std::ofstream out(file, std::ios::binary);
  out << LocalMessageText(number);
  // Closing flushes the buffer, so a late write error shows in the state returned below.
  out.close();
  return static_cast<bool>(out);
}

bool WriteLocalMessages(const std::filesystem::path& directory, int count) {
  for (int number = 1; number <= count; ++number) {
    if (!WriteLocalMessage(directory / MessageName(number), number))
      return false;
  }
  return true;
}

std::vector<std::string> ListingOrder(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr)
    return names;
  while (const dirent* entry = readdir(stream)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  platform::Ignore(closedir(stream),
                   "every name has been read; a failing close changes none of them");
  return names;
}

}  // namespace mailmend::system_test
