// Several processes of the program on the fake's files: what each has of its own (handles,
// locks, leases, instruments, its death) and what they share, and race hooks that run a
// second process, and kill the first, while the first waits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_file_system.h"
#include "platform/ignore.h"

namespace mailmend::fakes {
namespace {

namespace err = platform::err;
using platform::Access;
using platform::FileSystem;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using Handle = FileSystem::Handle;
using DirHandle = FileSystem::DirHandle;
constexpr DirHandle kHere = FileSystem::kCurrentDirectory;

constexpr OpenOptions kRead{Access::kRead, Lock::kNone, false};
constexpr OpenOptions kWrite{Access::kReadWrite, Lock::kNone, false};
constexpr OpenOptions kShared{Access::kRead, Lock::kShared, false};
constexpr OpenOptions kExclusive{Access::kReadWrite, Lock::kExclusive, false};
constexpr OpenOptions kCreateLocked{Access::kWrite, Lock::kExclusive, true};

Handle OpenOk(FileSystem& files, const std::string& path, OpenOptions options) {
  Handle file;
  EXPECT_EQ(files.Open(path, options, file), err::kNone) << path;
  return file;
}

DirHandle OpenDirOk(FileSystem& files, const std::string& path) {
  DirHandle dir;
  EXPECT_EQ(files.OpenDirectory(path, dir), err::kNone) << path;
  return dir;
}

// Creates `path` with `bytes`, locked, and leaves it open.
Handle CreateLocked(FileSystem& files, const std::string& path, std::string_view bytes) {
  const Handle file = OpenOk(files, path, kCreateLocked);
  EXPECT_EQ(files.WriteAt(file, 0, bytes), err::kNone) << path;
  return file;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.insert(line);
  return lines;
}

// --- Locks, leases and handles -------------------------------------------------------------

struct ConflictCase {
  const char* what;
  // What the holder takes and what the other process then meets, as the codes of the calls.
  std::function<std::vector<int>(FileSystem& holder, FileSystem& other)> run;
  std::vector<int> codes;
};

TEST(FakeProcesses, LocksAndLeasesConflictBetweenProcessesAsBetweenHandles) {
  const std::vector<ConflictCase> cases = {
      {"an exclusive lock keeps every other lock out",
       [](FileSystem& holder, FileSystem& other) {
         OpenOk(holder, "/d/f", kExclusive);
         Handle file;
         return std::vector<int>{platform::NumberOf(other.Open("/d/f", kShared, file).Code()),
                                 platform::NumberOf(other.Open("/d/f", kExclusive, file).Code()),
                                 platform::NumberOf(other.Open("/d/f", kRead, file).Code())};
       },
       {platform::NumberOf(err::kLocked), platform::NumberOf(err::kLocked),
        platform::NumberOf(err::kNone)}},
      {"shared locks go together, an exclusive one not with them",
       [](FileSystem& holder, FileSystem& other) {
         OpenOk(holder, "/d/f", kShared);
         Handle file;
         return std::vector<int>{platform::NumberOf(other.Open("/d/f", kShared, file).Code()),
                                 platform::NumberOf(other.Open("/d/f", kExclusive, file).Code())};
       },
       {platform::NumberOf(err::kNone), platform::NumberOf(err::kLocked)}},
      {"a directory's lock",
       [](FileSystem& holder, FileSystem& other) {
         EXPECT_EQ(holder.LockDirectory(OpenDirOk(holder, "/d"), Lock::kExclusive), err::kNone);
         const DirHandle dir = OpenDirOk(other, "/d");
         return std::vector<int>{
             platform::NumberOf(other.LockDirectory(dir, Lock::kShared).Code()),
             platform::NumberOf(other.LockDirectory(dir, Lock::kExclusive).Code())};
       },
       {platform::NumberOf(err::kLocked), platform::NumberOf(err::kLocked)}},
      {"a lease is broken by the other's writer, which gets in the second time",
       [](FileSystem& holder, FileSystem& other) {
         const Handle reader = OpenOk(holder, "/d/f", kRead);
         const int leased = platform::NumberOf(holder.TakeLease(reader).Code());
         Handle writer;
         const int first = platform::NumberOf(other.Open("/d/f", kWrite, writer).Code());
         const int broken = holder.LeaseBroken(reader) ? 1 : 0;
         return std::vector<int>{leased, first, broken,
                                 platform::NumberOf(other.Open("/d/f", kWrite, writer).Code())};
       },
       {platform::NumberOf(err::kNone), platform::NumberOf(err::kLocked), 1,
        platform::NumberOf(err::kNone)}},
      {"a writer keeps the other's lease away",
       [](FileSystem& holder, FileSystem& other) {
         OpenOk(holder, "/d/f", kWrite);
         return std::vector<int>{
             platform::NumberOf(other.TakeLease(OpenOk(other, "/d/f", kRead)).Code())};
       },
       {platform::NumberOf(err::kLocked)}},
  };
  struct Pair {
    const char* what;
    std::function<FileSystem&(FakeFileSystem&, FakeProcess&, FakeProcess&)> holder;
    std::function<FileSystem&(FakeFileSystem&, FakeProcess&, FakeProcess&)> other;
  };
  const std::vector<Pair> pairs = {
      {"the main process holds, another meets it",
       [](FakeFileSystem& main, FakeProcess&, FakeProcess&) -> FileSystem& { return main; },
       [](FakeFileSystem&, FakeProcess& p, FakeProcess&) -> FileSystem& { return p; }},
      {"another process holds, the main one meets it",
       [](FakeFileSystem&, FakeProcess& p, FakeProcess&) -> FileSystem& { return p; },
       [](FakeFileSystem& main, FakeProcess&, FakeProcess&) -> FileSystem& { return main; }},
      {"one other process holds, a third meets it",
       [](FakeFileSystem&, FakeProcess& p, FakeProcess&) -> FileSystem& { return p; },
       [](FakeFileSystem&, FakeProcess&, FakeProcess& q) -> FileSystem& { return q; }},
  };
  for (const Pair& pair : pairs) {
    for (const ConflictCase& c : cases) {
      FakeFileSystem fs;
      fs.AddFile("/d/f", "x");
      const std::unique_ptr<FakeProcess> p = fs.NewProcess();
      const std::unique_ptr<FakeProcess> q = fs.NewProcess();
      EXPECT_EQ(c.run(pair.holder(fs, *p, *q), pair.other(fs, *p, *q)), c.codes)
          << pair.what << ": " << c.what;
    }
  }
}

TEST(FakeProcesses, AHandleIsOpenOnlyToTheProcessThatOpenedIt) {
  FakeFileSystem fs;
  fs.AddFile("/d/f", "mine");
  const std::unique_ptr<FakeProcess> other = fs.NewProcess();
  const Handle mine = OpenOk(fs, "/d/f", kRead);
  const DirHandle my_dir = OpenDirOk(fs, "/d");
  const Handle theirs = OpenOk(*other, "/d/f", kRead);
  EXPECT_NE(theirs, mine) << "numbers are unique over every process";
  char byte = 0;
  std::size_t got = 0;
  platform::FileInfo info;
  std::optional<platform::DirectoryItem> item;
  EXPECT_EQ(other->ReadAt(mine, 0, std::span<char>(&byte, 1), got), err::kFileNotOpen);
  EXPECT_EQ(other->Stat(mine, info), err::kFileNotOpen);
  EXPECT_EQ(other->StatAt(my_dir, "f", info), err::kFileNotOpen);
  EXPECT_EQ(other->ReadDirectory(my_dir, item), err::kFileNotOpen);
  EXPECT_EQ(other->Close(mine), err::kFileNotOpen);
  EXPECT_EQ(other->CloseDirectory(my_dir), err::kFileNotOpen);
  EXPECT_EQ(fs.Close(theirs), err::kFileNotOpen);
  // Each process's own handles are untouched by the other's attempts.
  EXPECT_EQ(fs.ReadAt(mine, 0, std::span<char>(&byte, 1), got), err::kNone);
  EXPECT_EQ(byte, 'm');
  EXPECT_EQ(fs.StatAt(my_dir, "f", info), err::kNone);
  EXPECT_EQ(other->OpenHandles(), 1u);
  EXPECT_EQ(fs.OpenHandles(), 3u);
  EXPECT_EQ(fs.Close(mine), err::kNone);
  EXPECT_EQ(fs.CloseDirectory(my_dir), err::kNone);
  EXPECT_EQ(other->Close(theirs), err::kNone);
  EXPECT_EQ(fs.OpenHandles(), 0u);
}

TEST(FakeProcesses, EachProcessHasItsOwnInstrumentsAndLimitOfHandles) {
  FakeFileSystem fs;
  fs.AddFile("/d/a", "a");
  fs.AddFile("/d/b", "b");
  fs.SetMaxOpenHandles(1);
  const std::unique_ptr<FakeProcess> other = fs.NewProcess();
  other->FailNext(OpKind::kRemove, err::kAccessDenied);
  EXPECT_EQ(fs.Remove("/d/a"), err::kNone);
  EXPECT_EQ(other->Remove("/d/b"), err::kAccessDenied);
  EXPECT_EQ(fs.CountOf(OpKind::kRemove), 1u);
  EXPECT_EQ(other->CountOf(OpKind::kRemove), 1u);
  other->CrashAfter(other->OperationCount());
  EXPECT_EQ(other->Remove("/d/b"), err::kGeneralFailure);
  EXPECT_TRUE(other->Crashed());
  EXPECT_FALSE(fs.Crashed());
  const Handle held = OpenOk(fs, "/d/b", kRead);
  Handle second;
  EXPECT_EQ(fs.Open("/d/b", kRead, second), err::kTooManyOpenFiles);
  EXPECT_EQ(fs.TraceText(),
            "   1 Remove /d/a -> 0\n"
            "   2 Open /d/b -> 0\n"
            "   3 Open /d/b -> 4\n");
  EXPECT_EQ(other->TraceText(),
            "   1 Remove /d/b -> 5\n"
            "   2 Remove /d/b -> 31\n");
  EXPECT_EQ(fs.Close(held), err::kNone);
  EXPECT_EQ(fs.ReadFile("/d/b"), "b");
}

// --- Kills and reboots ---------------------------------------------------------------------

// Three processes hold locks, a directory's lock and leases; the one in the middle is killed.
TEST(FakeProcesses, KillingOneProcessFreesItsLocksAndLeasesAndNoOthers) {
  FakeFileSystem fs;
  for (const char* name : {"/d/p-lock", "/d/p-lease", "/d/q-lock", "/d/q-lease", "/d/main"})
    fs.AddFile(name, "x");
  const std::unique_ptr<FakeProcess> p = fs.NewProcess();
  const std::unique_ptr<FakeProcess> q = fs.NewProcess();
  OpenOk(*p, "/d/p-lock", kExclusive);
  ASSERT_EQ(p->LockDirectory(OpenDirOk(*p, "/d"), Lock::kExclusive), err::kNone);
  ASSERT_EQ(p->TakeLease(OpenOk(*p, "/d/p-lease", kRead)), err::kNone);
  OpenOk(*q, "/d/q-lock", kExclusive);
  const Handle q_lease = OpenOk(*q, "/d/q-lease", kRead);
  ASSERT_EQ(q->TakeLease(q_lease), err::kNone);
  OpenOk(fs, "/d/main", kExclusive);
  EXPECT_EQ(p->OpenHandles(), 3u);

  p->Kill();
  EXPECT_TRUE(p->Killed());
  EXPECT_EQ(p->OpenHandles(), 0u);
  EXPECT_EQ(q->OpenHandles(), 2u);
  EXPECT_FALSE(fs.IsLocked("/d/p-lock"));
  EXPECT_TRUE(fs.IsLocked("/d/q-lock"));
  EXPECT_TRUE(fs.IsLocked("/d/main"));
  Handle file;
  EXPECT_EQ(fs.Open("/d/p-lock", kExclusive, file), err::kNone);
  EXPECT_EQ(fs.LockDirectory(OpenDirOk(fs, "/d"), Lock::kExclusive), err::kNone);
  EXPECT_EQ(fs.Open("/d/p-lease", kWrite, file), err::kNone) << "no lease is left to break";
  EXPECT_EQ(fs.Open("/d/q-lock", kExclusive, file), err::kLocked);
  EXPECT_EQ(q->Open("/d/main", kExclusive, file), err::kLocked);
  EXPECT_EQ(fs.Open("/d/q-lease", kWrite, file), err::kLocked) << "the lease is broken";
  EXPECT_TRUE(q->LeaseBroken(q_lease));
}

struct RefusedCall {
  const char* what;
  std::function<platform::Result(FakeProcess&, Handle, DirHandle)> call;
};

TEST(FakeProcesses, AKilledProcessIsRefusedEveryCallAndChangesNothing) {
  FakeFileSystem fs;
  fs.AddFile("/d/f", "old");
  const std::unique_ptr<FakeProcess> p = fs.NewProcess();
  const Handle file = OpenOk(*p, "/d/f", kWrite);
  const DirHandle dir = OpenDirOk(*p, "/d");
  bool hook_ran = false;
  p->BeforeNext(OpKind::kRemove, [&hook_ran](FakeFileSystem&) { hook_ran = true; });
  p->Kill();
  const std::string tree = fs.Tree();
  const std::vector<RefusedCall> calls = {
      {"open",
       [](auto& f, Handle, DirHandle) {
         Handle opened;
         return f.Open("/d/f", kWrite, opened);
       }},
      {"create",
       [](auto& f, Handle, DirHandle d) {
         Handle created;
         return f.OpenAt(d, "new", kCreateLocked, created);
       }},
      {"write", [](auto& f, Handle h, DirHandle) { return f.WriteAt(h, 0, "new"); }},
      {"truncate", [](auto& f, Handle h, DirHandle) { return f.Truncate(h, 0); }},
      {"rename", [](auto& f, Handle, DirHandle d) { return f.RenameAt(d, "f", d, "g"); }},
      {"rename replacing",
       [](auto& f, Handle, DirHandle) { return f.RenameReplacingAt(kHere, "/d/f", kHere, "/g"); }},
      {"remove", [](auto& f, Handle, DirHandle d) { return f.RemoveAt(d, "f"); }},
      {"make a directory", [](auto& f, Handle, DirHandle d) { return f.MakeDirectoryAt(d, "s"); }},
      {"lock its directory",
       [](auto& f, Handle, DirHandle d) { return f.LockDirectory(d, Lock::kExclusive); }},
      {"close", [](auto& f, Handle h, DirHandle) { return f.Close(h); }},
      {"close its directory", [](auto& f, Handle, DirHandle d) { return f.CloseDirectory(d); }},
  };
  for (const RefusedCall& c : calls) {
    EXPECT_EQ(c.call(*p, file, dir), err::kGeneralFailure) << c.what;
    EXPECT_EQ(fs.Tree(), tree) << c.what;
    EXPECT_EQ(p->Trace().back().result, err::kGeneralFailure) << c.what;
  }
  EXPECT_FALSE(hook_ran) << "a killed process waits for nothing";
  EXPECT_EQ(p->OperationCount(), 2u + calls.size()) << "its calls are counted all the same";
  EXPECT_EQ(fs.ReadFile("/d/f"), "old");
  EXPECT_FALSE(fs.IsLocked("/d"));
  EXPECT_EQ(fs.OpenHandles(), 0u);
}

TEST(FakeProcesses, TheMainProcessKillLeavesOtherProcessesAlone) {
  FakeFileSystem fs;
  fs.AddFile("/d/theirs", "theirs");
  fs.AddFile("/d/mine", "mine");
  const std::unique_ptr<FakeProcess> other = fs.NewProcess();
  const Handle theirs = OpenOk(*other, "/d/theirs", kExclusive);
  const Handle mine = OpenOk(fs, "/d/mine", kExclusive);
  bool their_hook_ran = false;
  other->BeforeNext(OpKind::kRead, [&](FakeFileSystem&) { their_hook_ran = true; });
  fs.Kill();
  EXPECT_EQ(fs.Close(mine), err::kFileNotOpen);
  EXPECT_FALSE(fs.IsLocked("/d/mine"));
  EXPECT_TRUE(fs.IsLocked("/d/theirs"));
  EXPECT_FALSE(other->Killed());
  char bytes[6];
  std::size_t got = 0;
  EXPECT_EQ(other->ReadAt(theirs, 0, bytes, got), err::kNone);
  EXPECT_EQ(std::string(bytes, got), "theirs");
  EXPECT_TRUE(their_hook_ran);
  // The main process's next run starts afresh beside it.
  Handle again;
  EXPECT_EQ(fs.Open("/d/theirs", kExclusive, again), err::kLocked);
  EXPECT_EQ(other->Close(theirs), err::kNone);
}

TEST(FakeProcesses, RebootEndsEveryProcess) {
  FakeFileSystem fs;
  fs.AddFile("/d/f", "x");
  const std::unique_ptr<FakeProcess> p = fs.NewProcess();
  const std::unique_ptr<FakeProcess> q = fs.NewProcess();
  const Handle p_file = OpenOk(*p, "/d/f", kExclusive);
  OpenDirOk(*q, "/d");
  OpenOk(fs, "/d/f", kRead);
  fs.Reboot();
  EXPECT_EQ(fs.OpenHandles(), 0u);
  EXPECT_FALSE(fs.IsLocked("/d/f"));
  EXPECT_TRUE(p->Killed());
  EXPECT_TRUE(q->Killed());
  char byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(p->ReadAt(p_file, 0, std::span<char>(&byte, 1), got), err::kGeneralFailure);
  Handle file;
  EXPECT_EQ(q->Open("/d/f", kRead, file), err::kGeneralFailure);
  // The machine works again, for the main process and for new ones.
  const std::unique_ptr<FakeProcess> after = fs.NewProcess();
  EXPECT_EQ(after->Open("/d/f", kExclusive, file), err::kNone);
  EXPECT_EQ(fs.Open("/d/f", kExclusive, file), err::kLocked);
}

// --- Race hooks across processes -------------------------------------------------------------

constexpr std::string_view kText = "To: INTERNET: someone@example.com\r\n";

// A careful publish of /in/m as /out/-m under the lock of /out, winding down at the first
// failure as the program does, closing what it opened:
//   1 OpenDirectory, 2 LockDirectory, 3 Create, 4 Write, 5 SyncData, 6 Close,
//   7 RenameReplacing, 8 SyncDirectory, 9 Remove, 10 CloseDirectory.
void Publish(FileSystem& files) {
  DirHandle out;
  if (files.OpenDirectoryAt(kHere, "/out", LastLink::kRefuse, out).Failed())
    return;
  Handle temp;
  if (files.LockDirectory(out, Lock::kExclusive).Ok() &&
      files.OpenAt(out, ".tmp", kCreateLocked, temp).Ok()) {
    bool written = files.WriteAt(temp, 0, kText).Ok() && files.SyncData(temp).Ok();
    written = files.Close(temp).Ok() && written;
    if (written && files.RenameReplacingAt(out, ".tmp", out, "-m").Ok() &&
        files.SyncDirectoryAt(out).Ok()) {
      platform::Ignore(files.RemoveAt(kHere, "/in/m"),
                       "the last step: the test looks at the files");
    }
  }
  platform::Ignore(files.CloseDirectory(out), "winding down, nothing is left to do");
}
constexpr std::uint64_t kPublishSteps = 10;

// Process A waits just before its k-th step; meanwhile process B creates, locks and writes a
// file of its own and tries the lock of /out; then A is killed there. Whatever A had done
// stays, B's file and lock stay, and nothing of A's from its k-th step on happens.
TEST(FakeProcesses, AHookRunsAnotherProcessThenKillsTheWaitingOne) {
  for (std::uint64_t k = 1; k <= kPublishSteps; ++k) {
    FakeFileSystem expected;
    expected.AddFile("/in/m", kText);
    expected.AddDirectory("/out");
    expected.CrashAfter(k - 1);
    Publish(expected);

    FakeFileSystem fs;
    fs.AddFile("/in/m", kText);
    fs.AddDirectory("/out");
    const std::unique_ptr<FakeProcess> a = fs.NewProcess();
    const std::unique_ptr<FakeProcess> b = fs.NewProcess();
    platform::ErrorCode b_lock = err::kNone;
    DirHandle b_out;
    a->BeforeOperation(k, [&](FakeFileSystem& machine) {
      CreateLocked(*b, "/out/theirs", "B");
      b_out = OpenDirOk(*b, "/out");
      b_lock = b->LockDirectory(b_out, Lock::kExclusive).Code();
      EXPECT_TRUE(machine.IsLocked("/out/theirs"));
      a->Kill();
    });
    Publish(*a);

    const std::string step = "killed before step " + std::to_string(k);
    EXPECT_EQ(b_lock, k > 2 ? err::kLocked : err::kNone) << step;
    std::set<std::string> lines = Lines(expected.Tree());
    lines.insert("/out/theirs file 1");
    EXPECT_EQ(Lines(fs.Tree()), lines) << step << "\n" << fs.Tree() << a->TraceText();
    for (const TraceEntry& entry : a->Trace()) {
      if (entry.number >= k) {
        EXPECT_EQ(entry.result, err::kGeneralFailure) << step << "\n" << a->TraceText();
      }
    }
    EXPECT_EQ(a->OpenHandles(), 0u) << step;
    EXPECT_FALSE(fs.IsLocked("/out/.tmp")) << step;
    EXPECT_TRUE(fs.IsLocked("/out/theirs")) << step;
    EXPECT_EQ(b->LockDirectory(b_out, Lock::kExclusive), err::kNone)
        << step << ": A's lock is gone";
    EXPECT_EQ(b->OpenHandles(), 2u) << step;
  }
}

// Whether a call of `waiting`'s interface throws, as one inside its own hook does.
bool CallThrows(FileSystem& waiting) {
  platform::FileInfo info;
  try {
    platform::Ignore(waiting.StatPath("/d", info), "only whether it throws is asked");
  } catch (const std::logic_error&) {
    return true;
  }
  return false;
}

// The main process waits for its hook, which runs process A, whose own hook runs B, whose
// hook runs C: each waiting process refuses its own calls, the others take theirs.
TEST(FakeProcesses, HooksNestAcrossProcesses) {
  FakeFileSystem fs;
  fs.AddDirectory("/d");
  const std::unique_ptr<FakeProcess> a = fs.NewProcess();
  const std::unique_ptr<FakeProcess> b = fs.NewProcess();
  const std::unique_ptr<FakeProcess> c = fs.NewProcess();
  std::vector<std::string> events;
  b->BeforeNext(OpKind::kCreate, [&](FakeFileSystem& machine) {
    events.push_back("B waits");
    EXPECT_TRUE(CallThrows(fs));
    EXPECT_TRUE(CallThrows(*a));
    EXPECT_TRUE(CallThrows(*b));
    EXPECT_FALSE(CallThrows(*c));
    EXPECT_EQ(c->Close(CreateLocked(*c, "/d/c", "C")), err::kNone);
    machine.AddFile("/d/set-up", "");
    events.push_back("C done");
  });
  a->BeforeNext(OpKind::kCreate, [&](FakeFileSystem&) {
    events.push_back("A waits");
    EXPECT_TRUE(CallThrows(*a));
    EXPECT_EQ(b->Close(CreateLocked(*b, "/d/b", "B")), err::kNone);
    events.push_back("B done");
  });
  fs.BeforeNext(OpKind::kCreate, [&](FakeFileSystem&) {
    events.push_back("main waits");
    EXPECT_EQ(a->Close(CreateLocked(*a, "/d/a", "A")), err::kNone);
    events.push_back("A done");
  });
  EXPECT_EQ(fs.Close(CreateLocked(fs, "/d/main", "M")), err::kNone);
  EXPECT_EQ(events, (std::vector<std::string>{"main waits", "A waits", "B waits", "C done",
                                              "B done", "A done"}));
  EXPECT_EQ(fs.List("/d"), (std::vector<std::string>{"c", "set-up", "b", "a", "main"}));
  EXPECT_EQ(fs.ReadFile("/d/b"), "B");
  EXPECT_EQ(fs.OpenHandles(), 0u);
  // Each counted and traced its own calls only.
  EXPECT_EQ(fs.OperationCount(), 3u);
  EXPECT_EQ(a->OperationCount(), 3u);
  EXPECT_EQ(c->TraceText(),
            "   1 StatPath /d -> 0\n"
            "   2 Create /d/c -> 0\n"
            "   3 Write /d/c -> 0\n"
            "   4 Close /d/c -> 0\n");
}

}  // namespace
}  // namespace mailmend::fakes
