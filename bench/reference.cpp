// The reference: the least work there is for mailmend's result, to measure what mailmend's
// safety costs. Per message it reads the file, writes the export under a temporary name,
// renames it to "-NAME" and removes the message; no lock, no identity check, no sync, no
// batch. What it leaves is what mailmend and the floor leave (names and bytes), but a crash,
// a second instance or another user of the files can lose or double messages.
//
//   reference IMPORT_DIR OUTPUT_DIR
//
// For each plain file whose name does not begin with "-" or ".": open it read-only, read it
// whole, test its first three lines; a message to rewrite gets its addressee line rewritten,
// one already marked is copied as it is, any other is left alone. Exit status 0 when every
// move worked, 1 otherwise, 2 on bad usage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "addressee.h"
#include "export.h"
#include "listing.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Counts {
  long found = 0;
  long converted = 0;
  long moved_unchanged = 0;
  long failed = 0;
};

class Reference {
 public:
  Reference(int import_dir, int output_dir) : import_(import_dir), output_(output_dir) {}

  void Handle(const char* name) {
    ++counts_.found;
    if (!Read(name)) {
      ++counts_.failed;
      return;
    }
    const bench::Decision decision = bench::Decide(data_);
    if (decision.verdict == bench::Verdict::kLeaveAlone) {
      return;
    }
    const std::string temp = temp_prefix_ + std::to_string(++temp_serial_) + ".tmp";
    const std::string export_name = std::string("-") + name;
    const int out = openat(output_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
      Fail("create temporary file for", name);
      return;
    }
    std::string rewritten;
    const bool written = bench::WriteAll(out, bench::ExportParts(data_, decision, rewritten));
    if (close(out) != 0 || !written) {
      Fail("export", name);
      return;
    }
    if (renameat(output_, temp.c_str(), output_, export_name.c_str()) != 0) {
      Fail("rename the export of", name);
      return;
    }
    if (unlinkat(import_, name, 0) != 0) {
      Fail("remove", name);
      return;
    }
    ++(decision.verdict == bench::Verdict::kRewrite ? counts_.converted : counts_.moved_unchanged);
  }

  const Counts& counts() const { return counts_; }

 private:
  // The whole file into data_. A read that returns less than it was asked for has reached
  // the end of a regular file, which saves the read that would return 0.
  bool Read(const char* name) {
    const int fd = openat(import_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Fail("open", name);
      return false;
    }
    data_.clear();
    for (;;) {
      const std::size_t old = data_.size();
      data_.resize(old + kChunk);
      const ssize_t got = read(fd, data_.data() + old, kChunk);
      if (got < 0 && errno == EINTR) {
        data_.resize(old);
        continue;
      }
      if (got < 0) {
        Fail("read", name);
        // The read failed already; the close cannot lose anything more.
        [[maybe_unused]] const int closed = close(fd);
        return false;
      }
      data_.resize(old + static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < kChunk) {
        break;
      }
    }
    if (close(fd) != 0) {
      Fail("close", name);
      return false;
    }
    return true;
  }

  void Fail(const char* what, const char* name) {
    std::fprintf(stderr, "reference: %s %s: %s\n", what, name, std::strerror(errno));
    ++counts_.failed;
  }

  int import_;
  int output_;
  Counts counts_;
  std::string data_;
  const std::string temp_prefix_ = ".reference-" + std::to_string(getpid()) + "-";
  unsigned long temp_serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reference IMPORT_DIR OUTPUT_DIR\n");
    return 2;
  }
  const int import_dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int output_dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A second descriptor for the listing, so that the scan's position is its own.
  const int list_fd =
      import_dir < 0 ? -1 : openat(import_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (output_dir < 0 || listing == nullptr) {
    std::fprintf(stderr, "reference: cannot open the directories: %s\n", std::strerror(errno));
    return 2;
  }
  Reference reference(import_dir, output_dir);
  if (bench::EachMessage(listing, import_dir, "reference", argv[1],
                         [&](const char* name) { reference.Handle(name); }) != 0) {
    return 1;
  }
  const Counts& counts = reference.counts();
  std::printf("found %ld converted %ld moved unchanged %ld failed %ld\n", counts.found,
              counts.converted, counts.moved_unchanged, counts.failed);
  if (closedir(listing) != 0 || close(import_dir) != 0 || close(output_dir) != 0) {
    return 1;
  }
  return counts.failed == 0 ? 0 : 1;
}
