#include "posix/linux_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_GETVERSION
#include <pthread.h>
#include <signal.h>
#include <stdio.h>  // renameat, renameat2
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::posix {

using platform::Access;
using platform::DirectoryItem;
using platform::ErrorCode;
using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using platform::ParentOf;
using platform::Result;
namespace err = platform::err;

namespace {

// The descriptors behind the handles: a handle's number is its descriptor, and the current
// directory is AT_FDCWD to the *at calls.
int Fd(FileSystem::Handle file) {
  return file.Number();
}
int Fd(FileSystem::DirHandle dir) {
  return dir == FileSystem::kCurrentDirectory ? AT_FDCWD : dir.Number();
}

// What a file system that does not say takes as the longest name.
constexpr std::size_t kUsualNameMax = 255;

// The kinds of file system this adapter tells apart by statfs's f_type.
enum class FsKind {
  kPosix,    // a local file system of POSIX files (ext4, XFS, btrfs, tmpfs, ...)
  kFat,      // the kernel's FAT and exFAT: no second names, no modes or owners of its own
  kFuse,     // any FUSE file system: its daemon keeps the files
  kNetwork,  // its other clients write without the kernel here knowing
  kUnknown,
};

FsKind KindOfFileSystem(std::uint32_t type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // ZFS
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
      return FsKind::kPosix;
    case 0x4D44:      // msdos, vfat
    case 0x2011BAB0:  // exFAT
      return FsKind::kFat;
    case 0x65735546:  // FUSE_SUPER_MAGIC: every FUSE file system (fusefat's FAT among them)
      return FsKind::kFuse;
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
      return FsKind::kNetwork;
    default:
      return FsKind::kUnknown;
  }
}

// What the file system that statfs described can do, from its type and the longest name it
// takes; for a type it does not know, what any Linux file system does.
platform::Capabilities CapabilitiesOfFileSystem(const struct statfs& facts) {
  const FsKind kind = KindOfFileSystem(static_cast<std::uint32_t>(facts.f_type));
  platform::Capabilities can;
  can.name_max = facts.f_namelen > 0 ? static_cast<std::size_t>(facts.f_namelen) : kUsualNameMax;
  // RENAME_NOREPLACE where the file system's own rename takes it; FUSE passes it to a daemon
  // that may not (fusefat's refuses it), and network file systems refuse it.
  can.renames_without_replacing = kind == FsKind::kPosix || kind == FsKind::kFat;
  can.hard_links = kind == FsKind::kPosix;
  // The kernel's own leases, broken by the first writer's open here; FUSE has them too (a
  // writer through the daemon opens through this kernel), network file systems have none.
  can.leases =
      kind == FsKind::kNetwork ? platform::LeaseKind::kNone : platform::LeaseKind::kBrokenByWriters;
  // syncfs reaches no FUSE daemon's files (the kernel answers 0 unless the daemon takes a
  // sync of the whole file system, and few do), and a network file system may call it done
  // without making anything durable.
  can.syncs_whole_file_system = kind != FsKind::kFuse && kind != FsKind::kNetwork;
  // FAT gives every file the mount's mode and owner (fchmod: EPERM); fusefat answers fchmod
  // and fchown with ENOSYS, and a FUSE daemon is not known to keep them.
  can.keeps_modes_and_owners = kind != FsKind::kFat && kind != FsKind::kFuse;
  return can;
}

// Repeats a system call that was interrupted by a signal before it did anything.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

bool IsDirectoryAt(int at, const std::string& path) {
  struct stat facts {};
  return ::fstatat(at, path.c_str(), &facts, 0) == 0 && S_ISDIR(facts.st_mode);
}

bool IsPlainName(const std::string& path) {
  return !path.empty() && path.find('/') == std::string::npos;
}

FileKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileKind::kRegular;
  }
  if (S_ISDIR(mode)) {
    return FileKind::kDirectory;
  }
  if (S_ISLNK(mode)) {
    return FileKind::kSymlink;
  }
  return FileKind::kOther;
}

