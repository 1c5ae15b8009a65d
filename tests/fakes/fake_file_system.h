// An in-memory file system that behaves, as far as the program can see, like a Linux one,
// with fault injection and a crash model for tests.
//
// Paths are absolute and "/"-separated; "//", a trailing "/" and "." components are
// ignored, ".." is taken lexically, and symbolic links on the way are followed (a link as
// the last component never is, except by OpenDirectory, SyncDirectory and FreeSpace). A
// relative path is taken from CurrentDirectory().
//
// Crash model (what a careful program may rely on from a journalling file system, and no
// more):
//  - every regular file has its current content and its durable content: what the last
//    successful SyncData of it saw;
//  - every directory has its current entries and its durable entries: what the last
//    successful SyncDirectory of it saw; an entry maps a name to a node, so a name made
//    durable for a file whose data was never synced brings back that file's durable content
//    (empty for a new file);
//  - Reboot() keeps only what was durable: each directory's entries become its durable
//    entries, each file's content its durable content, nodes that no durable entry reaches
//    are dropped, and every handle, lock and crash trigger vanishes;
//  - the system may also have written some directories back on its own before the crash,
//    in any order: Reboot(written_back) keeps the current entries of the directories named;
//  - everything the set-up helpers (Add*, Mount, SetCapacity, ...) make is durable at once,
//    and the helpers are not operations: they are neither counted nor traced nor refused.
//
// Operations: every call of the FileSystem interface except FreeSpace and CurrentDirectory
// is counted from 1 and traced. A refused operation (injected fault or crash) returns its
// code and changes nothing, except that Close and CloseDirectory always release the handle,
// as close(2) does even when it reports an error.
//
// Where Linux gives an errno, the code is the one PosixFileSystem maps it to:
//  - a handle that is not open gives err::kFileNotOpen; reading through a write-only
//    handle, writing or truncating through a read-only one give err::kAccessDenied;
//  - Open takes regular files only: a directory or other node gives err::kAccessDenied;
//  - renaming a mount point gives err::kGeneralFailure (EBUSY), a directory into itself
//    err::kNotSupported (EINVAL);
//  - a WriteAt that would take the mount past its capacity writes nothing and fails whole
//    with err::kDiskFull; Truncate never fails for space;
//  - a mount without a capacity reports kUnlimitedFreeSpace free bytes;
//  - directory listings are live and in creation order: a name removed before it is read
//    is not returned, a name added during the listing is;
//  - errors of Link and RenameNoReplace come in the order Linux checks them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::fakes {

enum class OpKind {
  kOpen,    // Open without create_exclusive
  kCreate,  // Open with create_exclusive
  kClose,
  kRead,
  kWrite,
  kTruncate,
  kStat,
  kSyncData,
  kStatPath,
  kLink,
  kRename,
  kRemove,
  kSyncDirectory,
  kOpenDirectory,
  kReadDirectory,
  kCloseDirectory,
  kStartWriteback,
};
inline constexpr std::size_t kOpKindCount = 17;

std::string_view OpKindName(OpKind kind);

struct MountOptions {
  // 0 gives the next free device number (the root is device 1).
  std::uint64_t device = 0;
  bool hard_links = true;
  bool rename_noreplace = true;
  // Bytes the mount can hold; none for no limit.
  std::optional<std::uint64_t> capacity_bytes = std::nullopt;
  // Every change is refused with err::kAccessDenied, as on a read-only file system.
  bool read_only = false;
};

// One operation as it was called: its number, kind, the path it named (for handle
// operations the path the handle was opened with), and what it returned.
struct TraceEntry {
  std::uint64_t number = 0;
  OpKind kind = OpKind::kOpen;
  std::string path;
  std::string to;  // the second path of Link and RenameNoReplace
  int result = 0;
};

class FakeFileSystem : public platform::FileSystem {
 public:
  static constexpr std::uint64_t kUnlimitedFreeSpace = std::uint64_t{1} << 40;

