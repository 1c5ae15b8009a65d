// The helpers beside the file-system interface: the whole read, and the names in a path.
#include "platform/file_system.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_file_system.h"
#include "fakes/forwarding_file_system.h"
#include "platform/error_state.h"

namespace mailmend::platform {
namespace {

// Hands out at most `most` bytes a read, as the system may; counts the reads.
class ShortReads : public fs_testing::ForwardingFileSystem {
 public:
  ShortReads(FileSystem& inner, std::size_t most) : ForwardingFileSystem(inner), most_(most) {}
  Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                std::size_t& got) override {
    ++reads;
    return inner_.ReadAt(file, offset, buffer.first(std::min(buffer.size(), most_)), got);
  }
  int reads = 0;

 private:
  std::size_t most_;
};

TEST(ReadFull, ContinuesShortReadsUntilTheBufferIsFullOrTheFileEnds) {
  const struct {
    std::uint64_t offset;
    std::size_t size;
    std::string bytes;
    int reads;
  } cases[] = {
      {0, 10, "abcdefghij", 4},  // 3 + 3 + 3 + 1: stops once full, asks no more
      {2, 5, "cdefg", 2},
      {4, 20, "efghij", 3},  // 3 + 3, then the end of the file
      {10, 4, "", 1},        // at the end
      {12, 4, "", 1},        // beyond it
      {3, 0, "", 0},         // nothing wanted, nothing read
  };
  for (const auto& c : cases) {
    fakes::FakeFileSystem fake;
    fake.AddFile("/f", "abcdefghij");
    ShortReads files(fake, 3);
    FileSystem::Handle file;
    ASSERT_EQ(files.Open("/f", {}, file), err::kNone);
    std::string buffer(c.size, '-');
    std::size_t got = 99;
    EXPECT_EQ(ReadFull(files, file, c.offset, buffer, got), err::kNone) << c.offset;
    EXPECT_EQ(buffer.substr(0, got), c.bytes) << c.offset;
    EXPECT_EQ(files.reads, c.reads) << c.offset;
    EXPECT_EQ(files.Close(file), err::kNone);
  }
}

TEST(ReadFull, AFailedReadEndsItWithItsCode) {
  fakes::FakeFileSystem fake;
  fake.AddFile("/f", "abcdefghij");
  ShortReads files(fake, 3);
  FileSystem::Handle file;
  ASSERT_EQ(files.Open("/f", {}, file), err::kNone);
  fake.FailNext(fakes::OpKind::kRead, err::kGeneralFailure, 1);
  std::string buffer(10, '-');
  std::size_t got = 0;
  EXPECT_EQ(ReadFull(files, file, 0, buffer, got), err::kGeneralFailure);
  EXPECT_EQ(files.reads, 2) << "no read after the failed one";
  EXPECT_EQ(files.Close(file), err::kNone);
}

// The audit file's directory is opened by ParentOf and the file named in it by
// LastComponentOf: together they must name the same file the user gave, whatever slashes
// it carries. PathIn gives the paths that reports print.
TEST(Paths, ParentAndLastComponentTakeTrailingSlashesAsNoComponent) {
  const struct {
    std::string path;
    std::string parent;
    std::string last;
  } cases[] = {
      {"audit.log", ".", "audit.log"},
      {"bbs/audit.log", "bbs", "audit.log"},
      {"/bbs/audit.log", "/bbs", "audit.log"},
      {"/audit.log", "/", "audit.log"},
      {"/bbs/logs/", "/bbs", "logs"},
      {"/bbs/logs//", "/bbs", "logs"},
      {"logs/", ".", "logs"},
      {"/logs/", "/", "logs"},
      {"/", "/", ""},
      {"//", "/", ""},
      {"", ".", ""},
      {"./audit.log", ".", "audit.log"},
      {"../audit.log", "..", "audit.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentOf(c.path, PathStyle::kPosix), c.parent) << '"' << c.path << '"';
    EXPECT_EQ(LastComponentOf(c.path, PathStyle::kPosix), c.last) << '"' << c.path << '"';
  }
}

TEST(Paths, PathInJoinsWithOneSlash) {
  const struct {
    std::string directory;
    std::string name;
    std::string path;
  } cases[] = {
      {"/bbs/out", "1.MSG", "/bbs/out/1.MSG"},
      {"/bbs/out/", "1.MSG", "/bbs/out/1.MSG"},
      {"/", "1.MSG", "/1.MSG"},
      {"out", "1.MSG", "out/1.MSG"},
      {"", "1.MSG", "1.MSG"},                      // the current directory: the name as it is
      {"/bbs/out//", "1.MSG", "/bbs/out//1.MSG"},  // the user's slashes are theirs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathIn(c.directory, c.name, PathStyle::kPosix), c.path) << '"' << c.directory << '"';
  }
}

// On Windows a user writes "C:\BBS\MAILMEND.LOG": the audit file must be found in C:\BBS,
// and a backslash in a POSIX name is only a character of it.
TEST(Paths, DosPathsSplitAtEitherSeparatorAndKeepTheirDrive) {
  const struct {
    std::string path;
    std::string parent;
    std::string last;
    bool absolute;
  } cases[] = {
      {"C:\\BBS\\MAILMEND.LOG", "C:\\BBS", "MAILMEND.LOG", true},
      {"C:\\MAILMEND.LOG", "C:\\", "MAILMEND.LOG", true},
      {"C:MAILMEND.LOG", "C:", "MAILMEND.LOG", true},  // in the drive's current directory
      {"c:/bbs/audit.log", "c:/bbs", "audit.log", true},
      {"C:\\BBS\\LOGS\\", "C:\\BBS", "LOGS", true},
      {"C:\\", "C:\\", "", true},
      {"\\BBS\\AUDIT.LOG", "\\BBS", "AUDIT.LOG", true},  // the current drive's root
      {"BBS\\AUDIT.LOG", "BBS", "AUDIT.LOG", false},
      {"AUDIT.LOG", ".", "AUDIT.LOG", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentOf(c.path, PathStyle::kDos), c.parent) << '"' << c.path << '"';
    EXPECT_EQ(LastComponentOf(c.path, PathStyle::kDos), c.last) << '"' << c.path << '"';
    EXPECT_EQ(IsAbsolute(c.path, PathStyle::kDos), c.absolute) << '"' << c.path << '"';
  }
  EXPECT_EQ(ParentOf("bbs\\audit.log", PathStyle::kPosix), ".");
  EXPECT_EQ(LastComponentOf("bbs\\audit.log", PathStyle::kPosix), "bbs\\audit.log");
  EXPECT_FALSE(IsAbsolute("C:/audit.log", PathStyle::kPosix));
}

TEST(Paths, DosPathsJoinWithTheSeparatorTheUserWrote) {
  const struct {
    std::string directory;
    std::string path;
  } cases[] = {
      {"C:\\BBS\\OUT", "C:\\BBS\\OUT\\1.MSG"},
      {"C:\\BBS\\OUT\\", "C:\\BBS\\OUT\\1.MSG"},
      {"C:/BBS/OUT", "C:/BBS/OUT/1.MSG"},
      {"C:\\BBS/OUT", "C:\\BBS/OUT/1.MSG"},  // mixed: the POSIX way
      {"C:", "C:1.MSG"},
      {"C:\\", "C:\\1.MSG"},
      {"/tmp/out", "/tmp/out/1.MSG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathIn(c.directory, "1.MSG", PathStyle::kDos), c.path) << '"' << c.directory << '"';
  }
}

}  // namespace
}  // namespace mailmend::platform
