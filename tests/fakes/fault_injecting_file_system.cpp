#include "fakes/fault_injecting_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "fakes/fake_paths.h"

namespace mailmend::fakes {

namespace err = platform::err;
using platform::Result;

namespace {

// An errno that Linux gives where LinuxFileSystem returns `code` with the system's error; 0
// where it returns the code alone (a lock refused), or where nothing failed.
int SystemErrorFor(platform::ErrorCode code) {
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
    case err::kFileNotOpen:
      return EBADF;
    case err::kDiskFull:
      return ENOSPC;
    case err::kNotSupported:
      return EOPNOTSUPP;
    case err::kFileExists:
      return EEXIST;
    case err::kNameTooLong:
      return ENAMETOOLONG;
    default:
      return 0;
  }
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
    case OpKind::kSetMode:
      return "SetMode";
    case OpKind::kSetOwner:
      return "SetOwner";
    case OpKind::kTakeLease:
      return "TakeLease";
    case OpKind::kMakeDirectory:
      return "MakeDirectory";
    case OpKind::kRemoveDirectory:
      return "RemoveDirectory";
    case OpKind::kLockDirectory:
      return "LockDirectory";
    case OpKind::kSyncFileSystem:
      return "SyncFileSystem";
    case OpKind::kMayCreateIn:
      return "MayCreateIn";
    case OpKind::kRenameReplacing:
      return "RenameReplacing";
  }
  return "?";
}

Result FailureOf(platform::ErrorCode code) {
  const int system_error = SystemErrorFor(code);
  if (system_error == 0)
    return Result(code);
  return Result(code, platform::SystemError{system_error, std::strerror(system_error)});
}

namespace {

// A failed rename said of the name it failed on, as the real file systems say it: the new
// one where that is taken or its directory missing, else the old one.
Result SaidOfRename(Result failure, const std::string& from, const std::string& to) {
  const bool at_target = failure == err::kFileExists || failure == err::kPathNotFound;
  return std::move(failure).At("rename", at_target ? to : from);
}

}  // namespace

// --- Bookkeeping ---------------------------------------------------------------------------

platform::ErrorCode FaultInjectingFileSystem::Begin(OpKind kind, const std::string& path,
                                                    const std::string& to) {
  if (in_hook_) {
    throw std::logic_error("FakeFileSystem: an interface call inside a race hook: " +
                           std::string(OpKindName(kind)) + " " + path);
  }
  ++operation_count_;
  ++kind_counts_[static_cast<std::size_t>(kind)];
  trace_.push_back(TraceEntry{operation_count_, kind, path, to, err::kNone});
  if (killed_)
    return err::kGeneralFailure;
  if (crash_after_ && operation_count_ > *crash_after_) {
    crashed_ = true;
    return err::kGeneralFailure;
  }
  RunHooks(kind);
  // Killed while it waited for the hook: the operation never comes.
  if (killed_)
    return err::kGeneralFailure;
  if (auto it = fail_at_.find(operation_count_); it != fail_at_.end()) {
    const platform::ErrorCode code = it->second;
    fail_at_.erase(it);
    return code;
  }
  platform::ErrorCode code = err::kNone;
  for (auto it = fail_next_.begin(); it != fail_next_.end();) {
    if (it->kind != kind) {
      ++it;
    } else if (it->skip > 0) {
      --it->skip;
      ++it;
    } else if (code == err::kNone) {
      code = it->code;
      it = fail_next_.erase(it);
    } else {
      ++it;
    }
  }
  return code;
}

void FaultInjectingFileSystem::RunHooks(OpKind kind) {
  std::vector<Hook> due;
  for (auto it = hooks_.begin(); it != hooks_.end();) {
    bool fire = false;
    if (it->number) {
      fire = *it->number == operation_count_;
    } else if (it->kind == kind) {
      if (it->skip > 0) {
        --it->skip;
      } else {
        fire = true;
      }
    }
    if (fire) {
      due.push_back(std::move(it->run));
      it = hooks_.erase(it);
    } else {
      ++it;
    }
  }
  struct InHook {
    bool& flag;
    explicit InHook(bool& f) : flag(f) { flag = true; }
    ~InHook() { flag = false; }
    InHook(const InHook&) = delete;
    InHook& operator=(const InHook&) = delete;
  };
  for (Hook& hook : due) {
    if (killed_)
      break;
    const InHook guard(in_hook_);
    hook();
  }
}

