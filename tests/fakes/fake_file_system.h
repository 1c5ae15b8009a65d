// An in-memory file system that behaves, as far as the program can see, like a Linux one,
// with a crash model, for tests (MemoryFileSystem); and the fake that tests use
// (FakeFileSystem): that file system under a FaultInjectingFileSystem, which counts, traces
// and refuses its operations and runs race hooks (fault_injecting_file_system.h).
//
// Paths are "/"-separated; "//", a trailing "/" and "." components are ignored, and
// symbolic links on the way are followed (a link as the last component never is, except by
// OpenDirectoryAt with LastLink::kFollow and FreeSpace). A path relative to
// kCurrentDirectory is taken from CurrentDirectory(), with ".." taken lexically; one
// relative to a directory handle is taken from the directory the handle holds, wherever it
// has been moved since it was opened, and ".." there leads to that directory's parent.
// A directory handle keeps its directory, as a descriptor does: renaming it, or putting a
// symbolic link in its place, moves no operation done through the handle.
//
// Files have the facts of FileInfo: permission bits (a file made by OpenAt gets its
// create_mode less a umask of 022, a directory made by MakeDirectoryAt 0700; set-up files get 0644,
// set-up directories 0755), owner and group (the process identity at creation), link counts, and
// modification and change times from a logical clock that every change of data or facts advances.
// The bits are checked only where noted: SetMode by others than the owner, SetOwner and leases
// (the owner only), each unless the process is privileged.
//
// Crash model (what a careful program may rely on from a journalling file system, and no
// more):
//  - every regular file has its current content and its durable content: what the last
//    successful SyncData of it saw;
//  - every directory has its current entries and its durable entries: what the last
//    successful SyncDirectoryAt of it saw; an entry maps a name to a node, so a name made
//    durable for a file whose data was never synced brings back that file's durable content
//    (empty for a new file);
//  - a successful SyncFileSystem makes the content of every file and the entries of every
//    directory on its mount durable, with every file's facts (on a mount with
//    file_system_sync, else nothing);
//  - a rename from one directory to another reaches the disk whole: when either directory
//    becomes durable (synced or written back), the rename's half in the other one does too
//    (on a mount without renames_reach_disk_whole, each half only with its own directory);
//    a name that a rename replaced leads to its old node again after a reboot until its
//    directory was made durable;
//  - a file's facts (mode, owner, group) are made durable by a successful
//    SyncDirectoryAt of any directory (a journal commit), and by a directory written back
//    before a crash (see below), not by its SyncData alone; times are not part of the
//    model;
//  - Reboot() keeps only what was durable: each directory's entries become its durable
//    entries, each file's content and facts their durable ones, nodes that no durable entry
//    reaches are dropped, and every process's handles, locks and leases, every writer of
//    another process, hook and crash trigger vanish;
//  - the system may also have written some directories back on its own before the crash,
//    in any order: Reboot(written_back) keeps the current entries of the directories named;
//  - everything the set-up helpers (Add*, Mount, SetCapacity, ...) and the other process's
//    helpers (ReplaceFile, ...) make is durable at once, and the helpers are not
//    operations: they are neither counted nor traced nor refused.
//
// Operations of a FakeFileSystem: every call of the FileSystem interface is counted from 1
// and traced, except the queries that cannot fail (FreeSpace, CurrentDirectory, CapabilitiesOf,
// CanChangeOwner, LeaseBroken). A refused operation (injected fault or crash) returns its
// code and changes nothing, except that Close and CloseDirectory always release the handle,
// as close(2) does even when it reports an error. The path wrappers of the interface are
// the operations they call: SyncDirectory(path) is an OpenDirectory, a SyncDirectory and a
// CloseDirectory.
//
// Where Linux gives an errno, the code is the one LinuxFileSystem maps it to, and the
// result carries an errno that Linux would give for it (none for a lock refused, which
// LinuxFileSystem tells by its code alone), with the system's words for it:
//  - a handle that is not open gives err::kFileNotOpen; reading through a write-only
//    handle, writing or truncating through a read-only one give err::kAccessDenied;
//  - OpenAt takes regular files only: a directory or other node gives err::kAccessDenied;
//  - a name longer than its mount's name_max gives err::kNameTooLong;
//  - renaming a mount point gives err::kGeneralFailure (EBUSY), a directory into itself
//    err::kNotSupported (EINVAL);
//  - RenameReplacingAt replaces as rename(2) does, also on a mount without rename_noreplace:
//    anything but a directory by anything but a directory, an empty directory by a
//    directory; a directory over anything else gives err::kPathNotFound (ENOTDIR), anything
//    else over a directory err::kAccessDenied (EISDIR), as does a directory that holds
//    entries (ENOTEMPTY); another name of the same file is left as it is;
//  - a WriteAt that would take the mount past its capacity writes nothing and fails whole
//    with err::kDiskFull; Truncate never fails for space;
//  - a mount without a capacity reports kUnlimitedFreeSpace free bytes;
//  - directory listings are live and in creation order: a name removed before it is read
//    is not returned, a name added during the listing is;
//  - errors of RenameAt and RenameReplacingAt come in the order Linux checks them.
//
// Leases: TakeLease is granted on a read-only handle while no handle (this one included)
// and no other process has the file open for writing, else err::kLocked; it is broken
// (LeaseBroken, and the lease is given up) when a handle opens the file for writing (that
// open gives err::kLocked, as a non-blocking open does) or truncates it, and when another
// process opens it for writing or appends to it
// (OpenForWritingByOther, AppendToFile). A file replaced by ReplaceFile is another inode:
// the lease on the old one stays. err::kNotSupported on a mount without leases and, for a
// process that is not privileged, on another owner's file.
//
// Processes: a FakeFileSystem is the main process of the program; NewProcess gives another
// (FakeProcess) on the same files, with its own handles, count, trace, faults, hooks and
// crash trigger, so that tests can run two instances of the program at once. A handle is
// open only to the process that opened it (the numbers are unique over all of them), and
// locks and leases conflict between processes as between two handles. Kill ends a process
// and nothing else; Reboot ends them all.
//
// Race hooks of a FakeFileSystem or a FakeProcess: BeforeOperation and BeforeNext run a
// function just before an operation takes effect (after it is counted and traced, before
// injected faults), while the process waits. Inside it the test acts as other processes:
// one that takes no lock, through the set-up helpers and the other process's helpers, and
// any process of the program but the waiting one, through its interface (a whole run of the
// program, whose own hooks may drive a third). A call of the waiting process's interface
// there throws std::logic_error. A FakeProcess killed inside the hook never carries out the
// operation it waits in, nor any later one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fault_injecting_file_system.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::fakes {