std::int64_t Nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(time.tv_nsec);
}

FileInfo InfoOf(const struct statx& facts) {
  FileInfo info;
  info.kind = KindOfMode(facts.stx_mode);
  info.id.device = static_cast<std::uint64_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
  info.id.inode = static_cast<std::uint64_t>(facts.stx_ino);
  info.size = static_cast<std::uint64_t>(facts.stx_size);
  info.mode = static_cast<std::uint32_t>(facts.stx_mode & 07777);
  info.owner = static_cast<std::uint32_t>(facts.stx_uid);
  info.group = static_cast<std::uint32_t>(facts.stx_gid);
  info.links = static_cast<std::uint64_t>(facts.stx_nlink);
  info.modified_ns = Nanoseconds(facts.stx_mtime);
  info.changed_ns = Nanoseconds(facts.stx_ctime);
  if ((facts.stx_mask & STATX_BTIME) != 0) {
    info.born_ns = Nanoseconds(facts.stx_btime);
  }
  return info;
}

// The facts of `path` relative to `at` (of the descriptor `at` itself for an empty path),
// with the birth time where the file system keeps one; 0 or the errno.
int StatxAt(int at, const std::string& path, FileInfo& out) {
  struct statx facts {};
  const int flags =
      AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (path.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(at, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &facts) != 0) {
    return errno;
  }
  out = InfoOf(facts);
  return 0;
}

// Offsets beyond what off_t holds cannot name a byte of any file.
bool FitsOffset(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// --- Leases ---------------------------------------------------------------------------------
// A signal handler can reach only what is global, so the tables of leases are, and they are
// lock-free so that the handlers may write them at any moment.
//
// A break is told by SIGIO, which names no descriptor, and several of which arrive as one:
// its handler asks every leased descriptor whether its lease is still whole. (A signal of
// its own, set by F_SETSIG, would name the descriptor, at a call more for every lease taken,
// as Linux forgets it whenever a lease is given up; breaks are rare, leases are not.) The
// handler only reaches descriptors marked as leased: the mark is set before the lease is
// asked for (TakeLease) and cleared before the descriptor is closed (Close), so that no break
// goes untold and none is told for a descriptor that another file has taken over.

constexpr int kLeaseSlots = 4096;
std::array<std::atomic<bool>, kLeaseSlots> lease_held{};
std::array<std::atomic<bool>, kLeaseSlots> lease_broken{};
// One past the highest descriptor that ever held a lease: how far SIGIO's handler looks.
std::atomic<int> lease_slots_used{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

bool HasLeaseSlot(int fd) {
  return fd >= 0 && fd < kLeaseSlots;
}

// Records the break of the lease on `fd` and gives the lease up at once: the writer waits
// until then. Called from the handlers only.
void GiveUpBrokenLease(int fd) {
  const auto slot = static_cast<std::size_t>(fd);
  lease_broken[slot].store(true);
  lease_held[slot].store(false);
  Ignore(::fcntl(fd, F_SETLEASE, F_UNLCK),
         "nothing can be reported from a signal handler; the lease ends with the descriptor");
}

void OnPlainSigio(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
  const int saved_errno = errno;
  // A lease being broken already reads as none (F_UNLCK); a SIGIO sent by kill() finds
  // every lease whole.
  const int used = lease_slots_used.load();
  for (int fd = 0; fd < used; ++fd) {
    if (lease_held[static_cast<std::size_t>(fd)].load() && ::fcntl(fd, F_GETLEASE) == F_UNLCK) {
      GiveUpBrokenLease(fd);
    }
  }
  errno = saved_errno;
}

// The handler, installed the first time a lease is asked for.
bool LeaseHandlersInstalled() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnPlainSigio;
    return ::sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

namespace {

// The program's code for each system error it tells apart: one row each, the one reading of
// that error everywhere in this adapter. A call whose answer means something of its own (a
// lease refused with EACCES, a rename that cannot keep its target with EINVAL) says so where
// it is made. ENOENT needs a look at the directory and is read in MapSystemError.
struct ErrnoCode {
  int number;
  ErrorCode code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOTDIR, err::kPathNotFound},
    {EBADF, err::kFileNotOpen},  // a directory handle that is not open
    {EMFILE, err::kTooManyOpenFiles},
    {ENFILE, err::kTooManyOpenFiles},
    {EACCES, err::kAccessDenied},
    {EPERM, err::kAccessDenied},
    {EROFS, err::kAccessDenied},
    {ELOOP, err::kAccessDenied},
    {EISDIR, err::kAccessDenied},
    {ETXTBSY, err::kAccessDenied},
    {ENOTEMPTY, err::kAccessDenied},  // a directory that still holds entries
    {EWOULDBLOCK, err::kLocked},      // a lock or a lease that somebody else holds
    {ENOMEM, err::kInsufficientMemory},
    {EXDEV, err::kNotSameDevice},
    {EEXIST, err::kFileExists},
    {ENOSPC, err::kDiskFull},
    {EDQUOT, err::kDiskFull},
    {ENAMETOOLONG, err::kNameTooLong},
    {EOPNOTSUPP, err::kNotSupported},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, err::kNotSupported},
#endif
    {ENOSYS, err::kNotSupported},
};

}  // namespace

