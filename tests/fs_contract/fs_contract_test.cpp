// What every FileSystem must do, as one table of cases run against each implementation.
// Each case works only through the FileSystem interface and the environment (set-up, and
// another process or user acting meanwhile: child processes for the real ones), so the
// in-memory fake is held to exactly what the real file system does. What only one real
// system can show (the lease-break signal) is in its own file_system_test.cpp. A case that
// the machine cannot show of a system (wine's gaps) is skipped with the reason, and what the
// system itself does. What a file system can do is what it declares (Capabilities): the
// cases expect what the declaration says, and hold each declaration to the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fs_test_env.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::platform {
namespace {

using fs_testing::FsEnv;
using Shows = fs_testing::FsEnv::Shows;
using fs_testing::FsFactory;
using fs_testing::ReadWholeFile;
using fs_testing::WriteNewFile;

// The defaults give a plain open of an existing file without a lock, so a call spells out only
// what it is about. The third argument turns the open into a creation that fails if the name is
// taken.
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
  // The buffer gets its full size first because ReadFull fills it in place, and is then cut to
  // what was really read. Without the cut, the zero bytes it starts with would look like a gap in
  // the file.
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  EXPECT_EQ(ReadFull(files, file, offset, bytes, filled), err::kNone);
  bytes.resize(filled);
  return bytes;
}

// What the file system of the environment's root declares.
Capabilities Declared(FsEnv& env) {
  DirHandle root;
  if (env.Files().OpenDirectory(env.Root(), root) != err::kNone) {
    ADD_FAILURE() << "cannot open " << env.Root();
    return {};
  }
  const Capabilities declared = env.Files().CapabilitiesOf(root);
  EXPECT_EQ(env.Files().CloseDirectory(root), err::kNone);
  return declared;
}

// Here each directory on the way exists and only the last name is missing, which is what sets
// kFileNotFound apart from the kPathNotFound of the next case.
void MissingFileIsFileNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  EXPECT_EQ(files.Open(env.Path("missing"), Opts(Access::kRead), file), err::kFileNotFound);
  // Asking to write and to lock exclusively neither creates the file nor changes the error:
  // creation needs create_exclusive.
  EXPECT_EQ(files.Open(env.Path("missing"), Opts(Access::kReadWrite, Lock::kExclusive), file),
            err::kFileNotFound);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("missing"), info), err::kFileNotFound);
  EXPECT_EQ(files.Remove(env.Path("missing")), err::kFileNotFound);
}

// The lookup fails at "nodir", before the last name is reached, and open, stat and removal must
// all report that with the same code.
void MissingDirectoryOnTheWayIsPathNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  EXPECT_EQ(files.Open(env.Path("nodir/file"), Opts(Access::kRead), file), err::kPathNotFound);
  EXPECT_EQ(files.Open(env.Path("nodir/deeper/file"), Opts(Access::kRead), file),
            err::kPathNotFound);
  // Creating a file does not create the directories above it.
  EXPECT_EQ(files.Open(env.Path("nodir/file"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kPathNotFound);
  FileInfo info;
  EXPECT_EQ(files.StatPath(env.Path("nodir/file"), info), err::kPathNotFound);
  EXPECT_EQ(files.Remove(env.Path("nodir/file")), err::kPathNotFound);
}

// A regular file in the place of a directory gives the same code as a directory that is missing,
// so callers have one answer for a path that cannot be walked.
void FileUsedAsDirectoryIsPathNotFound(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("plain"), "x");
  FileSystem::Handle file;
  EXPECT_EQ(files.Open(env.Path("plain/file"), Opts(Access::kRead), file), err::kPathNotFound);
  EXPECT_EQ(files.Open(env.Path("plain/file"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kPathNotFound);
  FileSystem::DirHandle dir;
  // The last name exists this time but is no directory, so the answer is kPathNotFound. A last
  // name that is missing gives kFileNotFound, as the listing case checks.
  EXPECT_EQ(files.OpenDirectory(env.Path("plain"), dir), err::kPathNotFound);
}

void CreateExclusiveGivesANewEmptyFile(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("new"), Opts(Access::kReadWrite, Lock::kNone, true), file),
            err::kNone);
  FileInfo info;
  // The size and kind are asked of the handle while it is open. The look by path after the close
  // then shows that the name outlives the handle.
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("new"), info), err::kNone);
}

void CreateExclusiveNeverTouchesAnExistingName(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("taken"), "keep me");
  FileSystem::Handle file;
  EXPECT_EQ(files.Open(env.Path("taken"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kFileExists);
  // The content is checked as well as the code: an open that emptied the file before noticing that
  // the name was taken would return the right error and still lose the data.
  EXPECT_EQ(ReadWholeFile(files, env.Path("taken")), "keep me");
  // The skip comes after the part about a regular file, so a system that cannot show links is
  // still held to that part.
  if (const std::string why = env.CannotShow(Shows::kReparsePoints); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Not through a dangling symbolic link either: that would create a file elsewhere.
  env.MakeSymlink(env.Path("elsewhere"), env.Path("dangling"));
  EXPECT_EQ(files.Open(env.Path("dangling"), Opts(Access::kWrite, Lock::kNone, true), file),
            err::kFileExists);
  FileInfo info;
  // The refusal alone would not show that nothing was made at the far end of the link, so its
  // target is looked up too.
  EXPECT_EQ(files.StatPath(env.Path("elsewhere"), info), err::kFileNotFound);
}

// The lock belongs to the handle and not to the process: both opens come from this one process,
// and the second is refused all the same.
void ExclusiveLockIsRefusedWhileHeldAndFreedOnClose(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "data");
  FileSystem::Handle holder;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), holder),
            err::kNone);
  FileSystem::Handle other;
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kLocked);
  // Asking only to read does not soften the request. What counts is the kind of lock asked for,
  // not the access.
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kExclusive), other),
            err::kLocked);
  // The lock is advisory: an open that asks for none still gets in.
  FileSystem::Handle reader;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  EXPECT_EQ(files.Close(reader), err::kNone);
  EXPECT_EQ(files.Close(holder), err::kNone);
  // The same open that was refused above now succeeds, and closing the holder is the only thing
  // done to release the lock.
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kNone);
  EXPECT_EQ(files.Close(other), err::kNone);
}

// The lock asked for together with the creation is held when Open returns, so a writer of a
// temporary file needs no second call to keep other lockers out.
void CreatingWithALockHoldsIt(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle creator;
  ASSERT_EQ(files.Open(env.Path("tmp"), Opts(Access::kWrite, Lock::kExclusive, true), creator),
            err::kNone);
  FileSystem::Handle other;
  EXPECT_EQ(files.Open(env.Path("tmp"), Opts(Access::kReadWrite, Lock::kExclusive), other),
            err::kLocked);
  EXPECT_EQ(files.Close(creator), err::kNone);
}

void SymlinkAsLastComponentIsRefused(FsEnv& env) {
  if (const std::string why = env.CannotShow(Shows::kReparsePoints); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("target"), "secret");
  env.MakeSymlink(env.Path("target"), env.Path("link"));
  FileSystem::Handle file;
  // The link leads to a file that could be opened, so the refusal is about the link itself. Both a
  // plain read and a locked read-write open must refuse it.
  EXPECT_EQ(files.Open(env.Path("link"), Opts(Access::kRead), file), err::kAccessDenied);
  EXPECT_EQ(files.Open(env.Path("link"), Opts(Access::kReadWrite, Lock::kExclusive), file),
            err::kAccessDenied);
  FileInfo info;
  // StatPath describes the link and does not follow it. That is why it succeeds where Open is
  // refused, and why the ids of link and target differ.
  ASSERT_EQ(files.StatPath(env.Path("link"), info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kSymlink);
  FileInfo target;
  ASSERT_EQ(files.StatPath(env.Path("target"), target), err::kNone);
  EXPECT_NE(info.id, target.id);
  // Removing the link leaves what it points to.
  EXPECT_EQ(files.Remove(env.Path("link")), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("target")), "secret");
}

