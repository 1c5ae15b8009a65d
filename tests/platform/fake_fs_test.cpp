// The fake file system is what every crash and fault test stands on: these tests pin its
// POSIX behaviour and, above all, its crash model.
#include "fakes/fake_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ignore.h"

namespace mailmend::fakes {
namespace {

namespace err = platform::err;
using platform::Access;
using platform::FileKind;
using platform::Lock;
using platform::OpenOptions;
using Handle = platform::FileSystem::Handle;
// Lets absolute paths go through the calls that take a directory handle: as with openat(2), an
// absolute name does not depend on the directory it is given with.
constexpr platform::FileSystem::DirHandle kHere = platform::FileSystem::kCurrentDirectory;

// The last field asks for a new file. A name that is already taken, even by a dangling link, then
// gives 80 instead of opening what is there.
constexpr OpenOptions kCreate{Access::kWrite, Lock::kNone, true};
constexpr OpenOptions kRead{Access::kRead, Lock::kNone, false};
constexpr OpenOptions kReadWrite{Access::kReadWrite, Lock::kNone, false};
// The lock is asked for as part of Open, so a lock held elsewhere shows up as the result of Open
// itself.
constexpr OpenOptions kLocked{Access::kReadWrite, Lock::kExclusive, false};

class FakeFs : public ::testing::Test {
 protected:
  Handle OpenOk(const std::string& path, OpenOptions options) {
    Handle h;
    EXPECT_EQ(fs.Open(path, options, h), err::kNone) << path;
    return h;
  }
  void Write(Handle h, std::uint64_t offset, std::string_view bytes) {
    EXPECT_EQ(fs.WriteAt(h, offset, bytes), err::kNone);
  }
  void Close(Handle h) { EXPECT_EQ(fs.Close(h), err::kNone); }
  // Creates `path` with `bytes` through the interface, nothing synced.
  void CreateFile(const std::string& path, std::string_view bytes, bool sync_data = false) {
    const Handle h = OpenOk(path, kCreate);
    Write(h, 0, bytes);
    if (sync_data) {
      EXPECT_EQ(fs.SyncData(h), err::kNone);
    }
    Close(h);
  }
  std::string ReadAll(Handle h) {
    std::string all;
    char buffer[4];
    for (std::uint64_t offset = 0;;) {
      std::size_t got = 0;
      EXPECT_EQ(fs.ReadAt(h, offset, buffer, got), err::kNone);
      if (got == 0)
        return all;
      all.append(buffer, got);
      offset += got;
    }
  }