ErrorCode MapSystemError(int system_error, FileSystem::DirHandle at, const std::string& path) {
  if (system_error == 0) {
    return err::kNone;
  }
  if (system_error == ENOENT) {
    // A plain name in an open directory can only be a missing file.
    if (at != FileSystem::kCurrentDirectory && IsPlainName(path)) {
      return err::kFileNotFound;
    }
    return IsDirectoryAt(Fd(at), ParentOf(path)) ? err::kFileNotFound : err::kPathNotFound;
  }
  for (const auto& [number, code] : kErrnoCodes) {
    if (number == system_error) {
      return code;
    }
  }
  return err::kGeneralFailure;
}

namespace {

// A failure that the system reported with `system_error`, told by `code`: the system's
// number and words go with it.
Result SystemFailure(int system_error, ErrorCode code) {
  // Only the program's own thread gets here (the pool's threads hand back errno alone), so
  // strerror's shared buffer is safe.
  const char* words = std::strerror(system_error);
  return Result(code, platform::SystemError{system_error, words != nullptr ? words : ""});
}

// A failure that no failed call of the system stands behind: one the system did not report
// (a size beyond any file, a FUSE file system found by its type), or the adapter's reading
// of a state the system answered with (somebody holds the lock, the directory still holds
// entries, the handle does not allow what was asked), told by its code alone.
Result Failure(ErrorCode code) {
  return Result(code);
}

// A failed call on `path` relative to `at`.
Result FailedAt(int system_error, FileSystem::DirHandle at, const std::string& path) {
  return SystemFailure(system_error, MapSystemError(system_error, at, path));
}

// A failed call on descriptor `fd`. A descriptor used against its access mode gives EBADF
// (EINVAL from ftruncate): the program asked for what the handle does not allow. One that
// is not open at all gives EBADF too.
Result FailedOn(int fd, int system_error) {
  if (system_error == EBADF || system_error == EINVAL) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
      return system_error == EBADF ? SystemFailure(EBADF, err::kFileNotOpen)
                                   : Failure(err::kFileNotOpen);
    }
    if (system_error == EBADF || (flags & O_ACCMODE) == O_RDONLY) {
      return Failure(err::kAccessDenied);
    }
  }
  return SystemFailure(system_error, MapSystemError(system_error, ""));
}

}  // namespace

