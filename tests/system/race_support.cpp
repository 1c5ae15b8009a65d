/*
 * Gives the race tests their file and process helpers. Inventory snapshots a directory by
 * combining lstat data with the bytes that ReadNoFollow gets, so that tests can compare states
 * before and after a run. CreateFile builds on WriteFully to lay down new files, and RunMailmend
 * waits for a whole run of the program.
 */
#include "race_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/ignore.h"

namespace mailmend::system_test {

using namespace std::chrono_literals;

void Figure(const std::string& key, const std::string& text) {
  std::cout << "[ figure   ] " << text << "\n" << std::flush;
  ::testing::Test::RecordProperty(key, text);
}

void Jitter(std::mt19937& random, std::chrono::microseconds limit) {
  // A zero limit would give the distribution the upper bound -1, below its lower bound; with 300
  // the draw is 0 to 299.
  if (limit.count() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, limit.count() - 1)(random)));
  }
}

namespace {

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string ReadNoFollow(const fs::path& path) {
  std::string bytes;
  // A name may change after lstat saw a regular file: O_NOFOLLOW makes a symlink there fail, and
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open. A failed open reads as empty.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return bytes;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  platform::Ignore(close(fd), "only read from; a failing close changes nothing read");
  return bytes;
}

}  // namespace

std::map<std::string, Entry> Inventory(const fs::path& dir) {
  std::map<std::string, Entry> entries;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir, error)) {
    struct stat info {};
    if (lstat(item.path().c_str(), &info) != 0) {
      continue;  // removed while the directory was read
    }
    Entry entry;
    entry.regular = S_ISREG(info.st_mode);
    entry.symlink = S_ISLNK(info.st_mode);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    entry.links = info.st_nlink;
    // Drops the file type bits, so that a mode compares directly with a value such as 0600.
    entry.mode = info.st_mode & 07777;
    entry.owner = info.st_uid;
    entry.group = info.st_gid;
    entry.modified_ns = Nanoseconds(info.st_mtim);
    entry.changed_ns = Nanoseconds(info.st_ctim);
    if (entry.regular) {
      entry.bytes = ReadNoFollow(item.path());
    }
    entries[item.path().filename().string()] = std::move(entry);
  }
  return entries;
}

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    // After a short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool CreateFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  const bool written = WriteFully(fd, bytes);
  // close stands first so that the descriptor is released even when the write failed.
  return close(fd) == 0 && written;
}

// For "a\nb\nc\nd" end moves through 2, 4 and 6, giving the first 6 bytes. The result points into
// the caller's bytes, which must outlive it.
std::string_view FirstThreeLines(std::string_view bytes) {
  std::size_t end = 0;
  for (int line = 0; line < 3; ++line) {
    const std::size_t lf = bytes.find('\n', end);
    if (lf == std::string_view::npos) {
      return bytes;
    }
    end = lf + 1;
  }
  return bytes.substr(0, end);
}

Message Tagged(Message message, const std::string& tag) {
  message.original += tag;
  if (message.exported.has_value()) {
    *message.exported += tag;
  }
  return message;
}

Ended RunMailmend(const fs::path& import_dir, const fs::path& output_dir) {
  return RunToEnd(Mailmend(import_dir, output_dir, {}), 60s);
}

}  // namespace mailmend::system_test