// The two writes leave "hello" at 0 to 4, a gap at 5 to 9 and "world" at 10 to 14, which makes the
// size 15.
void ReadAndWriteAtOffsets(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("f"), Opts(Access::kReadWrite, Lock::kNone, true), file),
            err::kNone);
  EXPECT_EQ(files.WriteAt(file, 0, std::string_view("hello")), err::kNone);
  EXPECT_EQ(files.WriteAt(file, 10, std::string_view("world")), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.size, 15u);
  // The gap reads as zero bytes. The explicit length 15 is needed because a string built from the
  // literal alone would end at the first zero.
  EXPECT_EQ(ReadRange(files, file, 0, 15), std::string("hello\0\0\0\0\0world", 15));
  // A range that crosses the end is shortened: 10 bytes asked for at 12 give the 3 bytes at 12 to
  // 14.
  EXPECT_EQ(ReadRange(files, file, 12, 10), "rld");
  // Reading at the end or far past it is a success with no bytes, not an error; readers that loop
  // until nothing comes back depend on this.
  EXPECT_EQ(ReadRange(files, file, 15, 4), "");
  EXPECT_EQ(ReadRange(files, file, 1000, 4), "");
  // Overwriting bytes 1 and 2 leaves the size at 15, and the empty write after it succeeds without
  // changing a byte. The final read checks both.
  EXPECT_EQ(files.WriteAt(file, 1, std::string_view("EL")), err::kNone);
  EXPECT_EQ(files.WriteAt(file, 3, std::string_view("")), err::kNone);
  EXPECT_EQ(files.SyncData(file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("f")), std::string("hELlo\0\0\0\0\0world", 15));
}

// The refusals come from how the handle was opened, not from the file: the same file opens for
// writing a few lines further on.
void HandlesKeepToTheirAccess(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("ro"), "abc");
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("ro"), Opts(Access::kRead), file), err::kNone);
  EXPECT_EQ(files.WriteAt(file, 0, std::string_view("x")), err::kAccessDenied);
  EXPECT_EQ(files.Truncate(file, 0), err::kAccessDenied);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("ro")), "abc");
  ASSERT_EQ(files.Open(env.Path("ro"), Opts(Access::kWrite), file), err::kNone);
  char byte = 0;
  std::size_t got = 0;
  // It holds the other way round too: a handle opened only for writing cannot read, even its own
  // file.
  EXPECT_EQ(files.ReadAt(file, 0, std::span<char>(&byte, 1), got), err::kAccessDenied);
  EXPECT_EQ(files.Close(file), err::kNone);
}

void TruncateShrinksAndGrows(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("t"), "0123456789");
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("t"), Opts(Access::kReadWrite), file), err::kNone);
  EXPECT_EQ(files.Truncate(file, 4), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  EXPECT_EQ(info.size, 4u);
  // Ten bytes are asked for each time, so the length that comes back shows where the file now
  // ends.
  EXPECT_EQ(ReadRange(files, file, 0, 10), "0123");
  // Growing from 4 to 6 must give zero bytes at 4 and 5. An implementation that only moved the end
  // back and forth would bring the old "45" to light again.
  EXPECT_EQ(files.Truncate(file, 6), err::kNone);
  EXPECT_EQ(ReadRange(files, file, 0, 10), std::string("0123\0\0", 6));
  EXPECT_EQ(files.Truncate(file, 0), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("t")), "");
}

// Whether the bytes have reached the disk cannot be seen from here, so the case checks what can:
// each call succeeds, and the content stays the same after the writeback is started, after the
// sync and after the close.
void StartWritebackChangesNothingThatCanBeRead(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("new"), Opts(Access::kReadWrite, Lock::kExclusive, true), file),
            err::kNone);
  ASSERT_EQ(files.WriteAt(file, 0, std::string_view("written, not yet synced")), err::kNone);
  EXPECT_EQ(files.StartWriteback(file), err::kNone);
  // Asking for 100 bytes also shows that the file has not grown: just the 23 written come back.
  EXPECT_EQ(ReadRange(files, file, 0, 100), "written, not yet synced");
  EXPECT_EQ(files.SyncData(file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("new")), "written, not yet synced");
}

void StatOfHandleAndOfPathAgree(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "12345");
  WriteNewFile(files, env.Path("b"), "1");
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("a"), Opts(Access::kRead), file), err::kNone);
  FileInfo by_handle;
  FileInfo by_path;
  FileInfo other;
  EXPECT_EQ(files.Stat(file, by_handle), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("a"), by_path), err::kNone);
  EXPECT_EQ(files.StatPath(env.Path("b"), other), err::kNone);
  // The id is what tells whether a handle and a name lead to the same file. It has to match
  // between the two ways of asking and differ from that of the neighbour in the same directory.
  EXPECT_EQ(by_handle.id, by_path.id);
  EXPECT_NE(by_handle.id, other.id);
  EXPECT_EQ(by_handle.size, 5u);
  EXPECT_EQ(by_path.size, 5u);
  EXPECT_EQ(by_path.kind, FileKind::kRegular);
  EXPECT_EQ(files.Close(file), err::kNone);
  FileInfo root;
  // StatPath takes directories as well, and the kind is how a caller tells them apart.
  ASSERT_EQ(files.StatPath(env.Root(), root), err::kNone);
  EXPECT_EQ(root.kind, FileKind::kDirectory);
}

void RenameNoReplaceNeverReplaces(FsEnv& env) {
  if (!Declared(env).renames_without_replacing) {
    GTEST_SKIP() << "declared: no rename without replacing (the moves look under their lock)";
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "AAA");
  WriteNewFile(files, env.Path("b"), "BBB");
  FileInfo before;
  ASSERT_EQ(files.StatPath(env.Path("a"), before), err::kNone);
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
  // Removing the name a second time is reported and not passed over, so a caller can tell that
  // somebody else was faster.
  EXPECT_EQ(files.Remove(env.Path("gone")), err::kFileNotFound);
  EXPECT_EQ(files.SyncDirectory(env.Root()), err::kNone);
  // Only failure is asked for here, not a certain code, so implementations are free in what they
  // report.
  EXPECT_NE(files.SyncDirectory(env.Path("nodir")), err::kNone);
}

void DirectoryListingGivesEveryEntryWithItsKind(FsEnv& env) {
  // The link is part of the expected listing below, so the whole case is skipped where links
  // cannot be shown.
  if (const std::string why = env.CannotShow(Shows::kReparsePoints); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("one.msg"), "1");
  WriteNewFile(files, env.Path("a rather long message name.msg"), "2");
  WriteNewFile(files, env.Path(".hidden"), "3");
  env.MakeDirectory(env.Path("sub"));
  // This file must not turn up in the listing: only the entries of the directory itself are given,
  // not those further down.
  WriteNewFile(files, env.Path("sub/inside"), "4");
  env.MakeSymlink(env.Path("one.msg"), env.Path("link"));
  FileSystem::DirHandle dir;
  ASSERT_EQ(files.OpenDirectory(env.Root(), dir), err::kNone);
  std::map<std::string, FileKind> seen;
  // The bound keeps an implementation that never reports the end from hanging the test. Five
  // entries and the end take six reads, far below 100.
  for (int guard = 0; guard < 100; ++guard) {
    std::optional<DirectoryItem> item;
    ASSERT_EQ(files.ReadDirectory(dir, item), err::kNone);
    if (!item.has_value()) {
      break;
    }
    // emplace tells whether the name was new, so an entry given twice fails here by name.
    // Comparing the maps afterwards would not notice it.
    EXPECT_TRUE(seen.emplace(item->name, item->kind).second) << "twice: " << item->name;
  }
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  const std::map<std::string, FileKind> expected = {
      {"one.msg", FileKind::kRegular}, {"a rather long message name.msg", FileKind::kRegular},
      {".hidden", FileKind::kRegular}, {"sub", FileKind::kDirectory},
      {"link", FileKind::kSymlink},
  };
  // Comparing whole maps also catches extra entries, so "." and ".." must not be listed.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(files.OpenDirectory(env.Path("missing"), dir), err::kFileNotFound);
}

