// What every FileSystem must do, as one table of cases run against each implementation.
// Each case works only through the FileSystem interface and the environment's set-up, so
// the in-memory fake is held to exactly what the real file system does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "fs_test_env.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::platform {
namespace {

using fs_testing::FsEnv;
using fs_testing::FsFactory;
using fs_testing::ReadWholeFile;
using fs_testing::WriteNewFile;

// Each contract function gets a fresh environment, builds its files there, calls the FileSystem
// interface and checks the exact error codes and contents that come back. The functions are listed
// in kContract, and the parameterised test at the end runs each one against each factory's file
// system. Opts and ReadRange keep the cases short: one fills OpenOptions, with no lock and no
// creation unless asked, the other hides short reads. Within a case the steps depend on each
// other, so ASSERT guards results that later lines need and EXPECT the rest.
OpenOptions Opts(Access access, Lock lock = Lock::kNone, bool create = false) {
  OpenOptions options;
  options.access = access;
  options.lock = lock;
  options.create_exclusive = create;
  return options;
}

// Reads `count` bytes at `offset`, continuing short reads, stopping at the end.
std::string ReadRange(FileSystem& files, FileSystem::Handle file, std::uint64_t offset,
                      std::size_t count) {
  // The string is sized first so that ReadAt has real storage to write into; the resize at the end
  // cuts off whatever was not filled.
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // Reset on each round, so a failing read that leaves it alone ends the loop instead of
    // counting the last round's bytes again.
    std::size_t got = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns a string.
    EXPECT_EQ(files.ReadAt(file, offset + filled, std::span<char>(bytes).subspan(filled), got),
              err::kNone);
    // Zero bytes means the end of the file. Without the break, a range that runs past the end
    // would loop forever: 10 bytes at offset 12 of a 15-byte file give 3, then 0.
    if (got == 0) {
      break;
    }
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

// The directory exists and only the last name is missing, which has its own code. Asking for write
// access or a lock must not change that code, nor create the file.
void MissingFileIsFileNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env.Path("missing"), Opts(Access::kRead), file), err::kFileNotFound);
  EXPECT_EQ(files.Open(env.Path("missing"), Opts(Access::kReadWrite, Lock::kExclusive), file),
            err::kFileNotFound);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("missing"), info), err::kFileNotFound);
  EXPECT_EQ(files.Remove(env.Path("missing")), err::kFileNotFound);
}

// When a directory before the last name is missing, the code must differ from that of a missing
// file, so that callers can tell the two apart.
void MissingDirectoryOnTheWayIsPathNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env.Path("nodir/file"), Opts(Access::kRead), file), err::kPathNotFound);
  EXPECT_EQ(files.Open(env.Path("nodir/deeper/file"), Opts(Access::kRead), file),
            err::kPathNotFound);
  // Creating a file does not create the directories that lead to it.
  EXPECT_EQ(files.Open(env.Path("nodir/file"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kPathNotFound);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("nodir/file"), info), err::kPathNotFound);
  EXPECT_EQ(files.Remove(env.Path("nodir/file")), err::kPathNotFound);
}

// A regular file in the middle of a path counts the same as a missing directory, for opening and
// for creating. Listing a regular file gives this code too, whereas listing a missing name gives
// kFileNotFound, as the directory listing case checks.
void FileUsedAsDirectoryIsPathNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("plain"), "x");
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env.Path("plain/file"), Opts(Access::kRead), file), err::kPathNotFound);
  EXPECT_EQ(files.Open(env.Path("plain/file"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kPathNotFound);
  FileSystem::DirHandle dir = -1;
  EXPECT_EQ(files.OpenDirectory(env.Path("plain"), dir), err::kPathNotFound);
}

void CreateExclusiveGivesANewEmptyFile(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("new"), Opts(Access::kReadWrite, Lock::kNone, true), file),
            err::kNone);
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(files.Close(file), err::kNone);
  // Checked again by path after the close, since the new name must stay when the handle is gone.
  EXPECT_EQ(files.StatPath(env.Path("new"), info), err::kNone);
}

