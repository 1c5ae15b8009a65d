#include "fakes/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "fakes/fake_paths.h"

namespace mailmend::fakes {

namespace err = platform::err;
using platform::Access;
using platform::FileKind;
using platform::Lock;

namespace {

// Resolve makes one pass more than this number, so a path may go through 40 links. The 41st, or a
// circle of links, ends in kPathNotFound.
constexpr int kMaxSymlinkHops = 40;
// Beyond this a write is taken as a full disk rather than an attempt to allocate it.
constexpr std::uint64_t kLargestFile = std::uint64_t{1} << 32;
// Permission bits of what the set-up helpers make.
constexpr std::uint32_t kSetUpFileMode = 0644;
constexpr std::uint32_t kSetUpDirectoryMode = 0755;

// Normalise for a path from a directory handle: a ".." that leads above it stays, to be
// taken from the directory itself.
std::vector<std::string> NormaliseKeepingUp(const std::vector<std::string>& parts) {
  // Parts are cancelled by name alone, before anything is looked up. {a, .., .., b} becomes {..,
  // b}: the first ".." removes a, the second finds nothing to remove and stays.
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    if (part == ".")
      continue;
    // A ".." must not cancel an earlier "..", or a path two levels up would end where it started.
    if (part == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::string KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      return "file";
    case FileKind::kDirectory:
      return "dir";
    case FileKind::kSymlink:
      return "link";
    case FileKind::kOther:
      return "other";
  }
  return "?";
}

// Throws instead of returning a code, so that a mistake in a test's set-up cannot pass for a file
// system error. As it never returns, callers may use the node of a lookup right after the check.
[[noreturn]] void Misuse(const std::string& what, const std::string& path) {
  throw std::invalid_argument("FakeFileSystem: " + what + ": " + path);
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() {
  MountOptions root_options;
  root_options.device = 1;
  // The mount has to be in the list before its root node is made, because NewNode reads the
  // mount's options. The root number 0 is filled in afterwards.
  mounts_.push_back(MountInfo{1, root_options, 0, {}});
  const NodeId root = NewNode(FileKind::kDirectory, 0, kSetUpDirectoryMode);
  mounts_[0].root = root;
  // No directory has an entry for the root, so its link is counted by hand; 0 links would mark it
  // as removed.
  At(root).links = 1;
}

MemoryFileSystem::~MemoryFileSystem() = default;

// --- Bookkeeping ---------------------------------------------------------------------------

platform::Result MemoryFileSystem::Finish(platform::ErrorCode code) {
  return FailureOf(code);
}

// A sync that is a no-op still reports success but leaves the durable state old. The flags switch
// off a kind for all paths, the filter for chosen ones. Slot 0 is data, 1 is directory and 2 is
// file system, as in SetSyncIsNoOp.
bool MemoryFileSystem::SyncIsNoOp(OpKind kind, const std::string& path) const {
  if (sync_no_op_[kind == OpKind::kSyncData ? 0 : kind == OpKind::kSyncDirectory ? 1 : 2])
    return true;
  return sync_filter_ && sync_filter_(kind, path);
}

MemoryFileSystem::NodeId MemoryFileSystem::NewNode(FileKind kind, std::size_t mount,
                                                   std::uint32_t mode) {
  const NodeId id = next_node_++;
  Node node;
  node.kind = kind;
  node.mount = mount;
  node.facts = NodeFacts{mode, user_, group_};
  node.durable_facts = node.facts;
  node.modified_ns = node.changed_ns = Tick();
  node.inode = id;
  MountInfo& on = mounts_[mount];
  if (on.options.reuse_inodes && !on.free_inodes.empty()) {
    node.inode = *on.free_inodes.begin();
    on.free_inodes.erase(on.free_inodes.begin());
  }
  if (on.options.birth_times)
    node.born_ns = node.modified_ns;
  nodes_.emplace(id, std::move(node));
  return id;
}

// `entries` finds by name and `order` lists by sequence, so both must change together. The name
// must be free: overwriting an entry would leave its old sequence in `order` and its node with one
// link too many. Callers check this or drop the old entry first.
void MemoryFileSystem::AddEntry(NodeId dir, const std::string& name, NodeId node, bool durable) {
  Node& d = At(dir);
  const Entry entry{node, d.next_seq++};
  d.entries[name] = entry;
  d.order[entry.seq] = name;
  if (durable)
    d.durable_entries[name] = entry;
  ++At(node).links;
  DataChanged(dir);
  FactsChanged(node);
}

// Takes away the current name only. The durable entry stays, so the name comes back in a Reboot
// unless the directory is synced first or the caller erases it there too.
void MemoryFileSystem::DropEntry(NodeId dir, const std::string& name) {
  Node& d = At(dir);
  auto it = d.entries.find(name);
  if (it == d.entries.end())
    return;
  // The node number is copied because the erase below ends the life of the iterator.
  const NodeId node = it->second.node;
  --At(node).links;
  d.order.erase(it->second.seq);
  d.entries.erase(it);
  DataChanged(dir);
  FactsChanged(node);
  ReleaseIfUnreached(node);
}

// Frees the inode number once nothing holds the file: no name, no open handle and no writer in
// another process. The node itself stays until a Reboot, since a durable entry may still lead to
// it.
void MemoryFileSystem::ReleaseIfUnreached(NodeId node) {
  const Node& n = At(node);
  MountInfo& on = mounts_[n.mount];
  if (on.options.reuse_inodes && n.kind == FileKind::kRegular && n.links == 0 && n.open == 0 &&
      !other_writers_.contains(node)) {
    on.free_inodes.insert(n.inode);
  }
}

void MemoryFileSystem::DataChanged(NodeId node) {
  Node& n = At(node);
  // One tick serves both times, so they are equal after a change of content. FactsChanged moves
  // only the second, as a change of mode or links does.
  n.modified_ns = n.changed_ns = Tick();
}

void MemoryFileSystem::FactsChanged(NodeId node) {
  At(node).changed_ns = Tick();
}

std::vector<std::string> MemoryFileSystem::Components(const std::string& path) const {
  // A relative path is joined to the current directory before the dots are removed, so the result
  // always counts from the root.
  if (!path.empty() && path.front() == '/')
    return Normalise(Split(path));
  return Normalise(Split(platform::PathIn(current_directory_, path)));
}

std::string MemoryFileSystem::PathAt(DirHandle at, const std::string& path) const {
  if (at == kCurrentDirectory || (!path.empty() && path.front() == '/'))
    return Join(Components(path));
  const OpenDir* open = FindDirectory(at);
  if (open == nullptr)
    return platform::PathIn(HandleName(at), path);
  return Join(Normalise(Split(platform::PathIn(open->path, path))));
}

std::optional<MemoryFileSystem::NodeId> MemoryFileSystem::ParentNode(NodeId dir) const {
  // Nodes keep no pointer to their parent, so all directories are searched. The root and removed
  // directories have none; for these Resolve stays where it is on a "..".
  for (const auto& [id, node] : nodes_) {
    if (node.kind != FileKind::kDirectory)
      continue;
    for (const auto& [name, entry] : node.entries) {
      if (entry.node == dir)
        return id;
    }
  }
  return std::nullopt;
}

MemoryFileSystem::Lookup MemoryFileSystem::Resolve(DirHandle at, const std::string& path,
                                                   bool follow_last) const {
  if (path.empty())
    return Lookup{err::kFileNotFound, 0, {}, {}};
  const NodeId root = mounts_[0].root;
  // A path that ends in "/" or "/." names what its last link leads to.
  if (path.back() == '/' || path == "." || path.ends_with("/."))
    follow_last = true;
  NodeId base = root;
  std::vector<std::string> parts;
  if (path.front() == '/' || at == kCurrentDirectory) {
    parts = Components(path);
  } else {
    const OpenDir* open = FindDirectory(at);
    if (open == nullptr)
      return Lookup{err::kFileNotOpen, 0, {}, {}};
    base = open->node;
    parts = NormaliseKeepingUp(Split(path));
  }
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    NodeId dir = base;
    bool restart = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      if (parts[i] == "..") {
        dir = ParentNode(dir).value_or(dir);
        if (last)
          return Lookup{err::kNone, dir, {}, dir};
        continue;
      }
      const Node& d = At(dir);
      if (parts[i].size() > mounts_[d.mount].options.name_max)
        return Lookup{err::kNameTooLong, 0, {}, {}};
      auto it = d.entries.find(parts[i]);
      if (it == d.entries.end()) {
        if (last)
          return Lookup{err::kNone, dir, parts[i], std::nullopt};
        return Lookup{err::kPathNotFound, 0, {}, {}};
      }
      const NodeId child = it->second.node;
      const Node& c = At(child);
      if (c.kind == FileKind::kSymlink && (!last || follow_last)) {
        std::vector<std::string> next;
        if (!c.target.empty() && c.target.front() == '/') {
          base = root;
        } else {
          next.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (std::string& part : Split(c.target))
          next.push_back(std::move(part));
        next.insert(next.end(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1), parts.end());
        parts = NormaliseKeepingUp(next);
        restart = true;
        break;
      }
      if (last)
        return Lookup{err::kNone, dir, parts[i], child};
      if (c.kind != FileKind::kDirectory)
        return Lookup{err::kPathNotFound, 0, {}, {}};
      dir = child;
    }
    if (!restart)
      return Lookup{err::kNone, dir, {}, dir};
  }
  return Lookup{err::kPathNotFound, 0, {}, {}};
}

std::uint64_t MemoryFileSystem::UsedBytes(std::size_t mount) const {
  // Nodes are counted, not names, so a file with two hard links counts once. A file without a name
  // still takes space while it is open.
  std::uint64_t used = 0;
  for (const auto& [id, node] : nodes_) {
    if (node.mount == mount && node.kind == FileKind::kRegular &&
        (node.links > 0 || node.open > 0)) {
      used += node.content.size();
    }
  }
  return used;
}

// `self` is the handle that asks, left out so that it can change its own lock. It is a plain
// pointer because it may be an open file or an open directory. A lock of another process stands
// against every request except kNone.
bool MemoryFileSystem::LockConflicts(NodeId node, Lock lock, const void* self) const {
  if (lock == Lock::kNone)
    return false;
  if (other_locks_.contains(node))
    return true;
  const auto conflicts = [&](Lock held) {
    // Two shared locks go together; a held exclusive lock refuses both kinds, and a wanted
    // exclusive lock is refused by either.
    return held == Lock::kExclusive || (held == Lock::kShared && lock == Lock::kExclusive);
  };
  for (const auto& [handle, file] : files_) {
    if (&file != self && file.node == node && conflicts(file.lock))
      return true;
  }
  for (const auto& [handle, dir] : dirs_) {
    if (&dir != self && dir.node == node && conflicts(dir.lock))
      return true;
  }
  return false;
}

// Counts every handle that can write, the asking one included, so TakeLease is refused on a handle
// that was itself opened for writing.
bool MemoryFileSystem::HasWriter(NodeId node) const {
  if (auto it = other_writers_.find(node); it != other_writers_.end() && it->second > 0)
    return true;
  for (const auto& [handle, file] : files_) {
    if (file.node == node && file.access != Access::kRead)
      return true;
  }
  return false;
}

bool MemoryFileSystem::IsLeased(NodeId node) const {
  return std::any_of(files_.begin(), files_.end(), [&](const auto& handle_and_file) {
    return handle_and_file.second.node == node && handle_and_file.second.leased;
  });
}

// `lease_broken` stays set until the next TakeLease, so the holder can ask later whether it lost
// the lease.
void MemoryFileSystem::BreakLeases(NodeId node) {
  for (auto& [handle, file] : files_) {
    if (file.node == node && file.leased) {
      // Given up at once, as the real one's handler does.
      file.leased = false;
      file.lease_broken = true;
    }
  }
}

bool MemoryFileSystem::IsMountRoot(NodeId node) const {
  return std::any_of(mounts_.begin(), mounts_.end(),
                     [&](const MountInfo& m) { return m.root == node; });
}

platform::FileInfo MemoryFileSystem::InfoOf(NodeId id) const {
  const Node& node = At(id);
  platform::FileInfo info;
  info.kind = node.kind;
  info.id = platform::FileId{mounts_[node.mount].device, node.inode};
  info.born_ns = node.born_ns;
  info.removal_refused = node.read_only_attribute;
  info.mode = node.facts.mode;
  info.owner = node.facts.owner;
  info.group = node.facts.group;
  info.links = node.links > 0 ? static_cast<std::uint64_t>(node.links) : 0;
  info.modified_ns = node.modified_ns;
  info.changed_ns = node.changed_ns;
  switch (node.kind) {
    case FileKind::kRegular:
      info.size = node.content.size();
      break;
    case FileKind::kDirectory:
      info.size = 4096;
      // "." and the name in its parent, and ".." of every subdirectory.
      if (node.links > 0) {
        info.links = 2;
        for (const auto& [name, entry] : node.entries) {
          if (At(entry.node).kind == FileKind::kDirectory)
            ++info.links;
        }
      }
      break;
    case FileKind::kSymlink:
      info.size = node.target.size();
      break;
    case FileKind::kOther:
      info.size = 0;
      break;
  }
  return info;
}

MemoryFileSystem::OpenFile* MemoryFileSystem::FindFile(Handle file) {
  auto it = files_.find(file);
  return it == files_.end() || it->second.process != caller_ ? nullptr : &it->second;
}

MemoryFileSystem::OpenDir* MemoryFileSystem::FindDirectory(DirHandle dir) {
  auto it = dirs_.find(dir);
  return it == dirs_.end() || it->second.process != caller_ ? nullptr : &it->second;
}

const MemoryFileSystem::OpenDir* MemoryFileSystem::FindDirectory(DirHandle dir) const {
  auto it = dirs_.find(dir);
  return it == dirs_.end() || it->second.process != caller_ ? nullptr : &it->second;
}

std::size_t MemoryFileSystem::OpenHandlesOf(ProcessId process) const {
  const auto count = [process](const auto& handles) {
    return static_cast<std::size_t>(
        std::count_if(handles.begin(), handles.end(),
                      [&](const auto& each) { return each.second.process == process; }));
  };
  return count(files_) + count(dirs_);
}

platform::ErrorCode MemoryFileSystem::OnFile(Handle file, OpenFile*& open) {
  open = FindFile(file);
  return open == nullptr ? err::kFileNotOpen : err::kNone;
}

platform::ErrorCode MemoryFileSystem::OnDirectory(DirHandle dir, OpenDir*& open) {
  open = FindDirectory(dir);
  return open == nullptr ? err::kFileNotOpen : err::kNone;
}

// --- Open files ------------------------------------------------------------------------------

platform::Result MemoryFileSystem::OpenAt(DirHandle at, const std::string& path,
                                          platform::OpenOptions options, Handle& out,
                                          platform::FileInfo* facts) {
  if (max_open_handles_ && OpenHandlesOf(caller_) >= *max_open_handles_) {
    return Finish(err::kTooManyOpenFiles);
  }
  const Lookup found = Resolve(at, path, false);
  if (found.error != err::kNone)
    return Finish(found.error);
  NodeId id = 0;
  if (options.create_exclusive) {
    if (found.node)
      return Finish(err::kFileExists);
    if (ReadOnly(found.parent))
      return Finish(err::kAccessDenied);
    if (At(found.parent).links == 0)
      return Finish(err::kFileNotFound);  // the directory was removed
    // The usual umask, 022, takes what others may write.
    id = NewNode(FileKind::kRegular, At(found.parent).mount, options.create_mode & 0755);
    AddEntry(found.parent, found.leaf, id, false);
  } else {
    if (!found.node)
      return Finish(err::kFileNotFound);
    id = *found.node;
    const Node& node = At(id);
    // A link is never followed, and only regular files are opened: a directory, device or
    // FIFO is no file to read.
    if (node.kind != FileKind::kRegular)
      return Finish(err::kAccessDenied);
    if (options.access != Access::kRead && ReadOnly(id))
      return Finish(err::kAccessDenied);
    if (LockConflicts(id, options.lock, nullptr))
      return Finish(err::kLocked);
    if (options.access != Access::kRead && IsLeased(id)) {
      // As a non-blocking open of a leased file: the break begins, the open is refused.
      BreakLeases(id);
      return Finish(err::kLocked);
    }
  }
  out = Handle(next_handle_++);
  files_[out] = OpenFile{id, options.access, options.lock, PathAt(at, path), false, false, caller_};
  ++At(id).open;
  if (facts != nullptr)
    *facts = InfoOf(id);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::Close(Handle file) {
  OpenFile* open = FindFile(file);
  if (open == nullptr)
    return Finish(err::kFileNotOpen);
  const NodeId node = open->node;
  --At(node).open;
  files_.erase(file);
  ReleaseIfUnreached(node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                                          std::size_t& got) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  const Node& node = At(open->node);
  // Only regular files are opened, so only the access can be wrong.
  if (open->access == Access::kWrite)
    return Finish(err::kAccessDenied);
  got = 0;
  if (offset < node.content.size()) {
    const auto start = static_cast<std::size_t>(offset);
    got = std::min(buffer.size(), node.content.size() - start);
    std::copy_n(node.content.begin() + static_cast<std::ptrdiff_t>(start), got, buffer.begin());
  }
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::WriteAt(Handle file, std::uint64_t offset,
                                           std::span<const char> bytes) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  Node& node = At(open->node);
  // Only regular files are opened, so only the access can be wrong.
  if (open->access == Access::kRead)
    return Finish(err::kAccessDenied);
  if (bytes.empty())
    return Finish(err::kNone);
  if (offset > kLargestFile || bytes.size() > kLargestFile - offset) {
    return Finish(err::kDiskFull);
  }
  if (mounts_[node.mount].options.writes_only_at_end && offset < node.content.size()) {
    offset = node.content.size() - offset;
  }
  const std::uint64_t end = offset + bytes.size();
  const std::uint64_t growth = end > node.content.size() ? end - node.content.size() : 0;
  const auto& capacity = mounts_[node.mount].options.capacity_bytes;
  if (capacity && UsedBytes(node.mount) + growth > *capacity)
    return Finish(err::kDiskFull);
  if (growth > 0)
    node.content.resize(static_cast<std::size_t>(end), '\0');
  std::copy(bytes.begin(), bytes.end(), node.content.begin() + static_cast<std::ptrdiff_t>(offset));
  DataChanged(open->node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::Truncate(Handle file, std::uint64_t size) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  Node& node = At(open->node);
  // Only regular files are opened, so only the access can be wrong.
  if (open->access == Access::kRead)
    return Finish(err::kAccessDenied);
  if (size > kLargestFile)
    return Finish(err::kDiskFull);
  if (mounts_[node.mount].options.writes_only_at_end && size < node.content.size())
    return Finish(err::kNone);
  node.content.resize(static_cast<std::size_t>(size), '\0');
  DataChanged(open->node);
  BreakLeases(open->node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::Stat(Handle file, platform::FileInfo& out) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  out = InfoOf(open->node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::SyncData(Handle file) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  if (SyncIsNoOp(OpKind::kSyncData, open->path))
    return Finish(err::kNone);
  Node& node = At(open->node);
  node.durable_content = node.content;
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::StartWriteback(Handle file) {
  // A hint only: nothing becomes durable.
  OpenFile* open = nullptr;
  return Finish(OnFile(file, open));
}

platform::Result MemoryFileSystem::SetMode(Handle file, std::uint32_t mode) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  if (!MountOf(open->node).keeps_modes)
    return Finish(err::kNotSupported);  // ENOSYS
  if (ReadOnly(open->node) || !IsOwner(open->node))
    return Finish(err::kAccessDenied);  // EROFS, EPERM
  At(open->node).facts.mode = mode & 0777;
  FactsChanged(open->node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  if (!MountOf(open->node).keeps_modes)
    return Finish(err::kNotSupported);  // ENOSYS
  if (ReadOnly(open->node))
    return Finish(err::kAccessDenied);
  NodeFacts& facts = At(open->node).facts;
  // Without the privilege, only the owner may change the group, to the process's own.
  const bool own =
      facts.owner == user_ && owner == user_ && (group == facts.group || group == group_);
  if (!privileged_ && !own)
    return Finish(err::kAccessDenied);  // EPERM
  facts.owner = owner;
  facts.group = group;
  FactsChanged(open->node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::TakeLease(Handle file) {
  OpenFile* open = nullptr;
  if (const platform::ErrorCode refused = OnFile(file, open); refused != err::kNone) {
    return Finish(refused);
  }
  if (!MountOf(open->node).leases)
    return Finish(err::kNotSupported);  // EINVAL: not to be asked there
  if (!IsOwner(open->node))
    return Finish(err::kAccessDenied);  // EACCES
  if (HasWriter(open->node))
    return Finish(err::kLocked);  // EAGAIN
  open->leased = true;
  open->lease_broken = false;
  return Finish(err::kNone);
}

bool MemoryFileSystem::LeaseBroken(Handle file) {
  const OpenFile* open = FindFile(file);
  return open != nullptr && open->lease_broken;
}

// --- Names in directories ----------------------------------------------------------------------

platform::Result MemoryFileSystem::StatAt(DirHandle at, const std::string& path,
                                          platform::FileInfo& out) {
  const Lookup found = Resolve(at, path, false);
  if (found.error != err::kNone)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  out = InfoOf(*found.node);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::RenameAt(DirHandle from_dir, const std::string& from,
                                            DirHandle to_dir, const std::string& to) {
  return Rename(from_dir, from, to_dir, to, false);
}

platform::Result MemoryFileSystem::RenameReplacingAt(DirHandle from_dir, const std::string& from,
                                                     DirHandle to_dir, const std::string& to) {
  return Rename(from_dir, from, to_dir, to, true);
}

platform::Result MemoryFileSystem::Rename(DirHandle from_dir, const std::string& from,
                                          DirHandle to_dir, const std::string& to, bool replacing) {
  const Lookup source = Resolve(from_dir, from, false);
  if (source.error != err::kNone)
    return Finish(source.error);
  const Lookup target = Resolve(to_dir, to, false);
  if (target.error != err::kNone)
    return Finish(target.error);
  const std::size_t mount = At(source.parent).mount;
  if (mount != At(target.parent).mount)
    return Finish(err::kNotSameDevice);
  if (ReadOnly(source.parent))
    return Finish(err::kAccessDenied);
  if (!source.node)
    return Finish(err::kFileNotFound);
  if (!replacing && target.node)
    return Finish(err::kFileExists);
  if (!replacing && !mounts_[mount].options.rename_noreplace)
    return Finish(err::kNotSupported);
  const NodeId node = *source.node;
  if (source.leaf.empty() || target.leaf.empty() || IsMountRoot(node))
    return Finish(err::kGeneralFailure);  // EBUSY
  if (At(target.parent).links == 0)
    return Finish(err::kFileNotFound);  // the directory was removed
  if (At(node).kind == FileKind::kDirectory) {
    // A directory cannot move into itself (EINVAL, which the real one takes for a missing
    // no-replace).
    std::vector<NodeId> pending{node};
    while (!pending.empty()) {
      const NodeId dir = pending.back();
      pending.pop_back();
      if (dir == target.parent)
        return Finish(err::kNotSupported);

      for (const auto& [name, entry] : At(dir).entries) {
        if (At(entry.node).kind == FileKind::kDirectory)
          pending.push_back(entry.node);
      }
    }
  }
  if (target.node) {
    // Another name of the same file: rename(2) does nothing and succeeds.
    if (*target.node == node)
      return Finish(err::kNone);
    const Node& there = At(*target.node);
    const bool directory = At(node).kind == FileKind::kDirectory;
    if (directory && there.kind != FileKind::kDirectory)
      return Finish(err::kPathNotFound);  // ENOTDIR
    if (!directory && there.kind == FileKind::kDirectory)
      return Finish(err::kAccessDenied);  // EISDIR
    if (IsMountRoot(*target.node))
      return Finish(err::kGeneralFailure);  // EBUSY
    if (!there.entries.empty())
      return Finish(err::kAccessDenied);  // ENOTEMPTY
    // What is replaced keeps its node: a handle may still read it, and a reboot brings it
    // back under its durable name.
    DropEntry(target.parent, target.leaf);
  }
  ++At(node).links;  // keeps the count above zero between the two steps
  DropEntry(source.parent, source.leaf);
  AddEntry(target.parent, target.leaf, node, false);
  --At(node).links;
  if (source.parent != target.parent) {
    renames_.push_back(PendingRename{source.parent, source.leaf, target.parent, target.leaf,
                                     At(target.parent).entries.at(target.leaf),
                                     !MountOf(node).renames_reach_disk_whole});
  }
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::RemoveAt(DirHandle at, const std::string& path) {
  const Lookup found = Resolve(at, path, false);
  if (found.error != err::kNone)
    return Finish(found.error);
  if (ReadOnly(found.parent))
    return Finish(err::kAccessDenied);
  if (!found.node)
    return Finish(err::kFileNotFound);
  if (At(*found.node).kind == FileKind::kDirectory || At(*found.node).read_only_attribute)
    return Finish(err::kAccessDenied);
  DropEntry(found.parent, found.leaf);
  return Finish(err::kNone);
}

platform::Capabilities MemoryFileSystem::CapabilitiesOf(DirHandle dir) {
  const MountOptions* mount = nullptr;
  if (dir == kCurrentDirectory) {
    const Lookup found = Resolve(current_directory_, true);
    mount = found.node ? &MountOf(*found.node) : nullptr;
  } else if (const OpenDir* open = FindDirectory(dir)) {
    mount = &MountOf(open->node);
  }
  if (mount == nullptr) {
    return {};
  }
  return platform::Capabilities{
      .name_max = mount->name_max,
      .renames_without_replacing = mount->rename_noreplace,
      .hard_links = mount->hard_links,
      .leases = mount->leases ? platform::LeaseKind::kBrokenByWriters : platform::LeaseKind::kNone,
      .syncs_whole_file_system = mount->file_system_sync && !mount->file_system_sync_refused,
      .keeps_modes_and_owners = mount->keeps_modes,
  };
}

// --- Directories -------------------------------------------------------------------------------

platform::Result MemoryFileSystem::OpenDirectoryAt(DirHandle at, const std::string& path,
                                                   platform::LastLink last, DirHandle& out) {
  if (max_open_handles_ && OpenHandlesOf(caller_) >= *max_open_handles_) {
    return Finish(err::kTooManyOpenFiles);
  }
  const Lookup found = Resolve(at, path, last == platform::LastLink::kFollow);
  if (found.error != err::kNone)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  if (At(*found.node).kind == FileKind::kSymlink)
    return Finish(err::kAccessDenied);  // ELOOP
  if (At(*found.node).kind != FileKind::kDirectory)
    return Finish(err::kPathNotFound);
  out = DirHandle(next_handle_++);
  dirs_[out] = OpenDir{*found.node, 0, PathAt(at, path), Lock::kNone, caller_};
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::ReadDirectory(DirHandle dir,
                                                 std::optional<platform::DirectoryItem>& out) {
  OpenDir* open = nullptr;
  if (const platform::ErrorCode refused = OnDirectory(dir, open); refused != err::kNone)
    return Finish(refused);
  const Node& node = At(open->node);
  out.reset();
  auto next = node.order.upper_bound(open->last_seq);
  if (next != node.order.end()) {
    open->last_seq = next->first;
    out = platform::DirectoryItem{next->second, At(node.entries.at(next->second).node).kind};
  }
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::CloseDirectory(DirHandle dir) {
  if (FindDirectory(dir) == nullptr)
    return Finish(err::kFileNotOpen);
  dirs_.erase(dir);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::SyncDirectoryAt(DirHandle dir) {
  OpenDir* open = nullptr;
  if (const platform::ErrorCode refused = OnDirectory(dir, open); refused != err::kNone)
    return Finish(refused);
  if (SyncIsNoOp(OpKind::kSyncDirectory, open->path))
    return Finish(err::kNone);
  Node& node = At(open->node);
  CommitRenamesOf(open->node, /*by_sync=*/true);
  node.durable_entries = node.entries;
  // A journal commit: every file's facts so far go with it.
  for (auto& [id, each] : nodes_)
    each.durable_facts = each.facts;
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::SyncFileSystem(DirHandle dir) {
  OpenDir* open = nullptr;
  if (const platform::ErrorCode refused = OnDirectory(dir, open); refused != err::kNone)
    return Finish(refused);
  const std::size_t mount = At(open->node).mount;
  if (mounts_[mount].options.file_system_sync_refused)
    return Finish(err::kNotSupported);
  if (SyncIsNoOp(OpKind::kSyncFileSystem, open->path) || !mounts_[mount].options.file_system_sync)
    return Finish(err::kNone);
  for (auto& [id, node] : nodes_) {
    if (node.mount != mount)
      continue;
    if (node.kind == FileKind::kRegular)
      node.durable_content = node.content;
    if (node.kind == FileKind::kDirectory) {
      CommitRenamesOf(id);
      node.durable_entries = node.entries;
    }
  }
  // A journal commit: every file's facts so far go with it.
  for (auto& [id, each] : nodes_)
    each.durable_facts = each.facts;
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::MakeDirectoryAt(DirHandle at, const std::string& name) {
  const Lookup found = Resolve(at, name, false);
  if (found.error != err::kNone)
    return Finish(found.error);
  if (found.node)
    return Finish(err::kFileExists);
  if (ReadOnly(found.parent))
    return Finish(err::kAccessDenied);
  if (At(found.parent).links == 0)
    return Finish(err::kFileNotFound);  // the directory was removed
  const NodeId id = NewNode(FileKind::kDirectory, At(found.parent).mount, 0700);
  AddEntry(found.parent, found.leaf, id, false);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::RemoveDirectoryAt(DirHandle at, const std::string& name) {
  const Lookup found = Resolve(at, name, false);
  if (found.error != err::kNone)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  const Node& node = At(*found.node);
  if (node.kind != FileKind::kDirectory)
    return Finish(err::kPathNotFound);  // ENOTDIR
  if (found.leaf.empty() || IsMountRoot(*found.node))
    return Finish(err::kGeneralFailure);  // EBUSY
  if (ReadOnly(found.parent))
    return Finish(err::kAccessDenied);
  if (!node.entries.empty())
    return Finish(err::kAccessDenied);  // ENOTEMPTY
  DropEntry(found.parent, found.leaf);
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::LockDirectory(DirHandle dir, Lock lock) {
  OpenDir* open = nullptr;
  if (const platform::ErrorCode refused = OnDirectory(dir, open); refused != err::kNone)
    return Finish(refused);
  if (LockConflicts(open->node, lock, open))
    return Finish(err::kLocked);
  open->lock = lock;
  return Finish(err::kNone);
}

platform::Result MemoryFileSystem::MayCreateIn(DirHandle dir) {
  OpenDir* open = nullptr;
  if (const platform::ErrorCode refused = OnDirectory(dir, open); refused != err::kNone)
    return Finish(refused);
  if (ReadOnly(open->node))
    return Finish(err::kAccessDenied);
  if (privileged_)
    return Finish(err::kNone);
  const auto& facts = At(open->node).facts;
  const std::uint32_t shift = facts.owner == user_ ? 6u : facts.group == group_ ? 3u : 0u;
  constexpr std::uint32_t kWriteAndSearch = 03;
  return Finish(((facts.mode >> shift) & kWriteAndSearch) == kWriteAndSearch ? err::kNone
                                                                             : err::kAccessDenied);
}

std::uint64_t MemoryFileSystem::FreeSpace(const std::string& path) {
  const Lookup found = Resolve(path, true);
  if (found.error != err::kNone || !found.node)
    return 0;
  const std::size_t mount = At(*found.node).mount;
  const auto& capacity = mounts_[mount].options.capacity_bytes;
  if (!capacity)
    return kUnlimitedFreeSpace;
  const std::uint64_t used = UsedBytes(mount);
  return used >= *capacity ? 1 : *capacity - used;
}

// --- Set-up --------------------------------------------------------------------------------

MemoryFileSystem::NodeId MemoryFileSystem::EnsureDirectory(const std::string& path) {
  // Goes down by plain entries without following links, so a symlink on the way counts as misuse.
  NodeId dir = mounts_[0].root;
  for (const std::string& part : Components(path)) {
    Node& d = At(dir);
    auto it = d.entries.find(part);
    if (it == d.entries.end()) {
      // A new directory belongs to the mount of the one above it. Everything made here is durable
      // at once, so set-up survives a Reboot without a sync.
      const NodeId child = NewNode(FileKind::kDirectory, d.mount, kSetUpDirectoryMode);
      AddEntry(dir, part, child, true);
      dir = child;
    } else if (At(it->second.node).kind == FileKind::kDirectory) {
      dir = it->second.node;
    } else {
      Misuse("not a directory on the way", path);
    }
  }
  return dir;
}

MemoryFileSystem::NodeId MemoryFileSystem::Place(const std::string& path, FileKind kind) {
  std::vector<std::string> parts = Components(path);
  if (parts.empty())
    Misuse("cannot replace the root", path);
  const std::string leaf = parts.back();
  parts.pop_back();
  const NodeId dir = EnsureDirectory(Join(parts));
  Node& d = At(dir);
  if (auto it = d.entries.find(leaf); it != d.entries.end()) {
    if (kind == FileKind::kRegular && At(it->second.node).kind == FileKind::kRegular) {
      // A regular file that is already there keeps its node, with its inode, mode and locks;
      // AddFile then only replaces the content.
      return it->second.node;
    }
    Misuse("name taken", path);
  }
  const std::uint32_t mode = kind == FileKind::kSymlink ? 0777 : kSetUpFileMode;
  const NodeId node = NewNode(kind, d.mount, mode);
  AddEntry(dir, leaf, node, true);
  return node;
}

void MemoryFileSystem::AddDirectory(const std::string& path) {
  static_cast<void>(EnsureDirectory(path));
}

void MemoryFileSystem::AddFile(const std::string& path, std::string_view bytes) {
  const NodeId id = Place(path, FileKind::kRegular);
  Node& node = At(id);
  node.content = std::string(bytes);
  // Both states get the bytes, so a Reboot brings back exactly what the test set up.
  node.durable_content = node.content;
  DataChanged(id);
}

void MemoryFileSystem::AddSymlink(const std::string& path, const std::string& target) {
  At(Place(path, FileKind::kSymlink)).target = target;
}

void MemoryFileSystem::AddOther(const std::string& path) {
  static_cast<void>(Place(path, FileKind::kOther));
}

void MemoryFileSystem::AddLink(const std::string& path, const std::string& to) {
  const NodeId node = *ResolveForSetUp(path, true).node;
  if (At(node).kind == FileKind::kDirectory)
    Misuse("a directory takes no second name", path);
  std::vector<std::string> parts = Components(to);
  if (parts.empty())
    Misuse("cannot replace the root", to);
  const std::string leaf = parts.back();
  parts.pop_back();
  const NodeId dir = EnsureDirectory(Join(parts));
  if (At(dir).entries.contains(leaf))
    Misuse("name taken", to);
  if (At(dir).mount != At(node).mount)
    Misuse("a link to another file system", to);
  if (!MountOf(node).hard_links)
    Misuse("a second name on a file system without them", to);
  AddEntry(dir, leaf, node, true);
}

void MemoryFileSystem::Mount(const std::string& path, MountOptions options) {
  std::vector<std::string> parts = Components(path);
  if (parts.empty()) {
    // The root mount cannot be replaced, so only its options change and its nodes stay. Its device
    // number changes only when one is given.
    if (options.device != 0)
      mounts_[0].device = options.device;
    mounts_[0].options = options;
    return;
  }
  const std::string leaf = parts.back();
  parts.pop_back();
  const NodeId dir = EnsureDirectory(Join(parts));
  Node& d = At(dir);
  if (auto it = d.entries.find(leaf); it != d.entries.end()) {
    if (At(it->second.node).kind != FileKind::kDirectory)
      Misuse("mount on a non-directory", path);
    // A directory already at this place is taken out of the tree with all it holds, and the
    // mount's own empty root takes its name.
    DropEntry(dir, leaf);
    At(dir).durable_entries.erase(leaf);
  }
  const std::uint64_t device = options.device != 0 ? options.device : next_device_++;
  // The mount must be in the list before its root is made, as NewNode looks it up by index; the
  // root number is set afterwards.
  mounts_.push_back(MountInfo{device, options, 0, {}});
  const NodeId root = NewNode(FileKind::kDirectory, mounts_.size() - 1, kSetUpDirectoryMode);
  mounts_.back().root = root;
  AddEntry(dir, leaf, root, true);
}

void MemoryFileSystem::SetCapacity(const std::string& path, std::optional<std::uint64_t> bytes) {
  const Lookup found = Resolve(path, true);
  if (found.error != err::kNone || !found.node)
    Misuse("no such path", path);
  mounts_[At(*found.node).mount].options.capacity_bytes = bytes;
}

void MemoryFileSystem::LockByOtherProcess(const std::string& path) {
  // The lock belongs to the node, so it follows the file through a rename but not to the new file
  // that ReplaceFile makes. A Reboot clears it.
  other_locks_.insert(*ResolveForSetUp(path, true).node);
}

void MemoryFileSystem::SetModified(const std::string& path, std::int64_t modified_ns) {
  const NodeId id = *ResolveForSetUp(path, true).node;
  At(id).modified_ns = modified_ns;
  FactsChanged(id);
}

void MemoryFileSystem::SetReadOnlyAttribute(const std::string& path) {
  const NodeId id = *ResolveForSetUp(path, false).node;
  if (At(id).kind != FileKind::kRegular)
    Misuse("not a regular file", path);
  At(id).read_only_attribute = true;
  FactsChanged(id);
}

void MemoryFileSystem::SetFacts(const std::string& path, std::uint32_t mode, std::uint32_t owner,
                                std::uint32_t group) {
  const NodeId id = *ResolveForSetUp(path, true).node;
  Node& node = At(id);
  // Unlike SetMode this keeps the special bits above 0777, and the values are durable at once. The
  // mark is left alone.
  node.facts.mode = mode & 07777;
  node.facts.owner = owner;
  node.facts.group = group;
  node.durable_facts.mode = node.facts.mode;
  node.durable_facts.owner = owner;
  node.durable_facts.group = group;
  FactsChanged(id);
}

// --- Another process -------------------------------------------------------------------------

MemoryFileSystem::Lookup MemoryFileSystem::ResolveForSetUp(const std::string& path,
                                                           bool must_exist) const {
  const Lookup found = Resolve(path, false);
  if (found.error != err::kNone || (must_exist && !found.node))
    Misuse("no such path", path);
  if (found.leaf.empty())
    Misuse("not an entry", path);
  return found;
}

void MemoryFileSystem::ReplaceFile(const std::string& path, std::string_view bytes) {
  const Lookup found = ResolveForSetUp(path, false);
  NodeFacts facts{kSetUpFileMode, user_, group_};
  if (found.node) {
    if (At(*found.node).kind != FileKind::kRegular)
      Misuse("not a regular file", path);
    facts = At(*found.node).facts;
    DropEntry(found.parent, found.leaf);
  }
  const NodeId id = NewNode(FileKind::kRegular, At(found.parent).mount, facts.mode);
  Node& node = At(id);
  node.facts = facts;
  node.durable_facts = facts;
  node.content = std::string(bytes);
  node.durable_content = node.content;
  AddEntry(found.parent, found.leaf, id, true);
}

void MemoryFileSystem::AppendToFile(const std::string& path, std::string_view bytes) {
  const NodeId id = *ResolveForSetUp(path, true).node;
  Node& node = At(id);
  if (node.kind != FileKind::kRegular)
    Misuse("not a regular file", path);
  // Writing by another process ends a lease. The node stays the same, so open handles see the
  // added bytes, which are durable at once.
  BreakLeases(id);
  node.content.append(bytes);
  node.durable_content = node.content;
  DataChanged(id);
}

void MemoryFileSystem::OpenForWritingByOther(const std::string& path) {
  const NodeId id = *ResolveForSetUp(path, true).node;
  if (At(id).kind != FileKind::kRegular)
    Misuse("not a regular file", path);
  BreakLeases(id);
  // This writer never closes here: until a Reboot it keeps leases refused and the inode number in
  // use.
  ++other_writers_[id];
}

void MemoryFileSystem::RenameEntry(const std::string& from, const std::string& to) {
  const Lookup source = ResolveForSetUp(from, true);
  const Lookup target = ResolveForSetUp(to, false);
  if (At(source.parent).mount != At(target.parent).mount)
    Misuse("rename across mounts", from + " -> " + to);
  const NodeId node = *source.node;
  // Two names of the same file: a rename between them does nothing and both stay, as POSIX has it.
  if (target.node == node)
    return;
  if (target.node) {
    const Node& there = At(*target.node);
    // Unlike RenameAt this replaces an existing target. A directory, however, gives way only to
    // another directory, and only when it is empty.
    if (there.kind == FileKind::kDirectory &&
        (At(node).kind != FileKind::kDirectory || !there.entries.empty())) {
      Misuse("cannot replace that directory", to);
    }
    DropEntry(target.parent, target.leaf);
    At(target.parent).durable_entries.erase(target.leaf);
  }
  // Holds the link count up while the file is between its two names, so that its inode number is
  // not freed.
  ++At(node).links;
  DropEntry(source.parent, source.leaf);
  // DropEntry leaves the durable name in place; without this step the file would have both names
  // after a Reboot.
  At(source.parent).durable_entries.erase(source.leaf);
  AddEntry(target.parent, target.leaf, node, true);
  --At(node).links;
}

void MemoryFileSystem::RemoveEntry(const std::string& path) {
  const Lookup found = ResolveForSetUp(path, true);
  DropEntry(found.parent, found.leaf);
  At(found.parent).durable_entries.erase(found.leaf);
}

// --- Readers -------------------------------------------------------------------------------

bool MemoryFileSystem::Exists(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  return found.error == err::kNone && found.node.has_value();
}

std::optional<std::string> MemoryFileSystem::ReadFile(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  if (found.error != err::kNone || !found.node || At(*found.node).kind != FileKind::kRegular) {
    return std::nullopt;
  }
  return At(*found.node).content;
}

std::optional<platform::FileInfo> MemoryFileSystem::Facts(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  if (found.error != err::kNone || !found.node)
    return std::nullopt;
  return InfoOf(*found.node);
}

std::vector<std::string> MemoryFileSystem::List(const std::string& path) const {
  std::vector<std::string> names;
  const Lookup found = Resolve(path, true);
  if (found.error != err::kNone || !found.node || At(*found.node).kind != FileKind::kDirectory) {
    return names;
  }
  for (const auto& [seq, name] : At(*found.node).order)
    names.push_back(name);
  return names;
}

bool MemoryFileSystem::IsLocked(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  if (found.error != err::kNone || !found.node)
    return false;
  return LockConflicts(*found.node, Lock::kShared, nullptr);
}

void MemoryFileSystem::TreeOf(NodeId dir, const std::string& prefix, std::string& out,
                              std::set<NodeId>& seen) const {
  // Each directory is listed once, which also ends the recursion if a directory can be reached
  // from below itself.
  if (!seen.insert(dir).second)
    return;
  for (const auto& [seq, name] : At(dir).order) {
    const NodeId id = At(dir).entries.at(name).node;
    const Node& node = At(id);
    const std::string path = prefix + "/" + name;
    out += path + " " + KindName(node.kind);
    if (node.kind == FileKind::kRegular)
      out.append(" ").append(std::to_string(node.content.size()));
    if (node.kind == FileKind::kSymlink)
      out += " -> " + node.target;
    out += "\n";
    if (node.kind == FileKind::kDirectory)
      TreeOf(id, path, out, seen);
  }
}

std::string MemoryFileSystem::Tree(const std::string& path) const {
  std::string out;
  const Lookup found = Resolve(path, true);
  if (found.error != err::kNone || !found.node || At(*found.node).kind != FileKind::kDirectory) {
    return out;
  }
  std::set<NodeId> seen;
  const std::string prefix = Join(Components(path));
  TreeOf(*found.node, prefix == "/" ? "" : prefix, out, seen);
  return out;
}

// --- Faults, hooks and crashes -------------------------------------------------------------

void MemoryFileSystem::ClearSyncNoOps() {
  sync_no_op_.fill(false);
  sync_filter_ = nullptr;
}

void MemoryFileSystem::SetSyncIsNoOp(OpKind kind, bool no_op) {
  if (kind == OpKind::kSyncData) {
    sync_no_op_[0] = no_op;
  } else if (kind == OpKind::kSyncDirectory) {
    sync_no_op_[1] = no_op;
  } else if (kind == OpKind::kSyncFileSystem) {
    sync_no_op_[2] = no_op;
  } else {
    throw std::invalid_argument("FakeFileSystem: SetSyncIsNoOp takes a sync kind");
  }
}

void MemoryFileSystem::CommitRenamesOf(NodeId dir, bool by_sync) {
  for (auto it = renames_.begin(); it != renames_.end();) {
    if (it->from_dir != dir && it->to_dir != dir) {
      ++it;
      continue;
    }
    if (by_sync && it->apart) {
      // Only this directory's half, which its sync makes durable as it is now.
      it->from_settled = it->from_settled || it->from_dir == dir;
      it->to_settled = it->to_settled || it->to_dir == dir;
      it = it->from_settled && it->to_settled ? renames_.erase(it) : it + 1;
      continue;
    }
    if (!it->from_settled) {
      std::map<std::string, Entry>& from = At(it->from_dir).durable_entries;
      if (auto old = from.find(it->from); old != from.end() && old->second.node == it->entry.node)
        from.erase(old);
    }
    if (!it->to_settled) {
      At(it->to_dir).durable_entries[it->to] = it->entry;
    }
    it = renames_.erase(it);
  }
}

void MemoryFileSystem::KillProcess(ProcessId process) {
  std::vector<NodeId> held;
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.process != process) {
      ++it;
      continue;
    }
    held.push_back(it->second.node);
    --At(it->second.node).open;
    it = files_.erase(it);
  }
  std::erase_if(dirs_, [process](const auto& each) { return each.second.process == process; });
  for (const NodeId node : held)
    ReleaseIfUnreached(node);
}

void MemoryFileSystem::Reboot(const std::vector<std::string>& written_back) {
  for (const std::string& path : written_back) {
    const Lookup found = Resolve(path, true);
    if (found.error == err::kNone && found.node && At(*found.node).kind == FileKind::kDirectory) {
      Node& dir = At(*found.node);
      CommitRenamesOf(*found.node);
      dir.durable_entries = dir.entries;
    }
  }
  // A directory written back went through the journal, and every change of a file's facts
  // made before the crash with it.
  if (!written_back.empty()) {
    for (auto& [id, each] : nodes_)
      each.durable_facts = each.facts;
  }
  renames_.clear();
  files_.clear();
  dirs_.clear();
  other_locks_.clear();
  other_writers_.clear();
  for (auto& [id, node] : nodes_) {
    node.links = 0;
    node.open = 0;
  }
  const NodeId root = mounts_[0].root;
  At(root).links = 1;
  std::set<NodeId> reached{root};
  std::vector<NodeId> pending{root};
  while (!pending.empty()) {
    Node& dir = At(pending.back());
    pending.pop_back();
    dir.entries = dir.durable_entries;
    dir.order.clear();
    for (const auto& [name, entry] : dir.entries) {
      dir.order[entry.seq] = name;
      Node& child = At(entry.node);
      ++child.links;
      if (reached.insert(entry.node).second && child.kind == FileKind::kDirectory) {
        pending.push_back(entry.node);
      }
    }
  }
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (!reached.contains(it->first)) {
      it = nodes_.erase(it);
      continue;
    }
    it->second.facts = it->second.durable_facts;
    if (it->second.kind == FileKind::kRegular)
      it->second.content = it->second.durable_content;
    ++it;
  }
}

// --- Other processes -------------------------------------------------------------------------

// The memory file system takes the calls made meanwhile as `process`'s; the caller before is
// the caller again afterwards, so that a process that drives another from its hook goes on
// as itself.
class MemoryFileSystem::Acting {
 public:
  Acting(MemoryFileSystem& memory, ProcessId process) : memory_(memory), before_(memory.caller_) {
    memory_.caller_ = process;
  }
  ~Acting() { memory_.caller_ = before_; }
  Acting(const Acting&) = delete;
  Acting& operator=(const Acting&) = delete;

 private:
  MemoryFileSystem& memory_;
  ProcessId before_;
};

template <typename Call>
auto MemoryFileSystem::ProcessView::As(Call call) const {
  const Acting acting(memory_, process_);
  return call();
}

platform::Result MemoryFileSystem::ProcessView::OpenAt(DirHandle at, const std::string& path,
                                                       platform::OpenOptions options, Handle& out,
                                                       platform::FileInfo* facts) {
  return As([&] { return memory_.OpenAt(at, path, options, out, facts); });
}
platform::Result MemoryFileSystem::ProcessView::Close(Handle file) {
  return As([&] { return memory_.Close(file); });
}
platform::Result MemoryFileSystem::ProcessView::ReadAt(Handle file, std::uint64_t offset,
                                                       std::span<char> buffer, std::size_t& got) {
  return As([&] { return memory_.ReadAt(file, offset, buffer, got); });
}
platform::Result MemoryFileSystem::ProcessView::WriteAt(Handle file, std::uint64_t offset,
                                                        std::span<const char> bytes) {
  return As([&] { return memory_.WriteAt(file, offset, bytes); });
}
platform::Result MemoryFileSystem::ProcessView::Truncate(Handle file, std::uint64_t size) {
  return As([&] { return memory_.Truncate(file, size); });
}
platform::Result MemoryFileSystem::ProcessView::Stat(Handle file, platform::FileInfo& out) {
  return As([&] { return memory_.Stat(file, out); });
}
platform::Result MemoryFileSystem::ProcessView::SyncData(Handle file) {
  return As([&] { return memory_.SyncData(file); });
}
platform::Result MemoryFileSystem::ProcessView::StartWriteback(Handle file) {
  return As([&] { return memory_.StartWriteback(file); });
}
platform::Result MemoryFileSystem::ProcessView::SetMode(Handle file, std::uint32_t mode) {
  return As([&] { return memory_.SetMode(file, mode); });
}
platform::Result MemoryFileSystem::ProcessView::SetOwner(Handle file, std::uint32_t owner,
                                                         std::uint32_t group) {
  return As([&] { return memory_.SetOwner(file, owner, group); });
}
bool MemoryFileSystem::ProcessView::CanChangeOwner() const {
  return memory_.CanChangeOwner();
}
std::uint32_t MemoryFileSystem::ProcessView::ProcessUser() const {
  return memory_.ProcessUser();
}
platform::Result MemoryFileSystem::ProcessView::TakeLease(Handle file) {
  return As([&] { return memory_.TakeLease(file); });
}
bool MemoryFileSystem::ProcessView::LeaseBroken(Handle file) {
  return As([&] { return memory_.LeaseBroken(file); });
}
platform::Result MemoryFileSystem::ProcessView::StatAt(DirHandle at, const std::string& path,
                                                       platform::FileInfo& out) {
  return As([&] { return memory_.StatAt(at, path, out); });
}
platform::Result MemoryFileSystem::ProcessView::RenameAt(DirHandle from_dir,
                                                         const std::string& from, DirHandle to_dir,
                                                         const std::string& to) {
  return As([&] { return memory_.RenameAt(from_dir, from, to_dir, to); });
}
platform::Result MemoryFileSystem::ProcessView::RenameReplacingAt(DirHandle from_dir,
                                                                  const std::string& from,
                                                                  DirHandle to_dir,
                                                                  const std::string& to) {
  return As([&] { return memory_.RenameReplacingAt(from_dir, from, to_dir, to); });
}
platform::Result MemoryFileSystem::ProcessView::RemoveAt(DirHandle at, const std::string& path) {
  return As([&] { return memory_.RemoveAt(at, path); });
}
platform::Capabilities MemoryFileSystem::ProcessView::CapabilitiesOf(DirHandle dir) {
  return As([&] { return memory_.CapabilitiesOf(dir); });
}
platform::Result MemoryFileSystem::ProcessView::OpenDirectoryAt(DirHandle at,
                                                                const std::string& path,
                                                                platform::LastLink last,
                                                                DirHandle& out) {
  return As([&] { return memory_.OpenDirectoryAt(at, path, last, out); });
}
platform::Result MemoryFileSystem::ProcessView::CloseDirectory(DirHandle dir) {
  return As([&] { return memory_.CloseDirectory(dir); });
}
platform::Result MemoryFileSystem::ProcessView::ReadDirectory(
    DirHandle dir, std::optional<platform::DirectoryItem>& out) {
  return As([&] { return memory_.ReadDirectory(dir, out); });
}
platform::Result MemoryFileSystem::ProcessView::SyncDirectoryAt(DirHandle dir) {
  return As([&] { return memory_.SyncDirectoryAt(dir); });
}
platform::Result MemoryFileSystem::ProcessView::SyncFileSystem(DirHandle dir) {
  return As([&] { return memory_.SyncFileSystem(dir); });
}
platform::Result MemoryFileSystem::ProcessView::MakeDirectoryAt(DirHandle at,
                                                                const std::string& name) {
  return As([&] { return memory_.MakeDirectoryAt(at, name); });
}
platform::Result MemoryFileSystem::ProcessView::RemoveDirectoryAt(DirHandle at,
                                                                  const std::string& name) {
  return As([&] { return memory_.RemoveDirectoryAt(at, name); });
}
platform::Result MemoryFileSystem::ProcessView::LockDirectory(DirHandle dir, Lock lock) {
  return As([&] { return memory_.LockDirectory(dir, lock); });
}
platform::Result MemoryFileSystem::ProcessView::MayCreateIn(DirHandle dir) {
  return As([&] { return memory_.MayCreateIn(dir); });
}
std::uint64_t MemoryFileSystem::ProcessView::FreeSpace(const std::string& path) {
  return memory_.FreeSpace(path);
}
std::string MemoryFileSystem::ProcessView::CurrentDirectory() {
  return memory_.CurrentDirectory();
}

FakeProcess::FakeProcess(FakeFileSystem& machine, MemoryFileSystem& files)
    : detail::ProcessHolder(files), FaultInjectingFileSystem(view), machine_(machine) {
  machine_.processes_.insert(this);
}

FakeProcess::~FakeProcess() {
  // Its end closes what it left open.
  memory.KillProcess(view.Process());
  machine_.processes_.erase(this);
}

void FakeProcess::BeforeOperation(std::uint64_t n, Hook hook) {
  FaultInjectingFileSystem::BeforeOperation(n, [this, run = std::move(hook)] { run(machine_); });
}

void FakeProcess::BeforeNext(OpKind kind, Hook hook, int skip) {
  FaultInjectingFileSystem::BeforeNext(
      kind, [this, run = std::move(hook)] { run(machine_); }, skip);
}

void FakeProcess::Kill() {
  memory.KillProcess(view.Process());
  KillForGood();
}

std::unique_ptr<FakeProcess> FakeFileSystem::NewProcess() {
  return std::unique_ptr<FakeProcess>(new FakeProcess(*this, memory));
}

void FakeFileSystem::Reboot(const std::vector<std::string>& written_back) {
  memory.Reboot(written_back);
  ForgetProgram();
  for (FakeProcess* process : processes_)
    process->KillForGood();
}

}  // namespace mailmend::fakes