void EmptyDirectoryListsNothing(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::DirHandle dir;
  ASSERT_EQ(files.OpenDirectory(env.Root(), dir), err::kNone);
  std::optional<DirectoryItem> item;
  // The end of a listing is a success with no item. In an empty directory that is already the
  // first answer, with neither "." nor ".." before it.
  EXPECT_EQ(files.ReadDirectory(dir, item), err::kNone);
  EXPECT_FALSE(item.has_value());
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
}

void FreeSpaceOfTheRootAndOfNothing(FsEnv& env) {
  FileSystem& files = env.Files();
  // The amount on a real disk changes from run to run, so no more than a lower bound can be
  // checked.
  EXPECT_GT(files.FreeSpace(env.Root()), 1u);
  // The amount is the whole return value, with no error code beside it, so a path that leads
  // nowhere comes out as 0 and reads as no room.
  EXPECT_EQ(files.FreeSpace(env.Path("missing/deeper")), 0u);
  EXPECT_FALSE(files.CurrentDirectory().empty());
}

// --- Directory handles, and what the file system keeps about files --------------------------

constexpr FileSystem::DirHandle kHere = FileSystem::kCurrentDirectory;

// A failed open is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The case goes on after a failure here. The caller closes the
// handle.
FileSystem::DirHandle OpenDir(FileSystem& files, const std::string& path,
                              LastLink last = LastLink::kRefuse) {
  FileSystem::DirHandle dir;
  EXPECT_EQ(files.OpenDirectoryAt(kHere, path, last, dir), err::kNone) << path;
  return dir;
}

// Reads the listing to its end and leaves the handle open for the caller to close. A case that
// wants the names again opens the directory anew. The set drops order and repeats; repeats are
// checked in the directory listing case.
std::set<std::string> Names(FileSystem& files, FileSystem::DirHandle dir) {
  std::set<std::string> names;
  for (int guard = 0; guard < 100; ++guard) {
    std::optional<DirectoryItem> item;
    EXPECT_EQ(files.ReadDirectory(dir, item), err::kNone);
    if (!item.has_value()) {
      break;
    }
    names.insert(item->name);
  }
  return names;
}

// This form asks the open handle and the next one asks a name. Cases use the pair to compare the
// file they hold with what a name leads to now. If the call fails, the failure is recorded and a
// default FileInfo comes back.
FileInfo StatOf(FileSystem& files, FileSystem::Handle file) {
  FileInfo info;
  EXPECT_EQ(files.Stat(file, info), err::kNone);
  return info;
}

FileInfo StatOf(FileSystem& files, const std::string& path) {
  FileInfo info;
  EXPECT_EQ(files.StatPath(path, info), err::kNone) << path;
  return info;
}

