// Conversion and strip runs of the real binary on a real FAT file system: an image made by
// mkfs.vfat, mounted through FUSE by fusefat (fat_mount.h), the FAT a machine without the
// kernel's vfat module has. The kill rounds and two instances on it are in move_test.cpp.
//
// What that mount answers (fusefat 0.1a-3 with libfuse 2.9.9, Linux 7.3, as root; probed
// with a throwaway C program on a fresh FAT16 image):
//
//   statfs f_type                       0x65735546 (FUSE), never MSDOS_SUPER_MAGIC; the
//                                       mount's type is fuse.fusefat
//   link(2)                             EPERM
//   linkat /proc/self/fd/N,             EPERM
//     AT_SYMLINK_FOLLOW
//   renameat2 RENAME_NOREPLACE          EINVAL when the new name is free; EEXIST when it is
//                                       taken (the kernel looks before it asks the driver,
//                                       so a trial against a taken name looks like support)
//   renameat2 RENAME_EXCHANGE           EINVAL
//   rename(2) over an existing name     0: the old file is replaced (a handle on it still
//                                       reads its bytes)
//   open O_CREAT|O_EXCL, name taken     EEXIST, also for the name in another case
//   O_TMPFILE                           EOPNOTSUPP
//   flock LOCK_EX|LOCK_NB, O_RDONLY fd  0
//   flock, second process (or open)     EWOULDBLOCK for LOCK_EX and LOCK_SH while one holds
//                                       LOCK_EX, 0 once it unlocks (the kernel's own locks,
//                                       among this machine's processes)
//   fcntl F_SETLEASE F_RDLCK, O_RDONLY  0 (root, owner); EAGAIN while another handle is open
//                                       for writing; another process's open for writing
//                                       breaks it and sends SIGIO
//   fsetxattr / fgetxattr user.*        EOPNOTSUPP
//   fsync, fdatasync of a file          0, and of a directory handle 0, but fusefat makes
//   sync_file_range WRITE               no sync call on its image: nothing is durable beyond
//                                       the host's page cache
//   fpathconf _PC_NAME_MAX              255 (statfs f_namelen 255); _PC_LINK_MAX 127
//   a 255-byte name                     created, found, removed
//   a 256-byte name                     EPERM (not ENAMETOOLONG)
//   case                                names keep their case in a listing; lookups fold it:
//                                       "-a.msg" opens "-A.MSG", so they are one file, yet
//                                       the two spellings stat to different st_ino
//   mode bits                           every file 0700, every directory 0700, owned by the
//                                       mounting user; the create mode is ignored; fchmod
//                                       and fchown: ENOSYS, nothing changes
//   st_ino                              libfuse's node number, not from the disk: another
//                                       one after a remount, and within one mount once the
//                                       kernel forgets the inode (drop_caches); stable while
//                                       a handle is open; st_nlink 1 (0 after its unlink)
//   times                               mtime = ctime = atime, whole seconds
//   readdir                             d_type DT_REG / DT_DIR; d_ino always 0xFFFFFFFF; "."
//                                       and ".." only in subdirectories
//   unlink of an open file              0; libfuse renames it to .fuse_hidden... until the
//                                       last handle is released, after its holder has ended
//   writing past the end of a file      EPERM (O_APPEND, pwrite): a file grows only through
//     opened again                      the open that created it; O_TRUNC truncates nothing,
//                                       ftruncate does
//   rmdir of a non-empty directory      EPERM; symlink ENOSYS; mkfifo EIO (and leaves a file)
//   long name across a directory        renaming or removing it leaves a fragment of the
//     cluster boundary                  name, which fsck.vfat reports (fat_mount.cpp keeps
//                                       each test directory within one cluster)
//   speed                               each create searches the directory for a free short
//                                       name, once per candidate: 100 messages in one
//                                       directory take about 3 s, 250 about 30 s
//
// These tests fail while the program knows a file system without hard links only by the
// kernel's FAT type: every export from the FAT output is "Access Denied" (link answers
// EPERM here).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "convert/move.h"
#include "fat_mount.h"
#include "message_dir.h"
#include "platform/error_state.h"
#include "posix/linux_file_system.h"
#include "stops_support.h"
#include "tmux_session.h"