Result FaultInjectingFileSystem::Finish(Result result) {
  if (result.Ok()) {
    const OpKind kind = trace_.back().kind;
    // Only operations that succeeded count here, and only the first entry of the kind is looked
    // at, so entries wait in line rather than count down together. With skips 1 and 0, the first
    // success lowers the first entry, the second reports its code, and the third reports the
    // other's.
    for (auto it = report_after_.begin(); it != report_after_.end(); ++it) {
      if (it->kind != kind)
        continue;
      if (it->skip > 0) {
        --it->skip;
        break;
      }
      // The work in inner_ stays done; only the answer changes.
      result = FailureOf(it->code);
      report_after_.erase(it);
      break;
    }
  }
  trace_.back().result = result.Code();
  return result;
}

Result FaultInjectingFileSystem::Refused(platform::ErrorCode code) {
  trace_.back().result = code;
  return FailureOf(code);
}

// The name recorded and traced for a path, always lexical: "/mail/./a/../b" gives "/mail/b",
// whatever links lie on the way. An absolute path ignores `at`, and a handle with no recorded path
// shows by its number, as "#7".
std::string FaultInjectingFileSystem::PathAt(DirHandle at, const std::string& path) const {
  if (at == kCurrentDirectory || (!path.empty() && path.front() == '/')) {
    const bool absolute = !path.empty() && path.front() == '/';
    return Join(
        Normalise(Split(absolute ? path : platform::PathIn(inner_.CurrentDirectory(), path))));
  }
  const auto it = dir_paths_.find(at);
  if (it == dir_paths_.end())
    return platform::PathIn(HandleName(at), path);
  return Join(Normalise(Split(platform::PathIn(it->second, path))));
}

// A path relative to the current directory is traced as the caller spelled it; one relative to a
// handle is written out from the path the handle was opened with.
std::string FaultInjectingFileSystem::TraceName(DirHandle at, const std::string& path) const {
  return at == kCurrentDirectory ? path : PathAt(at, path);
}

std::string FaultInjectingFileSystem::NameOf(Handle file) const {
  const auto it = file_paths_.find(file);
  return it == file_paths_.end() ? HandleName(file) : it->second;
}

std::string FaultInjectingFileSystem::NameOf(DirHandle dir) const {
  const auto it = dir_paths_.find(dir);
  return it == dir_paths_.end() ? HandleName(dir) : it->second;
}

// --- Open files ------------------------------------------------------------------------------

Result FaultInjectingFileSystem::OpenAt(DirHandle at, const std::string& path,
                                        platform::OpenOptions options, Handle& out,
                                        platform::FileInfo* facts) {
  if (const platform::ErrorCode refused =
          Begin(options.create_exclusive ? OpKind::kCreate : OpKind::kOpen, TraceName(at, path));
      refused != err::kNone)
    return Refused(refused).At("open", path);
  const std::string opened_as = PathAt(at, path);
  Result result = inner_.OpenAt(at, path, options, out, facts);
  if (result.Ok())
    file_paths_[out] = opened_as;
  return Finish(std::move(result)).At("open", path);
}

Result FaultInjectingFileSystem::Close(Handle file) {
  const platform::ErrorCode refused = Begin(OpKind::kClose, NameOf(file));
  // A killed process's handles went with it.
  if (killed_)
    return Refused(refused);
  // The handle goes either way.
  Result result = inner_.Close(file);
  file_paths_.erase(file);
  if (refused != err::kNone && result.Ok())
    return Refused(refused);
  return Finish(std::move(result));
}

Result FaultInjectingFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                                        std::size_t& got) {
  if (const platform::ErrorCode refused = Begin(OpKind::kRead, NameOf(file)); refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.ReadAt(file, offset, buffer, got));
}