struct MountOptions {
  // 0 gives the next free device number (the root is device 1).
  std::uint64_t device = 0;
  bool rename_noreplace = true;
  // Bytes the mount can hold; none for no limit.
  std::optional<std::uint64_t> capacity_bytes = std::nullopt;
  // Every change is refused with err::kAccessDenied, as on a read-only file system.
  bool read_only = false;
  // Read leases can be had, broken by the first writer as on Linux; not on network file
  // systems.
  bool leases = true;
  // A file may have several names (AddLink); not on FAT.
  bool hard_links = true;
  // Files keep the modes and owners set on them; false: SetMode and SetOwner are refused
  // with err::kNotSupported, as fusefat answers them (ENOSYS).
  bool keeps_modes = true;
  // The longest name, in bytes.
  std::size_t name_max = 255;
  // SyncFileSystem makes the whole mount durable, as syncfs does where the kernel writes the
  // files back; false: it answers 0 and makes nothing durable, as a network file system's
  // may (such a mount grants no leases either, so the program does not rely on it).
  bool file_system_sync = true;
  // SyncFileSystem is refused with err::kNotSupported, as on FUSE.
  bool file_system_sync_refused = false;
  // Files have a birth time (ext4, tmpfs, btrfs); not on FAT and most network file systems.
  bool birth_times = true;
  // A rename between two directories reaches the disk whole with the sync of either of them,
  // as one step of the file system's journal (ext4, XFS). false: each directory's sync makes
  // only its own entries durable, as a file system that logs each directory's sync on its own
  // may (btrfs), so that a power cut after it can leave the old name beside the new, or
  // neither; what the system writes back on its own still takes the whole rename.
  bool renames_reach_disk_whole = true;
  // The inode number of a file that no name and no handle reaches any more goes to the next
  // file made on the mount, as ext4 gives it out again. Not for crash tests: a reboot may
  // bring back a name of the freed file.
  bool reuse_inodes = false;
  // Bytes are written where they are asked only at the file's end, as by fusefat on a FAT
  // through FUSE: a write that begins before the end lands as far from the end as it was
  // asked from the start (the end at 340, bytes asked at 40 go to 300), and a cut to fewer
  // bytes leaves the file as it was.
  bool writes_only_at_end = false;
};

