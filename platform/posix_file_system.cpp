/*
 * Carries out file and directory operations with Linux system calls and answers with err:: codes,
 * err::kNone meaning success. A failing call hands its errno to Failed or FailedOn, which keep it
 * in last_error_ and translate it through MapSystemError; Refused reports a failure without an
 * errno and clears last_error_. File handles are bare descriptors that the object keeps no list
 * of, so their owner must close them, while directory handles are keys into directories_, whose
 * remaining streams the destructor releases. Reads and writes name their own offset, so they
 * neither use nor move a file position.
 */
#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "platform/error_state.h"

namespace mailmend::platform {
namespace {

// Repeats a system call that was interrupted by a signal before it did anything.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto result = call();
    // errno means something only after a result of -1, so the result is tested first; a call that
    // succeeds may leave an old EINTR behind.
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// The directory that holds `path`'s last component.
std::string ParentOf(const std::string& path) {
  // Trailing slashes go first, so that "/a/b/" gives "/a" and not "/a/b". A bare name such as
  // "inbox" gives "." and "/inbox" gives "/".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return trimmed.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat facts {};
  // stat follows symbolic links, so a link to a directory counts as one; any failure, a missing
  // entry included, counts as no directory.
  return ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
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

FileInfo InfoOf(const struct stat& facts) {
  FileInfo info;
  info.kind = KindOfMode(facts.st_mode);
  info.id.device = static_cast<std::uint64_t>(facts.st_dev);
  info.id.inode = static_cast<std::uint64_t>(facts.st_ino);
  // st_size is signed; a negative value would turn into a huge number in the unsigned field, so it
  // becomes 0.
  info.size = facts.st_size > 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
  return info;
}

// Offsets beyond what off_t holds cannot name a byte of any file.
bool FitsOffset(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// File systems that have no hard links and answer link() with EPERM.
bool LacksHardLinks(const std::string& directory) {
  struct statfs facts {};
  if (::statfs(directory.c_str(), &facts) != 0) {
    // When the file system cannot be identified the answer is no, and Link then reports its EPERM
    // as access denied.
    return false;
  }
  const auto type = static_cast<unsigned long>(facts.f_type);
  return type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC;
}

}  // namespace

// ENOENT alone looks at `path`: for "/a/b" it gives kFileNotFound if "/a" is a directory and
// kPathNotFound if not. That look calls stat and may change errno, so callers must not read errno
// again after this.
int MapSystemError(int system_error, const std::string& path) {
  switch (system_error) {
    case 0:
      return err::kNone;
    case ENOENT:
      return IsDirectory(ParentOf(path)) ? err::kFileNotFound : err::kPathNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return err::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    // ELOOP is also what Open gets from O_NOFOLLOW when the last component is a symbolic link, so
    // such a link is reported as access denied.
    case ELOOP:
    case EISDIR:
    case ETXTBSY:
      return err::kAccessDenied;
    case ENOMEM:
      return err::kInsufficientMemory;
    case EXDEV:
      return err::kNotSameDevice;
    case EEXIST:
      return err::kFileExists;
    case ENOSPC:
    case EDQUOT:
      return err::kDiskFull;
    // Linux gives ENOTSUP and EOPNOTSUPP the same value, and two equal case labels would not
    // compile, hence the condition around the second.
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
      return err::kNotSupported;
    default:
      return err::kGeneralFailure;
  }
}

namespace {

// The code for a failed call on descriptor `fd`. A descriptor used against its access mode
// gives EBADF (EINVAL from ftruncate); one that is not open at all gives EBADF too.
int HandleError(int fd, int system_error) {
  if (system_error == EBADF || system_error == EINVAL) {
    // F_GETFL works on any open descriptor, so its failure shows that `fd` is not open. A write
    // through a read-only descriptor gives EBADF while F_GETFL succeeds, and so ends as
    // kAccessDenied. EINVAL on a writable descriptor has another cause and falls through to
    // MapSystemError.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
      return err::kFileNotOpen;
    }
    if (system_error == EBADF || (flags & O_ACCMODE) == O_RDONLY) {
      return err::kAccessDenied;
    }
  }
  return MapSystemError(system_error, "");
}

}  // namespace

// Successful calls leave last_error_ alone, so LastSystemError tells about the latest failure, not
// about the latest call.
int PosixFileSystem::Failed(int system_error, const std::string& path) {
  last_error_ = system_error;
  return MapSystemError(system_error, path);
}

int PosixFileSystem::FailedOn(int fd, int system_error) {
  last_error_ = system_error;
  return HandleError(fd, system_error);
}

// The 0 keeps an errno from an earlier failure from being taken for the cause of this one.
int PosixFileSystem::Refused(int code) {
  last_error_ = 0;
  return code;
}

PosixFileSystem::~PosixFileSystem() {
  for (const auto& [handle, stream] : directories_) {
    // Nothing is left to report to at this point; the streams are only released.
    [[maybe_unused]] const int closed = ::closedir(static_cast<DIR*>(stream));
  }
}

int PosixFileSystem::Open(const std::string& path, OpenOptions options, Handle& out) {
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
    // With O_EXCL an existing name makes the open fail with EEXIST, reported as kFileExists, so a
    // file already there is neither opened nor changed.
    flags |= O_CREAT | O_EXCL;
  }
  // Non-blocking only for the open itself, so that a FIFO in place of a file cannot hang
  // the run; it is refused right below. A file made by this open is a new regular file.
  if (!options.create_exclusive) {
    flags |= O_NONBLOCK;
  }
  const int fd = Retry([&] { return ::open(path.c_str(), flags, 0666); });
  if (fd < 0) {
    return Failed(errno, path);
  }
  // The argument of `fail` is worked out before its body runs, so errno is recorded before close
  // can overwrite it.
  auto fail = [&](int code) {
    [[maybe_unused]] const int closed = ::close(fd);
    return code;
  };
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    return fail(Failed(errno, path));
  }
  // Only regular files hold messages; a directory, device or FIFO is no file to read.
  if (!S_ISREG(facts.st_mode)) {
    return fail(Refused(err::kAccessDenied));
  }
  if ((flags & O_NONBLOCK) != 0) {
    const int status = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is taken out of the status flags just read; the others are written back as
    // they were.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      return fail(Failed(errno, path));
    }
  }
  if (options.lock == Lock::kExclusive) {
    // LOCK_NB makes a lock held elsewhere an immediate kLocked instead of a wait. The lock is
    // advisory, so it holds off only those who also call flock, and it goes when the last
    // descriptor for this open file is closed.
    if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        return fail(Refused(err::kLocked));
      }
      return fail(Failed(error, path));
    }
  }
  // `out` is set only here, once all checks have passed; on a failure the caller's handle keeps
  // its old value and there is nothing to close.
  out = fd;
  return err::kNone;
}