// Someone renames the opened directory away and puts a symbolic link to another one in its
// place: everything done through the handle still happens in the directory it opened.
void AtCallsStayInTheOpenedDirectory(FsEnv& env) {
  FileSystem& files = env.Files();
  env.MakeDirectory(env.Path("d"));
  WriteNewFile(files, env.Path("d/f"), "ours");
  const FileSystem::DirHandle dir = OpenDir(files, env.Path("d"));
  env.RenameByOther(env.Path("d"), env.Path("moved"));
  env.MakeDirectory(env.Path("elsewhere"));
  WriteNewFile(files, env.Path("elsewhere/f"), "theirs");
  env.MakeSymlink(env.Path("elsewhere"), env.Path("d"));

  FileInfo info;
  ASSERT_EQ(files.StatAt(dir, "f", info), err::kNone);
  EXPECT_EQ(info.id, StatOf(files, env.Path("moved/f")).id);
  FileSystem::Handle file;
  ASSERT_EQ(files.OpenAt(dir, "f", Opts(Access::kRead), file), err::kNone);
  EXPECT_EQ(ReadRange(files, file, 0, 10), "ours");
  EXPECT_EQ(files.Close(file), err::kNone);
  ASSERT_EQ(files.OpenAt(dir, "new", Opts(Access::kWrite, Lock::kNone, true), file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  if (const std::string why = env.CannotShow(Shows::kNamesInRenamedDirectories); !why.empty()) {
    EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(files.RenameAt(dir, "new", dir, "renamed"), err::kNone);
  EXPECT_EQ(files.MakeDirectoryAt(dir, "sub"), err::kNone);
  EXPECT_EQ(files.SyncDirectoryAt(dir), err::kNone);
  EXPECT_EQ(Names(files, dir), (std::set<std::string>{"f", "renamed", "sub"}));
  const FileSystem::DirHandle moved = OpenDir(files, env.Path("moved"));
  EXPECT_EQ(Names(files, moved), (std::set<std::string>{"f", "renamed", "sub"}));
  EXPECT_EQ(files.CloseDirectory(moved), err::kNone);
  EXPECT_EQ(files.RemoveAt(dir, "renamed"), err::kNone);
  EXPECT_EQ(files.RemoveDirectoryAt(dir, "sub"), err::kNone);
  // A plain name missing in an open directory is a missing file.
  EXPECT_EQ(files.StatAt(dir, "sub", info), err::kFileNotFound);
  EXPECT_EQ(files.RemoveAt(dir, "sub"), err::kFileNotFound);
  // The handle lists its directory once; "." opens it anew, still the moved one.
  FileSystem::DirHandle again;
  ASSERT_EQ(files.OpenDirectoryAt(dir, ".", LastLink::kRefuse, again), err::kNone);
  EXPECT_EQ(Names(files, again), std::set<std::string>{"f"});
  EXPECT_EQ(files.CloseDirectory(again), err::kNone);
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  // Nothing reached the directory the link points to.
  const FileSystem::DirHandle theirs = OpenDir(files, env.Path("elsewhere"));
  EXPECT_EQ(Names(files, theirs), std::set<std::string>{"f"});
  EXPECT_EQ(files.CloseDirectory(theirs), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("elsewhere/f")), "theirs");
  EXPECT_EQ(files.StatAt(dir, "f", info), err::kFileNotOpen);  // the handle is closed
}

// A failed call on a name says which operation failed and on which name, as the formatter's
// test output shows it; a rename names the side it failed on.
void AFailedCallSaysWhichOperationAndWhichName(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "A");
  WriteNewFile(files, env.Path("b"), "B");
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  FileSystem::Handle file;
  FileInfo info;
  FileSystem::DirHandle dir;
  const struct {
    const char* what;
    Result failure;
    ErrorCode code;
    const char* operation;
    const char* name;
  } cases[] = {
      {"open", files.OpenAt(root, "missing", Opts(Access::kRead), file), err::kFileNotFound, "open",
       "missing"},
      {"create", files.OpenAt(root, "a", Opts(Access::kWrite, Lock::kNone, true), file),
       err::kFileExists, "open", "a"},
      {"stat", files.StatAt(root, "missing", info), err::kFileNotFound, "stat", "missing"},
      {"remove", files.RemoveAt(root, "missing"), err::kFileNotFound, "remove", "missing"},
      {"rename onto a taken name", files.RenameAt(root, "a", root, "b"), err::kFileExists, "rename",
       "b"},
      {"rename of a missing name", files.RenameAt(root, "missing", root, "c"), err::kFileNotFound,
       "rename", "missing"},
      {"open a file as a directory", files.OpenDirectoryAt(root, "a", LastLink::kRefuse, dir),
       err::kPathNotFound, "open directory", "a"},
      {"make a directory", files.MakeDirectoryAt(root, "a"), err::kFileExists, "make directory",
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure, c.code) << c.what;
    EXPECT_EQ(c.failure.Operation(), c.operation) << c.what;
    EXPECT_EQ(c.failure.Name(), c.name) << c.what;
    std::ostringstream shown;
    shown << c.failure;
    EXPECT_EQ(shown.str(), Describe(c.failure) + ", " + c.operation + " of \"" + c.name + "\"")
        << c.what;
  }
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
}

void OpeningADirectoryRefusesALastSymlinkWhenAsked(FsEnv& env) {
  if (const std::string why = env.CannotShow(Shows::kReparsePoints); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FileSystem& files = env.Files();
  env.MakeDirectory(env.Path("real"));
  WriteNewFile(files, env.Path("real/inside"), "x");
  WriteNewFile(files, env.Path("plain"), "x");
  env.MakeSymlink(env.Path("real"), env.Path("link"));
  FileSystem::DirHandle dir;
  // The same link is tried both ways: kRefuse turns it down with the code that a file open gives
  // for a link, while kFollow opens the directory behind it.
  EXPECT_EQ(files.OpenDirectoryAt(kHere, env.Path("link"), LastLink::kRefuse, dir),
            err::kAccessDenied);
  ASSERT_EQ(files.OpenDirectoryAt(kHere, env.Path("link"), LastLink::kFollow, dir), err::kNone);
  // The file inside shows that the handle is on the link's target.
  EXPECT_EQ(Names(files, dir), std::set<std::string>{"inside"});
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  // The next four opens start from a directory handle instead of the current directory and must
  // give the same codes: a link is denied, a plain file or a missing directory on the way is
  // kPathNotFound, a missing last name is kFileNotFound.
  EXPECT_EQ(files.OpenDirectoryAt(root, "link", LastLink::kRefuse, dir), err::kAccessDenied);
  EXPECT_EQ(files.OpenDirectoryAt(root, "plain", LastLink::kRefuse, dir), err::kPathNotFound);
  EXPECT_EQ(files.OpenDirectoryAt(root, "missing", LastLink::kRefuse, dir), err::kFileNotFound);
  EXPECT_EQ(files.OpenDirectoryAt(root, "missing/deeper", LastLink::kRefuse, dir),
            err::kPathNotFound);
  // Following is for the last component only; a link on the way is always followed.
  ASSERT_EQ(files.OpenDirectoryAt(root, "link/.", LastLink::kRefuse, dir), err::kNone);
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
}

void RenameAtBetweenDirectoriesNeverReplaces(FsEnv& env) {
  if (!Declared(env).renames_without_replacing) {
    GTEST_SKIP() << "declared: no rename without replacing (the moves look under their lock)";
  }
  FileSystem& files = env.Files();
  env.MakeDirectory(env.Path("from"));
  env.MakeDirectory(env.Path("to"));
  WriteNewFile(files, env.Path("from/a"), "AAA");
  WriteNewFile(files, env.Path("to/b"), "BBB");
  const FileSystem::DirHandle from = OpenDir(files, env.Path("from"));
  const FileSystem::DirHandle to = OpenDir(files, env.Path("to"));
  const Result taken = files.RenameAt(from, "a", to, "b");
  EXPECT_EQ(taken, err::kFileExists);
  EXPECT_EQ(taken.System().number, env.SystemNumber(EEXIST));
  EXPECT_EQ(ReadWholeFile(files, env.Path("to/b")), "BBB");
  EXPECT_EQ(files.RenameAt(from, "missing", to, "c"), err::kFileNotFound);
  const Result missing = files.RemoveAt(from, "missing");
  EXPECT_EQ(missing, err::kFileNotFound);
  EXPECT_EQ(missing.System().number, env.SystemNumber(ENOENT));
  ASSERT_EQ(files.RenameAt(from, "a", to, "c"), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("to/c")), "AAA");
  FileInfo info;
  EXPECT_EQ(files.StatAt(from, "a", info), err::kFileNotFound);
  EXPECT_EQ(files.CloseDirectory(from), err::kNone);
  EXPECT_EQ(files.CloseDirectory(to), err::kNone);
}

// --- Renames that replace -----------------------------------------------------------------

void RenameReplacingMakesAFreeName(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("a"), "AAA");
  const FileInfo before = StatOf(files, env.Path("a"));
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  ASSERT_EQ(files.RenameReplacingAt(root, "a", root, "b"), err::kNone);
  FileInfo info;
  EXPECT_EQ(files.StatAt(root, "a", info), err::kFileNotFound);
  EXPECT_EQ(StatOf(files, env.Path("b")).id, before.id);
  EXPECT_EQ(ReadWholeFile(files, env.Path("b")), "AAA");
  const Result missing = files.RenameReplacingAt(root, "a", root, "c");
  EXPECT_EQ(missing, err::kFileNotFound);
  EXPECT_EQ(missing.System().number, env.SystemNumber(ENOENT));
  EXPECT_EQ(files.RenameReplacingAt(root, "b", root, "nodir/c"), err::kPathNotFound);
  EXPECT_EQ(Names(files, root), std::set<std::string>{"b"});
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
  EXPECT_EQ(files.RenameReplacingAt(root, "b", root, "c"), err::kFileNotOpen);
}

// The replaced file loses its name, not its bytes: whoever has it open reads it on.
void RenameReplacingReplacesAFile(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("new"), "new bytes");
  WriteNewFile(files, env.Path("old"), "old bytes");
  const FileInfo renamed = StatOf(files, env.Path("new"));
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  if (const std::string why = env.CannotShow(Shows::kReplacingAnOpenFile); !why.empty()) {
    ASSERT_EQ(files.RenameReplacingAt(root, "new", root, "old"), err::kNone);
    EXPECT_EQ(ReadWholeFile(files, env.Path("old")), "new bytes");
    EXPECT_EQ(files.CloseDirectory(root), err::kNone);
    GTEST_SKIP() << why;
  }
  FileSystem::Handle reader;
  ASSERT_EQ(files.Open(env.Path("old"), Opts(Access::kRead), reader), err::kNone);
  const FileInfo replaced = StatOf(files, reader);
  ASSERT_EQ(files.RenameReplacingAt(root, "new", root, "old"), err::kNone);
  EXPECT_EQ(Names(files, root), std::set<std::string>{"old"});
  EXPECT_EQ(StatOf(files, env.Path("old")).id, renamed.id);
  EXPECT_EQ(ReadWholeFile(files, env.Path("old")), "new bytes");
  EXPECT_EQ(ReadRange(files, reader, 0, 100), "old bytes");
  EXPECT_EQ(StatOf(files, reader).id, replaced.id);
  EXPECT_EQ(files.Close(reader), err::kNone);
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
}

// A file never replaces a directory, nor a directory a file, and what is refused stays as
// it was.
void RenameReplacingKeepsFilesAndDirectoriesApart(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("file"), "F");
  env.MakeDirectory(env.Path("empty"));
  env.MakeDirectory(env.Path("full"));
  WriteNewFile(files, env.Path("full/inside"), "I");
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  struct Refusal {
    const char* from;
    const char* to;
    ErrorCode code;
  };
  const Refusal refusals[] = {
      {"file", "empty", err::kAccessDenied},  // EISDIR
      {"file", "full", err::kAccessDenied},
      {"empty", "file", err::kPathNotFound},  // ENOTDIR
      {"full", "file", err::kPathNotFound},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(files.RenameReplacingAt(root, refusal.from, root, refusal.to), refusal.code)
        << refusal.from << " over " << refusal.to;
  }
  EXPECT_EQ(Names(files, root), (std::set<std::string>{"file", "empty", "full"}));
  EXPECT_EQ(StatOf(files, env.Path("file")).kind, FileKind::kRegular);
  EXPECT_EQ(StatOf(files, env.Path("empty")).kind, FileKind::kDirectory);
  EXPECT_EQ(ReadWholeFile(files, env.Path("file")), "F");
  EXPECT_EQ(ReadWholeFile(files, env.Path("full/inside")), "I");
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
}

