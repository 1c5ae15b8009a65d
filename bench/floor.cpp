// The floor: the least work a durable conversion of an import directory needs, to measure
// mailmend against. Per message it makes the calls of the move and nothing else: no screen,
// no transcript, no audit, no checks beyond the addressee test.
//
//   floor [--batch N] IMPORT_DIR OUTPUT_DIR
//
// For each plain file whose name does not begin with "-" or ".": open it read-write and lock
// it, check that the name still names the file opened, read it once, test its first three
// lines; its export (the addressee line rewritten, or the message as it is when already
// marked: every export is a new file) is written to a hidden temporary file in the output
// directory and its writeback started. The message then waits, still locked, until N
// messages (256 by default, as mailmend batches them) are ready: the exports' data synced side
// by side (on as many threads as mailmend's), each temporary file renamed to "-NAME" without
// replacing, the output directory synced once, the N originals removed, the import directory synced
// once (where the rename cannot refuse to replace, as on FAT through FUSE, each export is copied to
// its name and synced instead, as mailmend does there), and the files closed side by side. So each
// message moved costs one file sync, and each directory one sync per N messages. Exit status 0 when
// every move worked, 1 otherwise, 2 on bad usage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addressee.h"
#include "export.h"
#include "listing.h"
#include "platform/worker_pool.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Counts {
  long found = 0;
  long converted = 0;
  long moved_unchanged = 0;
  long failed = 0;
};

using bench::Decide;
using bench::Decision;
using bench::ExportParts;
using bench::LinesIn;
using bench::RewriteLine;
using bench::Verdict;
using bench::WriteAll;

// Reads more of `fd` onto `data`; false on a read error. Sets `eof` at the end of the file,
// or once `size` bytes (the size the file had when it was locked) are in, which saves the
// read that would return 0.
bool ReadMore(int fd, std::size_t size, std::string& data, bool& eof) {
  const std::size_t old = data.size();
  data.resize(old + kChunk);
  for (;;) {
    const ssize_t got = read(fd, data.data() + old, kChunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      data.resize(old);
      return false;
    }
    data.resize(old + static_cast<std::size_t>(got));
    eof = got == 0 || data.size() >= size;
    return true;
  }
}

void Fail(Counts& counts, const char* what, const char* name) {
  std::fprintf(stderr, "floor: %s %s: %s\n", what, name, std::strerror(errno));
  ++counts.failed;
}

class Floor {
 public:
  Floor(int import_dir, int output_dir, std::size_t batch)
      : import_(import_dir), output_(output_dir), batch_(batch) {}

  void Handle(const char* name) {
    ++counts_.found;
    const int fd = openat(import_, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Fail(counts_, "open", name);
      return;
    }
    Pending message;
    message.fd = fd;
    message.name = name;
    if (!Move(message)) {
      if (close(fd) != 0) {
        Fail(counts_, "close", name);
      }
      return;
    }
    // Still locked, the message waits for its batch.
    pending_.push_back(std::move(message));
    if (pending_.size() >= batch_) {
      Flush();
    }
  }