// The file semantics and the crash model.
class MemoryFileSystem : public platform::FileSystem {
 public:
  static constexpr std::uint64_t kUnlimitedFreeSpace = std::uint64_t{1} << 40;

  // Who makes a call: the main process through this file system itself, any other through
  // its ProcessView. Every handle is its process's: to another it is not open
  // (err::kFileNotOpen), though no two processes get the same number. Locks and leases
  // conflict between processes as between two handles of one.
  using ProcessId = std::uint32_t;
  static constexpr ProcessId kMainProcess = 0;
  class ProcessView;
  // A new process, with nothing open.
  ProcessId StartProcess() { return next_process_++; }

  MemoryFileSystem();
  ~MemoryFileSystem() override;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  // --- The interface ---------------------------------------------------------------------
  platform::Result OpenAt(DirHandle at, const std::string& path, platform::OpenOptions options,
                          Handle& out, platform::FileInfo* facts = nullptr) override;
  platform::Result Close(Handle file) override;
  platform::Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                          std::size_t& got) override;
  platform::Result WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) override;
  platform::Result Truncate(Handle file, std::uint64_t size) override;
  platform::Result Stat(Handle file, platform::FileInfo& out) override;
  platform::Result SyncData(Handle file) override;
  platform::Result StartWriteback(Handle file) override;
  platform::Result SetMode(Handle file, std::uint32_t mode) override;
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  bool CanChangeOwner() const override { return privileged_; }
  std::uint32_t ProcessUser() const override { return user_; }
  platform::Result TakeLease(Handle file) override;
  bool LeaseBroken(Handle file) override;
  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override;
  platform::Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                     const std::string& to) override;
  platform::Result RemoveAt(DirHandle at, const std::string& path) override;
  platform::Capabilities CapabilitiesOf(DirHandle dir) override;
  platform::Result OpenDirectoryAt(DirHandle at, const std::string& path, platform::LastLink last,
                                   DirHandle& out) override;
  platform::Result CloseDirectory(DirHandle dir) override;
  platform::Result ReadDirectory(DirHandle dir,
                                 std::optional<platform::DirectoryItem>& out) override;
  platform::Result SyncDirectoryAt(DirHandle dir) override;
  platform::Result SyncFileSystem(DirHandle dir) override;
  platform::Result MakeDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result RemoveDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result LockDirectory(DirHandle dir, platform::Lock lock) override;
  // Refused on a read-only mount, and to an unprivileged process whose class (owner, group,
  // others) lacks write and search permission on the directory, as access(2) judges.
  platform::Result MayCreateIn(DirHandle dir) override;
  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override { return current_directory_; }

  // --- Set-up (durable at once, not operations) -------------------------------------------
  // Each creates missing parent directories. AddFile replaces the content of an existing
  // file; the others throw std::invalid_argument when the name is taken by another kind.
  void AddDirectory(const std::string& path);
  void AddFile(const std::string& path, std::string_view bytes);
  void AddSymlink(const std::string& path, const std::string& target);
  void AddOther(const std::string& path);
  // A second name `to` for the entry at `path`, as another program's ln makes it: not for a
  // directory, and within one mount.
  void AddLink(const std::string& path, const std::string& to);
  // Puts a new, empty file system at `path` (created when missing; an existing directory
  // there is covered). Mount("/", ...) changes the options of the root file system.
  void Mount(const std::string& path, MountOptions options = {});
  // The capacity of the mount that holds `path`; none for no limit.
  void SetCapacity(const std::string& path, std::optional<std::uint64_t> bytes);
  void SetCurrentDirectory(const std::string& path) { current_directory_ = path; }
  // Opens beyond this many handles (files and directories) of one process fail with
  // err::kTooManyOpenFiles.
  void SetMaxOpenHandles(std::optional<std::size_t> limit) { max_open_handles_ = limit; }
  // An exclusive lock held by some other process, until ReleaseOtherLocks() or Reboot().
  // On a directory it is the lock that LockDirectory takes.
  void LockByOtherProcess(const std::string& path);
  void ReleaseOtherLocks() { other_locks_.clear(); }
  // Who the program runs as: files it makes get this owner and group. 1000:1000 at first.
  void SetIdentity(std::uint32_t user, std::uint32_t group) {
    user_ = user;
    group_ = group;
  }
  // Whether the program runs as root: it may then give files away (CanChangeOwner), change
  // any file's mode, and lease any file. Not at first.
  void SetPrivileged(bool privileged) { privileged_ = privileged; }
  // The permission bits, owner and group of the entry at `path` (not followed).
  void SetFacts(const std::string& path, std::uint32_t mode, std::uint32_t owner,
                std::uint32_t group);
  // The data time of the entry at `path`, as `touch -d` or `cp -p` set it.
  void SetModified(const std::string& path, std::int64_t modified_ns);
  // Windows' read-only attribute on the file at `path`, as `attrib +r` sets it: its names
  // can be renamed but not removed (RemoveAt gives err::kAccessDenied), and its facts say
  // so (FileInfo::removal_refused). Kept by every name and durable at once.
  void SetReadOnlyAttribute(const std::string& path);

  // --- Another process, taking no lock (durable at once, not operations) -------------------
  // For race hooks and set-up alike. Each throws std::invalid_argument when `path` does not
  // lead where it must.
  //
  // Saves `bytes` as an editor does: a new file (with the old one's mode, owner and group,
  // if there was one) renamed over the name. Handles on the old file keep the old file.
  void ReplaceFile(const std::string& path, std::string_view bytes);
  // Writes `bytes` at the end of the same file: its size and times change, and its leases
  // are broken (the writer opened it for writing).
  void AppendToFile(const std::string& path, std::string_view bytes);
  // Opens the file for writing, breaking its leases; it counts as a writer (TakeLease gives
  // err::kLocked) until CloseWritersByOther().
  void OpenForWritingByOther(const std::string& path);
  void CloseWritersByOther() { other_writers_.clear(); }
  // Moves any entry (a file, a directory, a symbolic link) to `to`, replacing what is there
  // as rename(2) does (an empty directory only, by a directory). Within one mount.
  void RenameEntry(const std::string& from, const std::string& to);
  // Removes any entry; a directory goes with everything in it.
  void RemoveEntry(const std::string& path);

  // --- Readers (current state, no operations) ---------------------------------------------
  // The entry itself exists (a dangling symbolic link counts).
  bool Exists(const std::string& path) const;
  // The content of the regular file at `path`; none when there is none.
  std::optional<std::string> ReadFile(const std::string& path) const;
  // The facts of the entry at `path` itself; none when there is none.
  std::optional<platform::FileInfo> Facts(const std::string& path) const;
  // The names in directory `path`, in listing order; empty when it is no directory.
  std::vector<std::string> List(const std::string& path) const;
  // Some handle or another process holds an exclusive lock on the file at `path`.
  bool IsLocked(const std::string& path) const;
  // Of every process, and of one.
  std::size_t OpenHandles() const { return files_.size() + dirs_.size(); }
  std::size_t OpenHandlesOf(ProcessId process) const;
  // Every path under `path` with its kind and size, one a line, for failure messages.
  std::string Tree(const std::string& path = "/") const;

  // --- Syncs that do nothing ---------------------------------------------------------------
  // SyncData, SyncDirectory or SyncFileSystem then succeed without making anything durable.
  void SetSyncIsNoOp(OpKind kind, bool no_op);
  // Finer: the syncs for which `filter(kind, path)` is true do nothing (for SyncData the
  // path is the one the handle was opened with). An empty filter clears it.
  void SetSyncNoOpFilter(std::function<bool(OpKind, const std::string&)> filter) {
    sync_filter_ = std::move(filter);
  }
  void ClearSyncNoOps();

  // --- Crash model ------------------------------------------------------------------------
  // The main process is killed (kill -9) and the machine goes on: every handle, lock and
  // lease of it vanish; everything it did stays as it is, durable or not. Other processes'
  // handles, writers and locks stay.
  void Kill() { KillProcess(kMainProcess); }
  // The same for one process.
  void KillProcess(ProcessId process);
  // Comes back with only what was durable, and with the whole current entries of the
  // directories in `written_back` (see the model above).
  void Reboot(const std::vector<std::string>& written_back = {});

 private:
  using NodeId = std::uint64_t;

  struct Entry {
    NodeId node = 0;
    std::uint64_t seq = 0;  // creation order within the directory
  };
  // What the crash model keeps of a file besides its bytes and names.
  struct NodeFacts {
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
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
    NodeFacts facts;
    NodeFacts durable_facts;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    int links = 0;  // current entries that name it
    int open = 0;   // handles on it
    std::uint64_t inode = 0;
    std::int64_t born_ns = 0;          // 0 on a mount without birth times
    bool read_only_attribute = false;  // SetReadOnlyAttribute
  };
  struct MountInfo {
    std::uint64_t device = 0;
    MountOptions options;
    NodeId root = 0;
    std::set<std::uint64_t> free_inodes;  // reuse_inodes: numbers to give out again
  };
  struct OpenFile {
    NodeId node = 0;
    platform::Access access = platform::Access::kRead;
    platform::Lock lock = platform::Lock::kNone;
    std::string path;
    bool leased = false;
    bool lease_broken = false;
    ProcessId process = kMainProcess;
  };
  struct OpenDir {
    NodeId node = 0;
    std::uint64_t last_seq = 0;
    std::string path;
    platform::Lock lock = platform::Lock::kNone;
    ProcessId process = kMainProcess;
  };
  // Makes the calls in its scope those of a process (ProcessView's).
  class Acting;
  // Where a path leads: the directory that holds its last component, that component, and
  // the node it names when it exists. For "/" (or "." of a handle) the parent is the
  // directory itself and the leaf empty.
  struct Lookup {
    platform::ErrorCode error = platform::err::kNone;
    NodeId parent = 0;
    std::string leaf;
    std::optional<NodeId> node;
  };

  // The result of an operation that came to `code`, with the errno Linux gives for it.
  platform::Result Finish(platform::ErrorCode code);
  bool SyncIsNoOp(OpKind kind, const std::string& path) const;

  std::vector<std::string> Components(const std::string& path) const;
  // The path an operation relative to `at` names, for handles (and the sync filter).
  std::string PathAt(DirHandle at, const std::string& path) const;
  Lookup Resolve(DirHandle at, const std::string& path, bool follow_last) const;
  Lookup Resolve(const std::string& path, bool follow_last) const {
    return Resolve(kCurrentDirectory, path, follow_last);
  }
  // Set-up: where `path` leads, or std::invalid_argument.
  Lookup ResolveForSetUp(const std::string& path, bool must_exist) const;
  std::optional<NodeId> ParentNode(NodeId dir) const;
  NodeId NewNode(platform::FileKind kind, std::size_t mount, std::uint32_t mode);
  Node& At(NodeId id) { return nodes_.at(id); }
  const Node& At(NodeId id) const { return nodes_.at(id); }
  void AddEntry(NodeId dir, const std::string& name, NodeId node, bool durable);
  void DropEntry(NodeId dir, const std::string& name);
  bool ReadOnly(NodeId node) const { return mounts_[At(node).mount].options.read_only; }
  const MountOptions& MountOf(NodeId node) const { return mounts_[At(node).mount].options; }
  std::int64_t Tick() { return clock_ns_ += 1000; }
  // Stamps a change of the node's data (and so of its facts), or of its facts only.
  void DataChanged(NodeId node);
  void FactsChanged(NodeId node);
  // On a mount that reuses inode numbers: gives the node's number back once nothing reaches
  // the node.
  void ReleaseIfUnreached(NodeId node);
  std::uint64_t UsedBytes(std::size_t mount) const;
  // A lock of `lock` kind on `node` would conflict with another handle's or process's.
  bool LockConflicts(NodeId node, platform::Lock lock, const void* self) const;
  bool HasWriter(NodeId node) const;
  bool IsLeased(NodeId node) const;
  void BreakLeases(NodeId node);
  bool IsOwner(NodeId node) const { return privileged_ || At(node).facts.owner == user_; }
  bool IsMountRoot(NodeId node) const;
  platform::FileInfo InfoOf(NodeId id) const;
  // The calling process's open file or directory; null for a handle that is not open to it.
  OpenFile* FindFile(Handle file);
  OpenDir* FindDirectory(DirHandle dir);
  const OpenDir* FindDirectory(DirHandle dir) const;
  // The open file `file`: 0 with `open` set, or 37 for a handle that is not open.
  platform::ErrorCode OnFile(Handle file, OpenFile*& open);
  // The same for an open directory.
  platform::ErrorCode OnDirectory(DirHandle dir, OpenDir*& open);
  // RenameAt, or RenameReplacingAt where `replacing`.
  platform::Result Rename(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                          const std::string& to, bool replacing);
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
  int next_handle_ = 3;  // over all processes
  ProcessId next_process_ = kMainProcess + 1;
  ProcessId caller_ = kMainProcess;
  // A rename between two directories, as a journal holds it: its two halves reach the disk
  // together, with whichever of the two directories gets there first.
  struct PendingRename {
    NodeId from_dir = 0;
    std::string from;
    NodeId to_dir = 0;
    std::string to;
    Entry entry;
    // On a mount whose directories' syncs are logged apart: a sync of one of the two
    // directories leaves the other half as it was (a write-back still takes both), and
    // settles its own half, which a later write-back then leaves as that sync made it.
    bool apart = false;
    bool from_settled = false;
    bool to_settled = false;
  };
  // Makes durable the halves, in other directories, of the renames that touch `dir`, whose
  // own entries have just become durable; `by_sync`: by a sync of that one directory.
  void CommitRenamesOf(NodeId dir, bool by_sync = false);
  std::vector<PendingRename> renames_;
  std::set<NodeId> other_locks_;
  std::map<NodeId, int> other_writers_;
  std::string current_directory_ = "/";
  std::optional<std::size_t> max_open_handles_;
  std::uint32_t user_ = 1000;
  std::uint32_t group_ = 1000;
  bool privileged_ = false;
  // 1 January 2024, in nanoseconds.
  std::int64_t clock_ns_ = 1'704'067'200'000'000'000;

  std::array<bool, 3> sync_no_op_{};  // SyncData, SyncDirectory, SyncFileSystem
  std::function<bool(OpKind, const std::string&)> sync_filter_;
};