void RenameReplacingAcrossFileSystemsIsNotSameDevice(FsEnv& env) {
  const std::string elsewhere = env.DirectoryOnAnotherFileSystem();
  if (elsewhere.empty()) {
    GTEST_SKIP() << "no second file system to rename into";
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "here");
  WriteNewFile(files, PathIn(elsewhere, "msg"), "there");
  const FileSystem::DirHandle here = OpenDir(files, env.Root());
  const FileSystem::DirHandle there = OpenDir(files, elsewhere);
  const Result across = files.RenameReplacingAt(here, "msg", there, "msg");
  EXPECT_EQ(across, err::kNotSameDevice);
  EXPECT_EQ(across.System().number, env.SystemNumber(EXDEV));
  EXPECT_EQ(files.RenameReplacingAt(here, "msg", there, "new"), err::kNotSameDevice);
  EXPECT_EQ(ReadWholeFile(files, env.Path("msg")), "here");
  EXPECT_EQ(ReadWholeFile(files, PathIn(elsewhere, "msg")), "there");
  EXPECT_EQ(Names(files, there), std::set<std::string>{"msg"});
  EXPECT_EQ(files.CloseDirectory(here), err::kNone);
  EXPECT_EQ(files.CloseDirectory(there), err::kNone);
}

// Between two open directories: the names are taken in the directories the handles opened,
// also once somebody has renamed one away and put another directory in its place.
void RenameReplacingStaysInTheOpenedDirectories(FsEnv& env) {
  FileSystem& files = env.Files();
  env.MakeDirectory(env.Path("work"));
  env.MakeDirectory(env.Path("out"));
  WriteNewFile(files, env.Path("work/first"), "first");
  WriteNewFile(files, env.Path("work/second"), "second");
  WriteNewFile(files, env.Path("out/msg"), "old");
  const FileSystem::DirHandle work = OpenDir(files, env.Path("work"));
  const FileSystem::DirHandle out = OpenDir(files, env.Path("out"));
  ASSERT_EQ(files.RenameReplacingAt(work, "first", out, "msg"), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("out/msg")), "first");
  EXPECT_EQ(Names(files, work), std::set<std::string>{"second"});
  if (const std::string why = env.CannotShow(Shows::kNamesInRenamedDirectories); !why.empty()) {
    EXPECT_EQ(files.CloseDirectory(work), err::kNone);
    EXPECT_EQ(files.CloseDirectory(out), err::kNone);
    GTEST_SKIP() << why;
  }
  env.RenameByOther(env.Path("out"), env.Path("moved"));
  env.MakeDirectory(env.Path("out"));
  WriteNewFile(files, env.Path("out/msg"), "theirs");
  ASSERT_EQ(files.RenameReplacingAt(work, "second", out, "msg"), err::kNone);
  EXPECT_EQ(ReadWholeFile(files, env.Path("moved/msg")), "second");
  EXPECT_EQ(ReadWholeFile(files, env.Path("out/msg")), "theirs");
  EXPECT_EQ(Names(files, work), std::set<std::string>{});
  EXPECT_EQ(files.CloseDirectory(work), err::kNone);
  EXPECT_EQ(files.CloseDirectory(out), err::kNone);
}

void DirectoriesAreMadeAndRemovedOnlyWhenEmpty(FsEnv& env) {
  FileSystem& files = env.Files();
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  ASSERT_EQ(files.MakeDirectoryAt(root, "sub"), err::kNone);
  // A directory that is already there is an error, so a caller that gets kNone knows that it made
  // the directory itself.
  EXPECT_EQ(files.MakeDirectoryAt(root, "sub"), err::kFileExists);
  FileInfo info;
  ASSERT_EQ(files.StatAt(root, "sub", info), err::kNone);
  EXPECT_EQ(info.kind, FileKind::kDirectory);
  // A new directory is open to its owner alone.
  EXPECT_EQ(info.mode, 0700u);
  WriteNewFile(files, env.Path("sub/file"), "x");
  // Three wrong removals, each with its own reason: a directory that still holds a file, a file
  // given to the call for directories, and a directory given to the call for files.
  EXPECT_EQ(files.RemoveDirectoryAt(root, "sub"), err::kAccessDenied);
  EXPECT_EQ(files.RemoveDirectoryAt(root, "sub/file"), err::kPathNotFound);
  EXPECT_EQ(files.RemoveAt(root, "sub"), err::kAccessDenied);
  // Once the file is gone, the call that was denied above goes through.
  ASSERT_EQ(files.Remove(env.Path("sub/file")), err::kNone);
  EXPECT_EQ(files.RemoveDirectoryAt(root, "sub"), err::kNone);
  EXPECT_EQ(files.RemoveDirectoryAt(root, "sub"), err::kFileNotFound);
  EXPECT_EQ(files.MakeDirectoryAt(root, "nodir/sub"), err::kPathNotFound);
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
}

// Asks without changing anything what creating a name would meet: a preview relies on it.
void MayCreateInTellsWhatTheDirectoryAllows(FsEnv& env) {
  FileSystem& files = env.Files();
  const FileSystem::DirHandle root = OpenDir(files, env.Root());
  EXPECT_EQ(files.MayCreateIn(root), err::kNone);
  // The root's directory is its owner's alone to write: another user may not create there.
  const std::optional<int> other = env.AsOtherUser(
      [root](FileSystem& as_other) { return NumberOf(as_other.MayCreateIn(root).Code()); });
  if (other) {
    EXPECT_EQ(*other, NumberOf(err::kAccessDenied));
  }
  EXPECT_EQ(files.CloseDirectory(root), err::kNone);
  EXPECT_EQ(files.MayCreateIn(root), err::kFileNotOpen);
}

void LocksOnDirectoriesAndSharedLocksOnFiles(FsEnv& env) {
  FileSystem& files = env.Files();
  const FileSystem::DirHandle first = OpenDir(files, env.Root());
  const FileSystem::DirHandle second = OpenDir(files, env.Root());
  // Both handles are on the same directory and in the same process, so the refusals that follow
  // show that these locks too belong to the handle.
  ASSERT_EQ(files.LockDirectory(first, Lock::kExclusive), err::kNone);
  EXPECT_EQ(files.LockDirectory(second, Lock::kShared), err::kLocked);
  EXPECT_EQ(files.LockDirectory(second, Lock::kExclusive), err::kLocked);
  // kNone gives the lock up while the handle stays open. The other handle gets its lock only after
  // this.
  ASSERT_EQ(files.LockDirectory(first, Lock::kNone), err::kNone);
  ASSERT_EQ(files.LockDirectory(second, Lock::kShared), err::kNone);
  // Two shared locks are held together here, one on each handle.
  EXPECT_EQ(files.LockDirectory(first, Lock::kShared), err::kNone);
  EXPECT_EQ(files.CloseDirectory(first), err::kNone);
  EXPECT_EQ(files.CloseDirectory(second), err::kNone);
  // The locks end with their handles.
  const FileSystem::DirHandle third = OpenDir(files, env.Root());
  // An exclusive lock would be refused if either shared one were still held, so this shows that
  // both closes released theirs.
  EXPECT_EQ(files.LockDirectory(third, Lock::kExclusive), err::kNone);
  EXPECT_EQ(files.CloseDirectory(third), err::kNone);
  EXPECT_EQ(files.LockDirectory(third, Lock::kExclusive), err::kFileNotOpen);

  // Files: shared locks go together, an exclusive one with none; a read-only handle locks.
  WriteNewFile(files, env.Path("msg"), "x");
  FileSystem::Handle reader;
  FileSystem::Handle other;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kShared), reader), err::kNone);
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kShared), other), err::kNone);
  FileSystem::Handle writer;
  // Two readers hold shared locks at this point. Only after both are closed does the same request
  // succeed.
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kExclusive), writer),
            err::kLocked);
  EXPECT_EQ(files.Close(other), err::kNone);
  EXPECT_EQ(files.Close(reader), err::kNone);
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kExclusive), writer), err::kNone);
  // The other direction: a shared lock is refused while an exclusive one is held, even though its
  // holder only reads.
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead, Lock::kShared), reader), err::kLocked);
  EXPECT_EQ(files.Close(writer), err::kNone);
}