  FakeFileSystem fs;
};

// --- Error codes -------------------------------------------------------------------------

struct ErrorCase {
  const char* what;
  std::function<platform::Result(FakeFileSystem&)> op;
  int expected;
};

// For opens whose result is the point. The handle is dropped here, so an open that succeeds stays
// open: the error table notices that through its handle count, and the mount table uses a new file
// system for each case.
platform::Result OpenWith(FakeFileSystem& fs, const std::string& path, OpenOptions options) {
  Handle h;
  return fs.Open(path, options, h);
}

TEST_F(FakeFs, GivesTheErrorCodesOfTheRealFileSystem) {
  fs.AddFile("/d/f", "abc");
  fs.AddDirectory("/d/sub");
  fs.AddSymlink("/d/link", "/d/f");
  fs.AddSymlink("/d/dangling", "/d/nothing");
  fs.AddOther("/d/fifo");
  fs.AddFile("/d/full/inside", "x");
  platform::FileInfo info;
  platform::FileSystem::DirHandle dir;
  const auto replacing = [](FakeFileSystem& f, const std::string& from, const std::string& to) {
    return f.RenameReplacingAt(kHere, from, kHere, to);
  };
  const std::vector<ErrorCase> cases = {
      {"open a missing file", [](auto& f) { return OpenWith(f, "/d/nope", kRead); }, 2},
      {"open under a missing directory", [](auto& f) { return OpenWith(f, "/x/f", kRead); }, 3},
      {"open under a file", [](auto& f) { return OpenWith(f, "/d/f/x", kRead); }, 3},
      {"open a symbolic link", [](auto& f) { return OpenWith(f, "/d/link", kRead); }, 5},
      {"open a dangling link", [](auto& f) { return OpenWith(f, "/d/dangling", kRead); }, 5},
      {"open a directory to write", [](auto& f) { return OpenWith(f, "/d/sub", kReadWrite); }, 5},
      {"create on a taken name", [](auto& f) { return OpenWith(f, "/d/f", kCreate); }, 80},
      {"create on a link", [](auto& f) { return OpenWith(f, "/d/dangling", kCreate); }, 80},
      {"create on a directory", [](auto& f) { return OpenWith(f, "/d/sub", kCreate); }, 80},
      {"create under a missing dir", [](auto& f) { return OpenWith(f, "/x/f", kCreate); }, 3},
      {"create under a file", [](auto& f) { return OpenWith(f, "/d/f/x", kCreate); }, 3},
      {"rename onto a taken name", [](auto& f) { return f.RenameNoReplace("/d/f", "/d/sub"); }, 80},
      {"rename onto its own other name", [](auto& f) { return f.RenameNoReplace("/d/f", "/d/f"); },
       80},
      {"rename a missing file", [](auto& f) { return f.RenameNoReplace("/d/nope", "/d/g"); }, 2},
      {"rename into a missing dir", [](auto& f) { return f.RenameNoReplace("/d/f", "/x/g"); }, 3},
      {"replace a missing file", [&](auto& f) { return replacing(f, "/d/nope", "/d/f"); }, 2},
      {"replace into a missing dir", [&](auto& f) { return replacing(f, "/d/f", "/x/g"); }, 3},
      {"replace a directory by a file", [&](auto& f) { return replacing(f, "/d/f", "/d/sub"); },
       5},  // EISDIR
      {"replace a file by a directory", [&](auto& f) { return replacing(f, "/d/sub", "/d/f"); },
       3},  // ENOTDIR
      {"replace a link by a directory", [&](auto& f) { return replacing(f, "/d/sub", "/d/link"); },
       3},
      {"replace a full directory", [&](auto& f) { return replacing(f, "/d/sub", "/d/full"); },
       5},  // ENOTEMPTY
      {"replace a directory's parent", [&](auto& f) { return replacing(f, "/d/sub", "/d"); }, 5},
      {"replace into itself", [&](auto& f) { return replacing(f, "/d/full", "/d/full/inside"); },
       50},                                                                          // EINVAL
      {"replace the root", [&](auto& f) { return replacing(f, "/d/f", "/"); }, 31},  // EBUSY
      {"replace another name of itself",  // done at once: nothing to change
       [&](auto& f) { return replacing(f, "/d/f", "/d/./f"); }, 0},
      {"remove a missing file", [](auto& f) { return f.Remove("/d/nope"); }, 2},
      {"remove under a missing dir", [](auto& f) { return f.Remove("/x/nope"); }, 3},
      {"remove a directory", [](auto& f) { return f.Remove("/d/sub"); }, 5},
      {"stat a missing path", [&](auto& f) { return f.StatPath("/d/nope", info); }, 2},
      {"stat under a file", [&](auto& f) { return f.StatPath("/d/f/x", info); }, 3},
      {"list a file", [&](auto& f) { return f.OpenDirectory("/d/f", dir); }, 3},
      {"list a missing dir", [&](auto& f) { return f.OpenDirectory("/d/nope", dir); }, 2},
      {"sync a missing dir", [](auto& f) { return f.SyncDirectory("/d/nope"); }, 2},
      {"sync a file as a dir", [](auto& f) { return f.SyncDirectory("/d/f"); }, 3},
      {"open a directory", [](auto& f) { return OpenWith(f, "/d/sub", kRead); }, 5},
      {"open a fifo", [](auto& f) { return OpenWith(f, "/d/fifo", kReadWrite); }, 5},
      {"close what is not open", [](auto& f) { return f.Close(Handle(999)); }, 37},
      {"read what is not open",
       [](auto& f) {
         char b[1];
         std::size_t got = 0;
         return f.ReadAt(Handle(999), 0, b, got);
       },
       37},
      {"read a closed directory listing",
       [](auto& f) {
         std::optional<platform::DirectoryItem> item;
         return f.ReadDirectory(platform::FileSystem::DirHandle(999), item);
       },
       37},
  };
  for (const ErrorCase& c : cases) {
    const std::string before = fs.Tree();
    EXPECT_EQ(c.op(fs), Numbered(c.expected)) << c.what;
    EXPECT_EQ(fs.Tree(), before) << c.what << " changed the tree";
    EXPECT_EQ(fs.OpenHandles(), 0u) << c.what;
  }
}

TEST_F(FakeFs, AccessModesAreEnforcedPerHandle) {
  fs.AddFile("/f", "abc");
  const Handle reader = OpenOk("/f", kRead);
  EXPECT_EQ(fs.WriteAt(reader, 0, std::string_view("x")), err::kAccessDenied);
  // Truncate changes the file, so it needs write access just as WriteAt does.
  EXPECT_EQ(fs.Truncate(reader, 0), err::kAccessDenied);
  Close(reader);
  const Handle writer = OpenOk("/f", OpenOptions{Access::kWrite, Lock::kNone, false});
  char b[4];
  std::size_t got = 0;
  EXPECT_EQ(fs.ReadAt(writer, 0, b, got), err::kAccessDenied);
  // Opening an existing file to write does not empty it: one byte at offset 0 turns "abc" into
  // "Abc".
  Write(writer, 0, "A");
  Close(writer);
  EXPECT_EQ(fs.ReadFile("/f"), "Abc");
}

TEST_F(FakeFs, PathsTolerateDoubleAndTrailingSlashesAndDots) {
  fs.AddFile("/d/f", "abc");
  for (const char* path : {"/d/f", "//d//f", "/d/f/", "/d/./f", "/./d/f", "/d/sub/../f"}) {
    Handle h;
    EXPECT_EQ(fs.Open(path, kRead, h), err::kNone) << path;
    EXPECT_EQ(fs.Close(h), err::kNone);
  }
  fs.SetCurrentDirectory("/d");
  EXPECT_EQ(fs.CurrentDirectory(), "/d");
  Handle h = OpenOk("f", kRead);
  Close(h);
}

TEST_F(FakeFs, SymbolicLinksOnTheWayAreFollowedButNeverAtTheEnd) {
  fs.AddFile("/real/f", "abc");
  fs.AddSymlink("/abs", "/real");
  fs.AddSymlink("/top/rel", "../real");
  fs.AddSymlink("/loop", "/loop");
  for (const char* path : {"/abs/f", "/top/rel/f"}) {
    Handle h = OpenOk(path, kRead);
    EXPECT_EQ(ReadAll(h), "abc") << path;
    Close(h);
  }
  EXPECT_EQ(OpenWith(fs, "/loop/f", kRead), err::kPathNotFound);
  platform::FileInfo info;
  ASSERT_EQ(fs.StatPath("/abs", info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kSymlink);
  // Removing a link removes the link only.
  ASSERT_EQ(fs.Remove("/abs"), err::kNone);
  EXPECT_TRUE(fs.Exists("/real/f"));
  // Listing and syncing a directory through a link work, as opendir(3) follows it.
  std::optional<platform::DirectoryItem> item;
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectory("/top/rel", dir), err::kNone);
  ASSERT_EQ(fs.ReadDirectory(dir, item), err::kNone);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, "f");
  EXPECT_EQ(fs.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(fs.SyncDirectory("/top/rel"), err::kNone);
}

TEST_F(FakeFs, ReadsAndWritesAtOffsets) {
  fs.AddFile("/f", "hello");
  const Handle h = OpenOk("/f", kReadWrite);
  Write(h, 7, "xy");  // past the end: the gap reads as zero bytes
  EXPECT_EQ(ReadAll(h), std::string("hello\0\0xy", 9));
  char b[8];
  std::size_t got = 99;
  EXPECT_EQ(fs.ReadAt(h, 100, b, got), err::kNone);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(fs.Truncate(h, 2), err::kNone);
  platform::FileInfo info;
  ASSERT_EQ(fs.Stat(h, info), err::kNone);
  EXPECT_EQ(info.size, 2u);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  Close(h);
  EXPECT_EQ(fs.ReadFile("/f"), "he");
}

TEST_F(FakeFs, AnOpenFileOutlivesItsName) {
  fs.AddFile("/f", "abc");
  const Handle h = OpenOk("/f", kReadWrite);
  ASSERT_EQ(fs.Remove("/f"), err::kNone);
  EXPECT_FALSE(fs.Exists("/f"));
  EXPECT_EQ(ReadAll(h), "abc");
  Write(h, 3, "d");
  EXPECT_EQ(ReadAll(h), "abcd");
  Close(h);
}

// Windows' read-only attribute, which the contract table cannot set on the fake (a Linux
// file system there): the file renames, keeps the attribute under its new name and through a
// reboot, and refuses its removal, which its facts tell beforehand.
TEST_F(FakeFs, AReadOnlyAttributeRefusesRemovalButNotARename) {
  fs.AddFile("/f", "abc");
  EXPECT_FALSE(fs.Facts("/f")->removal_refused);
  fs.SetReadOnlyAttribute("/f");
  EXPECT_TRUE(fs.Facts("/f")->removal_refused);
  ASSERT_EQ(fs.RenameNoReplace("/f", "/g"), err::kNone);
  EXPECT_TRUE(fs.Facts("/g")->removal_refused);
  EXPECT_EQ(fs.Remove("/g"), err::kAccessDenied);
  EXPECT_EQ(fs.ReadFile("/g"), "abc");
  ASSERT_EQ(fs.SyncDirectory("/"), err::kNone);
  fs.Reboot();
  EXPECT_TRUE(fs.Facts("/g")->removal_refused);
  EXPECT_EQ(fs.Remove("/g"), err::kAccessDenied);
}

TEST_F(FakeFs, ASecondNameAndARenameKeepTheFileId) {
  fs.AddFile("/d/f", "abc");
  platform::FileInfo before;
  ASSERT_EQ(fs.StatPath("/d/f", before), err::kNone);
  fs.AddLink("/d/f", "/d/g");
  ASSERT_EQ(fs.RenameNoReplace("/d/g", "/e/h"), err::kPathNotFound);
  fs.AddDirectory("/e");
  ASSERT_EQ(fs.RenameNoReplace("/d/g", "/e/h"), err::kNone);
  platform::FileInfo after;
  ASSERT_EQ(fs.StatPath("/e/h", after), err::kNone);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(fs.List("/d"), (std::vector<std::string>{"f"}));
  const Handle h = OpenOk("/e/h", kRead);
  platform::FileInfo opened;
  ASSERT_EQ(fs.Stat(h, opened), err::kNone);
  EXPECT_EQ(opened.id, before.id);
  Close(h);
  platform::FileInfo other;
  fs.AddFile("/d/other", "");
  ASSERT_EQ(fs.StatPath("/d/other", other), err::kNone);
  EXPECT_NE(other.id, before.id);
}

TEST_F(FakeFs, RenamesADirectoryButNotIntoItselfNorAMountPoint) {
  fs.AddFile("/a/b/f", "x");
  EXPECT_EQ(fs.RenameNoReplace("/a", "/a/b/c"), err::kNotSupported);  // EINVAL
  fs.Mount("/m");
  EXPECT_EQ(fs.RenameNoReplace("/m", "/n"), err::kGeneralFailure);  // EBUSY
  EXPECT_EQ(fs.RenameNoReplace("/a", "/z"), err::kNone);
  EXPECT_EQ(fs.ReadFile("/z/b/f"), "x");
}

TEST_F(FakeFs, RenameReplacingReplacesAsRenameDoes) {
  fs.AddFile("/d/new", "new");
  fs.AddFile("/d/old", "old");
  const platform::FileInfo renamed = *fs.Facts("/d/new");
  const Handle reader = OpenOk("/d/old", kRead);
  ASSERT_EQ(fs.RenameReplacingAt(kHere, "/d/new", kHere, "/d/old"), err::kNone);
  EXPECT_EQ(fs.List("/d"), std::vector<std::string>{"old"});
  EXPECT_EQ(fs.Facts("/d/old")->id, renamed.id);
  EXPECT_EQ(fs.ReadFile("/d/old"), "new");
  EXPECT_EQ(ReadAll(reader), "old") << "an open handle keeps the replaced file";
  platform::FileInfo held;
  ASSERT_EQ(fs.Stat(reader, held), err::kNone);
  EXPECT_EQ(held.links, 0u);
  Close(reader);
  // An empty directory by a directory, a symbolic link by a file, into another directory.
  fs.AddFile("/a/inside", "x");
  fs.AddDirectory("/b");
  ASSERT_EQ(fs.RenameReplacingAt(kHere, "/a", kHere, "/b"), err::kNone);
  EXPECT_EQ(fs.ReadFile("/b/inside"), "x");
  EXPECT_FALSE(fs.Exists("/a"));
  fs.AddSymlink("/e/link", "/d/old");
  ASSERT_EQ(fs.RenameReplacingAt(kHere, "/d/old", kHere, "/e/link"), err::kNone);
  EXPECT_EQ(fs.Facts("/e/link")->kind, FileKind::kRegular);
  EXPECT_EQ(fs.ReadFile("/e/link"), "new");
  EXPECT_TRUE(fs.List("/d").empty());
  // Two names of one file: both stay.
  fs.AddLink("/e/link", "/e/second");
  ASSERT_EQ(fs.RenameReplacingAt(kHere, "/e/link", kHere, "/e/second"), err::kNone);
  EXPECT_EQ(fs.List("/e"), (std::vector<std::string>{"link", "second"}));
  EXPECT_EQ(fs.Facts("/e/second")->links, 2u);
}

// The replaced file is gone once nothing reaches it: its room comes back, and on a mount
// that gives inode numbers out again, its number goes to the next file.
TEST_F(FakeFs, AFileReplacedByARenameIsDroppedOnceNothingReachesIt) {
  fs.Mount("/m", MountOptions{.capacity_bytes = 100, .reuse_inodes = true});
  fs.AddFile("/m/new", "1234");
  fs.AddFile("/m/old", "12345678");
  const platform::FileInfo old = *fs.Facts("/m/old");
  EXPECT_EQ(fs.FreeSpace("/m"), 88u);
  const Handle reader = OpenOk("/m/old", kRead);
  ASSERT_EQ(fs.RenameReplacingAt(kHere, "/m/new", kHere, "/m/old"), err::kNone);
  EXPECT_EQ(fs.FreeSpace("/m"), 88u) << "an open handle keeps its room";
  fs.AddFile("/m/while-open", "");
  EXPECT_NE(fs.Facts("/m/while-open")->id, old.id);
  Close(reader);
  EXPECT_EQ(fs.FreeSpace("/m"), 96u);
  fs.AddFile("/m/next", "");
  EXPECT_EQ(fs.Facts("/m/next")->id, old.id);
}

// --- Locks -------------------------------------------------------------------------------

TEST_F(FakeFs, ExclusiveLocksBelongToOpenHandles) {
  fs.AddFile("/f", "abc");
  const Handle first = OpenOk("/f", kLocked);
  EXPECT_TRUE(fs.IsLocked("/f"));
  EXPECT_EQ(OpenWith(fs, "/f", kLocked), err::kLocked);  // even in the same process
  const Handle plain = OpenOk("/f", kRead);              // the lock is advisory
  Close(plain);
  EXPECT_TRUE(fs.IsLocked("/f"));
  // The lock is on the file, not the name, and goes with the handle.
  fs.AddLink("/f", "/g");
  EXPECT_EQ(OpenWith(fs, "/g", kLocked), err::kLocked);
  Close(first);
  EXPECT_FALSE(fs.IsLocked("/f"));
  const Handle again = OpenOk("/g", kLocked);
  Close(again);
  // A freshly created file can be locked by its creator.
  const Handle created = OpenOk("/new", OpenOptions{Access::kWrite, Lock::kExclusive, true});
  EXPECT_TRUE(fs.IsLocked("/new"));
  Close(created);
}

TEST_F(FakeFs, AnotherProcessCanHoldALock) {
  fs.AddFile("/f", "abc");
  fs.LockByOtherProcess("/f");
  EXPECT_TRUE(fs.IsLocked("/f"));
  EXPECT_EQ(OpenWith(fs, "/f", kLocked), err::kLocked);
  // No handle of the program stands behind this lock, so no Close can release it; the test has to.
  fs.ReleaseOtherLocks();
  Close(OpenOk("/f", kLocked));
}

TEST_F(FakeFs, TooManyOpenHandles) {
  fs.AddFile("/f", "");
  fs.SetMaxOpenHandles(1);
  const Handle h = OpenOk("/f", kRead);
  EXPECT_EQ(OpenWith(fs, "/f", kRead), err::kTooManyOpenFiles);
  platform::FileSystem::DirHandle dir;
  // Directory handles count against the same limit as file handles.
  EXPECT_EQ(fs.OpenDirectory("/", dir), err::kTooManyOpenFiles);
  Close(h);
  // The closed handle gave its place back, and the refused opens took none.
  Close(OpenOk("/f", kRead));
}

// --- Capacity and mounts -----------------------------------------------------------------

TEST_F(FakeFs, AFullDiskRefusesAWholeWriteAndWritesNothing) {
  fs.Mount("/small", MountOptions{.capacity_bytes = 10});
  fs.AddFile("/small/old", "1234");  // set-up files take room too
  EXPECT_EQ(fs.FreeSpace("/small"), 6u);
  const Handle h = OpenOk("/small/f", kCreate);
  Write(h, 0, "abcd");
  EXPECT_EQ(fs.FreeSpace("/small/f"), 2u);
  EXPECT_EQ(fs.WriteAt(h, 4, std::string_view("xyz")), err::kDiskFull);
  EXPECT_EQ(fs.ReadFile("/small/f"), "abcd");
  Write(h, 0, "ABCD");  // overwriting takes no room
  Write(h, 4, "ef");    // exactly full
  EXPECT_EQ(fs.FreeSpace("/small"), 1u);
  EXPECT_EQ(fs.WriteAt(h, 6, std::string_view("g")), err::kDiskFull);
  // An unlinked file keeps its room until its last handle closes.
  ASSERT_EQ(fs.Remove("/small/f"), err::kNone);
  EXPECT_EQ(fs.FreeSpace("/small"), 1u);
  Close(h);
  EXPECT_EQ(fs.FreeSpace("/small"), 6u);
  // Other mounts are not affected; a missing path has no free space.
  EXPECT_EQ(fs.FreeSpace("/"), FakeFileSystem::kUnlimitedFreeSpace);
  EXPECT_EQ(fs.FreeSpace("/nowhere"), 0u);
  fs.SetCapacity("/", 100);
  EXPECT_EQ(fs.FreeSpace("/"), 100u);
  fs.SetCapacity("/small", std::nullopt);
  EXPECT_EQ(fs.FreeSpace("/small"), FakeFileSystem::kUnlimitedFreeSpace);
}

TEST_F(FakeFs, FreeSpaceAndCurrentDirectoryAreNotOperations) {
  const std::uint64_t count = fs.OperationCount();
  static_cast<void>(fs.FreeSpace("/"));
  static_cast<void>(fs.CurrentDirectory());
  // Crash points and injected faults go by this count, so a query that moved it would shift the
  // numbers of the operations after it.
  EXPECT_EQ(fs.OperationCount(), count);
  EXPECT_TRUE(fs.Trace().empty());
}

struct MountCase {
  const char* what;
  // Set for /out only; /in stays on the root mount with its defaults.
  MountOptions out_options;
  std::function<platform::Result(FakeFileSystem&)> op;
  int expected;
};

TEST_F(FakeFs, MountsLimitRenames) {
  const std::vector<MountCase> cases = {
      {"rename across mounts",
       {},
       [](auto& f) { return f.RenameNoReplace("/in/m", "/out/m"); },
       17},
      {"rename a missing file across mounts",  // Linux checks the mount first
       {},
       [](auto& f) { return f.RenameNoReplace("/in/none", "/out/m"); },
       17},
      {"rename without no-replace",
       {.rename_noreplace = false},
       [](auto& f) { return f.RenameNoReplace("/out/taken", "/out/new"); },
       50},
      {"rename without no-replace onto a taken name",
       {.rename_noreplace = false},
       [](auto& f) { return f.RenameNoReplace("/out/taken", "/out/taken2"); },
       80},
      {"rename replacing across mounts",
       {},
       [](auto& f) { return f.RenameReplacingAt(kHere, "/in/m", kHere, "/out/taken"); },
       17},
      {"rename replacing without no-replace",
       {.rename_noreplace = false},
       [](auto& f) { return f.RenameReplacingAt(kHere, "/out/taken", kHere, "/out/taken2"); },
       0},
      {"rename replacing on a read-only mount",
       {.read_only = true},
       [](auto& f) { return f.RenameReplacingAt(kHere, "/out/taken", kHere, "/out/taken2"); },
       5},
      {"rename within a mount",
       {},
       [](auto& f) { return f.RenameNoReplace("/out/taken", "/out/new"); },
       0},
      {"create on a read-only mount",
       {.read_only = true},
       [](auto& f) { return OpenWith(f, "/out/new", kCreate); },
       5},
      {"open to write on a read-only mount",
       {.read_only = true},
       [](auto& f) { return OpenWith(f, "/out/taken", kReadWrite); },
       5},
      {"remove on a read-only mount",
       {.read_only = true},
       [](auto& f) { return f.Remove("/out/taken"); },
       5},
      {"read on a read-only mount",
       {.read_only = true},
       [](auto& f) { return OpenWith(f, "/out/taken", kRead); },
       0},
  };
  for (const MountCase& c : cases) {
    FakeFileSystem f;
    f.AddFile("/in/m", "message");
    f.Mount("/out", c.out_options);
    f.AddFile("/out/taken", "x");
    f.AddFile("/out/taken2", "y");
    EXPECT_EQ(c.op(f), Numbered(c.expected)) << c.what;
    EXPECT_EQ(f.ReadFile("/in/m"), "message") << c.what;
  }
}

TEST_F(FakeFs, FileIdsCarryTheMountsDevice) {
  fs.AddFile("/a", "");
  fs.Mount("/m", MountOptions{.device = 42});
  fs.Mount("/n");
  fs.AddFile("/m/b", "");
  fs.AddFile("/n/c", "");
  platform::FileInfo a, b, c;
  ASSERT_EQ(fs.StatPath("/a", a), err::kNone);
  ASSERT_EQ(fs.StatPath("/m/b", b), err::kNone);
  ASSERT_EQ(fs.StatPath("/n/c", c), err::kNone);
  EXPECT_EQ(a.id.device, 1u);
  EXPECT_EQ(b.id.device, 42u);
  EXPECT_NE(c.id.device, a.id.device);
  EXPECT_NE(c.id.device, b.id.device);
}

// --- Directory listings ------------------------------------------------------------------

TEST_F(FakeFs, ListingsAreLiveAndInCreationOrder) {
  fs.AddFile("/d/b", "");
  fs.AddFile("/d/a", "");
  fs.AddDirectory("/d/sub");
  fs.AddSymlink("/d/link", "/d/a");
  fs.AddOther("/d/fifo");
  fs.AddFile("/d/c", "");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectory("/d", dir), err::kNone);
  std::vector<std::pair<std::string, FileKind>> seen;
  std::optional<platform::DirectoryItem> item;
  ASSERT_EQ(fs.ReadDirectory(dir, item), err::kNone);
  seen.emplace_back(item->name, item->kind);
  ASSERT_EQ(fs.Remove("/d/c"), err::kNone);                    // gone before it is read
  ASSERT_EQ(fs.RenameNoReplace("/d/a", "/d/-a"), err::kNone);  // moves to the end
  for (;;) {
    ASSERT_EQ(fs.ReadDirectory(dir, item), err::kNone);
    if (!item)
      break;
    seen.emplace_back(item->name, item->kind);
  }
  EXPECT_EQ(fs.CloseDirectory(dir), err::kNone);
  const std::vector<std::pair<std::string, FileKind>> expected = {{"b", FileKind::kRegular},
                                                                  {"sub", FileKind::kDirectory},
                                                                  {"link", FileKind::kSymlink},
                                                                  {"fifo", FileKind::kOther},
                                                                  {"-a", FileKind::kRegular}};
  EXPECT_EQ(seen, expected);
  std::optional<platform::DirectoryItem> after;
  EXPECT_EQ(fs.ReadDirectory(dir, after), err::kFileNotOpen);
}

// --- Fault injection ---------------------------------------------------------------------

TEST_F(FakeFs, FailOperationRefusesTheNthCallAndChangesNothing) {
  fs.AddDirectory("/d");
  // 1 Create, 2 Write, 3 Close, 4 Rename, 5 Remove.
  const auto run = [&](FakeFileSystem& f) {
    std::vector<int> results;
    Handle h;
    results.push_back(platform::NumberOf(f.Open("/d/t", kCreate, h).Code()));
    results.push_back(platform::NumberOf(f.WriteAt(h, 0, std::string_view("data")).Code()));
    results.push_back(platform::NumberOf(f.Close(h).Code()));
    results.push_back(platform::NumberOf(f.RenameNoReplace("/d/t", "/d/m").Code()));
    results.push_back(platform::NumberOf(f.Remove("/d/old").Code()));
    return results;
  };
  struct Case {
    std::uint64_t n;
    int code;
    std::vector<int> results;
    std::optional<std::string> m;
  };
  const std::vector<Case> cases = {
      {1, 5, {5, 37, 37, 2, 0}, std::nullopt}, {2, 39, {0, 39, 0, 0, 0}, ""},
      {3, 31, {0, 0, 31, 0, 0}, "data"},  // the handle is released all the same
      {4, 80, {0, 0, 0, 80, 0}, std::nullopt}, {5, 5, {0, 0, 0, 0, 5}, "data"},
  };
  for (const Case& c : cases) {
    FakeFileSystem f;
    f.AddFile("/d/old", "old");
    f.FailOperation(c.n, Numbered(c.code));
    EXPECT_EQ(run(f), c.results) << "failing operation " << c.n;
    EXPECT_EQ(f.ReadFile("/d/m"), c.m) << "failing operation " << c.n;
    EXPECT_EQ(f.Exists("/d/old"), c.n == 5) << "failing operation " << c.n;
    EXPECT_EQ(f.OpenHandles(), 0u);
    EXPECT_EQ(f.OperationCount(), 5u);
    EXPECT_EQ(f.Trace()[c.n - 1].result, Numbered(c.code));
  }
}

TEST_F(FakeFs, FailNextPicksOneKindAndCanSkipSome) {
  struct Case {
    OpKind kind;
    int skip;
    int code;
    std::uint64_t failing;  // the operation number that must fail
  };
  // The run: 1 Create, 2 Write, 3 Write, 4 SyncData, 5 Close, 6 Rename, 7-9 SyncDirectory
  // (OpenDirectory, SyncDirectory, CloseDirectory), 10 Rename, 11 Remove, 12-14
  // SyncDirectory, 15 OpenDirectory, 16 ReadDirectory, 17 CloseDirectory, 18 Open, 19 Read,
  // 20 Truncate, 21 Stat, 22 StatPath, 23 Close.
  const std::vector<Case> cases = {
      {OpKind::kCreate, 0, 5, 1},          {OpKind::kWrite, 0, 39, 2},
      {OpKind::kWrite, 1, 39, 3},          {OpKind::kSyncData, 0, 31, 4},
      {OpKind::kClose, 1, 31, 23},         {OpKind::kRename, 0, 50, 6},
      {OpKind::kSyncDirectory, 1, 31, 13}, {OpKind::kRename, 1, 50, 10},
      {OpKind::kRemove, 0, 5, 11},         {OpKind::kOpenDirectory, 2, 4, 15},
      {OpKind::kReadDirectory, 0, 31, 16}, {OpKind::kCloseDirectory, 2, 31, 17},
      {OpKind::kOpen, 0, 32, 18},          {OpKind::kRead, 0, 31, 19},
      {OpKind::kTruncate, 0, 5, 20},       {OpKind::kStat, 0, 31, 21},
      {OpKind::kStatPath, 0, 2, 22},
  };
  const std::map<OpKind, std::uint64_t> more_than_once = {
      {OpKind::kWrite, 2},         {OpKind::kClose, 2},          {OpKind::kSyncDirectory, 2},
      {OpKind::kOpenDirectory, 3}, {OpKind::kCloseDirectory, 3}, {OpKind::kRename, 2},
  };
  for (const Case& c : cases) {
    FakeFileSystem f;
    f.AddFile("/d/x", "");
    f.FailNext(c.kind, Numbered(c.code), c.skip);
    Handle h;
    platform::FileInfo info;
    char b[8];
    std::size_t got = 0;
    std::optional<platform::DirectoryItem> item;
    platform::FileSystem::DirHandle dir;
    // What each call returned is checked below, in the trace.
    constexpr platform::IgnoreReason kInTrace = "the trace holds it";
    platform::Ignore(f.Open("/d/t", kCreate, h), kInTrace);
    platform::Ignore(f.WriteAt(h, 0, std::string_view("ab")), kInTrace);
    platform::Ignore(f.WriteAt(h, 2, std::string_view("cd")), kInTrace);
    platform::Ignore(f.SyncData(h), kInTrace);
    platform::Ignore(f.Close(h), kInTrace);
    platform::Ignore(f.RenameNoReplace("/d/t", "/d/u"), kInTrace);
    platform::Ignore(f.SyncDirectory("/d"), kInTrace);
    platform::Ignore(f.RenameNoReplace("/d/u", "/d/v"), kInTrace);
    platform::Ignore(f.Remove("/d/x"), kInTrace);
    platform::Ignore(f.SyncDirectory("/d"), kInTrace);
    platform::Ignore(f.OpenDirectory("/d", dir), kInTrace);
    platform::Ignore(f.ReadDirectory(dir, item), kInTrace);
    platform::Ignore(f.CloseDirectory(dir), kInTrace);
    platform::Ignore(f.Open("/d/v", kReadWrite, h), kInTrace);
    platform::Ignore(f.ReadAt(h, 0, b, got), kInTrace);
    platform::Ignore(f.Truncate(h, 1), kInTrace);
    platform::Ignore(f.Stat(h, info), kInTrace);
    platform::Ignore(f.StatPath("/d/v", info), kInTrace);
    platform::Ignore(f.Close(h), kInTrace);
    const std::string name(OpKindName(c.kind));
    ASSERT_EQ(f.OperationCount(), 23u) << name;
    for (const TraceEntry& entry : f.Trace()) {
      if (entry.number == c.failing) {
        EXPECT_EQ(entry.result, Numbered(c.code)) << name << "\n" << f.TraceText();
        EXPECT_EQ(entry.kind, c.kind) << name;
      } else if (entry.result != err::kNone) {
        // Only what follows from the one failure may fail too.
        EXPECT_GT(entry.number, c.failing) << name << "\n" << f.TraceText();
      }
    }
    const auto times = more_than_once.find(c.kind);
    EXPECT_EQ(f.CountOf(c.kind), times == more_than_once.end() ? 1u : times->second) << name;
  }
}

TEST_F(FakeFs, InjectedFailuresHaveNoEffect) {
  fs.AddFile("/d/f", "old");
  fs.AddDirectory("/d/out");
  const Handle h = OpenOk("/d/f", kReadWrite);
  fs.FailNext(OpKind::kWrite, err::kDiskFull);
  EXPECT_EQ(fs.WriteAt(h, 0, std::string_view("new")), err::kDiskFull);
  fs.FailNext(OpKind::kTruncate, err::kAccessDenied);
  EXPECT_EQ(fs.Truncate(h, 0), err::kAccessDenied);
  EXPECT_EQ(fs.ReadFile("/d/f"), "old");
  fs.FailNext(OpKind::kSyncData, err::kGeneralFailure);
  Write(h, 0, "new");
  EXPECT_EQ(fs.SyncData(h), err::kGeneralFailure);
  Close(h);
  fs.FailNext(OpKind::kRename, err::kGeneralFailure);
  EXPECT_EQ(fs.RenameNoReplace("/d/f", "/d/out/f"), err::kGeneralFailure);
  fs.FailNext(OpKind::kRemove, err::kAccessDenied);
  EXPECT_EQ(fs.Remove("/d/f"), err::kAccessDenied);
  fs.FailNext(OpKind::kSyncDirectory, err::kGeneralFailure);
  EXPECT_EQ(fs.SyncDirectory("/d"), err::kGeneralFailure);
  EXPECT_EQ(fs.List("/d/out"), std::vector<std::string>{});
  // The failed SyncData made nothing durable.
  fs.Reboot();
  EXPECT_EQ(fs.ReadFile("/d/f"), "old");
}

TEST_F(FakeFs, TraceShowsEveryOperationWithItsPathAndResult) {
  fs.AddFile("/d/f", "abc");
  Close(OpenOk("/d/f", kRead));
  EXPECT_EQ(fs.RenameNoReplace("/d/f", "/d/f"), err::kFileExists);
  EXPECT_EQ(fs.TraceText(),
            "   1 Open /d/f -> 0\n"
            "   2 Close /d/f -> 0\n"
            "   3 Rename /d/f /d/f -> 80\n");
}

TEST_F(FakeFs, EveryOperationKindHasItsOwnName) {
  std::set<std::string_view> names;
  // Goes by number, so the kinds must be consecutive from 0 and kOpKindCount must keep step with
  // them.
  for (std::size_t i = 0; i < kOpKindCount; ++i) {
    const std::string_view name = OpKindName(static_cast<OpKind>(i));
    EXPECT_NE(name, "?") << i;
    // The insertion fails on a repeat, so two kinds with one name would be found here; they could
    // not be told apart in a trace.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

TEST_F(FakeFs, CallsThroughAHandleAreTracedByTheHandlesPathAndTheName) {
  fs.AddFile("/in/m", "abc");
  fs.AddFile("/in/taken", "");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectoryAt(kHere, "/in", platform::LastLink::kRefuse, dir), err::kNone);
  Handle h;
  ASSERT_EQ(fs.OpenAt(dir, "m", kRead, h), err::kNone);
  EXPECT_EQ(fs.RenameAt(dir, "m", dir, "-m"), err::kNone);
  const platform::Result taken = fs.RenameAt(dir, "-m", dir, "taken");
  EXPECT_EQ(taken, err::kFileExists);
  EXPECT_EQ(taken.System().number, EEXIST);
  fs.FailNext(OpKind::kSyncDirectory, err::kDiskFull);
  const platform::Result full = fs.SyncDirectoryAt(dir);
  EXPECT_EQ(full, err::kDiskFull);
  EXPECT_EQ(full.System().number, ENOSPC);
  EXPECT_EQ(full.System().words, "No space left on device");
  Close(h);
  EXPECT_EQ(fs.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(fs.TraceText(),
            "   1 OpenDirectory /in -> 0\n"
            "   2 Open /in/m -> 0\n"
            "   3 Rename /in/m /in/-m -> 0\n"
            "   4 Rename /in/-m /in/taken -> 80\n"
            "   5 SyncDirectory /in -> 39\n"
            "   6 Close /in/m -> 0\n"
            "   7 CloseDirectory /in -> 0\n");
}

// --- Race hooks and another process ------------------------------------------------------

TEST_F(FakeFs, HooksRunJustBeforeTheirOperationTakesEffect) {
  fs.AddFile("/in/m", "first");
  const platform::FileInfo original = *fs.Facts("/in/m");
  // The second StatPath: after it is counted, before it looks.
  fs.BeforeNext(
      OpKind::kStatPath, [](FakeFileSystem& f) { f.ReplaceFile("/in/m", "second"); }, 1);
  platform::FileInfo info;
  ASSERT_EQ(fs.StatPath("/in/m", info), err::kNone);
  EXPECT_EQ(info.id, original.id);
  ASSERT_EQ(fs.StatPath("/in/m", info), err::kNone);
  EXPECT_NE(info.id, original.id);
  EXPECT_EQ(fs.ReadFile("/in/m"), "second");
  // By number, and once only; an injected fault still refuses the operation.
  fs.BeforeOperation(fs.OperationCount() + 2,
                     [](FakeFileSystem& f) { f.AppendToFile("/in/m", " and more"); });
  fs.FailOperation(fs.OperationCount() + 2, err::kGeneralFailure);
  ASSERT_EQ(fs.StatPath("/in/m", info), err::kNone);
  EXPECT_EQ(info.size, 6u);
  EXPECT_EQ(fs.StatPath("/in/m", info), err::kGeneralFailure);
  ASSERT_EQ(fs.StatPath("/in/m", info), err::kNone);
  EXPECT_EQ(info.size, 15u);
  // Inside a hook the test is another process: the program's own calls are a mistake.
  fs.BeforeNext(OpKind::kStatPath, [](FakeFileSystem& f) {
    platform::FileInfo ignored;
    static_cast<void>(f.StatPath("/in/m", ignored));
  });
  EXPECT_THROW(static_cast<void>(fs.StatPath("/in/m", info)), std::logic_error);
  // After a crash nobody acts any more.
  bool ran = false;
  fs.BeforeNext(OpKind::kRemove, [&ran](FakeFileSystem&) { ran = true; });
  fs.CrashAfter(fs.OperationCount());
  EXPECT_EQ(fs.Remove("/in/m"), err::kGeneralFailure);
  EXPECT_FALSE(ran);
}

TEST_F(FakeFs, AnotherProcessChangesFilesWithoutTakingLocks) {
  fs.AddFile("/in/m", "old");
  fs.SetFacts("/in/m", 0640, 1000, 1000);
  const Handle leased = OpenOk("/in/m", kRead);
  ASSERT_EQ(fs.TakeLease(leased), err::kNone);
  fs.LockByOtherProcess("/in");
  // An editor's save: a new file under the name, the open one keeps its bytes, no name,
  // and its lease; the new one keeps the old one's permissions.
  fs.ReplaceFile("/in/m", "new");
  EXPECT_EQ(ReadAll(leased), "old");
  platform::FileInfo held;
  ASSERT_EQ(fs.Stat(leased, held), err::kNone);
  EXPECT_EQ(held.links, 0u);
  EXPECT_FALSE(fs.LeaseBroken(leased));
  EXPECT_EQ(fs.Facts("/in/m")->mode, 0640u);
  EXPECT_NE(fs.Facts("/in/m")->id, held.id);
  Close(leased);
  // An append: the same file, longer and later, and its lease is broken.
  const Handle reader = OpenOk("/in/m", kRead);
  ASSERT_EQ(fs.TakeLease(reader), err::kNone);
  const platform::FileInfo before = *fs.Facts("/in/m");
  fs.AppendToFile("/in/m", "er");
  const platform::FileInfo after = *fs.Facts("/in/m");
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.size, 5u);
  EXPECT_GT(after.modified_ns, before.modified_ns);
  EXPECT_TRUE(fs.LeaseBroken(reader));
  // A writer that stays: no lease until it is gone.
  fs.OpenForWritingByOther("/in/m");
  EXPECT_EQ(fs.TakeLease(reader), err::kLocked);
  fs.CloseWritersByOther();
  EXPECT_EQ(fs.TakeLease(reader), err::kNone);
  Close(reader);
  // Renames and removals of any entry, replacing as rename(2) does.
  fs.AddFile("/in/other", "other");
  fs.RenameEntry("/in/other", "/in/m");
  EXPECT_EQ(fs.ReadFile("/in/m"), "other");
  fs.RenameEntry("/in", "/was-in");
  EXPECT_EQ(fs.List("/was-in"), std::vector<std::string>{"m"});
  EXPECT_FALSE(fs.Exists("/in"));
  fs.RemoveEntry("/was-in/m");
  EXPECT_TRUE(fs.List("/was-in").empty());
  EXPECT_THROW(fs.RemoveEntry("/was-in/m"), std::invalid_argument);
  // All of it is durable at once.
  fs.Reboot();
  EXPECT_TRUE(fs.Exists("/was-in"));
  EXPECT_FALSE(fs.Exists("/in"));
}

TEST_F(FakeFs, AHandleKeepsItsDirectoryThroughRenamesAndRemoval) {
  fs.AddFile("/in/m", "mine");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectoryAt(kHere, "/in", platform::LastLink::kRefuse, dir), err::kNone);
  fs.RenameEntry("/in", "/gone");
  fs.AddFile("/elsewhere/m", "theirs");
  fs.AddSymlink("/in", "/elsewhere");
  Handle h;
  ASSERT_EQ(fs.OpenAt(dir, "m", kRead, h), err::kNone);
  EXPECT_EQ(ReadAll(h), "mine");
  Close(h);
  ASSERT_EQ(fs.OpenAt(dir, "../elsewhere/m", kRead, h), err::kNone);  // ".." is the real parent
  EXPECT_EQ(ReadAll(h), "theirs");
  Close(h);
  // A removed directory takes no new names.
  fs.RemoveEntry("/gone/m");
  fs.RemoveEntry("/gone");
  EXPECT_EQ(fs.OpenAt(dir, "new", kCreate, h), err::kFileNotFound);
  EXPECT_EQ(fs.MakeDirectoryAt(dir, "sub"), err::kFileNotFound);
  EXPECT_EQ(fs.CloseDirectory(dir), err::kNone);
}

TEST_F(FakeFs, MountsDeclareWhatTheirOptionsGive) {
  fs.Mount("/fat", MountOptions{.rename_noreplace = false,
                                .leases = false,
                                .hard_links = false,
                                .keeps_modes = false,
                                .name_max = 12,
                                .file_system_sync_refused = true});
  fs.AddFile("/fat/m", "x");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectoryAt(kHere, "/fat", platform::LastLink::kRefuse, dir), err::kNone);
  EXPECT_EQ(fs.CapabilitiesOf(dir), (platform::Capabilities{.name_max = 12}));
  EXPECT_EQ(fs.CapabilitiesOf(kHere),
            (platform::Capabilities{.renames_without_replacing = true,
                                    .hard_links = true,
                                    .leases = platform::LeaseKind::kBrokenByWriters,
                                    .syncs_whole_file_system = true,
                                    .keeps_modes_and_owners = true}));
  const Handle h = OpenOk("/fat/m", kRead);
  EXPECT_EQ(fs.TakeLease(h), err::kNotSupported);
  EXPECT_EQ(fs.SetMode(h, 0644), err::kNotSupported);
  EXPECT_THROW(fs.AddLink("/fat/m", "/fat/n"), std::invalid_argument);
  Close(h);
  Handle created;
  EXPECT_EQ(fs.OpenAt(dir, "123456789012", kCreate, created), err::kNone);
  Close(created);
  EXPECT_EQ(fs.OpenAt(dir, "1234567890123", kCreate, created), err::kNameTooLong);
  EXPECT_EQ(fs.CloseDirectory(dir), err::kNone);
}