namespace {

// The pool's threads take no signal: every signal the process gets goes to the program's own
// thread, as before there were others (the handlers, the waits for Ctrl-C, a debugger's stop).
void KeepSignalsOff() {
  sigset_t all;
  sigfillset(&all);
  Ignore(pthread_sigmask(SIG_BLOCK, &all, nullptr), "it fails only for a bad argument");
}

}  // namespace

// For the blocking calls of a batch: enough that a batch's syncs join few commits of the file
// system's journal, and few enough to cost nothing worth counting to start.
constexpr std::size_t kBatchThreads = 16;

LinuxFileSystem::LinuxFileSystem()
    : user_(static_cast<std::uint32_t>(::geteuid())), workers_(kBatchThreads, KeepSignalsOff) {}

LinuxFileSystem::~LinuxFileSystem() {
  for (const auto& [handle, stream] : directories_) {
    // The descriptors are only released.
    if (stream != nullptr) {
      Ignore(::closedir(static_cast<DIR*>(stream)), "nobody is left to report to");
    }
    Ignore(::close(Fd(handle)), "nobody is left to report to");
  }
}

// --- Open files ------------------------------------------------------------------------------

Result LinuxFileSystem::OpenAt(DirHandle at, const std::string& path, OpenOptions options,
                               Handle& out, FileInfo* facts) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  switch (options.access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kWrite:
      flags |= O_WRONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (options.create_exclusive) {
    flags |= O_CREAT | O_EXCL;
  }
  // Non-blocking only for the open itself, so that a FIFO in place of a file cannot hang
  // the run; it is refused right below. A file made by this open is a new regular file.
  if (!options.create_exclusive) {
    flags |= O_NONBLOCK;
  }
  const int fd = Retry([&] {
    return ::openat(Fd(at), path.c_str(), flags, static_cast<mode_t>(options.create_mode & 0777));
  });
  if (fd < 0) {
    const int error = errno;
    // A non-blocking open for writing of a leased file: the lease's break has begun.
    if (error == EWOULDBLOCK) {
      return Failure(err::kLocked).At("open", path);
    }
    return FailedAt(error, at, path).At("open", path);
  }
  auto fail = [&](Result failure) {
    Ignore(::close(fd), "the open's own failure is the one to report");
    return std::move(failure).At("open", path);
  };
  if (options.lock != Lock::kNone) {
    const int operation = (options.lock == Lock::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (Retry([&] { return ::flock(fd, operation); }) != 0) {
      const int error = errno;
      return fail(error == EWOULDBLOCK ? Failure(err::kLocked) : FailedAt(error, at, path));
    }
  }
  // One look at what was opened, once it is locked: a file this open made is a new regular
  // file, and needs a look only for the caller.
  FileInfo opened;
  if (!options.create_exclusive || facts != nullptr) {
    if (const int error = StatxAt(fd, "", opened); error != 0) {
      return fail(FailedAt(error, at, path));
    }
  }
  // Only regular files hold messages; a directory, device or FIFO is no file to read.
  if (!options.create_exclusive && opened.kind != FileKind::kRegular) {
    return fail(opened.kind == FileKind::kDirectory ? SystemFailure(EISDIR, err::kAccessDenied)
                                                    : Failure(err::kAccessDenied));
  }
  // Reads of a regular file ignore the flag; only a file opened for writing gets it cleared.
  if ((flags & O_NONBLOCK) != 0 && options.access != Access::kRead) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      return fail(FailedAt(errno, at, path));
    }
  }
  if (facts != nullptr) {
    *facts = opened;
  }
  out = Handle(fd);
  return {};
}

Result LinuxFileSystem::Close(Handle file) {
  // No break is told for it from here on, and a later descriptor of the same number starts
  // without a broken lease.
  if (HasLeaseSlot(Fd(file))) {
    lease_held[static_cast<std::size_t>(Fd(file))].store(false);
    lease_broken[static_cast<std::size_t>(Fd(file))].store(false);
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(Fd(file)) != 0 && errno != EINTR) {
    const int error = errno;
    return SystemFailure(error, error == EBADF ? err::kFileNotOpen : MapSystemError(error, ""));
  }
  return {};
}