// What a process other than the main one reaches of a MemoryFileSystem: the interface,
// every call made as that process.
class MemoryFileSystem::ProcessView final : public platform::FileSystem {
 public:
  ProcessView(MemoryFileSystem& memory, ProcessId process) : memory_(memory), process_(process) {}
  ProcessId Process() const { return process_; }

  platform::Result OpenAt(DirHandle at, const std::string& path, platform::OpenOptions options,
                          Handle& out, platform::FileInfo* facts = nullptr) override;
  platform::Result Close(Handle file) override;
  platform::Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                          std::size_t& got) override;
  platform::Result WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) override;
  platform::Result Truncate(Handle file, std::uint64_t size) override;
  platform::Result Stat(Handle file, platform::FileInfo& out) override;
  platform::Result SyncData(Handle file) override;
  platform::Result StartWriteback(Handle file) override;
  platform::Result SetMode(Handle file, std::uint32_t mode) override;
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  bool CanChangeOwner() const override;
  std::uint32_t ProcessUser() const override;
  platform::Result TakeLease(Handle file) override;
  bool LeaseBroken(Handle file) override;
  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override;
  platform::Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                     const std::string& to) override;
  platform::Result RemoveAt(DirHandle at, const std::string& path) override;
  platform::Capabilities CapabilitiesOf(DirHandle dir) override;
  platform::Result OpenDirectoryAt(DirHandle at, const std::string& path, platform::LastLink last,
                                   DirHandle& out) override;
  platform::Result CloseDirectory(DirHandle dir) override;
  platform::Result ReadDirectory(DirHandle dir,
                                 std::optional<platform::DirectoryItem>& out) override;
  platform::Result SyncDirectoryAt(DirHandle dir) override;
  platform::Result SyncFileSystem(DirHandle dir) override;
  platform::Result MakeDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result RemoveDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result LockDirectory(DirHandle dir, platform::Lock lock) override;
  platform::Result MayCreateIn(DirHandle dir) override;
  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;

 private:
  // What `call` gives, the memory file system taking it as this process's.
  template <typename Call>
  auto As(Call call) const;

  MemoryFileSystem& memory_;
  ProcessId process_;
};

