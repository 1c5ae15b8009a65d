// A FileSystem over another one that counts and traces every call, refuses calls as a test
// asks (injected faults, a crash), and runs a test's race hooks just before a call takes
// effect: in this order, for every call. What the calls do is the inner file system's
// (tests/fakes/fake_file_system.h for the fake).
//
// Every call of the interface is counted from 1 and traced, except the queries that cannot
// fail (FreeSpace, CurrentDirectory, CapabilitiesOf, CanChangeOwner, ProcessUser, LeaseBroken),
// which go straight on. A refused call returns its code, with the errno Linux gives for it,
// and does not reach the inner file system, except Close and CloseDirectory, which always
// release the handle, as close(2) does even when it reports an error. The trace names a
// handle by the path it was opened with, and a name relative to a directory handle by that
// handle's path joined with the name.
//
// The calls of a batch that a real file system makes side by side (SyncDataOfEach,
// CloseEach) are made here one by one, each counted, traced and refused as a call of its
// own, so that a crash or a fault can fall between any two; they end in reverse order
// unless a test asks for the order given: nothing may rely on the order they end in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/forwarding_file_system.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::fakes {

enum class OpKind {
  kOpen,    // OpenAt without create_exclusive
  kCreate,  // OpenAt with create_exclusive
  kClose,
  kRead,
  kWrite,
  kTruncate,
  kStat,
  kSyncData,
  kStatPath,  // StatAt
  kRename,    // RenameAt
  kRemove,    // RemoveAt
  kSyncDirectory,
  kOpenDirectory,
  kReadDirectory,
  kCloseDirectory,
  kStartWriteback,
  kSetMode,
  kSetOwner,
  kTakeLease,
  kMakeDirectory,
  kRemoveDirectory,
  kLockDirectory,
  kSyncFileSystem,
  kMayCreateIn,
  kRenameReplacing,  // RenameReplacingAt
};
inline constexpr std::size_t kOpKindCount = 25;

std::string_view OpKindName(OpKind kind);

// A failure with `code` as LinuxFileSystem returns it: with an errno that Linux gives for it
// and the system's words, or the code alone where LinuxFileSystem tells it so (a lock
// refused). Success for 0.
platform::Result FailureOf(platform::ErrorCode code);

// The code whose DOS number is `number`, for tests that tabulate the numbers themselves.
constexpr platform::ErrorCode Numbered(int number) {
  return static_cast<platform::ErrorCode>(number);
}

// One operation as it was called: its number, kind, the path it named (for handle
// operations the path the handle was opened with; for operations relative to a directory
// handle, the handle's path joined with the name), and what it returned.
struct TraceEntry {
  std::uint64_t number = 0;
  OpKind kind = OpKind::kOpen;
  std::string path;
  std::string to;  // the second path of RenameAt and RenameReplacingAt
  platform::ErrorCode result = platform::err::kNone;
};

class FaultInjectingFileSystem : public fs_testing::ForwardingFileSystem {
 public:
  // A race hook: the test acting as another process while this one waits, through anything
  // but this interface (a call of it inside its hook throws std::logic_error); another
  // FaultInjectingFileSystem's interface may be driven, with hooks of its own.
  using Hook = std::function<void()>;

