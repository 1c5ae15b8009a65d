#include "fakes/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mailmend::fakes {

namespace err = platform::err;
using platform::Access;
using platform::FileKind;

namespace {

constexpr int kMaxSymlinkHops = 40;
// Beyond this a write is taken as a full disk rather than an attempt to allocate it.
constexpr std::uint64_t kLargestFile = std::uint64_t{1} << 32;

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    if (slash > start)
      parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Drops "." and takes ".." lexically (never above the root).
std::vector<std::string> Normalise(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    if (part == ".")
      continue;
    if (part == "..") {
      if (!out.empty())
        out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  if (parts.empty())
    return "/";
  std::string path;
  for (const std::string& part : parts)
    path += "/" + part;
  return path;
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

// How a handle that is not open shows in the trace. (Built by appending: GCC 12 warns
// falsely about "literal" + std::string at -O3.)
std::string HandleName(int handle) {
  std::string name = "#";
  name += std::to_string(handle);
  return name;
}

[[noreturn]] void Misuse(const std::string& what, const std::string& path) {
  throw std::invalid_argument("FakeFileSystem: " + what + ": " + path);
}

}  // namespace

std::string_view OpKindName(OpKind kind) {
  switch (kind) {
    case OpKind::kOpen:
      return "Open";
    case OpKind::kCreate:
      return "Create";
    case OpKind::kClose:
      return "Close";
    case OpKind::kRead:
      return "Read";
    case OpKind::kWrite:
      return "Write";
    case OpKind::kTruncate:
      return "Truncate";
    case OpKind::kStat:
      return "Stat";
    case OpKind::kSyncData:
      return "SyncData";
    case OpKind::kStartWriteback:
      return "StartWriteback";
    case OpKind::kStatPath:
      return "StatPath";
    case OpKind::kLink:
      return "Link";
    case OpKind::kRename:
      return "Rename";
    case OpKind::kRemove:
      return "Remove";
    case OpKind::kSyncDirectory:
      return "SyncDirectory";
    case OpKind::kOpenDirectory:
      return "OpenDirectory";
    case OpKind::kReadDirectory:
      return "ReadDirectory";
    case OpKind::kCloseDirectory:
      return "CloseDirectory";
  }
  return "?";
}

FakeFileSystem::FakeFileSystem() {
  MountOptions root_options;
  root_options.device = 1;
  mounts_.push_back(MountInfo{1, root_options, 0});
  const NodeId root = NewNode(FileKind::kDirectory, 0);
  mounts_[0].root = root;
  At(root).links = 1;
}

FakeFileSystem::~FakeFileSystem() = default;

// --- Bookkeeping ---------------------------------------------------------------------------

int FakeFileSystem::Begin(OpKind kind, const std::string& path, const std::string& to) {
  ++operation_count_;
  ++kind_counts_[static_cast<std::size_t>(kind)];
  trace_.push_back(TraceEntry{operation_count_, kind, path, to, 0});
  if (crash_after_ && operation_count_ > *crash_after_) {
    crashed_ = true;
    return err::kGeneralFailure;
  }
  if (auto it = fail_at_.find(operation_count_); it != fail_at_.end()) {
    const int code = it->second;
    fail_at_.erase(it);
    return code;
  }
  int code = 0;
  for (auto it = fail_next_.begin(); it != fail_next_.end();) {
    if (it->kind != kind) {
      ++it;
    } else if (it->skip > 0) {
      --it->skip;
      ++it;
    } else if (code == 0) {
      code = it->code;
      it = fail_next_.erase(it);
    } else {
      ++it;
    }
  }
  return code;
}

namespace {

int PlausibleErrno(int code) {
  switch (code) {
    case err::kFileNotFound:
    case err::kPathNotFound:
      return ENOENT;
    case err::kTooManyOpenFiles:
      return EMFILE;
    case err::kAccessDenied:
      return EACCES;
    case err::kInsufficientMemory:
      return ENOMEM;
    case err::kNotSameDevice:
      return EXDEV;
    case err::kGeneralFailure:
      return EIO;
    case err::kDiskFull:
      return ENOSPC;
    case err::kNotSupported:
      return EOPNOTSUPP;
    case err::kFileExists:
      return EEXIST;
    default:
      return 0;
  }
}

}  // namespace

int FakeFileSystem::Finish(int result) {
  trace_.back().result = result;
  if (result != 0) {
    last_system_error_ = PlausibleErrno(result);
  }
  return result;
}

bool FakeFileSystem::SyncIsNoOp(OpKind kind, const std::string& path) const {
  if (sync_no_op_[kind == OpKind::kSyncData ? 0 : 1])
    return true;
  return sync_filter_ && sync_filter_(kind, path);
}

FakeFileSystem::NodeId FakeFileSystem::NewNode(FileKind kind, std::size_t mount) {
  const NodeId id = next_node_++;
  Node node;
  node.kind = kind;
  node.mount = mount;
  nodes_.emplace(id, std::move(node));
  return id;
}

void FakeFileSystem::AddEntry(NodeId dir, const std::string& name, NodeId node, bool durable) {
  Node& d = At(dir);
  const Entry entry{node, d.next_seq++};
  d.entries[name] = entry;
  d.order[entry.seq] = name;
  if (durable)
    d.durable_entries[name] = entry;
  ++At(node).links;
}

void FakeFileSystem::RemoveEntry(NodeId dir, const std::string& name) {
  Node& d = At(dir);
  auto it = d.entries.find(name);
  if (it == d.entries.end())
    return;
  --At(it->second.node).links;
  d.order.erase(it->second.seq);
  d.entries.erase(it);
}

std::vector<std::string> FakeFileSystem::Components(const std::string& path) const {
  if (!path.empty() && path.front() == '/')
    return Normalise(Split(path));
  return Normalise(Split(current_directory_ + "/" + path));
}

FakeFileSystem::Lookup FakeFileSystem::Resolve(const std::string& path, bool follow_last) const {
  if (path.empty())
    return Lookup{err::kFileNotFound, 0, {}, {}};
  const NodeId root = mounts_[0].root;
  std::vector<std::string> parts = Components(path);
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    NodeId dir = root;
    bool restart = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const Node& d = At(dir);
      auto it = d.entries.find(parts[i]);
      if (it == d.entries.end()) {
        if (last)
          return Lookup{0, dir, parts[i], std::nullopt};
        return Lookup{err::kPathNotFound, 0, {}, {}};
      }
      const NodeId child = it->second.node;
      const Node& c = At(child);
      if (c.kind == FileKind::kSymlink && (!last || follow_last)) {
        std::vector<std::string> next;
        if (c.target.empty() || c.target.front() != '/') {
          next.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (std::string& part : Split(c.target))
          next.push_back(std::move(part));
        next.insert(next.end(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1), parts.end());
        parts = Normalise(next);
        restart = true;
        break;
      }
      if (last)
        return Lookup{0, dir, parts[i], child};
      if (c.kind != FileKind::kDirectory)
        return Lookup{err::kPathNotFound, 0, {}, {}};
      dir = child;
    }
    if (!restart)
      return Lookup{0, root, {}, root};
  }
  return Lookup{err::kPathNotFound, 0, {}, {}};
}

std::uint64_t FakeFileSystem::UsedBytes(std::size_t mount) const {
  std::uint64_t used = 0;
  for (const auto& [id, node] : nodes_) {
    if (node.mount == mount && node.kind == FileKind::kRegular &&
        (node.links > 0 || node.open > 0)) {
      used += node.content.size();
    }
  }
  return used;
}

bool FakeFileSystem::LockedByOther(NodeId node, const OpenFile* self) const {
  if (other_locks_.contains(node))
    return true;
  for (const auto& [handle, file] : files_) {
    if (&file != self && file.node == node && file.locked)
      return true;
  }
  return false;
}

platform::FileInfo FakeFileSystem::InfoOf(NodeId id) const {
  const Node& node = At(id);
  platform::FileInfo info;
  info.kind = node.kind;
  info.id = platform::FileId{mounts_[node.mount].device, id};
  switch (node.kind) {
    case FileKind::kRegular:
      info.size = node.content.size();
      break;
    case FileKind::kDirectory:
      info.size = 4096;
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

FakeFileSystem::OpenFile* FakeFileSystem::FindFile(Handle file) {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

int FakeFileSystem::BeginOnFile(OpKind kind, Handle file, OpenFile*& open) {
  open = FindFile(file);
  if (const int refused = Begin(kind, open ? open->path : HandleName(file))) {
    return refused;
  }
  return open == nullptr ? err::kFileNotOpen : 0;
}

// --- The interface -------------------------------------------------------------------------

int FakeFileSystem::Open(const std::string& path, platform::OpenOptions options, Handle& out) {
  if (const int refused = Begin(options.create_exclusive ? OpKind::kCreate : OpKind::kOpen, path)) {
    return Finish(refused);
  }
  if (max_open_handles_ && OpenHandles() >= *max_open_handles_) {
    return Finish(err::kTooManyOpenFiles);
  }
  const Lookup found = Resolve(path, false);
  if (found.error != 0)
    return Finish(found.error);
  NodeId id = 0;
  if (options.create_exclusive) {
    if (found.node)
      return Finish(err::kFileExists);
    if (ReadOnly(found.parent))
      return Finish(err::kAccessDenied);
    id = NewNode(FileKind::kRegular, At(found.parent).mount);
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
    if (options.lock == platform::Lock::kExclusive && LockedByOther(id, nullptr)) {
      return Finish(err::kLocked);
    }
  }
  out = next_handle_++;
  files_[out] = OpenFile{id, options.access, options.lock == platform::Lock::kExclusive,
                         Join(Components(path))};
  ++At(id).open;
  return Finish(0);
}

int FakeFileSystem::Close(Handle file) {
  OpenFile* open = FindFile(file);
  const int refused = Begin(OpKind::kClose, open ? open->path : HandleName(file));
  if (open == nullptr)
    return Finish(err::kFileNotOpen);
  --At(open->node).open;
  files_.erase(file);
  return Finish(refused);
}

int FakeFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                           std::size_t& got) {
  OpenFile* open = nullptr;
  if (const int refused = BeginOnFile(OpKind::kRead, file, open)) {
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
  return Finish(0);
}

int FakeFileSystem::WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) {
  OpenFile* open = nullptr;
  if (const int refused = BeginOnFile(OpKind::kWrite, file, open)) {
    return Finish(refused);
  }
  Node& node = At(open->node);
  // Only regular files are opened, so only the access can be wrong.
  if (open->access == Access::kRead)
    return Finish(err::kAccessDenied);
  if (bytes.empty())
    return Finish(0);
  if (offset > kLargestFile || bytes.size() > kLargestFile - offset) {
    return Finish(err::kDiskFull);
  }
  const std::uint64_t end = offset + bytes.size();
  const std::uint64_t growth = end > node.content.size() ? end - node.content.size() : 0;
  const auto& capacity = mounts_[node.mount].options.capacity_bytes;
  if (capacity && UsedBytes(node.mount) + growth > *capacity)
    return Finish(err::kDiskFull);
  if (growth > 0)
    node.content.resize(static_cast<std::size_t>(end), '\0');
  std::copy(bytes.begin(), bytes.end(), node.content.begin() + static_cast<std::ptrdiff_t>(offset));
  return Finish(0);
}

int FakeFileSystem::Truncate(Handle file, std::uint64_t size) {
  OpenFile* open = nullptr;
  if (const int refused = BeginOnFile(OpKind::kTruncate, file, open)) {
    return Finish(refused);
  }
  Node& node = At(open->node);
  // Only regular files are opened, so only the access can be wrong.
  if (open->access == Access::kRead)
    return Finish(err::kAccessDenied);
  if (size > kLargestFile)
    return Finish(err::kDiskFull);
  node.content.resize(static_cast<std::size_t>(size), '\0');
  return Finish(0);
}

int FakeFileSystem::Stat(Handle file, platform::FileInfo& out) {
  OpenFile* open = nullptr;
  if (const int refused = BeginOnFile(OpKind::kStat, file, open)) {
    return Finish(refused);
  }
  out = InfoOf(open->node);
  return Finish(0);
}

int FakeFileSystem::SyncData(Handle file) {
  OpenFile* open = nullptr;
  if (const int refused = BeginOnFile(OpKind::kSyncData, file, open)) {
    return Finish(refused);
  }
  if (SyncIsNoOp(OpKind::kSyncData, open->path))
    return Finish(0);
  Node& node = At(open->node);
  node.durable_content = node.content;
  return Finish(0);
}

int FakeFileSystem::StartWriteback(Handle file) {
  // A hint only: nothing becomes durable.
  OpenFile* open = nullptr;
  return Finish(BeginOnFile(OpKind::kStartWriteback, file, open));
}

int FakeFileSystem::StatPath(const std::string& path, platform::FileInfo& out) {
  if (const int refused = Begin(OpKind::kStatPath, path))
    return Finish(refused);
  const Lookup found = Resolve(path, false);
  if (found.error != 0)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  out = InfoOf(*found.node);
  return Finish(0);
}

int FakeFileSystem::Link(const std::string& from, const std::string& to) {
  if (const int refused = Begin(OpKind::kLink, from, to))
    return Finish(refused);
  const Lookup source = Resolve(from, false);
  if (source.error != 0)
    return Finish(source.error);
  const Lookup target = Resolve(to, false);
  if (!source.node) {
    // The real one tells a missing directory from a missing file by the target's parent.
    return Finish(target.error != 0 ? target.error : err::kFileNotFound);
  }
  if (target.error != 0)
    return Finish(target.error);
  if (target.node)
    return Finish(err::kFileExists);
  if (ReadOnly(target.parent))
    return Finish(err::kAccessDenied);
  const std::size_t mount = At(*source.node).mount;
  if (mount != At(target.parent).mount)
    return Finish(err::kNotSameDevice);
  if (At(*source.node).kind == FileKind::kDirectory)
    return Finish(err::kAccessDenied);
  if (!mounts_[mount].options.hard_links)
    return Finish(err::kNotSupported);
  AddEntry(target.parent, target.leaf, *source.node, false);
  return Finish(0);
}

int FakeFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (const int refused = Begin(OpKind::kRename, from, to))
    return Finish(refused);
  const Lookup source = Resolve(from, false);
  if (source.error != 0)
    return Finish(source.error);
  const Lookup target = Resolve(to, false);
  if (target.error != 0)
    return Finish(target.error);
  const std::size_t mount = At(source.parent).mount;
  if (mount != At(target.parent).mount)
    return Finish(err::kNotSameDevice);
  if (ReadOnly(source.parent))
    return Finish(err::kAccessDenied);
  if (!source.node)
    return Finish(err::kFileNotFound);
  if (target.node)
    return Finish(err::kFileExists);
  if (!mounts_[mount].options.rename_noreplace)
    return Finish(err::kNotSupported);
  const NodeId node = *source.node;
  if (At(node).kind == FileKind::kDirectory) {
    // A mount point is busy (EBUSY); a directory cannot move into itself (EINVAL, which the
    // real one takes for a missing no-replace).
    for (const MountInfo& m : mounts_) {
      if (m.root == node)
        return Finish(err::kGeneralFailure);
    }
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
  ++At(node).links;  // keeps the count above zero between the two steps
  RemoveEntry(source.parent, source.leaf);
  AddEntry(target.parent, target.leaf, node, false);
  --At(node).links;
  return Finish(0);
}

int FakeFileSystem::Remove(const std::string& path) {
  if (const int refused = Begin(OpKind::kRemove, path))
    return Finish(refused);
  const Lookup found = Resolve(path, false);
  if (found.error != 0)
    return Finish(found.error);
  if (ReadOnly(found.parent))
    return Finish(err::kAccessDenied);
  if (!found.node)
    return Finish(err::kFileNotFound);
  if (At(*found.node).kind == FileKind::kDirectory)
    return Finish(err::kAccessDenied);
  RemoveEntry(found.parent, found.leaf);
  return Finish(0);
}

int FakeFileSystem::SyncDirectory(const std::string& path) {
  if (const int refused = Begin(OpKind::kSyncDirectory, path))
    return Finish(refused);
  const Lookup found = Resolve(path, true);
  if (found.error != 0)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  Node& node = At(*found.node);
  if (node.kind != FileKind::kDirectory)
    return Finish(err::kPathNotFound);
  if (SyncIsNoOp(OpKind::kSyncDirectory, Join(Components(path))))
    return Finish(0);
  node.durable_entries = node.entries;
  return Finish(0);
}

int FakeFileSystem::OpenDirectory(const std::string& path, DirHandle& out) {
  if (const int refused = Begin(OpKind::kOpenDirectory, path))
    return Finish(refused);
  if (max_open_handles_ && OpenHandles() >= *max_open_handles_) {
    return Finish(err::kTooManyOpenFiles);
  }
  const Lookup found = Resolve(path, true);
  if (found.error != 0)
    return Finish(found.error);
  if (!found.node)
    return Finish(err::kFileNotFound);
  if (At(*found.node).kind != FileKind::kDirectory)
    return Finish(err::kPathNotFound);
  out = next_handle_++;
  dirs_[out] = OpenDir{*found.node, 0, Join(Components(path))};
  return Finish(0);
}

int FakeFileSystem::ReadDirectory(DirHandle dir, std::optional<platform::DirectoryItem>& out) {
  auto it = dirs_.find(dir);
  const bool known = it != dirs_.end();
  if (const int refused =
          Begin(OpKind::kReadDirectory, known ? it->second.path : HandleName(dir))) {
    return Finish(refused);
  }
  if (!known)
    return Finish(err::kFileNotOpen);
  OpenDir& open = it->second;
  const Node& node = At(open.node);
  out.reset();
  auto next = node.order.upper_bound(open.last_seq);
  if (next != node.order.end()) {
    open.last_seq = next->first;
    out = platform::DirectoryItem{next->second, At(node.entries.at(next->second).node).kind};
  }
  return Finish(0);
}

int FakeFileSystem::CloseDirectory(DirHandle dir) {
  auto it = dirs_.find(dir);
  const bool known = it != dirs_.end();
  const int refused = Begin(OpKind::kCloseDirectory, known ? it->second.path : HandleName(dir));
  if (!known)
    return Finish(err::kFileNotOpen);
  dirs_.erase(it);
  return Finish(refused);
}

std::uint64_t FakeFileSystem::FreeSpace(const std::string& path) {
  const Lookup found = Resolve(path, true);
  if (found.error != 0 || !found.node)
    return 0;
  const std::size_t mount = At(*found.node).mount;
  const auto& capacity = mounts_[mount].options.capacity_bytes;
  if (!capacity)
    return kUnlimitedFreeSpace;
  const std::uint64_t used = UsedBytes(mount);
  return used >= *capacity ? 1 : *capacity - used;
}

// --- Set-up --------------------------------------------------------------------------------

FakeFileSystem::NodeId FakeFileSystem::EnsureDirectory(const std::string& path) {
  NodeId dir = mounts_[0].root;
  for (const std::string& part : Components(path)) {
    Node& d = At(dir);
    auto it = d.entries.find(part);
    if (it == d.entries.end()) {
      const NodeId child = NewNode(FileKind::kDirectory, d.mount);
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

FakeFileSystem::NodeId FakeFileSystem::Place(const std::string& path, FileKind kind) {
  std::vector<std::string> parts = Components(path);
  if (parts.empty())
    Misuse("cannot replace the root", path);
  const std::string leaf = parts.back();
  parts.pop_back();
  const NodeId dir = EnsureDirectory(Join(parts));
  Node& d = At(dir);
  if (auto it = d.entries.find(leaf); it != d.entries.end()) {
    if (kind == FileKind::kRegular && At(it->second.node).kind == FileKind::kRegular) {
      return it->second.node;
    }
    Misuse("name taken", path);
  }
  const NodeId node = NewNode(kind, d.mount);
  AddEntry(dir, leaf, node, true);
  return node;
}

void FakeFileSystem::AddDirectory(const std::string& path) {
  static_cast<void>(EnsureDirectory(path));
}

void FakeFileSystem::AddFile(const std::string& path, std::string_view bytes) {
  Node& node = At(Place(path, FileKind::kRegular));
  node.content = std::string(bytes);
  node.durable_content = node.content;
}

void FakeFileSystem::AddSymlink(const std::string& path, const std::string& target) {
  At(Place(path, FileKind::kSymlink)).target = target;
}

void FakeFileSystem::AddOther(const std::string& path) {
  static_cast<void>(Place(path, FileKind::kOther));
}

void FakeFileSystem::Mount(const std::string& path, MountOptions options) {
  std::vector<std::string> parts = Components(path);
  if (parts.empty()) {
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
    RemoveEntry(dir, leaf);
    At(dir).durable_entries.erase(leaf);
  }
  const std::uint64_t device = options.device != 0 ? options.device : next_device_++;
  mounts_.push_back(MountInfo{device, options, 0});
  const NodeId root = NewNode(FileKind::kDirectory, mounts_.size() - 1);
  mounts_.back().root = root;
  AddEntry(dir, leaf, root, true);
}

void FakeFileSystem::SetCapacity(const std::string& path, std::optional<std::uint64_t> bytes) {
  const Lookup found = Resolve(path, true);
  if (found.error != 0 || !found.node)
    Misuse("no such path", path);
  mounts_[At(*found.node).mount].options.capacity_bytes = bytes;
}

void FakeFileSystem::LockByOtherProcess(const std::string& path) {
  const Lookup found = Resolve(path, false);
  if (found.error != 0 || !found.node)
    Misuse("no such path", path);
  other_locks_.insert(*found.node);
}

// --- Readers -------------------------------------------------------------------------------

bool FakeFileSystem::Exists(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  return found.error == 0 && found.node.has_value();
}

std::optional<std::string> FakeFileSystem::ReadFile(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  if (found.error != 0 || !found.node || At(*found.node).kind != FileKind::kRegular) {
    return std::nullopt;
  }
  return At(*found.node).content;
}

std::vector<std::string> FakeFileSystem::List(const std::string& path) const {
  std::vector<std::string> names;
  const Lookup found = Resolve(path, true);
  if (found.error != 0 || !found.node || At(*found.node).kind != FileKind::kDirectory) {
    return names;
  }
  for (const auto& [seq, name] : At(*found.node).order)
    names.push_back(name);
  return names;
}

bool FakeFileSystem::IsLocked(const std::string& path) const {
  const Lookup found = Resolve(path, false);
  if (found.error != 0 || !found.node)
    return false;
  return LockedByOther(*found.node, nullptr);
}

void FakeFileSystem::TreeOf(NodeId dir, const std::string& prefix, std::string& out,
                            std::set<NodeId>& seen) const {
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

std::string FakeFileSystem::Tree(const std::string& path) const {
  std::string out;
  const Lookup found = Resolve(path, true);
  if (found.error != 0 || !found.node || At(*found.node).kind != FileKind::kDirectory) {
    return out;
  }
  std::set<NodeId> seen;
  const std::string prefix = Join(Components(path));
  TreeOf(*found.node, prefix == "/" ? "" : prefix, out, seen);
  return out;
}

// --- Faults and crashes --------------------------------------------------------------------

void FakeFileSystem::FailOperation(std::uint64_t n, int code) {
  fail_at_[n] = code;
}

void FakeFileSystem::FailNext(OpKind kind, int code, int skip) {
  fail_next_.push_back(Injected{kind, code, skip});
}

void FakeFileSystem::ClearFaults() {
  fail_at_.clear();
  fail_next_.clear();
  sync_no_op_.fill(false);
  sync_filter_ = nullptr;
}

void FakeFileSystem::SetSyncIsNoOp(OpKind kind, bool no_op) {
  if (kind == OpKind::kSyncData) {
    sync_no_op_[0] = no_op;
  } else if (kind == OpKind::kSyncDirectory) {
    sync_no_op_[1] = no_op;
  } else {
    throw std::invalid_argument("FakeFileSystem: SetSyncIsNoOp takes a sync kind");
  }
}

void FakeFileSystem::Reboot(const std::vector<std::string>& written_back) {
  for (const std::string& path : written_back) {
    const Lookup found = Resolve(path, true);
    if (found.error == 0 && found.node && At(*found.node).kind == FileKind::kDirectory) {
      Node& dir = At(*found.node);
      dir.durable_entries = dir.entries;
    }
  }
  files_.clear();
  dirs_.clear();
  other_locks_.clear();
  crash_after_.reset();
  crashed_ = false;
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
    if (it->second.kind == FileKind::kRegular)
      it->second.content = it->second.durable_content;
    ++it;
  }
}

std::string FakeFileSystem::TraceText() const {
  std::string out;
  for (const TraceEntry& entry : trace_) {
    std::string number = std::to_string(entry.number);
    if (number.size() < 4)
      number.insert(0, 4 - number.size(), ' ');
    out += number + " " + std::string(OpKindName(entry.kind)) + " " + entry.path;
    if (!entry.to.empty())
      out += " " + entry.to;
    out.append(" -> ").append(std::to_string(entry.result)).append("\n");
  }
  return out;
}

}  // namespace mailmend::fakes