// Times are read before each change: a change after the time was read always gets a later
// one (Linux 6.13 and later give it a fine-grained time then).
void FactsOfAFileFollowItsChanges(FsEnv& env) {
  FileSystem& files = env.Files();
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("new"), Opts(Access::kReadWrite, Lock::kNone, true), file),
            err::kNone);
  const FileInfo root = StatOf(files, env.Root());
  const FileInfo created = StatOf(files, file);
  EXPECT_EQ(created.mode, 0600u);
  EXPECT_EQ(created.owner, root.owner);
  EXPECT_EQ(created.owner, files.ProcessUser());
  EXPECT_EQ(created.group, root.group);
  EXPECT_EQ(created.links, 1u);
  EXPECT_GT(created.modified_ns, 0);
  EXPECT_GE(created.changed_ns, created.modified_ns);

  ASSERT_EQ(files.WriteAt(file, 0, std::string_view("data")), err::kNone);
  const FileInfo written = StatOf(files, file);
  EXPECT_GT(written.modified_ns, created.modified_ns);
  EXPECT_GT(written.changed_ns, created.changed_ns);

  if (!Declared(env).hard_links) {
    EXPECT_EQ(files.Close(file), err::kNone);
    GTEST_SKIP() << "declared: no second names";
  }
  env.LinkByOther(env.Path("new"), env.Path("second"));
  const FileInfo linked = StatOf(files, file);
  EXPECT_EQ(linked.links, 2u);
  EXPECT_EQ(StatOf(files, env.Path("second")).links, 2u);
  EXPECT_EQ(linked.modified_ns, written.modified_ns);
  EXPECT_GT(linked.changed_ns, written.changed_ns);

  ASSERT_EQ(files.RenameNoReplace(env.Path("second"), env.Path("third")), err::kNone);
  const FileInfo renamed = StatOf(files, file);
  EXPECT_EQ(renamed.modified_ns, written.modified_ns);
  EXPECT_GT(renamed.changed_ns, linked.changed_ns);

  if (const std::string why = env.CannotShow(Shows::kRemovalWhileOpen); !why.empty()) {
    EXPECT_EQ(files.Close(file), err::kNone);
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(files.Remove(env.Path("new")), err::kNone);
  const FileInfo removed = StatOf(files, file);
  EXPECT_EQ(removed.links, 1u);
  EXPECT_GT(removed.changed_ns, renamed.changed_ns);
  EXPECT_EQ(StatOf(files, env.Path("third")).id, removed.id);
  EXPECT_EQ(files.Close(file), err::kNone);
}

void ModesAndOwners(FsEnv& env) {
  if (!Declared(env).keeps_modes_and_owners) {
    GTEST_SKIP() << "declared: files keep no modes or owners of their own (Windows: what "
                    "their directory's ACL gave them)";
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "x");
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), file), err::kNone);
  ASSERT_EQ(files.SetMode(file, 0640), err::kNone);
  EXPECT_EQ(StatOf(files, env.Path("msg")).mode, 0640u);
  // The set-id and sticky bits are never set.
  ASSERT_EQ(files.SetMode(file, 07755), err::kNone);
  EXPECT_EQ(StatOf(files, file).mode, 0755u);
  if (!files.CanChangeOwner()) {
    EXPECT_EQ(files.Close(file), err::kNone);
    GTEST_SKIP() << "not run as root: files cannot be given away";
  }
  ASSERT_EQ(files.SetOwner(file, 65534, 65534), err::kNone);
  const FileInfo given = StatOf(files, env.Path("msg"));
  EXPECT_EQ(given.owner, 65534u);
  EXPECT_EQ(given.group, 65534u);
  // Its new owner, unprivileged, cannot give it back, nor change the mode of another's file.
  const std::optional<int> refused = env.AsOtherUser([file](FileSystem& as_other) {
    if (as_other.CanChangeOwner()) {
      return 1;
    }
    return NumberOf(as_other.SetOwner(file, 0, 0).Code());
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, NumberOf(err::kAccessDenied));
  ASSERT_EQ(files.SetOwner(file, 0, 0), err::kNone);
  const std::optional<int> mode_refused = env.AsOtherUser(
      [file](FileSystem& as_other) { return NumberOf(as_other.SetMode(file, 0777).Code()); });
  EXPECT_EQ(mode_refused, NumberOf(err::kAccessDenied));
  EXPECT_EQ(StatOf(files, file).mode, 0755u);
  EXPECT_EQ(files.Close(file), err::kNone);
}

// A read-only file: Windows renames it but refuses its removal, and its facts say so before
// anybody tries; a POSIX system removes it, as its directory allows.
void ReadOnlyFileTellsWhetherItCanBeRemoved(FsEnv& env) {
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "x");
  env.MakeReadOnlyByOther(env.Path("msg"));
  const bool refused = env.ReadOnlyRefusesRemoval();
  EXPECT_EQ(StatOf(files, env.Path("msg")).removal_refused, refused);
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), file), err::kNone);
  EXPECT_EQ(StatOf(files, file).removal_refused, refused);
  EXPECT_EQ(files.Close(file), err::kNone);
  ASSERT_EQ(files.RenameNoReplace(env.Path("msg"), env.Path("aside")), err::kNone);
  EXPECT_EQ(StatOf(files, env.Path("aside")).removal_refused, refused);
  EXPECT_EQ(files.Remove(env.Path("aside")).Code(), refused ? err::kAccessDenied : err::kNone);
  FileInfo left;
  EXPECT_EQ(files.StatPath(env.Path("aside"), left).Code(),
            refused ? err::kNone : err::kFileNotFound);
  // A file that may be removed says so.
  WriteNewFile(files, env.Path("plain"), "y");
  EXPECT_FALSE(StatOf(files, env.Path("plain")).removal_refused);
}

void NamesLongerThanTheFileSystemTakesAreRefused(FsEnv& env) {
  FileSystem& files = env.Files();
  const FileSystem::DirHandle dir = OpenDir(files, env.Root());
  const std::size_t longest = files.CapabilitiesOf(dir).name_max;
  EXPECT_EQ(longest, 255u);
  const std::string fits(longest, 'n');
  const std::string too_long(longest + 1, 'n');
  FileSystem::Handle file;
  ASSERT_EQ(files.OpenAt(dir, fits, Opts(Access::kWrite, Lock::kNone, true), file), err::kNone);
  EXPECT_EQ(files.Close(file), err::kNone);
  const Result too_long_name =
      files.OpenAt(dir, too_long, Opts(Access::kWrite, Lock::kNone, true), file);
  EXPECT_EQ(too_long_name, err::kNameTooLong);
  EXPECT_EQ(too_long_name.System().number, env.SystemNumber(ENAMETOOLONG));
  FileInfo info;
  EXPECT_EQ(files.StatAt(dir, too_long, info), err::kNameTooLong);
  EXPECT_EQ(files.RenameAt(dir, fits, dir, too_long), err::kNameTooLong);
  EXPECT_EQ(files.MakeDirectoryAt(dir, too_long), err::kNameTooLong);
  EXPECT_EQ(files.Open(env.Path(too_long), Opts(Access::kRead), file), err::kNameTooLong);
  EXPECT_EQ(Names(files, dir), std::set<std::string>{fits});
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
}

