// The file system as the program sees it: a small set of handle-based operations, each
// returning a Result of error_state.h: success, or the failure's code with the system's own
// error behind it. They come in roles, by what the program asks of the file system (file
// I/O, modes and owners, guards, names, directories, durability, the process), and with the
// Capabilities that a file system declares for an open directory. The system's adapter
// implements every role in one FileSystem (posix/ has the one of Linux, windows/ the one of
// Windows); tests use an in-memory fake with a crash model, under a wrapper that counts,
// traces and refuses operations and runs race hooks. All must pass the same contract table
// (tests/fs_contract/fs_contract_test.cpp), which holds each to what it declares.
//
// Other users of the files take no lock and may rename anything at any time, so the
// program works through open directories: a directory is opened once, by the path the user
// gave, and every later operation names an entry relative to such a handle. A rename or a
// symbolic link made meanwhile cannot move an operation into another directory.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error_state.h"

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
  // Permission bits (07777 at most).
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // Names that lead to the file; 0 once every name is gone.
  std::uint64_t links = 0;
  // Nanoseconds since the epoch: the last change of the data, and the last change of the
  // data or of any fact about the file (a rename or a new link counts).
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // What tells a file apart from an earlier one that had the same device and inode number
  // (a file system reuses the numbers of removed files): its birth time in nanoseconds
  // where the file system keeps one, else the inode's generation where it has one (read
  // only through an open file); 0 where it is not known.
  std::int64_t born_ns = 0;
  std::uint64_t generation = 0;
  // The file itself refuses the removal of its names, whatever its directory allows:
  // Windows' read-only attribute (such a file can still be renamed). Never on a POSIX
  // system, where a file's directory alone decides (a file of mode 0444 is removed).
  bool removal_refused = false;
};

enum class Access { kRead, kReadWrite, kWrite };

// Sharing modes become advisory locks, taken without waiting: a conflicting holder (another
// open of the same file, in this process or another) gives err::kLocked.
enum class Lock { kNone, kShared, kExclusive };

struct OpenOptions {
  Access access = Access::kRead;
  Lock lock = Lock::kNone;
  // Create a new empty file; err::kFileExists when the name is taken. Never truncates.
  bool create_exclusive = false;
  // The new file's permissions: private by default (exports get theirs from the message);
  // kShared gives what the user's umask allows of 0666, for a file that others read.
  std::uint32_t create_mode = kPrivate;
  static constexpr std::uint32_t kPrivate = 0600;
  static constexpr std::uint32_t kShared = 0666;
};

// Whether opening a directory follows a symbolic link as the last component: yes for a path
// the user gave (resolved once, as given), no for a directory the program keeps itself.
enum class LastLink { kFollow, kRefuse };

struct DirectoryItem {
  std::string name;
  // Of the entry itself, never of what a symbolic link points to.
  FileKind kind = FileKind::kOther;
};

// How paths are written: POSIX ("/" alone separates), or DOS as on Windows ("\" separates
// too, and "C:" names a drive). The system's own is the default.
enum class PathStyle { kPosix, kDos };
#ifdef MAILMEND_DOS_PATHS
inline constexpr PathStyle kSystemPathStyle = PathStyle::kDos;
#else
inline constexpr PathStyle kSystemPathStyle = PathStyle::kPosix;
#endif

// `name` in `directory`, joined by one "/" (none after a trailing separator; a backslash in
// a DOS path written with backslashes alone); an empty directory is the current one and
// gives `name` alone.
std::string PathIn(const std::string& directory, std::string_view name,
                   PathStyle style = kSystemPathStyle);
// The directory that holds `path`'s last component ("." for a bare name, "/" for a name in
// the root, "C:\" in a drive's root); trailing separators are not components.
std::string ParentOf(const std::string& path, PathStyle style = kSystemPathStyle);
// `path`'s last component, without trailing separators.
std::string LastComponentOf(const std::string& path, PathStyle style = kSystemPathStyle);
// Whether `path` starts at a root or a drive rather than in the current directory.
bool IsAbsolute(std::string_view path, PathStyle style = kSystemPathStyle);