class FakeProcess;

namespace detail {
// Made before the instruments that reach them.
struct MemoryHolder {
  MemoryFileSystem memory;
};
struct ProcessHolder {
  explicit ProcessHolder(MemoryFileSystem& files)
      : memory(files), view(files, files.StartProcess()) {}
  MemoryFileSystem& memory;
  MemoryFileSystem::ProcessView view;
};
}  // namespace detail

// The fake as tests use it: a MemoryFileSystem, reached through the instruments of a
// FaultInjectingFileSystem; its set-up, other process's, reader and sync helpers act on the
// memory file system directly, as no operations.
class FakeFileSystem : private detail::MemoryHolder, public FaultInjectingFileSystem {
 public:
  static constexpr std::uint64_t kUnlimitedFreeSpace = MemoryFileSystem::kUnlimitedFreeSpace;
  using Hook = std::function<void(FakeFileSystem&)>;

  FakeFileSystem() : FaultInjectingFileSystem(memory) {}
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  // --- Set-up ------------------------------------------------------------------------------
  void AddDirectory(const std::string& path) { memory.AddDirectory(path); }
  void AddFile(const std::string& path, std::string_view bytes) { memory.AddFile(path, bytes); }
  void AddSymlink(const std::string& path, const std::string& target) {
    memory.AddSymlink(path, target);
  }
  void AddOther(const std::string& path) { memory.AddOther(path); }
  void AddLink(const std::string& path, const std::string& to) { memory.AddLink(path, to); }
  void Mount(const std::string& path, MountOptions options = {}) { memory.Mount(path, options); }
  void SetCapacity(const std::string& path, std::optional<std::uint64_t> bytes) {
    memory.SetCapacity(path, bytes);
  }
  void SetCurrentDirectory(const std::string& path) { memory.SetCurrentDirectory(path); }
  void SetMaxOpenHandles(std::optional<std::size_t> limit) { memory.SetMaxOpenHandles(limit); }
  void LockByOtherProcess(const std::string& path) { memory.LockByOtherProcess(path); }
  void ReleaseOtherLocks() { memory.ReleaseOtherLocks(); }
  void SetIdentity(std::uint32_t user, std::uint32_t group) { memory.SetIdentity(user, group); }
  void SetPrivileged(bool privileged) { memory.SetPrivileged(privileged); }
  void SetFacts(const std::string& path, std::uint32_t mode, std::uint32_t owner,
                std::uint32_t group) {
    memory.SetFacts(path, mode, owner, group);
  }
  void SetModified(const std::string& path, std::int64_t modified_ns) {
    memory.SetModified(path, modified_ns);
  }
  void SetReadOnlyAttribute(const std::string& path) { memory.SetReadOnlyAttribute(path); }