void CreateExclusiveNeverTouchesAnExistingName(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("taken"), "keep me");
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env.Path("taken"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kFileExists);
  // The refused open must not have truncated the file on its way to failing.
  EXPECT_EQ(ReadWholeFile(files, env.Path("taken")), "keep me");
  // Not through a dangling symbolic link either: that would create a file elsewhere.
  env.MakeSymlink(env.Path("elsewhere"), env.Path("dangling"));
  EXPECT_EQ(files.Open(env.Path("dangling"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kFileExists);
  FileInfo info;
  // The link's target must still be missing; if it existed, the open would have followed the link
  // and created it.
  EXPECT_EQ(files.StatPath(env.Path("elsewhere"), info), err::kFileNotFound);
}

// Both opens come from the same process through the same FileSystem, so the lock must belong to
// the handle. Classic POSIX record locks belong to the process and would let the second open in.
void ExclusiveLockIsRefusedWhileHeldAndFreedOnClose(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "data");
  FileSystem::Handle holder = -1;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), holder),
            err::kNone);
  FileSystem::Handle other = -1;
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kLocked);
  // Read access does not weaken the request: the lock asked for is still exclusive, so it is
  // refused as well.
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kExclusive), other),
            err::kLocked);
  // The lock is advisory: an open that asks for none still gets in.
  FileSystem::Handle reader = -1;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  EXPECT_EQ(files.Close(reader), err::kNone);
  EXPECT_EQ(files.Close(holder), err::kNone);
  // The same request that was refused above now succeeds, and the only change that matters is that
  // the holder was closed.
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kNone);
  EXPECT_EQ(files.Close(other), err::kNone);
}

// The lock must come with the open that creates the file. The name is visible to others from then
// on, so a second open that wants the lock has to be refused while the creator still has its
// handle.
void CreatingWithALockHoldsIt(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle creator = -1;
  ASSERT_EQ(files.Open(env.Path("tmp"), Opts(Access::kWrite, Lock::kExclusive, true), creator),
            err::kNone);
  FileSystem::Handle other = -1;
  EXPECT_EQ(files.Open(env.Path("tmp"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kLocked);
  EXPECT_EQ(files.Close(creator), err::kNone);
}

// Opening never follows a link in the last place, with or without a lock, even though the target
// exists and could be read. StatPath on the link succeeds and describes the link itself.
void SymlinkAsLastComponentIsRefused(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("target"), "secret");
  env.MakeSymlink(env.Path("target"), env.Path("link"));
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env.Path("link"), Opts(Access::kRead), file), err::kAccessDenied);
  EXPECT_EQ(files.Open(env.Path("link"), Opts(Access::kReadWrite, Lock::kExclusive), file),
            err::kAccessDenied);
  FileInfo info;
  ASSERT_EQ(files.StatPath(env.Path("link"), info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kSymlink);
  FileInfo target;
  ASSERT_EQ(files.StatPath(env.Path("target"), target), err::kNone);
  // Different ids show that StatPath looked at the link; had it followed the link, both would
  // carry the target's id.
  EXPECT_NE(info.id, target.id);
  // Removing the link leaves what it points to.
  EXPECT_EQ(files.Remove(env.Path("link")), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("target")), "secret");
}

void ReadAndWriteAtOffsets(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("f"), Opts(Access::kReadWrite, Lock::kNone, true), file),
            err::kNone);
  // The string_view leaves out the literal's closing NUL. A bare literal would turn into a span
  // over its whole array and write one byte more.
  EXPECT_EQ(files.WriteAt(file, 0, std::string_view("hello")), err::kNone);
  // Starts past the end: bytes 0 to 4 hold "hello", 5 to 9 become a gap that must read as zeros,
  // and 10 to 14 hold "world", which gives the size of 15.
  EXPECT_EQ(files.WriteAt(file, 10, std::string_view("world")), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.size, 15u);
  // The length is given because the text has NULs inside; without it the string would stop after
  // "hello".
  EXPECT_EQ(ReadRange(files, file, 0, 15), std::string("hello\0\0\0\0\0world", 15));
  EXPECT_EQ(ReadRange(files, file, 12, 10), "rld");
  EXPECT_EQ(ReadRange(files, file, 15, 4), "");
  // Reading at the end or far beyond it is no error, just zero bytes.
  EXPECT_EQ(ReadRange(files, file, 1000, 4), "");
  // Overwrites in place: "el" at offsets 1 and 2 becomes "EL" and the size stays 15. The empty
  // write after it must succeed and change nothing.
  EXPECT_EQ(files.WriteAt(file, 1, std::string_view("EL")), err::kNone);
  EXPECT_EQ(files.WriteAt(file, 3, std::string_view("")), err::kNone);
  EXPECT_EQ(files.SyncData(file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("f")), std::string("hELlo\0\0\0\0\0world", 15));
}