// Not root: another owner's file can be read, but not given modes or leases.
TEST_F(FakeFs, WithoutThePrivilegeAnotherOwnersFileIsLeftAlone) {
  fs.AddFile("/in/theirs", "x");
  fs.SetFacts("/in/theirs", 0644, 2000, 2000);
  fs.AddFile("/in/mine", "x");
  EXPECT_FALSE(fs.CanChangeOwner());
  EXPECT_EQ(fs.Facts("/in/mine")->owner, 1000u);
  const Handle theirs = OpenOk("/in/theirs", kRead);
  const Handle mine = OpenOk("/in/mine", kRead);
  const auto refusals = [&] {
    return std::vector<int>{platform::NumberOf(fs.SetMode(theirs, 0600).Code()),
                            platform::NumberOf(fs.TakeLease(theirs).Code()),
                            platform::NumberOf(fs.SetOwner(mine, 2000, 2000).Code())};
  };
  EXPECT_EQ(refusals(), (std::vector<int>{5, 5, 5}));
  // The owner may keep a file its own, with its own group.
  EXPECT_EQ(fs.SetOwner(mine, 1000, 1000), err::kNone);
  fs.SetPrivileged(true);
  EXPECT_EQ(refusals(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(fs.Facts("/in/mine")->owner, 2000u);
  Close(theirs);
  Close(mine);
}

// --- The crash model ---------------------------------------------------------------------

// Modes and owners are written with the file system's journal, which a directory
// sync commits; a data sync alone need not.
TEST_F(FakeFs, FactsOfAFileAreDurableOnlyAfterADirectorySync) {
  for (const bool sync_a_directory : {false, true}) {
    FakeFileSystem f;
    f.AddDirectory("/out");
    f.AddDirectory("/elsewhere");
    Handle h;
    ASSERT_EQ(f.Open("/out/new", kCreate, h), err::kNone);
    ASSERT_EQ(f.SyncDirectory("/out"), err::kNone);
    ASSERT_EQ(f.SetMode(h, 0644), err::kNone);
    ASSERT_EQ(f.SyncData(h), err::kNone);
    ASSERT_EQ(f.Close(h), err::kNone);
    if (sync_a_directory) {
      ASSERT_EQ(f.SyncDirectory("/elsewhere"), err::kNone);
    }
    f.Reboot();
    ASSERT_TRUE(f.Exists("/out/new"));
    EXPECT_EQ(f.Facts("/out/new")->mode, sync_a_directory ? 0644u : 0600u);
  }
}

struct NewFileCase {
  const char* what;
  bool sync_data;
  bool sync_directory;
  // An empty optional means that the name is gone; an empty string means that the name is there
  // without its bytes, the dangerous case for a reader.
  std::optional<std::string> after_reboot;
};

TEST_F(FakeFs, ANewFileSurvivesOnlyWhatWasSynced) {
  const std::vector<NewFileCase> cases = {
      {"nothing synced", false, false, std::nullopt},
      {"data synced, name not", true, false, std::nullopt},
      {"name synced, data not", false, true, ""},
      {"both synced", true, true, "message"},
  };
  for (const NewFileCase& c : cases) {
    FakeFileSystem f;
    f.AddDirectory("/d");
    Handle h;
    ASSERT_EQ(f.Open("/d/new", kCreate, h), err::kNone);
    ASSERT_EQ(f.WriteAt(h, 0, std::string_view("message")), err::kNone);
    if (c.sync_data) {
      ASSERT_EQ(f.SyncData(h), err::kNone);
    }
    ASSERT_EQ(f.Close(h), err::kNone);
    if (c.sync_directory) {
      ASSERT_EQ(f.SyncDirectory("/d"), err::kNone);
    }
    EXPECT_EQ(f.ReadFile("/d/new"), "message") << c.what;
    f.Reboot();
    EXPECT_EQ(f.ReadFile("/d/new"), c.after_reboot) << c.what;
  }
}

TEST_F(FakeFs, DataWrittenAfterTheLastSyncIsLost) {
  fs.AddFile("/f", "durable");
  const Handle h = OpenOk("/f", kReadWrite);
  Write(h, 0, "DURABLE");
  ASSERT_EQ(fs.SyncData(h), err::kNone);
  Write(h, 7, " and more");
  ASSERT_EQ(fs.Truncate(h, 3), err::kNone);
  Close(h);
  fs.Reboot();
  EXPECT_EQ(fs.ReadFile("/f"), "DURABLE");
}

TEST_F(FakeFs, SetUpFilesAreDurable) {
  fs.AddFile("/in/1.MSG", "one");
  fs.AddSymlink("/in/link", "/in/1.MSG");
  fs.AddOther("/in/fifo");
  fs.AddLink("/in/1.MSG", "/in/second");
  fs.Mount("/out", MountOptions{.rename_noreplace = false});
  fs.AddFile("/out/x", "x");
  fs.Reboot();
  EXPECT_EQ(fs.ReadFile("/in/1.MSG"), "one");
  EXPECT_EQ(fs.List("/in"), (std::vector<std::string>{"1.MSG", "link", "fifo", "second"}));
  EXPECT_EQ(fs.Facts("/in/second")->id, fs.Facts("/in/1.MSG")->id);
  EXPECT_EQ(fs.Facts("/in/second")->links, 2u);
  EXPECT_EQ(fs.ReadFile("/out/x"), "x");
  EXPECT_EQ(fs.RenameNoReplace("/out/x", "/out/y"), err::kNotSupported);  // the mount stays
}

struct NameCase {
  const char* what;
  std::function<void(FakeFileSystem&)> change;
  // Synced in this order after the change and before the reboot.
  std::vector<std::string> synced_dirs;
  std::vector<std::string> in_names;
  std::vector<std::string> out_names;
};

// The message /in/m ("text", durable) and what becomes of its names.
TEST_F(FakeFs, NamesAreDurableOnlyWhereTheirDirectoryWasSynced) {
  const auto rename = [](FakeFileSystem& f) {
    ASSERT_EQ(f.RenameNoReplace("/in/m", "/out/-m"), err::kNone);
  };
  const auto remove = [](FakeFileSystem& f) { ASSERT_EQ(f.Remove("/in/m"), err::kNone); };
  const std::vector<NameCase> cases = {
      {"rename, both synced", rename, {"/in", "/out"}, {}, {"-m"}},
      // A rename between directories is one step of the journal: it reaches the disk whole
      // with either directory.
      {"rename, target synced", rename, {"/out"}, {}, {"-m"}},
      {"rename, source synced", rename, {"/in"}, {}, {"-m"}},
      {"rename, no sync", rename, {}, {"m"}, {}},
      {"remove, no sync: the name is back", remove, {}, {"m"}, {}},
      {"remove, synced", remove, {"/in"}, {}, {}},
  };
  for (const NameCase& c : cases) {
    FakeFileSystem f;
    f.AddFile("/in/m", "text");
    f.AddDirectory("/out");
    c.change(f);
    for (const std::string& dir : c.synced_dirs)
      ASSERT_EQ(f.SyncDirectory(dir), err::kNone);
    f.Reboot();
    EXPECT_EQ(f.List("/in"), c.in_names) << c.what;
    EXPECT_EQ(f.List("/out"), c.out_names) << c.what;
    for (const std::string& name : c.in_names)
      EXPECT_EQ(f.ReadFile("/in/" + name), "text");
    for (const std::string& name : c.out_names)
      EXPECT_EQ(f.ReadFile("/out/" + name), "text");
  }
}

// The message /in/m ("text") replaces the durable /out/-m ("old"), or /out/.tmp ("text")
// does within its directory: what a reboot brings back of each name.
TEST_F(FakeFs, ARenameThatReplacesIsDurableAsAnyRename) {
  struct Case {
    const char* what;
    std::string from;
    std::vector<std::string> synced_dirs;
    std::vector<std::string> written_back;
    std::map<std::string, std::string> after_reboot;
  };
  const std::vector<Case> cases = {
      {"between directories, no sync",
       "/in/m",
       {},
       {},
       {{"/in/m", "text"}, {"/out/.tmp", "text"}, {"/out/-m", "old"}}},
      {"between directories, target synced",
       "/in/m",
       {"/out"},
       {},
       {{"/out/.tmp", "text"}, {"/out/-m", "text"}}},
      {"between directories, source synced",
       "/in/m",
       {"/in"},
       {},
       {{"/out/.tmp", "text"}, {"/out/-m", "text"}}},
      {"between directories, source written back",
       "/in/m",
       {},
       {"/in"},
       {{"/out/.tmp", "text"}, {"/out/-m", "text"}}},
      {"within a directory, no sync",
       "/out/.tmp",
       {},
       {},
       {{"/in/m", "text"}, {"/out/.tmp", "text"}, {"/out/-m", "old"}}},
      {"within a directory, synced",
       "/out/.tmp",
       {"/out"},
       {},
       {{"/in/m", "text"}, {"/out/-m", "text"}}},
  };
  for (const Case& c : cases) {
    FakeFileSystem f;
    f.AddFile("/in/m", "text");
    f.AddFile("/out/.tmp", "text");
    f.AddFile("/out/-m", "old");
    ASSERT_EQ(f.RenameReplacingAt(kHere, c.from, kHere, "/out/-m"), err::kNone) << c.what;
    EXPECT_EQ(f.ReadFile("/out/-m"), "text") << c.what;
    for (const std::string& dir : c.synced_dirs)
      ASSERT_EQ(f.SyncDirectory(dir), err::kNone);
    f.Reboot(c.written_back);
    std::map<std::string, std::string> found;
    for (const char* dir : {"/in", "/out"}) {
      for (const std::string& name : f.List(dir)) {
        const std::string path = std::string(dir) + "/" + name;
        found[path] = f.ReadFile(path).value_or("?");
      }
    }
    EXPECT_EQ(found, c.after_reboot) << c.what;
  }
}

TEST_F(FakeFs, ADurableNameBringsBackTheDurableContentOfItsFile) {
  fs.AddFile("/in/m", "old");
  fs.AddLink("/in/m", "/in/second");
  fs.AddDirectory("/out");
  const Handle h = OpenOk("/in/m", kReadWrite);
  Write(h, 0, "new");  // never synced
  Close(h);
  ASSERT_EQ(fs.RenameNoReplace("/in/m", "/out/m"), err::kNone);
  ASSERT_EQ(fs.SyncDirectory("/out"), err::kNone);
  fs.Reboot();
  EXPECT_FALSE(fs.Exists("/in/m"));
  EXPECT_EQ(fs.ReadFile("/in/second"), "old");
  EXPECT_EQ(fs.ReadFile("/out/m"), "old");
  // Both names are one file again after the reboot.
  platform::FileInfo a, b;
  ASSERT_EQ(fs.StatPath("/in/second", a), err::kNone);
  ASSERT_EQ(fs.StatPath("/out/m", b), err::kNone);
  EXPECT_EQ(a.id, b.id);
}

TEST_F(FakeFs, CrashAfterRefusesEveryLaterOperation) {
  fs.AddDirectory("/d");
  fs.AddFile("/d/old", "old");
  fs.CrashAfter(3);
  Handle h = OpenOk("/d/f", kCreate);     // 1
  Write(h, 0, "data");                    // 2
  ASSERT_EQ(fs.SyncData(h), err::kNone);  // 3
  EXPECT_FALSE(fs.Crashed());
  EXPECT_EQ(fs.SyncDirectory("/d"), err::kGeneralFailure);  // 4: the machine is gone
  EXPECT_TRUE(fs.Crashed());
  EXPECT_EQ(fs.Remove("/d/old"), err::kGeneralFailure);
  EXPECT_EQ(fs.RenameNoReplace("/d/f", "/d/g"), err::kGeneralFailure);
  EXPECT_EQ(fs.WriteAt(h, 0, std::string_view("more")), err::kGeneralFailure);
  EXPECT_EQ(OpenWith(fs, "/d/old", kRead), err::kGeneralFailure);
  EXPECT_EQ(fs.Close(h), err::kGeneralFailure);
  EXPECT_EQ(fs.List("/d"), (std::vector<std::string>{"old", "f"}));
  EXPECT_EQ(fs.ReadFile("/d/f"), "data");
  fs.Reboot();
  EXPECT_FALSE(fs.Crashed());
  EXPECT_EQ(fs.List("/d"), std::vector<std::string>{"old"});  // "f" was never made durable
  // The machine works again.
  CreateFile("/d/f", "again");
  EXPECT_EQ(fs.ReadFile("/d/f"), "again");
}

TEST_F(FakeFs, RebootDropsHandlesAndLocks) {
  fs.AddFile("/f", "abc");
  const Handle h = OpenOk("/f", kLocked);
  fs.LockByOtherProcess("/f");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(fs.OpenDirectory("/", dir), err::kNone);
  fs.Reboot();
  EXPECT_FALSE(fs.IsLocked("/f"));
  EXPECT_EQ(fs.OpenHandles(), 0u);
  EXPECT_EQ(fs.Close(h), err::kFileNotOpen);
  std::optional<platform::DirectoryItem> item;
  EXPECT_EQ(fs.ReadDirectory(dir, item), err::kFileNotOpen);
  Close(OpenOk("/f", kLocked));
}

TEST_F(FakeFs, KillDropsTheProgramsHandlesAndKeepsEverythingElse) {
  fs.AddDirectory("/d");
  Handle h = OpenOk("/d/f", kCreate);
  Write(h, 0, "never synced");
  fs.LockByOtherProcess("/d");
  // Stops the program at this very point. Kill must lift the stop as well: the Close below reports
  // "not open" and not the error of a crashed machine, and the last open works.
  fs.CrashAfter(fs.OperationCount());
  fs.Kill();
  EXPECT_FALSE(fs.Crashed());
  EXPECT_EQ(fs.OpenHandles(), 0u);
  EXPECT_EQ(fs.Close(h), err::kFileNotOpen);
  EXPECT_EQ(fs.ReadFile("/d/f"), "never synced") << "a kill loses nothing the system holds";
  EXPECT_TRUE(fs.IsLocked("/d")) << "another process's lock stays";
  Close(OpenOk("/d/f", kLocked));
}

TEST_F(FakeFs, ReportAfterDoingCarriesTheOperationOutAndReportsTheCode) {
  fs.AddFile("/d/a", "a");
  fs.AddFile("/d/b", "b");
  fs.ReportAfterDoing(OpKind::kRemove, err::kFileNotFound, /*skip=*/1);
  EXPECT_EQ(fs.Remove("/d/a"), err::kNone);
  const platform::Result lost = fs.Remove("/d/b");
  EXPECT_EQ(lost, err::kFileNotFound);
  EXPECT_FALSE(fs.Exists("/d/b")) << "removed all the same";
  EXPECT_EQ(lost.System().number, ENOENT);
}

TEST_F(FakeFs, RenameReplacingIsCountedTracedRefusedAndReportedLikeTheOthers) {
  fs.AddFile("/d/a", "A");
  fs.AddFile("/d/b", "B");
  const auto replace = [&] { return fs.RenameReplacingAt(kHere, "/d/a", kHere, "/d/b"); };
  fs.FailNext(OpKind::kRenameReplacing, err::kAccessDenied);
  EXPECT_EQ(replace(), err::kAccessDenied);
  EXPECT_EQ(fs.ReadFile("/d/b"), "B") << "refused, it changed nothing";
  bool ran = false;
  fs.BeforeNext(OpKind::kRenameReplacing, [&ran](FakeFileSystem& f) {
    ran = true;
    EXPECT_EQ(f.ReadFile("/d/b"), "B");
  });
  fs.ReportAfterDoing(OpKind::kRenameReplacing, err::kGeneralFailure);
  EXPECT_EQ(replace(), err::kGeneralFailure);
  EXPECT_TRUE(ran);
  EXPECT_EQ(fs.ReadFile("/d/b"), "A") << "carried out, its reply lost";
  EXPECT_FALSE(fs.Exists("/d/a"));
  fs.AddFile("/d/a", "again");
  fs.CrashAfter(fs.OperationCount());
  EXPECT_EQ(replace(), err::kGeneralFailure);
  EXPECT_EQ(fs.ReadFile("/d/b"), "A");
  EXPECT_EQ(fs.CountOf(OpKind::kRenameReplacing), 3u);
  EXPECT_EQ(fs.CountOf(OpKind::kRename), 0u);
  EXPECT_EQ(fs.TraceText(),
            "   1 RenameReplacing /d/a /d/b -> 5\n"
            "   2 RenameReplacing /d/a /d/b -> 31\n"
            "   3 RenameReplacing /d/a /d/b -> 31\n");
}

TEST_F(FakeFs, BirthTimesAndInodesThatAMountGivesOutAgain) {
  fakes::MountOptions reusing;
  reusing.reuse_inodes = true;
  fs.Mount("/r", reusing);
  fs.AddFile("/r/a", "same");
  const platform::FileInfo a = *fs.Facts("/r/a");
  EXPECT_NE(a.born_ns, 0);
  // Keeps the inode in use after its name is gone, so the first new file cannot be given the
  // number.
  Handle held = OpenOk("/r/a", kRead);
  fs.RemoveEntry("/r/a");
  fs.AddFile("/r/b", "same");
  EXPECT_NE(fs.Facts("/r/b")->id, a.id) << "an open file keeps its inode";
  Close(held);
  fs.AddFile("/r/c", "same");
  // Makes the modification times equal on purpose. Now id, contents and time all match those of
  // the removed file, and a comparison of these alone would take one for the other.
  fs.SetModified("/r/c", a.modified_ns);
  const platform::FileInfo c = *fs.Facts("/r/c");
  EXPECT_EQ(c.id, a.id) << "freed, its number goes to the next file";
  EXPECT_EQ(c.modified_ns, a.modified_ns);
  EXPECT_GT(c.born_ns, a.born_ns) << "the birth time tells them apart";
  fakes::MountOptions no_birth;
  no_birth.birth_times = false;
  fs.Mount("/fat", no_birth);
  fs.AddFile("/fat/x", "x");
  // Zero stands for "not known" on such a mount, so it must not be compared as a time.
  EXPECT_EQ(fs.Facts("/fat/x")->born_ns, 0);
}

TEST_F(FakeFs, NoOpSyncsMakeNothingDurable) {
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> setting;
    std::optional<std::string> after_reboot;
  };
  const std::vector<Case> cases = {
      {"syncs work", [](FakeFileSystem&) {}, "data"},
      {"no data sync", [](auto& f) { f.SetSyncIsNoOp(OpKind::kSyncData, true); }, ""},
      {"no directory sync", [](auto& f) { f.SetSyncIsNoOp(OpKind::kSyncDirectory, true); },
       std::nullopt},
      {"no sync of /out",
       [](auto& f) {
         f.SetSyncNoOpFilter([](OpKind kind, const std::string& path) {
           return kind == OpKind::kSyncDirectory && path == "/out";
         });
       },
       std::nullopt},
      {"no sync of another directory",
       [](auto& f) {
         f.SetSyncNoOpFilter([](OpKind, const std::string& path) { return path == "/in"; });
       },
       "data"},
      {"no-op switched off again",
       [](auto& f) {
         f.SetSyncIsNoOp(OpKind::kSyncData, true);
         f.SetSyncIsNoOp(OpKind::kSyncData, false);
       },
       "data"},
  };
  for (const Case& c : cases) {
    FakeFileSystem f;
    f.AddDirectory("/in");
    f.AddDirectory("/out");
    c.setting(f);
    Handle h;
    ASSERT_EQ(f.Open("/out/f", kCreate, h), err::kNone);
    ASSERT_EQ(f.WriteAt(h, 0, std::string_view("data")), err::kNone);
    EXPECT_EQ(f.SyncData(h), err::kNone) << c.what;  // a no-op sync still says it succeeded
    ASSERT_EQ(f.Close(h), err::kNone);
    EXPECT_EQ(f.SyncDirectory("/out"), err::kNone) << c.what;
    f.Reboot();
    EXPECT_EQ(f.ReadFile("/out/f"), c.after_reboot) << c.what;
  }
}

// The way the crash tests of the move use the fake: crash after every operation of a
// careful publish, reboot, and check that the target is absent or complete. With any one
// sync made a no-op, some crash point must break that, or the model would not catch a
// missing sync.
class CarefulPublish : public ::testing::Test {
 protected:
  // Source and export hold the same text, so "whole" is a plain comparison for both.
  static constexpr std::string_view kText = "To: INTERNET: someone@example.com\r\nbody\r\n";

  // Write a temporary file, sync it, rename it to its final name, sync the directory, then
  // remove the source and sync its directory.
  static void Publish(FakeFileSystem& f) {
    Handle h;
    if (f.Open("/out/.tmp", kCreate, h) != err::kNone)
      return;
    const bool written = f.WriteAt(h, 0, kText) == err::kNone && f.SyncData(h) == err::kNone;
    if (f.Close(h) != err::kNone || !written)
      return;
    if (f.RenameNoReplace("/out/.tmp", "/out/-m") != err::kNone ||
        f.SyncDirectory("/out") != err::kNone)
      return;
    if (f.Remove("/in/m") != err::kNone)
      return;
    platform::Ignore(f.SyncDirectory("/in"),
                     "the crash sweep looks at what is on disk, not at this result");
  }

  // The first crash point (0 = none) at which the message is lost or a partial export
  // shows, with `filter` deciding which syncs do nothing.
  static std::uint64_t FirstBrokenCrashPoint(
      const std::function<bool(OpKind, const std::string&)>& filter) {
    // `k` is how many operations still work. The publish takes 13, since each SyncDirectory is
    // three, so k from 0 to 12 crashes and k = 13 runs through and ends the sweep. Returning 0 for
    // "none" cannot hide a break at k = 0: nothing has been done by then and the source is whole.
    for (std::uint64_t k = 0;; ++k) {
      FakeFileSystem f;
      f.AddFile("/in/m", kText);
      f.AddDirectory("/out");
      f.SetSyncNoOpFilter(filter);
      f.CrashAfter(k);
      Publish(f);
      // Must be asked before Reboot, which clears it; afterwards the loop would take the first run
      // for one without a crash.
      const bool crashed = f.Crashed();
      f.Reboot();
      const std::optional<std::string> source = f.ReadFile("/in/m");
      const std::optional<std::string> target = f.ReadFile("/out/-m");
      // A missing file compares as unequal, so this is false both for a lost source and for a
      // damaged one.
      const bool source_whole = source == kText;
      const bool target_whole = target == kText;
      // A partial export counts as broken even while the source is whole: a reader of the output
      // directory could pick it up.
      if (target && !target_whole)
        return k;
      if (!source_whole && !target_whole)
        return k;
      // Comes after both checks, so the run without a crash is judged as well; it too goes through
      // a reboot.
      if (!crashed)
        return 0;
    }
  }
};

TEST_F(CarefulPublish, SurvivesACrashAtEveryPoint) {
  // An empty filter leaves the syncs working.
  EXPECT_EQ(FirstBrokenCrashPoint(nullptr), 0u);
}

TEST_F(CarefulPublish, EachMissingSyncIsCaughtAtSomeCrashPoint) {
  struct Case {
    const char* what;
    std::function<bool(OpKind, const std::string&)> filter;
  };
  // With the data sync gone, the break shows at k = 8: the sync of /out has just made the name
  // durable and the file behind it is empty. With the sync of /out gone, it shows at k = 12: the
  // removal from /in is durable and the export's name is not.
  const std::vector<Case> cases = {
      {"the data sync", [](OpKind kind, const std::string&) { return kind == OpKind::kSyncData; }},
      {"the sync of the output directory",
       [](OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncDirectory && path == "/out";
       }},
  };
  // Only that some point breaks is asked for, not which one, so steps may be added to the publish
  // without changing the table.
  for (const Case& c : cases)
    EXPECT_NE(FirstBrokenCrashPoint(c.filter), 0u) << c.what;
}

}  // namespace
}  // namespace mailmend::fakes