void LeaseIsGrantedOnlyWithoutWriters(FsEnv& env) {
  if (Declared(env).leases == LeaseKind::kNone) {
    GTEST_SKIP() << "declared: no leases";
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "x");
  FileSystem::Handle reader;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  ASSERT_EQ(files.TakeLease(reader), err::kNone);
  EXPECT_FALSE(files.LeaseBroken(reader));
  // Other readers leave it alone.
  FileSystem::Handle second;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), second), err::kNone);
  EXPECT_FALSE(files.LeaseBroken(reader));
  EXPECT_EQ(files.Close(second), err::kNone);
  EXPECT_EQ(files.Close(reader), err::kNone);

  // Refused while a handle of this process, or another process, has it open for writing.
  FileSystem::Handle writer;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kReadWrite), writer), err::kNone);
  EXPECT_EQ(files.TakeLease(writer), err::kLocked);
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  EXPECT_EQ(files.TakeLease(reader), err::kLocked);
  EXPECT_EQ(files.Close(writer), err::kNone);
  env.OpenForWritingElsewhere(env.Path("msg"));
  EXPECT_EQ(files.TakeLease(reader), err::kLocked);
  env.CloseWritersElsewhere();
  EXPECT_EQ(files.TakeLease(reader), err::kNone);
  EXPECT_FALSE(files.LeaseBroken(reader));
  EXPECT_EQ(files.Close(reader), err::kNone);
  FileSystem::Handle closed = reader;
  EXPECT_FALSE(files.LeaseBroken(closed));
}

// Where the lease shares the file for reading only, no writer gets in while it is held: in
// this process or another, for writing, renaming or removing, and it is never broken.
void LeaseKeepsEveryWriterOut(FsEnv& env, FileSystem::Handle reader) {
  FileSystem& files = env.Files();
  FileSystem::Handle writer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kWrite), writer), err::kLocked);
    EXPECT_FALSE(files.LeaseBroken(reader));
  }
  EXPECT_EQ(env.TryWritingElsewhere(env.Path("msg")), std::optional<int>(NumberOf(err::kLocked)));
  EXPECT_FALSE(files.LeaseBroken(reader));
  // Readers still get in.
  FileSystem::Handle second;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), second), err::kNone);
  EXPECT_EQ(files.Close(second), err::kNone);
  EXPECT_EQ(files.Close(reader), err::kNone);
  // Once it is given up, a writer gets in.
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kWrite), writer), err::kNone);
  EXPECT_EQ(files.Close(writer), err::kNone);
  EXPECT_EQ(env.TryWritingElsewhere(env.Path("msg")), std::optional<int>(NumberOf(err::kNone)));
}

void LeaseIsBrokenWhenSomebodyOpensForWriting(FsEnv& env) {
  const LeaseKind leases = Declared(env).leases;
  if (leases == LeaseKind::kNone) {
    GTEST_SKIP() << "declared: no leases";
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("msg"), "x");
  FileSystem::Handle reader;
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  ASSERT_EQ(files.TakeLease(reader), err::kNone);
  if (leases == LeaseKind::kKeepsWritersOut) {
    LeaseKeepsEveryWriterOut(env, reader);
    return;
  }
  // By this process: the open is refused once, the lease given up.
  FileSystem::Handle writer;
  EXPECT_EQ(files.Open(env.Path("msg"), Opts(Access::kWrite), writer), err::kLocked);
  EXPECT_TRUE(files.LeaseBroken(reader));
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kWrite), writer), err::kNone);
  EXPECT_TRUE(files.LeaseBroken(reader));  // it stays told
  EXPECT_EQ(files.Close(writer), err::kNone);
  // A new lease starts unbroken; another process's writer gets in and breaks it.
  ASSERT_EQ(files.TakeLease(reader), err::kNone);
  EXPECT_FALSE(files.LeaseBroken(reader));
  env.OpenForWritingElsewhere(env.Path("msg"));
  EXPECT_TRUE(files.LeaseBroken(reader));
  env.CloseWritersElsewhere();
  EXPECT_EQ(files.Close(reader), err::kNone);

  // Another owner's file without the privilege: no lease for this file, on a file system
  // that has them.
  ASSERT_EQ(files.Open(env.Path("msg"), Opts(Access::kRead), reader), err::kNone);
  const std::optional<int> as_other = env.AsOtherUser(
      [reader](FileSystem& other) { return NumberOf(other.TakeLease(reader).Code()); });
  if (as_other.has_value()) {
    EXPECT_EQ(*as_other, NumberOf(err::kAccessDenied));
  }
  EXPECT_EQ(files.Close(reader), err::kNone);
}