  // The batch: the exports' data synced side by side, their names given, the output
  // directory synced, then the messages removed and the import directory synced; the
  // files closed side by side at the end, as mailmend does (the last close of a removed
  // message waits while its blocks are freed).
  void Flush() {
    if (pending_.empty()) {
      return;
    }
    std::vector<int> errors(pending_.size(), 0);
    workers_.ForEach(pending_.size(), [&](std::size_t i) {
      if (fdatasync(pending_[i].temp_fd) != 0) {
        errors[i] = errno;
      }
    });
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (errors[i] != 0) {
        errno = errors[i];
        Fail(counts_, "sync", pending_[i].name.c_str());
        pending_[i].failed = true;
      }
    }
    for (Pending& message : pending_) {
      const std::string export_name = "-" + message.name;
      if (!message.failed && !Publish(message, export_name)) {
        Fail(counts_, "publish", message.name.c_str());
        message.failed = true;
        if (unlinkat(output_, message.temp.c_str(), 0) != 0) {
          Fail(counts_, "remove temporary file for", message.name.c_str());
        }
      }
    }
    const bool synced = fsync(output_) == 0;
    if (!synced) {
      Fail(counts_, "sync output directory for", pending_.front().name.c_str());
    }
    bool removed = false;
    for (const Pending& message : pending_) {
      if (message.failed) {
        continue;
      }
      if (synced && unlinkat(import_, message.name.c_str(), 0) != 0) {
        Fail(counts_, "remove", message.name.c_str());
      } else if (synced) {
        removed = true;
        ++(message.verdict == Verdict::kRewrite ? counts_.converted : counts_.moved_unchanged);
      }
    }
    if (removed && fsync(import_) != 0) {
      Fail(counts_, "sync import directory for", pending_.front().name.c_str());
    }
    std::vector<int> to_close;
    to_close.reserve(2 * pending_.size());
    for (const Pending& message : pending_) {
      to_close.push_back(message.temp_fd);
      to_close.push_back(message.fd);
    }
    errors.assign(to_close.size(), 0);
    workers_.ForEach(to_close.size(), [&](std::size_t i) {
      if (close(to_close[i]) != 0) {
        errors[i] = errno;
      }
    });
    for (std::size_t i = 0; i < to_close.size(); ++i) {
      if (errors[i] != 0) {
        errno = errors[i];
        Fail(counts_, "close", pending_[i / 2].name.c_str());
      }
    }
    pending_.clear();
  }

  const Counts& counts() const { return counts_; }

 private:
  // A message to move, waiting for its batch, with its export written to a temporary file.
  struct Pending {
    int fd = -1;
    std::string name;
    Verdict verdict = Verdict::kLeaveAlone;
    Decision decision;  // where its addressee line is, to write the export again
    std::size_t size = 0;
    int temp_fd = -1;
    std::string temp;
    bool failed = false;
  };

  // Gives the temporary file of `message` its name without replacing. Where the rename
  // cannot refuse to replace (EINVAL: FAT through FUSE), the export is written again, from
  // the message it still holds locked, to a file created under its name with O_EXCL, synced,
  // and the temporary file removed, as mailmend does there. False with errno set on failure.
  bool Publish(const Pending& message, const std::string& export_name) {
    if (renameat2(output_, message.temp.c_str(), output_, export_name.c_str(), RENAME_NOREPLACE) ==
        0) {
      return true;
    }
    if (errno != EINVAL) {
      return false;
    }
    if (lseek(message.fd, 0, SEEK_SET) != 0) {
      return false;
    }
    data_.clear();
    bool eof = false;
    while (!eof) {
      if (!ReadMore(message.fd, message.size, data_, eof)) {
        return false;
      }
    }
    const int out = openat(output_, export_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      return false;
    }
    std::string rewritten;
    bool ok = WriteAll(out, ExportParts(data_, message.decision, rewritten));
    ok = ok && fdatasync(out) == 0;
    const int saved = errno;
    ok = close(out) == 0 && ok;
    if (!ok) {
      if (unlinkat(output_, export_name.c_str(), 0) != 0) {
        Fail(counts_, "remove the partial export of", message.name.c_str());
      }
      errno = saved;
      return false;
    }
    return unlinkat(output_, message.temp.c_str(), 0) == 0;
  }

  // Everything before the batch's syncs for a message that is to move; false when it is
  // left alone, also when that failed.
  bool Move(Pending& message) {
    message.verdict = Prepare(message);
    return message.verdict != Verdict::kLeaveAlone;
  }

  Verdict Prepare(Pending& message) {
    const int fd = message.fd;
    const char* name = message.name.c_str();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      Fail(counts_, "lock", name);
      return Verdict::kLeaveAlone;
    }
    struct stat opened {};
    struct stat listed {};
    if (fstat(fd, &opened) != 0 || fstatat(import_, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
      Fail(counts_, "identity", name);
      return Verdict::kLeaveAlone;
    }
    // The search pass: as much as holds the first three lines.
    const auto size = static_cast<std::size_t>(opened.st_size);
    data_.clear();
    bool eof = false;
    while (!eof && LinesIn(data_, 3) < 3) {
      if (!ReadMore(fd, size, data_, eof)) {
        Fail(counts_, "read", name);
        return Verdict::kLeaveAlone;
      }
    }
    const Decision decision = Decide(data_);
    const Verdict verdict = decision.verdict;
    message.decision = decision;
    message.size = size;
    if (verdict == Verdict::kLeaveAlone) {
      return verdict;
    }
    while (!eof) {
      if (!ReadMore(fd, size, data_, eof)) {
        Fail(counts_, "read", name);
        return Verdict::kLeaveAlone;
      }
    }
    if (!Export(message, decision)) {
      return Verdict::kLeaveAlone;
    }
    return verdict;
  }

  // Writes the export to a temporary file, left open for the batch, its writeback begun.
  bool Export(Pending& message, const Decision& decision) {
    const char* name = message.name.c_str();
    const std::string temp = temp_prefix_ + std::to_string(++temp_serial_) + ".tmp";
    const int out =
        openat(output_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      Fail(counts_, "create temporary file for", name);
      return false;
    }
    std::string rewritten;
    const std::array<iovec, 3> parts = ExportParts(data_, decision, rewritten);
    bool ok = flock(out, LOCK_EX | LOCK_NB) == 0;
    ok = ok && WriteAll(out, parts);
    ok = ok && sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
    if (ok) {
      message.temp_fd = out;
      message.temp = temp;
      return true;
    }
    Fail(counts_, "export", name);
    if (unlinkat(output_, temp.c_str(), 0) != 0) {
      Fail(counts_, "remove temporary file for", name);
    }
    if (close(out) != 0) {
      Fail(counts_, "close temporary file for", name);
    }
    return false;
  }

  int import_;
  int output_;
  std::size_t batch_;
  std::vector<Pending> pending_;
  Counts counts_;
  std::string data_;
  // As many threads for the batch's syncs and closes as mailmend's file system has.
  mailmend::platform::WorkerPool workers_{16};
  const std::string temp_prefix_ = ".floor-" + std::to_string(getpid()) + "-";
  unsigned long temp_serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t batch = 256;
  if (argc == 5 && std::string_view(argv[1]) == "--batch") {
    batch = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || batch < 1 || batch > 1024) {
    std::fprintf(stderr, "usage: floor [--batch 1-1024] IMPORT_DIR OUTPUT_DIR\n");
    return 2;
  }
  const int import_dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int output_dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat import_info {};
  struct stat output_info {};
  if (import_dir < 0 || output_dir < 0 || fstat(import_dir, &import_info) != 0 ||
      fstat(output_dir, &output_info) != 0) {
    std::fprintf(stderr, "floor: cannot open the directories: %s\n", std::strerror(errno));
    return 2;
  }
  // A second descriptor for the listing, so that the scan's position is its own.
  const int list_fd = openat(import_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (listing == nullptr) {
    std::fprintf(stderr, "floor: cannot list %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  Floor floor(import_dir, output_dir, batch);
  if (bench::EachMessage(listing, import_dir, "floor", argv[1],
                         [&](const char* name) { floor.Handle(name); }) != 0) {
    return 1;
  }
  floor.Flush();
  const Counts& counts = floor.counts();
  std::printf("found %ld converted %ld moved unchanged %ld failed %ld\n", counts.found,
              counts.converted, counts.moved_unchanged, counts.failed);
  if (closedir(listing) != 0 || close(import_dir) != 0 || close(output_dir) != 0) {
    return 1;
  }
  return counts.failed == 0 ? 0 : 1;
}