int PosixFileSystem::Close(Handle file) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(file) != 0 && errno != EINTR) {
    return errno == EBADF ? Refused(err::kFileNotOpen) : Failed(errno, "");
  }
  return err::kNone;
}

int PosixFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                            std::size_t& got) {
  got = 0;
  // An offset past the largest off_t reads like one past the end of the file: success with `got`
  // at 0.
  if (!FitsOffset(offset)) {
    return err::kNone;
  }
  const ssize_t count = Retry(
      [&] { return ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (count < 0) {
    return FailedOn(file, errno);
  }
  // The count may be less than the buffer holds, so callers must go by `got`; 0 for a non-empty
  // buffer means the end of the file.
  got = static_cast<std::size_t>(count);
  return err::kNone;
}

int PosixFileSystem::WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) {
  // pwrite may take only part of the bytes, so the rest is sent again from where it stopped: of 10
  // bytes at offset 100, if 6 are taken, the next pass writes 4 at 106. After a failure the parts
  // already written stay in the file.
  while (!bytes.empty()) {
    if (!FitsOffset(offset)) {
      return Refused(err::kDiskFull);
    }
    const ssize_t count = Retry(
        [&] { return ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (count < 0) {
      return FailedOn(file, errno);
    }
    if (count == 0) {
      // No progress and no error: treat it as a failure rather than loop for ever.
      return Refused(err::kGeneralFailure);
    }
    const auto written = static_cast<std::size_t>(count);
    bytes = bytes.subspan(written);
    offset += written;
  }
  return err::kNone;
}

int PosixFileSystem::Truncate(Handle file, std::uint64_t size) {
  if (!FitsOffset(size)) {
    return Refused(err::kDiskFull);
  }
  // A size beyond the present end lengthens the file, and the added part reads as zero bytes.
  if (Retry([&] { return ::ftruncate(file, static_cast<off_t>(size)); }) != 0) {
    return FailedOn(file, errno);
  }
  return err::kNone;
}

int PosixFileSystem::Stat(Handle file, FileInfo& out) {
  struct stat facts {};
  if (::fstat(file, &facts) != 0) {
    return FailedOn(file, errno);
  }
  out = InfoOf(facts);
  return err::kNone;
}

int PosixFileSystem::SyncData(Handle file) {
  // fdatasync waits for the contents and for the metadata needed to read them back, such as a new
  // size, but may leave out timestamps.
  if (Retry([&] { return ::fdatasync(file); }) != 0) {
    return FailedOn(file, errno);
  }
  return err::kNone;
}

int PosixFileSystem::StartWriteback(Handle file) {
  // Offset 0 with length 0 means the whole file. This only starts writing and promises nothing
  // about what is on disk, so SyncData is still needed.
  if (Retry([&] { return ::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE); }) != 0) {
    const int error = errno;
    // A file system that does not take the hint is no failure: the sync does the work.
    if (error == EINVAL || error == ENOSYS || error == ESPIPE) {
      return err::kNone;
    }
    return FailedOn(file, error);
  }
  return err::kNone;
}

int PosixFileSystem::StatPath(const std::string& path, FileInfo& out) {
  struct stat facts {};
  // A symbolic link is described itself, as kSymlink, and not what it points to.
  if (::fstatat(AT_FDCWD, path.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(errno, path);
  }
  out = InfoOf(facts);
  return err::kNone;
}

int PosixFileSystem::Link(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    const int error = errno;
    // EPERM can also mean that this one link is forbidden, so the file system's type decides
    // between "not supported" and "access denied".
    if (error == EPERM && LacksHardLinks(ParentOf(to))) {
      return Refused(err::kNotSupported);
    }
    // ENOENT does not say which of the two names is at fault. If the directory meant to hold `to`
    // exists, `from` must be the missing one, and the code is worked out from its path.
    if (error == ENOENT && IsDirectory(ParentOf(to))) {
      return Failed(error, from);
    }
    return Failed(error, to);
  }
  return err::kNone;
}

int PosixFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the check and the rename one step: an existing `to` gives kFileExists
  // and is left as it was, with no gap in which another process could create it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    // EINVAL is how a file system that cannot honour RENAME_NOREPLACE refuses it.
    if (error == EINVAL) {
      return Refused(err::kNotSupported);
    }
    if (error == ENOENT && IsDirectory(ParentOf(to))) {
      return Failed(error, from);
    }
    return Failed(error, to);
  }
  return err::kNone;
}

int PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return Failed(errno, path);
  }
  return err::kNone;
}

int PosixFileSystem::SyncDirectory(const std::string& path) {
  const int fd =
      Retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    return Failed(errno, path);
  }
  int code = err::kNone;
  // Syncing a file does not by itself make its directory entry durable; this does so for names
  // that were linked, renamed or removed.
  if (Retry([&] { return ::fsync(fd); }) != 0) {
    code = Failed(errno, path);
  }
  // An fsync failure comes first: a close error is reported only when no code has been set yet.
  if (::close(fd) != 0 && errno != EINTR && code == err::kNone) {
    code = Failed(errno, path);
  }
  return code;
}

int PosixFileSystem::OpenDirectory(const std::string& path, DirHandle& out) {
  const int fd =
      Retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    return Failed(errno, path);
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    // fdopendir takes over the descriptor only when it succeeds, so on failure it is closed here,
    // after its errno has been saved.
    [[maybe_unused]] const int closed = ::close(fd);
    return Failed(error, path);
  }
  // From here the stream owns the descriptor, so the handle must go to CloseDirectory; Close would
  // leave a stream in the map over a closed descriptor.
  directories_[fd] = stream;
  out = fd;
  return err::kNone;
}

int PosixFileSystem::ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) {
  out.reset();
  const auto found = directories_.find(dir);
  if (found == directories_.end()) {
    return Refused(err::kFileNotOpen);
  }
  auto* stream = static_cast<DIR*>(found->second);
  for (;;) {
    // readdir returns null both at the end and on an error and sets errno only for the error, so
    // it must be 0 beforehand. Success with an empty `out` tells the caller that the directory is
    // finished.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      return errno == 0 ? err::kNone : Failed(errno, "");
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
        // The handle is the directory's own descriptor, so the name is looked up in the directory
        // being read, even if that has been renamed since.
        item.kind = ::fstatat(dir, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0
                        ? KindOfMode(facts.st_mode)
                        : FileKind::kOther;  // gone meanwhile: no file to offer
        break;
      }
      default:
        item.kind = FileKind::kOther;
        break;
    }
    out = std::move(item);
    return err::kNone;
  }
}

int PosixFileSystem::CloseDirectory(DirHandle dir) {
  const auto found = directories_.find(dir);
  if (found == directories_.end()) {
    return Refused(err::kFileNotOpen);
  }
  auto* stream = static_cast<DIR*>(found->second);
  // The entry goes before closedir runs, so even after an error the handle is forgotten and the
  // destructor cannot close the stream a second time.
  directories_.erase(found);
  if (::closedir(stream) != 0 && errno != EINTR) {
    return Failed(errno, "");
  }
  return err::kNone;
}

std::uint64_t PosixFileSystem::FreeSpace(const std::string& path) {
  struct statvfs facts {};
  if (::statvfs(path.c_str(), &facts) != 0) {
    return 0;
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  const auto free_bytes =
      static_cast<std::uint64_t>(facts.f_bavail) * static_cast<std::uint64_t>(facts.f_frsize);
  // 0 is kept for "could not be found out", so a full file system answers 1.
  return free_bytes == 0 ? 1 : free_bytes;
}

std::string PosixFileSystem::CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      return std::string(buffer.data());
    }
    // ERANGE means that the buffer is too small: it grows from 256 to 512, 1024 and so on. Any
    // other error gives an empty string and leaves last_error_ alone.
    if (errno != ERANGE) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace mailmend::platform
