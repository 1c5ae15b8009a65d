// The in-memory fake as an environment of the contract table, and the set-up that goes
// through the FileSystem interface alone: both serve every system's tests.
#include <gtest/gtest.h>

#include <optional>

#include "fakes/fake_file_system.h"
#include "fs_test_env.h"
#include "platform/error_state.h"

namespace mailmend::fs_testing {
namespace {

using platform::err::kNone;

class FakeEnv : public FsEnv {
 public:
  // As root, as the real tests run here; AsOtherUser gives the unprivileged side.
  FakeEnv() {
    files_.SetIdentity(0, 0);
    files_.SetPrivileged(true);
    files_.AddDirectory(root_);
  }

  platform::FileSystem& Files() override { return files_; }
  const std::string& Root() const override { return root_; }
  void MakeDirectory(const std::string& path) override { files_.AddDirectory(path); }
  void MakeSymlink(const std::string& target, const std::string& path) override {
    files_.AddSymlink(path, target);
  }
  void LinkByOther(const std::string& from, const std::string& to) override {
    files_.AddLink(from, to);
  }
  void RenameByOther(const std::string& from, const std::string& to) override {
    files_.RenameEntry(from, to);
  }
  // As on Linux: the mode alone (the fake's Windows attribute has tests of its own).
  void MakeReadOnlyByOther(const std::string& path) override {
    const std::optional<platform::FileInfo> facts = files_.Facts(path);
    ASSERT_TRUE(facts.has_value()) << path;
    files_.SetFacts(path, facts->mode & 0555, facts->owner, facts->group);
  }
  void OpenForWritingElsewhere(const std::string& path) override {
    files_.OpenForWritingByOther(path);
  }
  void CloseWritersElsewhere() override { files_.CloseWritersByOther(); }
  std::string DirectoryOnAnotherFileSystem() override {
    files_.Mount(kOtherMount);
    return kOtherMount;
  }
  std::optional<int> AsOtherUser(const std::function<int(platform::FileSystem&)>& body) override {
    files_.SetIdentity(65534, 65534);
    files_.SetPrivileged(false);
    const int result = body(files_);
    files_.SetIdentity(0, 0);
    files_.SetPrivileged(true);
    return result;
  }

 private:
  static constexpr const char* kOtherMount = "/test/other";
  fakes::FakeFileSystem files_;
  std::string root_ = "/test/root";
};

}  // namespace

std::unique_ptr<FsEnv> MakeFakeEnv() {
  return std::make_unique<FakeEnv>();
}

void WriteNewFile(platform::FileSystem& files, const std::string& path, const std::string& bytes) {
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  // A name already taken is an error rather than an overwrite, so a case cannot lose its earlier
  // set-up unnoticed.
  options.create_exclusive = true;
  platform::FileSystem::Handle file;
  ASSERT_EQ(files.Open(path, options, file), kNone) << path;
  EXPECT_EQ(files.WriteAt(file, 0, bytes), kNone) << path;
  EXPECT_EQ(files.Close(file), kNone) << path;
}

std::string ReadWholeFile(platform::FileSystem& files, const std::string& path) {
  platform::FileSystem::Handle file;
  if (files.Open(path, {}, file) != kNone) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    std::size_t got = 0;
    // The number of bytes gathered so far is the next offset, so short reads simply continue. A
    // 5000-byte file read in full chunks is asked for at 0, 4096 and 5000, where zero bytes end
    // the loop.
    if (files.ReadAt(file, bytes.size(), chunk, got) != kNone) {
      ADD_FAILURE() << "cannot read " << path;
      // Leaves the loop rather than the function, so that the handle is still closed below.
      break;
    }
    if (got == 0) {
      break;
    }
    bytes.append(chunk, got);
  }
  EXPECT_EQ(files.Close(file), kNone);
  return bytes;
}

}  // namespace mailmend::fs_testing