// An open file or directory, by the number that the file system which opened it gave it:
// the number means something to that file system alone, and only until the handle is
// closed. A handle made without a number stands for none.
template <typename Kind>
class OpenHandle {
 public:
  constexpr OpenHandle() = default;
  constexpr explicit OpenHandle(std::int32_t number) : number_(number) {}
  constexpr std::int32_t Number() const { return number_; }
  friend constexpr bool operator==(OpenHandle, OpenHandle) = default;
  friend constexpr auto operator<=>(OpenHandle, OpenHandle) = default;

 private:
  std::int32_t number_ = -1;
};

using FileHandle = OpenHandle<struct OpenFile>;
using DirHandle = OpenHandle<struct OpenDirectory>;
// The process's current directory, as a base for the operations below: a relative path
// given there is taken from wherever the current directory is at the time of the call.
// No file system gives this number to a directory it opens.
inline constexpr DirHandle kCurrentDirectory{-2};

// How a file system's read leases (Guards::TakeLease) behave.
enum class LeaseKind {
  kNone,             // none can be had (a network file system)
  kBrokenByWriters,  // a writer's open gets in and breaks it, which LeaseBroken tells (Linux)
  kKeepsWritersOut,  // a writer's open is refused while it is held (Windows)
};

// What the file system that holds an open directory can do, as its adapter declares it from
// what it already knows of that file system (its type, its volume's flags): the program asks
// once, where it opens a directory it moves messages from or to, and chooses its ways by the
// answer instead of finding out by trying.
struct Capabilities {
  // The longest name it takes, in bytes.
  std::size_t name_max = 255;
  // Names::RenameAt renames without replacing (err::kFileExists for a taken name). Without
  // it RenameAt is not to be called: a move looks under its lock and then renames with
  // RenameReplacingAt.
  bool renames_without_replacing = false;
  // A file can have several names, and its facts count them (FileInfo::links).
  bool hard_links = false;
  LeaseKind leases = LeaseKind::kNone;
  // Durability::SyncFileSystem makes everything on it durable. Without it the call may be
  // refused, or answer success without making anything durable (a network file system).
  bool syncs_whole_file_system = false;
  // Files keep the permission bits and owners set by ModesAndOwners; without it the file
  // system gives its own (FAT, Windows' ACLs) and nothing is to be set.
  bool keeps_modes_and_owners = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The file system in roles, by what the program asks of it; FileSystem below is them all.
// Code that needs only some takes just those.

// Reading and writing files, by handle.
class FileIo {
 public:
  using Handle = FileHandle;
  using DirHandle = platform::DirHandle;
  virtual ~FileIo() = default;

  // Opens `path`, relative to `at` (an absolute path ignores `at`). Only regular files are
  // opened: a directory, device or FIFO gives err::kAccessDenied, and so does a symbolic
  // link as the last component: following one could send a file from elsewhere out as
  // mail. A file made by create_exclusive has the permissions `create_mode` (0600 unless
  // told otherwise), less the process's umask. Opening for writing a file
  // that somebody holds a lease on gives err::kLocked at once and breaks the lease, so that
  // a later open gets in. Where `facts` is given it receives what the open file is, as it
  // was once its lock was held.
  virtual Result OpenAt(DirHandle at, const std::string& path, OpenOptions options, Handle& out,
                        FileInfo* facts = nullptr) = 0;
  // Closes the file; its lock and its lease end with it.
  virtual Result Close(Handle file) = 0;
  // Reads up to buffer.size() bytes at `offset`; `got` is 0 only at the end of the file.
  virtual Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                        std::size_t& got) = 0;
  // Writes all of `bytes` at `offset` (short writes are continued); a full file system or
  // the process's file-size limit gives err::kDiskFull.
  virtual Result WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) = 0;
  virtual Result Truncate(Handle file, std::uint64_t size) = 0;
  virtual Result Stat(Handle file, FileInfo& out) = 0;
};

// Permission bits and owners, where the file system keeps them
// (Capabilities::keeps_modes_and_owners), and who the process is.
class ModesAndOwners {
 public:
  using Handle = FileHandle;
  virtual ~ModesAndOwners() = default;