void BirthTimeStaysWithTheFile(FsEnv& env) {
  // What tells a file from an earlier one that had its inode number: kept through writes and
  // renames, the same by handle and by name, never before an earlier file's.
  if (const std::string why = env.CannotShow(Shows::kBirthTimes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FileSystem& files = env.Files();
  WriteNewFile(files, env.Path("first"), "x");
  FileSystem::Handle file;
  ASSERT_EQ(files.Open(env.Path("first"), Opts(Access::kReadWrite), file), err::kNone);
  // This first look is the yardstick: the write and the rename that follow must leave born_ns
  // exactly as it is here.
  FileInfo born;
  ASSERT_EQ(files.Stat(file, born), err::kNone);
  // Zero would make the later comparisons pass without meaning, so a real time is asked for first.
  EXPECT_NE(born.born_ns, 0) << "ext4 and tmpfs keep birth times, and so does the fake";
  ASSERT_EQ(files.WriteAt(file, 1, std::string_view("more")), err::kNone);
  ASSERT_EQ(files.RenameNoReplace(env.Path("first"), env.Path("renamed")), err::kNone);
  FileInfo by_handle;
  FileInfo by_name;
  ASSERT_EQ(files.Stat(file, by_handle), err::kNone);
  ASSERT_EQ(files.StatPath(env.Path("renamed"), by_name), err::kNone);
  EXPECT_EQ(by_handle.born_ns, born.born_ns);
  EXPECT_EQ(by_name.born_ns, born.born_ns);
  EXPECT_EQ(files.Close(file), err::kNone);
  WriteNewFile(files, env.Path("second"), "y");
  FileInfo later;
  ASSERT_EQ(files.StatPath(env.Path("second"), later), err::kNone);
  // Equal is allowed: two files made shortly after one another can get the same time from a coarse
  // clock.
  EXPECT_GE(later.born_ns, born.born_ns);
}

void SyncOfAFileSystemIsTakenOnAnyOfItsDirectories(FsEnv& env) {
  // Where it is declared (ext4 and tmpfs, and the fake) it is taken; Windows, which has no
  // such call for the user, refuses it; a closed handle is refused.
  const bool declared = Declared(env).syncs_whole_file_system;
  FileSystem& files = env.Files();
  env.MakeDirectory(env.Path("d"));
  WriteNewFile(files, env.Path("d/f"), "dirty");
  FileSystem::DirHandle dir;
  ASSERT_EQ(files.OpenDirectory(env.Path("d"), dir), err::kNone);
  EXPECT_EQ(files.SyncFileSystem(dir), declared ? err::kNone : err::kNotSupported);
  EXPECT_EQ(files.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(files.SyncFileSystem(dir), err::kFileNotOpen);
}

void CapabilitiesAreDeclaredForEveryOpenDirectory(FsEnv& env) {
  // One declaration for the whole file system, whichever of its directories is asked, also
  // the current directory; a handle that is not open gets the least of everything.
  FileSystem& files = env.Files();
  const Capabilities declared = Declared(env);
  std::cout << "[ declared ] " << env.Root() << ": " << fs_testing::CapabilitiesText(declared)
            << "\n";
  EXPECT_GT(declared.name_max, 0u);
  env.MakeDirectory(env.Path("sub"));
  const DirHandle sub = OpenDir(files, env.Path("sub"));
  EXPECT_EQ(files.CapabilitiesOf(sub), declared) << fs_testing::CapabilitiesText(declared);
  EXPECT_EQ(files.CloseDirectory(sub), err::kNone);
  EXPECT_EQ(files.CapabilitiesOf(sub), Capabilities{});
  EXPECT_GT(files.CapabilitiesOf(kCurrentDirectory).name_max, 0u);
  if (const std::string other = env.DirectoryOnAnotherFileSystem(); !other.empty()) {
    const DirHandle there = OpenDir(files, other);
    std::cout << "[ declared ] " << other << ": "
              << fs_testing::CapabilitiesText(files.CapabilitiesOf(there)) << "\n";
    EXPECT_EQ(files.CloseDirectory(there), err::kNone);
  }
}

void CallsOfABatchAnswerEachForItsOwnFile(FsEnv& env) {
  // A batch's syncs and closes, made side by side: each result is its own file's, a handle
  // closed already fails alone, and the files' bytes, locks and handles are as after the same
  // calls one by one.
  FileSystem& files = env.Files();
  std::vector<FileSystem::Handle> batch;
  for (int i = 0; i < 20; ++i) {
    FileSystem::Handle file;
    ASSERT_EQ(files.Open(env.Path("f" + std::to_string(i)),
                         Opts(Access::kReadWrite, Lock::kExclusive, true), file),
              err::kNone);
    ASSERT_EQ(files.WriteAt(file, 0, std::string_view("bytes of " + std::to_string(i))),
              err::kNone);
    batch.push_back(file);
  }
  FileSystem::Handle closed;
  WriteNewFile(files, env.Path("closed"), "x");
  ASSERT_EQ(files.Open(env.Path("closed"), Opts(Access::kRead), closed), err::kNone);
  ASSERT_EQ(files.Close(closed), err::kNone);
  constexpr std::size_t kClosedAt = 7;
  batch.insert(batch.begin() + kClosedAt, closed);
  std::vector<Result> synced(batch.size());
  files.SyncDataOfEach(batch, synced);
  std::vector<Result> ended(batch.size());
  files.CloseEach(batch, ended);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ErrorCode expected = i == kClosedAt ? err::kFileNotOpen : err::kNone;
    EXPECT_EQ(synced[i], expected) << i;
    EXPECT_EQ(ended[i], expected) << i;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string path = env.Path("f" + std::to_string(i));
    FileSystem::Handle file;
    ASSERT_EQ(files.Open(path, Opts(Access::kRead, Lock::kExclusive), file), err::kNone) << i;
    EXPECT_EQ(files.Close(file), err::kNone);
    EXPECT_EQ(ReadWholeFile(files, path), "bytes of " + std::to_string(i));
  }
  files.SyncDataOfEach({}, {});
  files.CloseEach({}, {});
}

// The name becomes part of the gtest name, so it has to be unique in the table and made of
// letters, digits and underscores. The function gets all it works on through the environment.
struct ContractCase {
  const char* name;
  void (*run)(FsEnv&);
};

// gtest finds this function by the type of its argument and uses it to show the parameter. Without
// it, the struct would be printed as raw bytes.
void PrintTo(const ContractCase& contract, std::ostream* out) {
  *out << contract.name;
}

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
    {"RenameNoReplaceNeverReplaces", RenameNoReplaceNeverReplaces},
    {"AFailedCallSaysWhichOperationAndWhichName", AFailedCallSaysWhichOperationAndWhichName},
    {"RemoveTakesTheNameAway", RemoveTakesTheNameAway},
    {"DirectoryListingGivesEveryEntryWithItsKind", DirectoryListingGivesEveryEntryWithItsKind},
    {"EmptyDirectoryListsNothing", EmptyDirectoryListsNothing},
    {"FreeSpaceOfTheRootAndOfNothing", FreeSpaceOfTheRootAndOfNothing},
    {"AtCallsStayInTheOpenedDirectory", AtCallsStayInTheOpenedDirectory},
    {"OpeningADirectoryRefusesALastSymlinkWhenAsked",
     OpeningADirectoryRefusesALastSymlinkWhenAsked},
    {"RenameAtBetweenDirectoriesNeverReplaces", RenameAtBetweenDirectoriesNeverReplaces},
    {"RenameReplacingMakesAFreeName", RenameReplacingMakesAFreeName},
    {"RenameReplacingReplacesAFile", RenameReplacingReplacesAFile},
    {"RenameReplacingKeepsFilesAndDirectoriesApart", RenameReplacingKeepsFilesAndDirectoriesApart},
    {"RenameReplacingAcrossFileSystemsIsNotSameDevice",
     RenameReplacingAcrossFileSystemsIsNotSameDevice},
    {"RenameReplacingStaysInTheOpenedDirectories", RenameReplacingStaysInTheOpenedDirectories},
    {"DirectoriesAreMadeAndRemovedOnlyWhenEmpty", DirectoriesAreMadeAndRemovedOnlyWhenEmpty},
    {"LocksOnDirectoriesAndSharedLocksOnFiles", LocksOnDirectoriesAndSharedLocksOnFiles},
    {"MayCreateInTellsWhatTheDirectoryAllows", MayCreateInTellsWhatTheDirectoryAllows},
    {"FactsOfAFileFollowItsChanges", FactsOfAFileFollowItsChanges},
    {"ModesAndOwners", ModesAndOwners},
    {"ReadOnlyFileTellsWhetherItCanBeRemoved", ReadOnlyFileTellsWhetherItCanBeRemoved},
    {"NamesLongerThanTheFileSystemTakesAreRefused", NamesLongerThanTheFileSystemTakesAreRefused},
    {"LeaseIsGrantedOnlyWithoutWriters", LeaseIsGrantedOnlyWithoutWriters},
    {"LeaseIsBrokenWhenSomebodyOpensForWriting", LeaseIsBrokenWhenSomebodyOpensForWriting},
    {"BirthTimeStaysWithTheFile", BirthTimeStaysWithTheFile},
    {"SyncOfAFileSystemIsTakenOnAnyOfItsDirectories",
     SyncOfAFileSystemIsTakenOnAnyOfItsDirectories},
    {"CallsOfABatchAnswerEachForItsOwnFile", CallsOfABatchAnswerEachForItsOwnFile},
    {"CapabilitiesAreDeclaredForEveryOpenDirectory", CapabilitiesAreDeclaredForEveryOpenDirectory},
};

// The parameter is a pair of the system to run on and the case to run, so one test body serves
// them all.
class FileSystemContract : public ::testing::TestWithParam<std::tuple<FsFactory, ContractCase>> {};

TEST_P(FileSystemContract, Holds) {
  const auto& [factory, contract] = GetParam();
  // Each test makes its own environment. The cases use the same names, such as "msg" and "new",
  // and one expects an empty root, so they could not share one.
  auto env = factory.make();
  ASSERT_NE(env, nullptr);
  // A failed ASSERT or a skip inside the case returns only from the case's function. Nothing
  // follows the call here, so the test ends there too.
  contract.run(*env);
}

// Combine pairs each system with each case: with two systems, a new line in the table adds two
// tests.
INSTANTIATE_TEST_SUITE_P(
    AllFileSystems, FileSystemContract,
    ::testing::Combine(::testing::ValuesIn(fs_testing::FileSystemFactories()),
                       ::testing::ValuesIn(kContract)),
    [](const ::testing::TestParamInfo<FileSystemContract::ParamType>& param_info) {
      // Gives names such as "<system>_ModesAndOwners", so a failure names both and one system's
      // tests can be picked with a filter. The system's name must keep to letters, digits and
      // underscores as well.
      return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace mailmend::platform
