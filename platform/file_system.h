// The file system as the program sees it: a small set of handle-based operations, each
// returning 0 or an error code of error_state.h. The real one is PosixFileSystem; tests use
// an in-memory fake with fault injection and a crash model. Both must pass the same contract
// table (tests/platform/fs_contract_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mailmend::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// What identifies a file: the same device and inode mean the same file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  FileKind kind = FileKind::kOther;
  FileId id;
  std::uint64_t size = 0;
};

enum class Access { kRead, kReadWrite, kWrite };

// Sharing modes become advisory locks: an exclusive lock is taken without waiting and a
// conflicting holder (another open of the same file, in this process or another) gives
// err::kLocked.
enum class Lock { kNone, kExclusive };

struct OpenOptions {
  Access access = Access::kRead;
  Lock lock = Lock::kNone;
  // Create a new empty file; err::kFileExists when the name is taken. Never truncates.
  bool create_exclusive = false;
};

struct DirectoryItem {
  std::string name;
  // Of the entry itself, never of what a symbolic link points to.
  FileKind kind = FileKind::kOther;
};

class FileSystem {
 public:
  using Handle = int;
  using DirHandle = int;

  virtual ~FileSystem() = default;

  // Opens `path`. A symbolic link as the last component is refused with err::kAccessDenied:
  // following one could send a file from elsewhere out as mail.
  [[nodiscard]] virtual int Open(const std::string& path, OpenOptions options, Handle& out) = 0;
  [[nodiscard]] virtual int Close(Handle file) = 0;

  // Reads up to buffer.size() bytes at `offset`; `got` is 0 only at the end of the file.
  [[nodiscard]] virtual int ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                                   std::size_t& got) = 0;
  // Writes all of `bytes` at `offset` (short writes are continued); a full file system gives
  // err::kDiskFull.
  [[nodiscard]] virtual int WriteAt(Handle file, std::uint64_t offset,
                                    std::span<const char> bytes) = 0;
  [[nodiscard]] virtual int Truncate(Handle file, std::uint64_t size) = 0;
  [[nodiscard]] virtual int Stat(Handle file, FileInfo& out) = 0;
  // Makes the file's data (and what is needed to read it back) durable. A failed sync is
  // final: the caller must not retry it and must treat the data as lost.
  [[nodiscard]] virtual int SyncData(Handle file) = 0;
  // Starts writing the file's data out without waiting and without making anything
  // durable: a SyncData that comes later then has less to wait for. Where the system takes
  // no such hint, it does nothing.
  [[nodiscard]] virtual int StartWriteback(Handle file) = 0;

  // Facts of the entry at `path` itself (a symbolic link is not followed).
  [[nodiscard]] virtual int StatPath(const std::string& path, FileInfo& out) = 0;
  // A second name for an existing file; never replaces: err::kFileExists when `to` exists,
  // err::kNotSameDevice across file systems, err::kNotSupported without hard links.
  [[nodiscard]] virtual int Link(const std::string& from, const std::string& to) = 0;
  // Renames without replacing: err::kFileExists when `to` exists, err::kNotSupported when
  // the file system cannot rename without replacing.
  [[nodiscard]] virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual int Remove(const std::string& path) = 0;
  // Makes the directory's entries (names added and removed) durable.
  [[nodiscard]] virtual int SyncDirectory(const std::string& path) = 0;

  // Streams a directory's entries in the file system's order, without "." and "..".
  [[nodiscard]] virtual int OpenDirectory(const std::string& path, DirHandle& out) = 0;
  // Fills `out`, or leaves it empty at the end of the listing.
  [[nodiscard]] virtual int ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) = 0;
  [[nodiscard]] virtual int CloseDirectory(DirHandle dir) = 0;

  // Free bytes available to the user on the file system that holds `path`: 0 when it cannot
  // be read, 1 when it is full.
  virtual std::uint64_t FreeSpace(const std::string& path) = 0;
  virtual std::string CurrentDirectory() = 0;

  // The system's own error number behind the last operation that failed, so that a report
  // can give the system's words beside the code; 0 when none failed or it is not known.
  [[nodiscard]] virtual int LastSystemError() const = 0;
};

}  // namespace mailmend::platform
