/*
 * Gives tests one FsEnv interface over two file systems: the real one, rooted in a fresh temporary
 * directory, and a fake rooted at a fixed path. A test takes a factory from the list, builds an
 * environment, prepares directories and links through it, and then works on Files() below Root().
 * The two free helpers need nothing but a FileSystem, so they serve both kinds. Failures are
 * reported to GoogleTest rather than returned.
 */
#include "fs_test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>

#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "platform/posix_file_system.h"

namespace mailmend::fs_testing {
namespace {

using platform::err::kNone;

class PosixEnv : public FsEnv {
 public:
  PosixEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mailmend-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
    // pattern holds the name of the created directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    root_ = pattern;
  }
  ~PosixEnv() override {
    std::error_code ignored;
    // Tests may leave a directory without permissions behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // is_directory follows links, so the symlink test is needed: without it, permissions would
      // change the target, which may lie outside root_.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(root_, ignored);
  }

  platform::FileSystem& Files() override { return files_; }
  const std::string& Root() const override { return root_; }
  void MakeDirectory(const std::string& path) override {
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
  }
  void MakeSymlink(const std::string& target, const std::string& path) override {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

 private:
  platform::PosixFileSystem files_;
  std::string root_;
};

class FakeEnv : public FsEnv {
 public:
  // Member initialisers run before this body, so root_ already holds its path here although it is
  // declared after files_.
  FakeEnv() { files_.AddDirectory(root_); }

  platform::FileSystem& Files() override { return files_; }
  const std::string& Root() const override { return root_; }
  void MakeDirectory(const std::string& path) override { files_.AddDirectory(path); }
  void MakeSymlink(const std::string& target, const std::string& path) override {
    files_.AddSymlink(path, target);
  }

 private:
  fakes::FakeFileSystem files_;
  std::string root_ = "/test/root";
};

}  // namespace

std::unique_ptr<FsEnv> MakePosixEnv() {
  return std::make_unique<PosixEnv>();
}

// Each call of a factory builds a new environment, so tests share no files.
std::vector<FsFactory> FileSystemFactories() {
  return {
      {"Posix", [] { return MakePosixEnv(); }},
      {"Fake", [] { return std::make_unique<FakeEnv>(); }},
  };
}

void WriteNewFile(platform::FileSystem& files, const std::string& path, const std::string& bytes) {
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.create_exclusive = true;
  platform::FileSystem::Handle file = -1;
  // ASSERT leaves this helper at once, so a failed open never reaches WriteAt with the handle
  // still -1; the calling test goes on.
  ASSERT_EQ(files.Open(path, options, file), kNone) << path;
  EXPECT_EQ(files.WriteAt(file, 0, bytes), kNone) << path;
  EXPECT_EQ(files.Close(file), kNone) << path;
}

std::string ReadWholeFile(platform::FileSystem& files, const std::string& path) {
  platform::FileSystem::Handle file = -1;
  if (files.Open(path, {}, file) != kNone) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    std::size_t got = 0;
    // The bytes collected so far are also the next offset, so short reads are fine. A file of 5000
    // bytes read in full chunks is asked for at 0, 4096 and 5000, where got is 0 and the loop
    // ends.
    if (files.ReadAt(file, bytes.size(), chunk, got) != kNone) {
      ADD_FAILURE() << "cannot read " << path;
      break;
    }
    if (got == 0) {
      break;
    }
    bytes.append(chunk, got);
  }
  // A read error breaks out to here too, so the handle is closed and the part already read is
  // returned.
  EXPECT_EQ(files.Close(file), kNone);
  return bytes;
}

}  // namespace mailmend::fs_testing