  // --- Another process ---------------------------------------------------------------------
  void ReplaceFile(const std::string& path, std::string_view bytes) {
    memory.ReplaceFile(path, bytes);
  }
  void AppendToFile(const std::string& path, std::string_view bytes) {
    memory.AppendToFile(path, bytes);
  }
  void OpenForWritingByOther(const std::string& path) { memory.OpenForWritingByOther(path); }
  void CloseWritersByOther() { memory.CloseWritersByOther(); }
  void RenameEntry(const std::string& from, const std::string& to) { memory.RenameEntry(from, to); }
  void RemoveEntry(const std::string& path) { memory.RemoveEntry(path); }

  // --- Readers -----------------------------------------------------------------------------
  bool Exists(const std::string& path) const { return memory.Exists(path); }
  std::optional<std::string> ReadFile(const std::string& path) const {
    return memory.ReadFile(path);
  }
  std::optional<platform::FileInfo> Facts(const std::string& path) const {
    return memory.Facts(path);
  }
  std::vector<std::string> List(const std::string& path) const { return memory.List(path); }
  bool IsLocked(const std::string& path) const { return memory.IsLocked(path); }
  std::size_t OpenHandles() const { return memory.OpenHandles(); }
  std::string Tree(const std::string& path = "/") const { return memory.Tree(path); }