// The limit comes from the access the handle was opened with, not from the file: the same file is
// opened first for reading, then for writing, and each handle is refused the other operation.
void HandlesKeepToTheirAccess(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("ro"), "abc");
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("ro"), Opts(Access::kRead), file), err::kNone);
  EXPECT_EQ(files.WriteAt(file, 0, std::string_view("x")), err::kAccessDenied);
  EXPECT_EQ(files.Truncate(file, 0), err::kAccessDenied);
  EXPECT_EQ(files.Close(file), err::kNone);
  // Read back to show that the refused write and truncate left the contents alone.
  EXPECT_EQ(ReadWholeFile(files, env.Path("ro")), "abc");
  ASSERT_EQ(files.Open(env.Path("ro"), Opts(Access::kWrite), file), err::kNone);
  char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(files.ReadAt(file, 0, std::span<char>(&byte, 1), got), err::kAccessDenied);
  EXPECT_EQ(files.Close(file), err::kNone);
}

void TruncateShrinksAndGrows(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("t"), "0123456789");
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("t"), Opts(Access::kReadWrite), file), err::kNone);
  EXPECT_EQ(files.Truncate(file, 4), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(ReadRange(files, file, 0, 10), "0123");
  // Growing from 4 to 6 must add zeros. The old bytes '4' and '5' that the shrink cut off must not
  // come back.
  EXPECT_EQ(files.Truncate(file, 6), err::kNone);
  EXPECT_EQ(ReadRange(files, file, 0, 10), std::string("0123\0\0", 6));
  EXPECT_EQ(files.Truncate(file, 0), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("t")), "");
}

// Starting writeback gives no result a reader could see, so the case checks that the call succeeds
// and that the data reads the same before the sync and after the close.
void StartWritebackChangesNothingThatCanBeRead(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("new"), Opts(Access::kReadWrite, Lock::kExclusive, true), file),
            err::kNone);
  ASSERT_EQ(files.WriteAt(file, 0, std::string_view("written, not yet synced")), err::kNone);
  EXPECT_EQ(files.StartWriteback(file), err::kNone);
  // Asks for 100 bytes where 23 were written, so stray bytes after the data would show up too.
  EXPECT_EQ(ReadRange(files, file, 0, 100), "written, not yet synced");
  EXPECT_EQ(files.SyncData(file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("new")), "written, not yet synced");
}

// The id must name the file itself, however it was reached: equal through the handle and through
// the path, different for another file. Code that compares ids to recognise a file rests on this.
void StatOfHandleAndOfPathAgree(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "12345");
  WriteNewFile(files, env.Path("b"), "1");
  FileSystem::Handle file = -1;
  ASSERT_EQ(files.Open(env.Path("a"), Opts(Access::kRead), file), err::kNone);
  FileInfo by_handle;
  FileInfo by_path;
  FileInfo other;
  EXPECT_EQ(files.Stat(file, by_handle), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("a"), by_path), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("b"), other), err::kNone);
  EXPECT_EQ(by_handle.id, by_path.id);
  EXPECT_NE(by_handle.id, other.id);
  EXPECT_EQ(by_handle.size, 5u);
  EXPECT_EQ(by_path.size, 5u);
  EXPECT_EQ(by_path.kind, FileKind::kRegular);
  EXPECT_EQ(files.Close(file), err::kNone);
  FileInfo root;
  ASSERT_EQ(files.StatPath(env.Root(), root), err::kNone);
  EXPECT_EQ(root.kind, FileKind::kDirectory);
}