  FakeFileSystem();
  ~FakeFileSystem() override;
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  // --- The interface ---------------------------------------------------------------------
  [[nodiscard]] int Open(const std::string& path, platform::OpenOptions options,
                         Handle& out) override;
  [[nodiscard]] int Close(Handle file) override;
  [[nodiscard]] int ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                           std::size_t& got) override;
  [[nodiscard]] int WriteAt(Handle file, std::uint64_t offset,
                            std::span<const char> bytes) override;
  [[nodiscard]] int Truncate(Handle file, std::uint64_t size) override;
  [[nodiscard]] int Stat(Handle file, platform::FileInfo& out) override;
  [[nodiscard]] int SyncData(Handle file) override;
  [[nodiscard]] int StartWriteback(Handle file) override;
  [[nodiscard]] int StatPath(const std::string& path, platform::FileInfo& out) override;
  [[nodiscard]] int Link(const std::string& from, const std::string& to) override;
  [[nodiscard]] int RenameNoReplace(const std::string& from, const std::string& to) override;
  [[nodiscard]] int Remove(const std::string& path) override;
  [[nodiscard]] int SyncDirectory(const std::string& path) override;
  [[nodiscard]] int OpenDirectory(const std::string& path, DirHandle& out) override;
  [[nodiscard]] int ReadDirectory(DirHandle dir,
                                  std::optional<platform::DirectoryItem>& out) override;
  [[nodiscard]] int CloseDirectory(DirHandle dir) override;
  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override { return current_directory_; }
  // The errno Linux would most likely give for the last refused operation's code; 0 for a
  // code that no errno stands behind (a lock held, a handle not open).
  [[nodiscard]] int LastSystemError() const override { return last_system_error_; }

  // --- Set-up (durable at once, not operations) -------------------------------------------
  // Each creates missing parent directories. AddFile replaces the content of an existing
  // file; the others throw std::invalid_argument when the name is taken by another kind.
  void AddDirectory(const std::string& path);
  void AddFile(const std::string& path, std::string_view bytes);
  void AddSymlink(const std::string& path, const std::string& target);
  void AddOther(const std::string& path);
  // Puts a new, empty file system at `path` (created when missing; an existing directory
  // there is covered). Mount("/", ...) changes the options of the root file system.
  void Mount(const std::string& path, MountOptions options = {});
  // The capacity of the mount that holds `path`; none for no limit.
  void SetCapacity(const std::string& path, std::optional<std::uint64_t> bytes);
  void SetCurrentDirectory(const std::string& path) { current_directory_ = path; }
  // Opens beyond this many handles (files and directories) fail with err::kTooManyOpenFiles.
  void SetMaxOpenHandles(std::optional<std::size_t> limit) { max_open_handles_ = limit; }
  // An exclusive lock held by some other process, until ReleaseOtherLocks() or Reboot().
  void LockByOtherProcess(const std::string& path);
  void ReleaseOtherLocks() { other_locks_.clear(); }

  // --- Readers (current state, no operations) ---------------------------------------------
  // The entry itself exists (a dangling symbolic link counts).
  bool Exists(const std::string& path) const;
  // The content of the regular file at `path`; none when there is none.
  std::optional<std::string> ReadFile(const std::string& path) const;
  // The names in directory `path`, in listing order; empty when it is no directory.
  std::vector<std::string> List(const std::string& path) const;
  // Some handle or another process holds an exclusive lock on the file at `path`.
  bool IsLocked(const std::string& path) const;
  std::size_t OpenHandles() const { return files_.size() + dirs_.size(); }
  // Every path under `path` with its kind and size, one a line, for failure messages.
  std::string Tree(const std::string& path = "/") const;

  // --- Fault injection --------------------------------------------------------------------
  // The n-th counted operation (1-based, over the whole life of the fake) fails with `code`.
  void FailOperation(std::uint64_t n, int code);
  // The next operation of `kind`, after `skip` others of that kind, fails with `code`.
  void FailNext(OpKind kind, int code, int skip = 0);
  void ClearFaults();
  // SyncData or SyncDirectory then succeed without making anything durable.
  void SetSyncIsNoOp(OpKind kind, bool no_op);
  // Finer: the syncs for which `filter(kind, path)` is true do nothing (for SyncData the
  // path is the one the handle was opened with). An empty filter clears it.
  void SetSyncNoOpFilter(std::function<bool(OpKind, const std::string&)> filter) {
    sync_filter_ = std::move(filter);
  }

  // --- Crash model ------------------------------------------------------------------------
  // Every operation after the k-th counted one fails with err::kGeneralFailure and changes
  // nothing, as if the machine had died then. CrashAfter(OperationCount()) crashes now.
  void CrashAfter(std::uint64_t k) { crash_after_ = k; }
  // Some operation has been refused by the crash.
  bool Crashed() const { return crashed_; }
  // Comes back with only what was durable, and with the whole current entries of the
  // directories in `written_back` (see the model above).
  void Reboot(const std::vector<std::string>& written_back = {});

  // --- What happened ----------------------------------------------------------------------
  std::uint64_t OperationCount() const { return operation_count_; }
  std::uint64_t CountOf(OpKind kind) const { return kind_counts_[static_cast<std::size_t>(kind)]; }
  const std::vector<TraceEntry>& Trace() const { return trace_; }
  // One operation a line: "  12 Open /in/1.MSG -> 0".
  std::string TraceText() const;
  void ClearTrace() { trace_.clear(); }

 private:
  using NodeId = std::uint64_t;

  struct Entry {
    NodeId node = 0;
    std::uint64_t seq = 0;  // creation order within the directory
  };
  struct Node {
    platform::FileKind kind = platform::FileKind::kOther;
    std::size_t mount = 0;
    std::string content;  // regular files
    std::string durable_content;
    std::string target;                    // symbolic links
    std::map<std::string, Entry> entries;  // directories
    std::map<std::string, Entry> durable_entries;
    std::map<std::uint64_t, std::string> order;  // seq -> name of `entries`
    std::uint64_t next_seq = 1;
    int links = 0;  // current entries that name it
    int open = 0;   // handles on it
  };
  struct MountInfo {
    std::uint64_t device = 0;
    MountOptions options;
    NodeId root = 0;
  };
  struct OpenFile {
    NodeId node = 0;
    platform::Access access = platform::Access::kRead;
    bool locked = false;
    std::string path;
  };
  struct OpenDir {
    NodeId node = 0;
    std::uint64_t last_seq = 0;
    std::string path;
  };
  struct Injected {
    OpKind kind;
    int code;
    int skip;
  };
  // Where a path leads: the directory that holds its last component, that component, and
  // the node it names when it exists. For "/" the parent is the root and the leaf empty.
  struct Lookup {
    int error = 0;
    NodeId parent = 0;
    std::string leaf;
    std::optional<NodeId> node;
  };

  // Counts and traces an operation, and returns the code that refuses it, or 0.
  int Begin(OpKind kind, const std::string& path, const std::string& to = {});
  int Finish(int result);
  bool SyncIsNoOp(OpKind kind, const std::string& path) const;

  std::vector<std::string> Components(const std::string& path) const;
  Lookup Resolve(const std::string& path, bool follow_last) const;
  NodeId NewNode(platform::FileKind kind, std::size_t mount);
  Node& At(NodeId id) { return nodes_.at(id); }
  const Node& At(NodeId id) const { return nodes_.at(id); }
  void AddEntry(NodeId dir, const std::string& name, NodeId node, bool durable);
  void RemoveEntry(NodeId dir, const std::string& name);
  bool ReadOnly(NodeId node) const { return mounts_[At(node).mount].options.read_only; }
  std::uint64_t UsedBytes(std::size_t mount) const;
  bool LockedByOther(NodeId node, const OpenFile* self) const;
  platform::FileInfo InfoOf(NodeId id) const;
  OpenFile* FindFile(Handle file);
  // Starts a counted operation on an open file: 0 with `open` set, or the code it ends with
  // (a refusal by fault or crash, else 37 for a handle that is not open).
  int BeginOnFile(OpKind kind, Handle file, OpenFile*& open);
  // Set-up: the directory at `path`, made with its parents when missing.
  NodeId EnsureDirectory(const std::string& path);
  NodeId Place(const std::string& path, platform::FileKind kind);
  void TreeOf(NodeId dir, const std::string& prefix, std::string& out,
              std::set<NodeId>& seen) const;

  std::map<NodeId, Node> nodes_;
  NodeId next_node_ = 2;  // inode numbers start at 2, as the root's does on ext4
  std::vector<MountInfo> mounts_;
  std::uint64_t next_device_ = 2;
  std::map<Handle, OpenFile> files_;
  std::map<DirHandle, OpenDir> dirs_;
  int next_handle_ = 3;
  std::set<NodeId> other_locks_;
  std::string current_directory_ = "/";
  std::optional<std::size_t> max_open_handles_;

  std::uint64_t operation_count_ = 0;
  std::array<std::uint64_t, kOpKindCount> kind_counts_{};
  std::vector<TraceEntry> trace_;
  std::map<std::uint64_t, int> fail_at_;
  std::vector<Injected> fail_next_;
  std::array<bool, 2> sync_no_op_{};  // SyncData, SyncDirectory
  std::function<bool(OpKind, const std::string&)> sync_filter_;
  std::optional<std::uint64_t> crash_after_;
  bool crashed_ = false;
  int last_system_error_ = 0;
};

}  // namespace mailmend::fakes