Result LinuxFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                               std::size_t& got) {
  got = 0;
  if (!FitsOffset(offset)) {
    return {};
  }
  const ssize_t count = Retry(
      [&] { return ::pread(Fd(file), buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (count < 0) {
    return FailedOn(Fd(file), errno);
  }
  got = static_cast<std::size_t>(count);
  return {};
}

Result LinuxFileSystem::WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (!FitsOffset(offset)) {
      return Failure(err::kDiskFull);
    }
    const ssize_t count = Retry(
        [&] { return ::pwrite(Fd(file), bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (count < 0) {
      return FailedOn(Fd(file), errno);
    }
    if (count == 0) {
      // No progress and no error: treat it as a failure rather than loop for ever.
      return Failure(err::kGeneralFailure);
    }
    const auto written = static_cast<std::size_t>(count);
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

Result LinuxFileSystem::Truncate(Handle file, std::uint64_t size) {
  if (!FitsOffset(size)) {
    return Failure(err::kDiskFull);
  }
  if (Retry([&] { return ::ftruncate(Fd(file), static_cast<off_t>(size)); }) != 0) {
    return FailedOn(Fd(file), errno);
  }
  return {};
}

Result LinuxFileSystem::Stat(Handle file, FileInfo& out) {
  if (const int error = StatxAt(Fd(file), "", out); error != 0) {
    return FailedOn(Fd(file), error);
  }
  if (out.born_ns == 0 && out.kind == FileKind::kRegular) {
    // Without a birth time, the inode's generation tells a reused inode number apart where
    // the file system keeps one (ext2 and ext3 among them); the kernel writes an int.
    long version = 0;
    if (::ioctl(Fd(file), FS_IOC_GETVERSION, &version) == 0) {
      out.generation = static_cast<std::uint32_t>(version);
    }
  }
  return {};
}

Result LinuxFileSystem::SyncData(Handle file) {
  if (Retry([&] { return ::fdatasync(Fd(file)); }) != 0) {
    return FailedOn(Fd(file), errno);
  }
  return {};
}

void LinuxFileSystem::SyncDataOfEach(std::span<const Handle> files, std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  std::vector<int> errors(count, 0);
  workers_.ForEach(count, [&](std::size_t i) {
    if (Retry([&] { return ::fdatasync(Fd(files[i])); }) != 0) {
      errors[i] = errno;
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    results[i] = errors[i] == 0 ? Result() : FailedOn(Fd(files[i]), errors[i]);
  }
}

void LinuxFileSystem::CloseEach(std::span<const Handle> files, std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (HasLeaseSlot(Fd(files[i]))) {
      lease_held[static_cast<std::size_t>(Fd(files[i]))].store(false);
      lease_broken[static_cast<std::size_t>(Fd(files[i]))].store(false);
    }
  }
  std::vector<int> errors(count, 0);
  workers_.ForEach(count, [&](std::size_t i) {
    if (::close(Fd(files[i])) != 0 && errno != EINTR) {
      errors[i] = errno;
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    const int error = errors[i];
    results[i] = error == 0 ? Result()
                            : SystemFailure(error, error == EBADF ? err::kFileNotOpen
                                                                  : MapSystemError(error, ""));
  }
}

Result LinuxFileSystem::StartWriteback(Handle file) {
  if (Retry([&] { return ::sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE); }) != 0) {
    const int error = errno;
    // A file system that does not take the hint is no failure: the sync does the work.
    if (error == EINVAL || error == ENOSYS || error == ESPIPE) {
      return {};
    }
    return FailedOn(Fd(file), error);
  }
  return {};
}

Result LinuxFileSystem::SetMode(Handle file, std::uint32_t mode) {
  if (Retry([&] { return ::fchmod(Fd(file), static_cast<mode_t>(mode & 0777)); }) != 0) {
    return FailedOn(Fd(file), errno);
  }
  return {};
}

Result LinuxFileSystem::SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) {
  if (Retry([&] {
        return ::fchown(Fd(file), static_cast<uid_t>(owner), static_cast<gid_t>(group));
      }) != 0) {
    return FailedOn(Fd(file), errno);
  }
  return {};
}

std::uint32_t LinuxFileSystem::ProcessUser() const {
  return user_;
}

bool LinuxFileSystem::CanChangeOwner() const {
  return user_ == 0;
}

Result LinuxFileSystem::TakeLease(Handle file) {
  // No lease for this file: the caller relies on its own checks.
  if (!HasLeaseSlot(Fd(file)) || !LeaseHandlersInstalled()) {
    return Failure(err::kAccessDenied);
  }
  // Marked as leased before the lease is asked for, so that a break is told however soon it
  // comes; a plain SIGIO that comes before the lease exists finds none and marks the file
  // broken, which the check after the lease takes back.
  const int fd = Fd(file);
  const auto slot = static_cast<std::size_t>(fd);
  lease_broken[slot].store(false);
  lease_held[slot].store(true);
  if (lease_slots_used.load() <= fd) {
    lease_slots_used.store(fd + 1);
  }
  auto refused = [&](Result failure) {
    lease_held[slot].store(false);
    lease_broken[slot].store(false);
    return failure;
  };
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int error = errno;
    switch (error) {
      case EAGAIN:
      case EBUSY:
        // Somebody has the file open for writing (this handle too, unless it is read-only).
        return refused(Failure(err::kLocked));
      case EACCES:  // another owner's file, without CAP_LEASE
      case EPERM:
      // A file system that has no leases, of a type that CapabilitiesOf does not know as
      // such: no lease for this file either.
      case EINVAL:
      case ENOSYS:
        return refused(SystemFailure(error, err::kAccessDenied));
      default:
        return refused(FailedOn(fd, error));
    }
  }
  // A lease that is whole now was not broken: a break in progress reads as F_UNLCK.
  if (lease_broken[slot].load() && ::fcntl(fd, F_GETLEASE) == F_RDLCK) {
    lease_held[slot].store(true);
    lease_broken[slot].store(false);
  }
  return {};
}

bool LinuxFileSystem::LeaseBroken(Handle file) {
  return HasLeaseSlot(Fd(file)) && lease_broken[static_cast<std::size_t>(Fd(file))].load();
}

// --- Names in directories ----------------------------------------------------------------------

Result LinuxFileSystem::StatAt(DirHandle at, const std::string& path, FileInfo& out) {
  // An empty name would give the facts of the directory itself.
  if (const int error = path.empty() ? ENOENT : StatxAt(Fd(at), path, out); error != 0) {
    return FailedAt(error, at, path).At("stat", path);
  }
  return {};
}

namespace {

// A failed rename of `from` to `to`: a missing source is told from a missing directory for
// the new name.
Result FailedRename(int system_error, FileSystem::DirHandle from_dir, const std::string& from,
                    FileSystem::DirHandle to_dir, const std::string& to) {
  if (system_error == ENOENT && IsDirectoryAt(Fd(to_dir), ParentOf(to))) {
    return FailedAt(system_error, from_dir, from).At("rename", from);
  }
  return FailedAt(system_error, to_dir, to).At("rename", to);
}

}  // namespace

Result LinuxFileSystem::RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                 const std::string& to) {
  if (::renameat2(Fd(from_dir), from.c_str(), Fd(to_dir), to.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    // EINVAL is how a file system that cannot honour RENAME_NOREPLACE refuses it (and how
    // a directory refuses to move into itself), ENOSYS how an old kernel does.
    if (error == EINVAL || error == ENOSYS) {
      return SystemFailure(error, err::kNotSupported).At("rename", from);
    }
    return FailedRename(error, from_dir, from, to_dir, to);
  }
  return {};
}

Result LinuxFileSystem::RenameReplacingAt(DirHandle from_dir, const std::string& from,
                                          DirHandle to_dir, const std::string& to) {
  if (::renameat(Fd(from_dir), from.c_str(), Fd(to_dir), to.c_str()) != 0) {
    const int error = errno;
    // A directory that refuses to move into itself says EINVAL, told as RenameAt tells it.
    if (error == EINVAL) {
      return SystemFailure(error, err::kNotSupported).At("rename", from);
    }
    // A directory that still holds entries is not replaced (ENOTEMPTY, or EEXIST on some
    // file systems): refused, as its removal is.
    if (error == ENOTEMPTY || error == EEXIST) {
      return SystemFailure(error, err::kAccessDenied).At("rename", to);
    }
    return FailedRename(error, from_dir, from, to_dir, to);
  }
  return {};
}

Result LinuxFileSystem::RemoveAt(DirHandle at, const std::string& path) {
  if (::unlinkat(Fd(at), path.c_str(), 0) != 0) {
    return FailedAt(errno, at, path).At("remove", path);
  }
  return {};
}

platform::Capabilities LinuxFileSystem::CapabilitiesOf(DirHandle dir) {
  // The one statfs that the longest name was read by (fpathconf makes it too).
  struct statfs facts {};
  const int looked = dir == kCurrentDirectory ? ::statfs(".", &facts) : ::fstatfs(Fd(dir), &facts);
  return looked == 0 ? CapabilitiesOfFileSystem(facts) : platform::Capabilities{};
}

// --- Directories -------------------------------------------------------------------------------

Result LinuxFileSystem::OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                                        DirHandle& out) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
  if (last == LastLink::kRefuse) {
    flags |= O_NOFOLLOW;
  }
  const int fd = Retry([&] { return ::openat(Fd(at), path.c_str(), flags); });
  if (fd < 0) {
    const int error = errno;
    // With O_DIRECTORY, Linux answers a symbolic link that it may not follow with ENOTDIR,
    // not ELOOP.
    if (last == LastLink::kRefuse && (error == ENOTDIR || error == ELOOP)) {
      struct stat facts {};
      if (::fstatat(Fd(at), path.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(facts.st_mode)) {
        return SystemFailure(ELOOP, err::kAccessDenied).At("open directory", path);
      }
    }
    return FailedAt(error, at, path).At("open directory", path);
  }
  out = DirHandle(fd);
  directories_[out] = nullptr;
  return {};
}

Result LinuxFileSystem::ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) {
  out.reset();
  const auto found = directories_.find(dir);
  if (found == directories_.end()) {
    return SystemFailure(EBADF, err::kFileNotOpen);
  }
  if (found->second == nullptr) {
    const int copy = ::fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return FailedOn(Fd(dir), errno);
    }
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
      const int error = errno;
      Ignore(::close(copy), "the listing's failure is the one to report");
      return SystemFailure(error, MapSystemError(error, ""));
    }
    found->second = stream;
  }
  auto* stream = static_cast<DIR*>(found->second);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int error = errno;
      return error == 0 ? Result() : SystemFailure(error, MapSystemError(error, ""));
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    DirectoryItem item;
    item.name = name;
    switch (entry->d_type) {
      case DT_REG:
        item.kind = FileKind::kRegular;
        break;
      case DT_DIR:
        item.kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        item.kind = FileKind::kSymlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask about the entry itself.
        struct stat facts {};
        item.kind = ::fstatat(Fd(dir), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0
                        ? KindOfMode(facts.st_mode)
                        : FileKind::kOther;  // gone meanwhile: no file to offer
        break;
      }
      default:
        item.kind = FileKind::kOther;
        break;
    }
    out = std::move(item);
    return {};
  }
}

Result LinuxFileSystem::CloseDirectory(DirHandle dir) {
  const auto found = directories_.find(dir);
  if (found == directories_.end()) {
    return SystemFailure(EBADF, err::kFileNotOpen);
  }
  auto* stream = static_cast<DIR*>(found->second);
  directories_.erase(found);
  Result closed;
  if (stream != nullptr && ::closedir(stream) != 0 && errno != EINTR) {
    closed = SystemFailure(errno, MapSystemError(errno, ""));
  }
  if (::close(Fd(dir)) != 0 && errno != EINTR && closed.Ok()) {
    closed = SystemFailure(errno, MapSystemError(errno, ""));
  }
  return closed;
}

Result LinuxFileSystem::SyncDirectoryAt(DirHandle dir) {
  if (Retry([&] { return ::fsync(Fd(dir)); }) != 0) {
    return FailedOn(Fd(dir), errno);
  }
  return {};
}

Result LinuxFileSystem::SyncFileSystem(DirHandle dir) {
  // Refused where it is not declared (a FUSE daemon's files, a network file system's): each
  // file is synced there instead.
  struct statfs facts {};
  if (::fstatfs(Fd(dir), &facts) != 0) {
    return FailedOn(Fd(dir), errno);
  }
  if (!CapabilitiesOfFileSystem(facts).syncs_whole_file_system) {
    return Failure(err::kNotSupported);
  }
  if (Retry([&] { return ::syncfs(Fd(dir)); }) != 0) {
    const int error = errno;
    return error == ENOSYS ? SystemFailure(error, err::kNotSupported) : FailedOn(Fd(dir), error);
  }
  return {};
}

Result LinuxFileSystem::MakeDirectoryAt(DirHandle at, const std::string& name) {
  if (::mkdirat(Fd(at), name.c_str(), 0700) != 0) {
    return FailedAt(errno, at, name).At("make directory", name);
  }
  return {};
}

Result LinuxFileSystem::RemoveDirectoryAt(DirHandle at, const std::string& name) {
  if (::unlinkat(Fd(at), name.c_str(), AT_REMOVEDIR) != 0) {
    const int error = errno;
    if (error == ENOTEMPTY || error == EEXIST) {
      return Failure(err::kAccessDenied).At("remove directory", name);
    }
    return FailedAt(error, at, name).At("remove directory", name);
  }
  return {};
}

Result LinuxFileSystem::LockDirectory(DirHandle dir, Lock lock) {
  int operation = LOCK_UN;
  if (lock == Lock::kShared) {
    operation = LOCK_SH | LOCK_NB;
  } else if (lock == Lock::kExclusive) {
    operation = LOCK_EX | LOCK_NB;
  }
  if (Retry([&] { return ::flock(Fd(dir), operation); }) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      return Failure(err::kLocked);
    }
    return error == EBADF ? SystemFailure(error, err::kFileNotOpen) : FailedOn(Fd(dir), error);
  }
  return {};
}

Result LinuxFileSystem::MayCreateIn(DirHandle dir) {
  // The effective ids, as the run's own creations would be judged; a file system mounted
  // read-only answers EROFS.
  if (::faccessat(Fd(dir), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    if (error == EACCES || error == EROFS || error == EPERM) {
      return SystemFailure(error, err::kAccessDenied);
    }
    return error == EBADF ? SystemFailure(error, err::kFileNotOpen) : FailedOn(Fd(dir), error);
  }
  return {};
}

// --- The process ---------------------------------------------------------------------------------

std::uint64_t LinuxFileSystem::FreeSpace(const std::string& path) {
  struct statvfs facts {};
  if (::statvfs(path.c_str(), &facts) != 0) {
    return 0;
  }
  const auto free_bytes =
      static_cast<std::uint64_t>(facts.f_bavail) * static_cast<std::uint64_t>(facts.f_frsize);
  return free_bytes == 0 ? 1 : free_bytes;
}

std::string LinuxFileSystem::CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    if (errno != ERANGE) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace mailmend::posix