void LinkAddsANameAndNeverReplaces(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "AAA");
  WriteNewFile(files, env.Path("b"), "BBB");
  // From here "a" and "c" are two names of one file, so their ids must match; a copy would have
  // the right contents but another id.
  ASSERT_EQ(files.Link(env.Path("a"), env.Path("c")), err::kNone);
  FileInfo a;
  FileInfo c;
  EXPECT_EQ(files.StatPath(env.Path("a"), a), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("c"), c), err::kNone);
  EXPECT_EQ(a.id, c.id);
  EXPECT_EQ(ReadWholeFile(files, env.Path("c")), "AAA");
  // The target name is taken, so the link is refused and "b" keeps its own contents.
  EXPECT_EQ(files.Link(env.Path("a"), env.Path("b")), err::kFileExists);
  EXPECT_EQ(ReadWholeFile(files, env.Path("b")), "BBB");
  EXPECT_EQ(files.Link(env.Path("missing"), env.Path("d")), err::kFileNotFound);
  EXPECT_EQ(files.Link(env.Path("a"), env.Path("nodir/d")), err::kPathNotFound);
  // The names are equal: removing one leaves the file under the other.
  EXPECT_EQ(files.Remove(env.Path("a")), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("c")), "AAA");
}

void RenameNoReplaceNeverReplaces(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "AAA");
  WriteNewFile(files, env.Path("b"), "BBB");
  FileInfo before;
  // Taken before any rename, so that the id can show later that the file was moved and not copied.
  ASSERT_EQ(files.StatPath(env.Path("a"), before), err::kNone);
  // Plain POSIX rename would silently replace "b" here. The contract wants a refusal that leaves
  // both files as they were.
  EXPECT_EQ(files.RenameNoReplace(env.Path("a"), env.Path("b")), err::kFileExists);
  EXPECT_EQ(ReadWholeFile(files, env.Path("a")), "AAA");
  EXPECT_EQ(ReadWholeFile(files, env.Path("b")), "BBB");
  ASSERT_EQ(files.RenameNoReplace(env.Path("a"), env.Path("c")), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("a"), info), err::kFileNotFound);
  ASSERT_EQ(files.StatPath(env.Path("c"), info), err::kNone);
  EXPECT_EQ(info.id, before.id);
  EXPECT_EQ(ReadWholeFile(files, env.Path("c")), "AAA");
  EXPECT_EQ(files.RenameNoReplace(env.Path("missing"), env.Path("d")), err::kFileNotFound);
}

void RemoveTakesTheNameAway(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("gone"), "x");
  EXPECT_EQ(files.Remove(env.Path("gone")), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("gone"), info), err::kFileNotFound);
  EXPECT_EQ(files.Remove(env.Path("gone")), err::kFileNotFound);
  // Syncing the directory is how a removed name is made durable. For a missing directory the call
  // must fail, but no particular code is required.
  EXPECT_EQ(files.SyncDirectory(env.Root()), err::kNone);
  EXPECT_NE(files.SyncDirectory(env.Path("nodir")), err::kNone);
}

void DirectoryListingGivesEveryEntryWithItsKind(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("one.msg"), "1");
  WriteNewFile(files, env.Path("a rather long message name.msg"), "2");
  WriteNewFile(files, env.Path(".hidden"), "3");
  env.MakeDirectory(env.Path("sub"));
  // Lies one level down and is absent from the expected map: a listing does not go into
  // subdirectories.
  WriteNewFile(files, env.Path("sub/inside"), "4");
  env.MakeSymlink(env.Path("one.msg"), env.Path("link"));
  FileSystem::DirHandle dir = -1;
  ASSERT_EQ(files.OpenDirectory(env.Root(), dir), err::kNone);
  std::map<std::string, FileKind> seen;
  // Bounds the loop, so an implementation that never reports the end fails the checks instead of
  // hanging. Five entries need six calls, the last of which gives no item.
  for (int guard = 0; guard < 100; ++guard) {
    // Empty at the start of each round, so an item left over from the last call cannot pass for a
    // new one.
    std::optional<DirectoryItem> item;
    ASSERT_EQ(files.ReadDirectory(dir, item), err::kNone);
    if (!item.has_value()) {
      break;
    }
    // The map alone would swallow a name listed twice, so the result of emplace is checked.
    EXPECT_TRUE(seen.emplace(item->name, item->kind).second) << "twice: " << item->name;
  }
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  // A sorted map makes the order of the listing irrelevant. It must match exactly, so "." and ".."
  // may not be listed, while names that start with a dot must be. The link is reported as a link,
  // not as the regular file it points to.
  const std::map<std::string, FileKind> expected = {
      {"one.msg", FileKind::kRegular}, {"a rather long message name.msg", FileKind::kRegular},
      {".hidden", FileKind::kRegular}, {"sub", FileKind::kDirectory},
      {"link", FileKind::kSymlink},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(files.OpenDirectory(env.Path("missing"), dir), err::kFileNotFound);
}