  // The file's permission bits (the set-id bits are never set by the program).
  virtual Result SetMode(Handle file, std::uint32_t mode) = 0;
  // The file's owner and group; only a privileged process may give a file away
  // (CanChangeOwner), others get err::kAccessDenied.
  virtual Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) = 0;
  // Whether this process may give files to other owners (it runs as root).
  virtual bool CanChangeOwner() const = 0;
  // The user this process runs as (its effective user id): the owner of the files it makes.
  virtual std::uint32_t ProcessUser() const = 0;
};

// What keeps others away: read leases on files, advisory locks on directories.
class Guards {
 public:
  using Handle = FileHandle;
  using DirHandle = platform::DirHandle;
  virtual ~Guards() = default;

  // A read lease on a file opened for reading only, on a file system that has them
  // (Capabilities::leases): granted only while nobody has the file open for writing
  // (err::kLocked otherwise). One that is broken by writers is given up at once when
  // somebody opens the file for writing or truncates it, so the writer is not kept waiting,
  // and LeaseBroken tells it from then on; one that keeps writers out refuses their opens.
  // err::kAccessDenied for a file that this process may not lease (another owner's, without
  // the privilege): the caller then relies on its own checks. Close ends the lease.
  virtual Result TakeLease(Handle file) = 0;
  // Somebody opened the file for writing (or truncated it) since TakeLease granted the
  // lease. A query only; false for a file without a lease.
  virtual bool LeaseBroken(Handle file) = 0;
  // An advisory lock on the open directory, taken without waiting (err::kLocked when a
  // conflicting holder has one); Lock::kNone gives it up. It ends with the handle.
  virtual Result LockDirectory(DirHandle dir, Lock lock) = 0;
};

// Names in open directories. Every `path` is relative to its directory handle; the program
// passes plain names.
class Names {
 public:
  using DirHandle = platform::DirHandle;
  virtual ~Names() = default;

  // Facts of the entry itself (a symbolic link is not followed).
  virtual Result StatAt(DirHandle at, const std::string& path, FileInfo& out) = 0;
  // Renames without replacing, where the file system declares it
  // (Capabilities::renames_without_replacing): err::kFileExists when `to` exists.
  virtual Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                          const std::string& to) = 0;
  // Renames, replacing what `to` names as rename(2) does (a directory is never replaced by
  // a file, nor a file by a directory): only for a `to` that nobody but this program's own
  // runs ever makes, or one just looked at under a lock that every run takes. Errors as
  // RenameAt's, but for err::kFileExists.
  virtual Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                   const std::string& to) = 0;
  // Removes the name of a file (never of a directory).
  virtual Result RemoveAt(DirHandle at, const std::string& path) = 0;
};

// Directories themselves: opened, listed, made and removed, and what their file systems can
// do.
class Directories {
 public:
  using DirHandle = platform::DirHandle;
  virtual ~Directories() = default;

  // Opens the directory `path`, relative to `at`. With LastLink::kRefuse a symbolic link as
  // the last component gives err::kAccessDenied. Anything but a directory gives
  // err::kPathNotFound.
  virtual Result OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                                 DirHandle& out) = 0;
  virtual Result CloseDirectory(DirHandle dir) = 0;
  // Streams the directory's entries in the file system's order, without "." and "..":
  // fills `out`, or leaves it empty at the end of the listing. A handle lists its directory
  // once, from the start; to list it again, open it anew (OpenDirectoryAt(dir, ".", ...)).
  virtual Result ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) = 0;
  // A new directory `name` in `at`, permissions 0700; err::kFileExists when the name is
  // taken.
  virtual Result MakeDirectoryAt(DirHandle at, const std::string& name) = 0;
  // Removes the empty directory `name` of `at`; err::kAccessDenied while it holds entries.
  virtual Result RemoveDirectoryAt(DirHandle at, const std::string& name) = 0;
  // Whether this process may add and remove names in the open directory (write and search
  // permission, on a file system mounted for writing): 0, or err::kAccessDenied. Changes
  // nothing, so a preview can ask what a run would meet.
  virtual Result MayCreateIn(DirHandle dir) = 0;
  // What the file system that holds the open directory can do (the least of everything for
  // a handle that is not open).
  virtual Capabilities CapabilitiesOf(DirHandle dir) = 0;
};