Result FaultInjectingFileSystem::WriteAt(Handle file, std::uint64_t offset,
                                         std::span<const char> bytes) {
  if (const platform::ErrorCode refused = Begin(OpKind::kWrite, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.WriteAt(file, offset, bytes));
}

Result FaultInjectingFileSystem::Truncate(Handle file, std::uint64_t size) {
  if (const platform::ErrorCode refused = Begin(OpKind::kTruncate, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.Truncate(file, size));
}

Result FaultInjectingFileSystem::Stat(Handle file, platform::FileInfo& out) {
  if (const platform::ErrorCode refused = Begin(OpKind::kStat, NameOf(file)); refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.Stat(file, out));
}

Result FaultInjectingFileSystem::SyncData(Handle file) {
  if (const platform::ErrorCode refused = Begin(OpKind::kSyncData, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.SyncData(file));
}

void FaultInjectingFileSystem::SyncDataOfEach(std::span<const Handle> files,
                                              std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = side_by_side_in_order_ ? n : count - 1 - n;
    results[i] = SyncData(files[i]);
  }
}

void FaultInjectingFileSystem::CloseEach(std::span<const Handle> files, std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = side_by_side_in_order_ ? n : count - 1 - n;
    results[i] = Close(files[i]);
  }
}

Result FaultInjectingFileSystem::StartWriteback(Handle file) {
  if (const platform::ErrorCode refused = Begin(OpKind::kStartWriteback, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.StartWriteback(file));
}

Result FaultInjectingFileSystem::SetMode(Handle file, std::uint32_t mode) {
  if (const platform::ErrorCode refused = Begin(OpKind::kSetMode, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.SetMode(file, mode));
}

Result FaultInjectingFileSystem::SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) {
  if (const platform::ErrorCode refused = Begin(OpKind::kSetOwner, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.SetOwner(file, owner, group));
}

Result FaultInjectingFileSystem::TakeLease(Handle file) {
  if (const platform::ErrorCode refused = Begin(OpKind::kTakeLease, NameOf(file));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.TakeLease(file));
}

// --- Names in directories ----------------------------------------------------------------------

Result FaultInjectingFileSystem::StatAt(DirHandle at, const std::string& path,
                                        platform::FileInfo& out) {
  if (const platform::ErrorCode refused = Begin(OpKind::kStatPath, TraceName(at, path));
      refused != err::kNone)
    return Refused(refused).At("stat", path);
  return Finish(inner_.StatAt(at, path, out)).At("stat", path);
}

Result FaultInjectingFileSystem::RenameAt(DirHandle from_dir, const std::string& from,
                                          DirHandle to_dir, const std::string& to) {
  if (const platform::ErrorCode refused =
          Begin(OpKind::kRename, TraceName(from_dir, from), TraceName(to_dir, to));
      refused != err::kNone)
    return SaidOfRename(Refused(refused), from, to);
  return SaidOfRename(Finish(inner_.RenameAt(from_dir, from, to_dir, to)), from, to);
}

Result FaultInjectingFileSystem::RenameReplacingAt(DirHandle from_dir, const std::string& from,
                                                   DirHandle to_dir, const std::string& to) {
  if (const platform::ErrorCode refused =
          Begin(OpKind::kRenameReplacing, TraceName(from_dir, from), TraceName(to_dir, to));
      refused != err::kNone)
    return SaidOfRename(Refused(refused), from, to);
  return SaidOfRename(Finish(inner_.RenameReplacingAt(from_dir, from, to_dir, to)), from, to);
}

Result FaultInjectingFileSystem::RemoveAt(DirHandle at, const std::string& path) {
  if (const platform::ErrorCode refused = Begin(OpKind::kRemove, TraceName(at, path));
      refused != err::kNone)
    return Refused(refused).At("remove", path);
  return Finish(inner_.RemoveAt(at, path)).At("remove", path);
}

// --- Directories -------------------------------------------------------------------------------

Result FaultInjectingFileSystem::OpenDirectoryAt(DirHandle at, const std::string& path,
                                                 platform::LastLink last, DirHandle& out) {
  if (const platform::ErrorCode refused = Begin(OpKind::kOpenDirectory, TraceName(at, path));
      refused != err::kNone)
    return Refused(refused).At("open directory", path);
  const std::string opened_as = PathAt(at, path);
  Result result = inner_.OpenDirectoryAt(at, path, last, out);
  if (result.Ok())
    dir_paths_[out] = opened_as;
  return Finish(std::move(result)).At("open directory", path);
}

Result FaultInjectingFileSystem::CloseDirectory(DirHandle dir) {
  const platform::ErrorCode refused = Begin(OpKind::kCloseDirectory, NameOf(dir));
  // A killed process's handles went with it.
  if (killed_)
    return Refused(refused);
  // The handle goes either way.
  Result result = inner_.CloseDirectory(dir);
  dir_paths_.erase(dir);
  if (refused != err::kNone && result.Ok())
    return Refused(refused);
  return Finish(std::move(result));
}

Result FaultInjectingFileSystem::ReadDirectory(DirHandle dir,
                                               std::optional<platform::DirectoryItem>& out) {
  if (const platform::ErrorCode refused = Begin(OpKind::kReadDirectory, NameOf(dir));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.ReadDirectory(dir, out));
}

Result FaultInjectingFileSystem::SyncDirectoryAt(DirHandle dir) {
  if (const platform::ErrorCode refused = Begin(OpKind::kSyncDirectory, NameOf(dir));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.SyncDirectoryAt(dir));
}

Result FaultInjectingFileSystem::SyncFileSystem(DirHandle dir) {
  if (const platform::ErrorCode refused = Begin(OpKind::kSyncFileSystem, NameOf(dir));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.SyncFileSystem(dir));
}

Result FaultInjectingFileSystem::MakeDirectoryAt(DirHandle at, const std::string& name) {
  if (const platform::ErrorCode refused = Begin(OpKind::kMakeDirectory, TraceName(at, name));
      refused != err::kNone)
    return Refused(refused).At("make directory", name);
  return Finish(inner_.MakeDirectoryAt(at, name)).At("make directory", name);
}

Result FaultInjectingFileSystem::RemoveDirectoryAt(DirHandle at, const std::string& name) {
  if (const platform::ErrorCode refused = Begin(OpKind::kRemoveDirectory, TraceName(at, name));
      refused != err::kNone)
    return Refused(refused).At("remove directory", name);
  return Finish(inner_.RemoveDirectoryAt(at, name)).At("remove directory", name);
}

Result FaultInjectingFileSystem::LockDirectory(DirHandle dir, platform::Lock lock) {
  if (const platform::ErrorCode refused = Begin(OpKind::kLockDirectory, NameOf(dir));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.LockDirectory(dir, lock));
}

Result FaultInjectingFileSystem::MayCreateIn(DirHandle dir) {
  if (const platform::ErrorCode refused = Begin(OpKind::kMayCreateIn, NameOf(dir));
      refused != err::kNone)
    return Refused(refused);
  return Finish(inner_.MayCreateIn(dir));
}

// --- Faults, hooks and the crash ---------------------------------------------------------------

void FaultInjectingFileSystem::FailOperation(std::uint64_t n, platform::ErrorCode code) {
  fail_at_[n] = code;
}

void FaultInjectingFileSystem::FailNext(OpKind kind, platform::ErrorCode code, int skip) {
  fail_next_.push_back(Injected{kind, code, skip});
}

void FaultInjectingFileSystem::ReportAfterDoing(OpKind kind, platform::ErrorCode code, int skip) {
  report_after_.push_back(Injected{kind, code, skip});
}

void FaultInjectingFileSystem::ClearFaults() {
  // Hooks and the crash trigger stay; ForgetProgram drops those.
  report_after_.clear();
  fail_at_.clear();
  fail_next_.clear();
}

void FaultInjectingFileSystem::BeforeOperation(std::uint64_t n, Hook hook) {
  // RunHooks looks at the number first, so the kind and skip given here are never read.
  hooks_.push_back(PendingHook{n, OpKind::kOpen, 0, std::move(hook)});
}

void FaultInjectingFileSystem::BeforeNext(OpKind kind, Hook hook, int skip) {
  hooks_.push_back(PendingHook{std::nullopt, kind, skip, std::move(hook)});
}

void FaultInjectingFileSystem::KillForGood() {
  ForgetProgram();
  killed_ = true;
}

// For a program that is gone, and its handles with it. Injected faults stay, and the count and
// trace run on, so operation numbers continue across a reboot.
void FaultInjectingFileSystem::ForgetProgram() {
  file_paths_.clear();
  dir_paths_.clear();
  hooks_.clear();
  crash_after_.reset();
  crashed_ = false;
}

std::string FaultInjectingFileSystem::TraceText() const {
  std::string out;
  for (const TraceEntry& entry : trace_) {
    std::string number = std::to_string(entry.number);
    if (number.size() < 4)
      number.insert(0, 4 - number.size(), ' ');
    out += number + " " + std::string(OpKindName(entry.kind)) + " " + entry.path;
    if (!entry.to.empty())
      out += " " + entry.to;
    out.append(" -> ").append(std::to_string(platform::NumberOf(entry.result))).append("\n");
  }
  return out;
}

}  // namespace mailmend::fakes