// Relies on the environment's root being empty at the start. The end of a listing is a successful
// call without an item, not an error code.
void EmptyDirectoryListsNothing(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::DirHandle dir = -1;
  ASSERT_EQ(files.OpenDirectory(env.Root(), dir), err::kNone);
  std::optional<DirectoryItem> item;
  EXPECT_EQ(files.ReadDirectory(dir, item), err::kNone);
  EXPECT_FALSE(item.has_value());
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
}

void FreeSpaceOfTheRootAndOfNothing(FsEnv& env) {
  FileSystem& files = env.Files();
  EXPECT_GT(files.FreeSpace(env.Root()), 1u);
  // FreeSpace returns a number and no error code, so a path that does not exist gives 0.
  EXPECT_EQ(files.FreeSpace(env.Path("missing/deeper")), 0u);
  EXPECT_FALSE(files.CurrentDirectory().empty());
}

// One row of the table: the label that ends up in the test's name, and the function to run.
struct ContractCase {
  const char* name;
  void (*run)(FsEnv&);
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ContractCase.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ContractCase& contract, std::ostream* out) {
  *out << contract.name;
}

// A new case runs only once it is listed here. The names become part of gtest test names, so they
// must be unique and use only letters, digits and underscores.
const ContractCase kContract[] = {
    {"MissingFileIsFileNotFound", MissingFileIsFileNotFound},
    {"MissingDirectoryOnTheWayIsPathNotFound", MissingDirectoryOnTheWayIsPathNotFound},
    {"FileUsedAsDirectoryIsPathNotFound", FileUsedAsDirectoryIsPathNotFound},
    {"CreateExclusiveGivesANewEmptyFile", CreateExclusiveGivesANewEmptyFile},
    {"CreateExclusiveNeverTouchesAnExistingName", CreateExclusiveNeverTouchesAnExistingName},
    {"ExclusiveLockIsRefusedWhileHeldAndFreedOnClose",
     ExclusiveLockIsRefusedWhileHeldAndFreedOnClose},
    {"CreatingWithALockHoldsIt", CreatingWithALockHoldsIt},
    {"SymlinkAsLastComponentIsRefused", SymlinkAsLastComponentIsRefused},
    {"ReadAndWriteAtOffsets", ReadAndWriteAtOffsets},
    {"HandlesKeepToTheirAccess", HandlesKeepToTheirAccess},
    {"TruncateShrinksAndGrows", TruncateShrinksAndGrows},
    {"StartWritebackChangesNothingThatCanBeRead", StartWritebackChangesNothingThatCanBeRead},
    {"StatOfHandleAndOfPathAgree", StatOfHandleAndOfPathAgree},
    {"LinkAddsANameAndNeverReplaces", LinkAddsANameAndNeverReplaces},
    {"RenameNoReplaceNeverReplaces", RenameNoReplaceNeverReplaces},
    {"RemoveTakesTheNameAway", RemoveTakesTheNameAway},
    {"DirectoryListingGivesEveryEntryWithItsKind", DirectoryListingGivesEveryEntryWithItsKind},
    {"EmptyDirectoryListsNothing", EmptyDirectoryListsNothing},
    {"FreeSpaceOfTheRootAndOfNothing", FreeSpaceOfTheRootAndOfNothing},
};

// The tuple's order must match the arguments of Combine below: factory first, then case.
class FileSystemContract : public ::testing::TestWithParam<std::tuple<FsFactory, ContractCase>> {};

TEST_P(FileSystemContract, Holds) {
  const auto& [factory, contract] = GetParam();
  // Made anew for each test, so cases can reuse names such as "a" or "new" without meeting each
  // other's files.
  auto env = factory.make();
  ASSERT_NE(env, nullptr);
  contract.run(*env);
}

// Combine pairs each factory with each of the 19 cases, so one more factory adds 19 tests.
INSTANTIATE_TEST_SUITE_P(
    AllFileSystems, FileSystemContract,
    ::testing::Combine(::testing::ValuesIn(fs_testing::FileSystemFactories()),
                       ::testing::ValuesIn(kContract)),
    [](const ::testing::TestParamInfo<FileSystemContract::ParamType>& param_info) {
      // Joins both names, as in a factory's name followed by "_EmptyDirectoryListsNothing", so a
      // failure shows which file system broke which rule.
      return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace mailmend::platform