// Making what was written durable. A failed sync is final: the caller must not retry it and
// must treat what it was to make durable as lost.
class Durability {
 public:
  using Handle = FileHandle;
  using DirHandle = platform::DirHandle;
  virtual ~Durability() = default;

  // Makes the file's data (and what is needed to read it back) durable.
  virtual Result SyncData(Handle file) = 0;
  // Starts writing the file's data out without waiting and without making anything
  // durable: a SyncData that comes later then has less to wait for. Where the system takes
  // no such hint, it does nothing.
  virtual Result StartWriteback(Handle file) = 0;
  // The calls of a batch, side by side: SyncData of each of `files`, each one's result at its
  // place in `results` (of the same size). The syncs may run at once and end in any order:
  // none is known durable before this returns, and one that fails tells nothing of the
  // others.
  virtual void SyncDataOfEach(std::span<const Handle> files, std::span<Result> results) = 0;
  // Close of each of `files`, its results likewise. The last close of a removed file waits
  // while its blocks are freed.
  virtual void CloseEach(std::span<const Handle> files, std::span<Result> results) = 0;
  // Makes the directory's entries (names added and removed) durable.
  virtual Result SyncDirectoryAt(DirHandle dir) = 0;
  // Makes everything on the file system that holds `dir` durable, every file's data and
  // every directory's entries (syncfs), and tells of a write-back error on it since `dir`
  // was opened or last synced so; only where it is declared
  // (Capabilities::syncs_whole_file_system).
  virtual Result SyncFileSystem(DirHandle dir) = 0;
};

// What the process has of the file systems as a whole.
class ProcessFiles {
 public:
  virtual ~ProcessFiles() = default;

  // Free bytes available to the user on the file system that holds `path`: 0 when it cannot
  // be read, 1 when it is full.
  virtual std::uint64_t FreeSpace(const std::string& path) = 0;
  virtual std::string CurrentDirectory() = 0;
};

// Every role in one object: what a system's adapter implements, and what the program is
// given.
class FileSystem : public FileIo,
                   public ModesAndOwners,
                   public Guards,
                   public Names,
                   public Directories,
                   public Durability,
                   public ProcessFiles {
 public:
  using Handle = FileHandle;
  using DirHandle = platform::DirHandle;
  static constexpr DirHandle kCurrentDirectory = platform::kCurrentDirectory;

  // One after another, for a file system that has no better way.
  void SyncDataOfEach(std::span<const Handle> files, std::span<Result> results) override;
  void CloseEach(std::span<const Handle> files, std::span<Result> results) override;

  // --- Paths from the current directory ---------------------------------------------------
  // For set-up and tests: the same operations with paths taken from the current directory.

  Result Open(const std::string& path, OpenOptions options, Handle& out) {
    return OpenAt(kCurrentDirectory, path, options, out);
  }
  Result StatPath(const std::string& path, FileInfo& out) {
    return StatAt(kCurrentDirectory, path, out);
  }
  Result RenameNoReplace(const std::string& from, const std::string& to) {
    return RenameAt(kCurrentDirectory, from, kCurrentDirectory, to);
  }
  Result Remove(const std::string& path) { return RemoveAt(kCurrentDirectory, path); }
  // Opens the directory at `path` (following a link) for listing.
  Result OpenDirectory(const std::string& path, DirHandle& out) {
    return OpenDirectoryAt(kCurrentDirectory, path, LastLink::kFollow, out);
  }
  Result SyncDirectory(const std::string& path);
};

// Reads from `offset` until `buffer` is full or the file ends, continuing short reads: `got`
// is less than buffer.size() only at the end of the file.
Result ReadFull(FileIo& files, FileHandle file, std::uint64_t offset, std::span<char> buffer,
                std::size_t& got);

}  // namespace mailmend::platform