  // --- Syncs that do nothing, faults and hooks ---------------------------------------------
  void SetSyncIsNoOp(OpKind kind, bool no_op) { memory.SetSyncIsNoOp(kind, no_op); }
  void SetSyncNoOpFilter(std::function<bool(OpKind, const std::string&)> filter) {
    memory.SetSyncNoOpFilter(std::move(filter));
  }
  // The injected faults and the syncs that do nothing.
  void ClearFaults() {
    FaultInjectingFileSystem::ClearFaults();
    memory.ClearSyncNoOps();
  }
  void BeforeOperation(std::uint64_t n, Hook hook) {
    FaultInjectingFileSystem::BeforeOperation(n, [this, run = std::move(hook)] { run(*this); });
  }
  void BeforeNext(OpKind kind, Hook hook, int skip = 0) {
    FaultInjectingFileSystem::BeforeNext(
        kind, [this, run = std::move(hook)] { run(*this); }, skip);
  }

  // --- Other processes of the program ------------------------------------------------------
  // A second process on the same files, with handles, instruments and hooks of its own. This
  // file system must outlive it.
  std::unique_ptr<FakeProcess> NewProcess();

  // --- Crash model -------------------------------------------------------------------------
  // As MemoryFileSystem's: Kill kills the main process only (its hooks and crash trigger
  // vanish too; the calls that follow are a new run of it), and leaves every FakeProcess
  // alone; Reboot ends every process, a FakeProcess as its Kill does.
  void Kill() {
    memory.Kill();
    ForgetProgram();
  }
  void Reboot(const std::vector<std::string>& written_back = {});