namespace mailmend::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy made with a plain create and write: std::filesystem::copy sets the mode with
// fchmod, which the FAT refuses.
void CopyFiles(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& [name, bytes] : DirectoryContents(from)) {
    WriteBytes(to / name, bytes);
  }
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// `dir` holds exactly the names of `expected` with their bytes, once FUSE has let go of
// every file.
::testing::AssertionResult SameFiles(FatMount& fat, const fs::path& dir,
                                     const std::map<std::string, std::string>& expected) {
  if (::testing::AssertionResult released = fat.Released(dir); !released) {
    return released;
  }
  const std::map<std::string, std::string> found = DirectoryContents(dir);
  std::string faults;
  for (const auto& [name, bytes] : expected) {
    const auto there = found.find(name);
    if (there == found.end()) {
      faults += "\n  missing: " + name;
    } else if (there->second != bytes) {
      faults += "\n  other bytes: " + name + " (" + std::to_string(there->second.size()) + " of " +
                std::to_string(bytes.size()) + ")";
    }
  }
  for (const auto& [name, bytes] : found) {
    if (!expected.contains(name)) {
      faults += "\n  stray: " + name + " (" + std::to_string(bytes.size()) + " bytes)";
    }
  }
  if (!faults.empty()) {
    return ::testing::AssertionFailure() << dir << " differs from the reference:" << faults;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(OnFat, TheMountIsAFatOfItsOwnWithoutHardLinks) {
  // Writes reach the image, not the directory under the mount; and the mount is the kind
  // these tests are about: one that has no hard links.
  const fs::path file = Fat() / "00001.MSG";
  WriteBytes(file, "TO: SYSOP\r\n");
  EXPECT_EQ(ReadWholeFile(file.string()), "TO: SYSOP\r\n");
  errno = 0;
  EXPECT_NE(link(file.c_str(), (Fat() / "-00001.MSG").c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  const fs::path mount_point = Fat();
  ASSERT_TRUE(fat().UnmountAndCheck());
  EXPECT_TRUE(ListingOrder(mount_point).empty());
}

std::string Text(const platform::Capabilities& can) {
  return "name_max " + std::to_string(can.name_max) + ", rename without replacing " +
         std::to_string(can.renames_without_replacing) + ", hard links " +
         std::to_string(can.hard_links) + ", leases " +
         std::to_string(static_cast<int>(can.leases)) + ", whole-file-system sync " +
         std::to_string(can.syncs_whole_file_system) + ", modes and owners kept " +
         std::to_string(can.keeps_modes_and_owners);
}

TEST_F(OnFat, ItsDeclarationIsWhatTheMountAnswers) {
  // FUSE grants a lease here, but its daemon keeps the files: a sync of the whole file
  // system is refused (a batch syncs each export on its own), and so are a rename without
  // replacing, second names and modes, as the table above has it.
  posix::LinuxFileSystem files;
  convert::Place place;
  ASSERT_EQ(convert::OpenPlace(files, Fat().string(), place), platform::err::kNone);
  ASSERT_EQ(convert::OpenWork(files, place), platform::err::kNone);
  const platform::Capabilities declared = place.capabilities;
  std::cout << "[ declared ] FAT through FUSE: " << Text(declared) << "\n";
  EXPECT_EQ(declared, (platform::Capabilities{.name_max = 255,
                                              .leases = platform::LeaseKind::kBrokenByWriters}))
      << Text(declared);
  EXPECT_EQ(files.CapabilitiesOf(place.work), declared);
  EXPECT_EQ(files.SyncFileSystem(place.work), platform::err::kNotSupported);
  convert::ClosePlace(files, place);
}

// Where a conversion run of the sample messages reads and writes.
struct Placing {
  const char* name;
  bool input_on_fat;
  bool output_on_fat;
};

void PrintTo(const Placing& placing, std::ostream* os) {
  *os << placing.name;
}

class SamplesOnFat : public OnFat, public ::testing::WithParamInterface<Placing> {};

TEST_P(SamplesOnFat, ConvertAsOnAnOrdinaryDisk) {
  // The same run on an ordinary file system is the reference: the FAT run must leave the
  // same names with the same bytes in both directories and report the same outcomes.
  const Placing placing = GetParam();
  const fs::path samples = fs::path(MAILMEND_SOURCE_DIR) / "samples" / "outmsg";
  TempDir disk("mailmend-fat-samples");
  ASSERT_FALSE(disk.path().empty());

  const fs::path reference_in = disk.path() / "reference-in";
  const fs::path reference_out = disk.path() / "reference-out";
  CopyFiles(samples, reference_in);
  fs::create_directories(reference_out);
  const Ended reference = RunToEnd(Mailmend(reference_in, reference_out, ""));
  ASSERT_TRUE(reference.exited && reference.status == 0) << reference;
  // The reference itself: each sample once, in place unchanged or under its "-" name.
  const std::map<std::string, std::string> originals = DirectoryContents(samples);
  const std::map<std::string, std::string> reference_left = DirectoryContents(reference_in);
  const std::map<std::string, std::string> reference_exports = DirectoryContents(reference_out);
  ASSERT_FALSE(originals.empty());
  for (const auto& [name, bytes] : originals) {
    const auto left = reference_left.find(name);
    EXPECT_NE(left != reference_left.end(), reference_exports.contains("-" + name)) << name;
    if (left != reference_left.end()) {
      EXPECT_EQ(left->second, bytes) << name;
    }
  }
  EXPECT_EQ(reference_left.size() + reference_exports.size(), originals.size());

  const fs::path in = (placing.input_on_fat ? Fat() : disk.path()) / "in";
  const fs::path out = (placing.output_on_fat ? Fat() : disk.path()) / "out";
  CopyFiles(samples, in);
  fs::create_directories(out);
  const Ended run = RunToEnd(Mailmend(in, out, ""));
  EXPECT_TRUE(run.exited && run.status == 0) << run;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(SortedLines(run.out), SortedLines(reference.out));
  EXPECT_TRUE(SameFiles(fat(), in, reference_left));
  EXPECT_TRUE(SameFiles(fat(), out, reference_exports));
}

INSTANTIATE_TEST_SUITE_P(Placings, SamplesOnFat,
                         ::testing::Values(Placing{"OutputOnFat", false, true},
                                           Placing{"InputOnFat", true, false},
                                           Placing{"BothOnFat", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A message of the strip directory: one whose sender line carries "INTERNET:" (on the
// first or the third line) is rewritten under its "-" name; another sender stays.
Message StripMessage(int number) {
  const std::string address = "sender" + std::to_string(number) + "@example.org";
  const std::string subject = "SUBJECT: Note " + std::to_string(number) + "\r\n";
  std::string body;
  for (int line = 0; line < number % 7 * 30; ++line) {
    body += "Line " + std::to_string(line) + " of a reply from outside\t \r\n";
  }
  Message message;
  message.name = MessageName(number);
  switch (number % 3) {
    case 0:
      message.kind = Kind::kLocal;
      message.original = "FROM: SYSOP\r\nTO: Bob Smith\r\n" + subject + "\r\n" + body;
      break;
    case 1:
      message.kind = Kind::kConvert;
      message.original = "FROM: INTERNET: " + address + "\r\nTO: SYSOP\r\n" + subject + body;
      message.exported = "FROM: " + address + "\r\nTO: SYSOP\r\n" + subject + body;
      break;
    default:
      message.kind = Kind::kConvert;
      message.original = "TO: SYSOP\r\n" + subject + "FROM: INTERNET: " + address + "\r\n" + body;
      message.exported = "TO: SYSOP\r\n" + subject + "FROM: " + address + "\r\n" + body;
      break;
  }
  return message;
}

TEST_F(OnFat, StripRunRewritesInPlace) {
  const fs::path dir = Fat() / "inmsg";
  fs::create_directories(dir);
  std::vector<Message> messages;
  for (int number = 1; number <= 60; ++number) {
    messages.push_back(StripMessage(number));
  }
  WriteMessages(messages, dir);
  const Ended run = RunToEnd({MAILMEND_BINARY, "S=" + dir.string()});
  EXPECT_TRUE(run.exited && run.status == 0) << run;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(fat().Released(dir));
  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, dir, dir, &placement));
  EXPECT_EQ(placement.exported.size(), 40u);
  EXPECT_TRUE(TranscriptMatches(ParseTranscript(run.out), placement));
}

}  // namespace
}  // namespace mailmend::system_test