  explicit FaultInjectingFileSystem(platform::FileSystem& inner) : ForwardingFileSystem(inner) {}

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
  void SyncDataOfEach(std::span<const Handle> files, std::span<platform::Result> results) override;
  void CloseEach(std::span<const Handle> files, std::span<platform::Result> results) override;
  platform::Result SetMode(Handle file, std::uint32_t mode) override;
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  platform::Result TakeLease(Handle file) override;
  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override;
  platform::Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                     const std::string& to) override;
  platform::Result RemoveAt(DirHandle at, const std::string& path) override;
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

  // The order in which the calls of a batch end: the reverse of the order given, or that.
  void EndSideBySideInOrderGiven(bool in_order) { side_by_side_in_order_ = in_order; }

  // --- Counting and the trace --------------------------------------------------------------
  std::uint64_t OperationCount() const { return operation_count_; }
  std::uint64_t CountOf(OpKind kind) const { return kind_counts_[static_cast<std::size_t>(kind)]; }
  const std::vector<TraceEntry>& Trace() const { return trace_; }
  // One operation a line: "  12 Open /in/1.MSG -> 0".
  std::string TraceText() const;
  void ClearTrace() { trace_.clear(); }

  // --- Faults -------------------------------------------------------------------------------
  // The n-th counted operation (1-based, over the whole life of the file system) fails with
  // `code`.
  void FailOperation(std::uint64_t n, platform::ErrorCode code);
  // The next operation of `kind`, after `skip` others of that kind, fails with `code`.
  void FailNext(OpKind kind, platform::ErrorCode code, int skip = 0);
  // The next operation of `kind`, after `skip` others, takes effect and then reports `code`,
  // as a network file system does when the reply to a request it carried out is lost.
  void ReportAfterDoing(OpKind kind, platform::ErrorCode code, int skip = 0);
  void ClearFaults();

  // --- Race hooks -------------------------------------------------------------------------
  // Runs `hook` just before the n-th counted operation takes effect (after it is counted and
  // traced, before injected faults).
  void BeforeOperation(std::uint64_t n, Hook hook);
  // Runs `hook` just before the next operation of `kind`, after `skip` others of that kind.
  void BeforeNext(OpKind kind, Hook hook, int skip = 0);
  void ClearHooks() { hooks_.clear(); }

  // --- The crash ----------------------------------------------------------------------------
  // Every operation after the k-th counted one fails with err::kGeneralFailure and does not
  // reach the inner file system, as if the machine had died then. CrashAfter(OperationCount())
  // crashes now.
  void CrashAfter(std::uint64_t k) { crash_after_ = k; }
  // Some operation has been refused by the crash.
  bool Crashed() const { return crashed_; }

  // The program is gone (killed, or the machine rebooted): its handles, the hooks and the
  // crash trigger with it. The count, the trace and the faults stay.
  void ForgetProgram();
  // The program's process is gone for good (the inner file system has dropped its handles):
  // ForgetProgram, and every call from now on, the one whose hook is running too, is refused
  // as after the crash and reaches nothing, not even to release a handle.
  void KillForGood();
  bool Killed() const { return killed_; }

 private:
  struct Injected {
    OpKind kind;
    platform::ErrorCode code;
    int skip;
  };
  struct PendingHook {
    std::optional<std::uint64_t> number;  // BeforeOperation
    OpKind kind = OpKind::kOpen;          // BeforeNext
    int skip = 0;
    Hook run;
  };

  // Counts and traces an operation, runs its hooks, and returns the code that refuses it,
  // or 0.
  platform::ErrorCode Begin(OpKind kind, const std::string& path, const std::string& to = {});
  void RunHooks(OpKind kind);
  // What the inner file system answered, less the reply that ReportAfterDoing loses, as
  // traced.
  platform::Result Finish(platform::Result result);
  // A refused operation, as traced.
  platform::Result Refused(platform::ErrorCode code);

  // The path an operation relative to `at` names, and how the trace shows it: as given when
  // relative to the current directory.
  std::string PathAt(DirHandle at, const std::string& path) const;
  std::string TraceName(DirHandle at, const std::string& path) const;
  // The path a handle was opened with; "#n" for one that is not open.
  std::string NameOf(Handle file) const;
  std::string NameOf(DirHandle dir) const;

  std::map<Handle, std::string> file_paths_;
  std::map<DirHandle, std::string> dir_paths_;
  std::uint64_t operation_count_ = 0;
  std::array<std::uint64_t, kOpKindCount> kind_counts_{};
  std::vector<TraceEntry> trace_;
  std::map<std::uint64_t, platform::ErrorCode> fail_at_;
  std::vector<Injected> fail_next_;
  std::vector<Injected> report_after_;
  std::vector<PendingHook> hooks_;
  bool in_hook_ = false;
  std::optional<std::uint64_t> crash_after_;
  bool crashed_ = false;
  bool killed_ = false;
  bool side_by_side_in_order_ = false;
};

}  // namespace mailmend::fakes