 private:
  friend class FakeProcess;
  std::set<FakeProcess*> processes_;  // alive, for Reboot to end
};

// Another process of the program on the files of a FakeFileSystem (made by its NewProcess):
// a FaultInjectingFileSystem of its own over the same MemoryFileSystem, so that two
// instances of the program can run at once. Its handles are its own, with their locks and
// leases; its hooks get the FakeFileSystem, for the set-up and other process's helpers. It
// ends with its object, which closes what it left open.
class FakeProcess : private detail::ProcessHolder, public FaultInjectingFileSystem {
 public:
  using Hook = std::function<void(FakeFileSystem&)>;

  ~FakeProcess() override;
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  void BeforeOperation(std::uint64_t n, Hook hook);
  void BeforeNext(OpKind kind, Hook hook, int skip = 0);

  // The process is killed (kill -9) this very moment, also from a hook while it waits for
  // it: its handles, locks and leases vanish, and every call it makes from now on, the one
  // it waits in too, is refused as after a crash, so that a run on its stack winds down
  // without changing anything.
  void Kill();
  std::size_t OpenHandles() const { return memory.OpenHandlesOf(view.Process()); }

 private:
  friend class FakeFileSystem;
  FakeProcess(FakeFileSystem& machine, MemoryFileSystem& files);

  FakeFileSystem& machine_;
};

}  // namespace mailmend::fakes
