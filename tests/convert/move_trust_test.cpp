// What the move trusts and what it proves: an existing "-" file never counts as this
// message's delivery, nor does a message that came to have a delivered one's inode; exports
// keep the message's permissions; names too long for the file system and messages with other
// names are handled; what an interrupted run left in a work directory is never delivered
// twice; a work directory that others can write is refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert/move.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "run/run_support.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using testing::Contents;
using testing::ConvertNow;
using testing::OpenPlaces;
using testing::ScriptedRandom;
namespace err = platform::err;

const std::string kRewrite = "TO: Ann ann@example.com\r\nhello\r\n";
const std::string kRewritten = "To: INTERNET: ann@example.com\r\nhello\r\n";
const std::string kMarked = "TO: INTERNET: bob@example.com\r\nhello\r\n";

TEST(MoveProof, AnExistingExportIsNeverTakenForThisMessagesDelivery) {
  // Only a journal proves a delivery: a "-" file that is there before the run is somebody
  // else's, whatever its bytes, and the export goes under random digits beside it.
  const struct {
    const char* what;
    std::string existing;  // /out/-1.MSG before the run
  } cases[] = {
      {"the same bytes: another message's uncollected export", kRewritten},
      {"other bytes", "another message\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddFile("/in/1.MSG", kRewrite);
    files.AddFile("/out/-1.MSG", c.existing);
    ScriptedRandom random;
    random.ScriptNames({4444444});
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, FileStatus::Converted);
    EXPECT_EQ(outcome.export_name, "-4444444");
    EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{
                                           {"-1.MSG", c.existing}, {"-4444444", kRewritten}}))
        << files.Tree();
    EXPECT_TRUE(Contents(files, "/in").empty());
  }
}

TEST(MoveProof, TwoMessagesWithEqualExportsAreBothDelivered) {
  // They differ only in the name part of their addressee lines.
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", "TO: Ann ann@example.com\r\nhello\r\n");
  files.AddFile("/in2/1.MSG", "TO: Annie ann@example.com\r\nhello\r\n");
  ScriptedRandom random;
  random.ScriptNames({5555555});
  EXPECT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(ConvertNow(files, random, "/in2", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(Contents(files, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", kRewritten}, {"-5555555", kRewritten}}));
}

TEST(MoveProof, ALinkOfTheMessageUnderItsDashNameIsNoDelivery) {
  // Somebody planted a second name of the message as its "-" name. Its bytes are the
  // message's, unconverted, and the board may still change them: the export is a file of
  // the run's own, under random digits, with the bytes it must have.
  const struct {
    const char* what;
    std::string message;
    std::string exported;
    FileStatus done;
  } cases[] = {
      {"a message to rewrite", kRewrite, kRewritten, FileStatus::Converted},
      {"a message moved unchanged", kMarked, kMarked, FileStatus::MovedUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", c.message);
    files.AddLink("/in/1.MSG", "/out/-1.MSG");
    const platform::FileId message = files.Facts("/in/1.MSG")->id;
    ScriptedRandom random;
    random.ScriptNames({3333333});
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, c.done);
    EXPECT_EQ(outcome.export_name, "-3333333");
    EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{
                                           {"-1.MSG", c.message}, {"-3333333", c.exported}}));
    EXPECT_NE(files.Facts("/out/-3333333")->id, message);
    EXPECT_TRUE(Contents(files, "/in").empty());
  }
}

TEST(MoveProof, AMessageThatGotTheInodeOfADeliveredOneIsAnotherMessage) {
  // The file system gives a freed inode to the next file, and `cp -p` gives that file the
  // delivered message's data time: device, inode, size and data time all recur, and the
  // export of the first message still waits under the own name. The birth time tells the
  // second message apart, so it is delivered, not taken for delivered already.
  FakeFileSystem files;
  fakes::MountOptions reusing;
  reusing.reuse_inodes = true;
  files.Mount("/in", reusing);
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", kRewrite);
  const platform::FileInfo first = *files.Facts("/in/1.MSG");
  ScriptedRandom random;
  random.ScriptNames({6666666});
  ASSERT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  files.AddFile("/in/1.MSG", kRewrite);
  files.SetModified("/in/1.MSG", first.modified_ns);
  const platform::FileInfo second = *files.Facts("/in/1.MSG");
  ASSERT_EQ(second.id, first.id) << "the fixture must reuse the inode";
  ASSERT_EQ(second.size, first.size);
  ASSERT_EQ(second.modified_ns, first.modified_ns);
  const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::Converted);
  EXPECT_EQ(outcome.export_name, "-6666666");
  EXPECT_EQ(Contents(files, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", kRewritten}, {"-6666666", kRewritten}}));
}

TEST(MovePermissions, ExportsKeepTheMessagesPermissionsAndUnderRootItsOwner) {
  const struct {
    const char* what;
    std::string message;
    std::uint32_t mode;
    bool privileged;
    std::uint32_t export_mode;
    std::uint32_t export_owner;  // the run's own user is 1000
  } cases[] = {
      {"a rewrite of a private message, by root", kRewrite, 0600, true, 0600, 1234},
      {"a rewrite of a group-readable message, by root", kRewrite, 0640, true, 0640, 1234},
      {"a rewrite by the board's own user", kRewrite, 0640, false, 0640, 1000},
      {"a read-only message", kRewrite, 0444, false, 0444, 1000},
      {"set-id bits are never taken over", kRewrite, 04755, true, 0755, 1234},
      {"a message moved unchanged gets the same", kMarked, 0600, true, 0600, 1234},
      {"nor by a message moved unchanged", kMarked, 06755, true, 0755, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", c.message);
    files.SetPrivileged(c.privileged);
    files.SetFacts("/in/1.MSG", c.mode, c.privileged ? 1234 : 1000, c.privileged ? 99 : 1000);
    ScriptedRandom random;
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_TRUE(outcome.status == FileStatus::Converted ||
                outcome.status == FileStatus::MovedUnchanged)
        << outcome.error.Text();
    const std::optional<platform::FileInfo> exported = files.Facts("/out/-1.MSG");
    ASSERT_TRUE(exported.has_value()) << files.Tree();
    EXPECT_EQ(exported->mode, c.export_mode);
    EXPECT_EQ(exported->owner, c.export_owner);
    EXPECT_EQ(exported->group, c.privileged ? 99u : 1000u);
  }
}

TEST(MoveNames, AMessageWithOtherNamesIsCopiedNotLinked) {
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", kMarked);
  files.AddLink("/in/1.MSG", "/elsewhere-1.MSG");
  ScriptedRandom random;
  EXPECT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::MovedUnchanged);
  const auto exported = files.Facts("/out/-1.MSG");
  const auto elsewhere = files.Facts("/elsewhere-1.MSG");
  ASSERT_TRUE(exported && elsewhere);
  EXPECT_FALSE(exported->id == elsewhere->id) << "the export shares no file with another name";
  EXPECT_EQ(files.ReadFile("/out/-1.MSG"), kMarked);
  EXPECT_EQ(files.ReadFile("/elsewhere-1.MSG"), kMarked);
}

TEST(MoveNames, AnExportNameTooLongForTheFileSystemTakesRandomDigits) {
  FakeFileSystem files;
  fakes::MountOptions short_names;
  // Long enough for the run's own names in the work directory (at most 26 bytes), too short
  // for this export's.
  short_names.name_max = 26;
  files.Mount("/out", short_names);
  const std::string name = "1234567890123456789012.MSG";  // its export's would be 27 bytes
  files.AddFile("/in/" + name, kRewrite);
  ScriptedRandom random;
  random.ScriptNames({7654321});
  EXPECT_EQ(ConvertNow(files, random, "/in", "/out", name).status, FileStatus::Converted);
  EXPECT_EQ(Contents(files, "/out"),
            (std::map<std::string, std::string>{{"-7654321", kRewritten}}));
}

TEST(MoveRecovery, AMessageThatAnEarlierVersionLeftInTheWorkDirectoryIsPutBackAndMovedOnce) {
  // Earlier versions took a message aside under its own name; no journal names it.
  const struct {
    const char* what;
    bool name_taken;  // the board wrote a new message of the same name meanwhile
  } cases[] = {
      {"its name is free", false},
      {"its name was taken meanwhile", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddFile("/in/.mailmend/1.MSG", kRewrite);
    files.SetFacts("/in/.mailmend", 0700, 1000, 1000);
    if (c.name_taken) {
      files.AddFile("/in/1.MSG", kMarked);
    }
    ScriptedRandom random;
    random.ScriptNames({2222222});
    {
      OpenPlaces places(files, "/in", "/out");
      ASSERT_EQ(places.Opened(), err::kNone);
      EXPECT_EQ(places.Recover(random), err::kNone);
    }
    EXPECT_FALSE(files.Exists("/in/.mailmend/1.MSG"));
    if (c.name_taken) {
      EXPECT_EQ(Contents(files, "/in"), (std::map<std::string, std::string>{
                                            {"1.MSG", kMarked}, {"2222222.MSG", kRewrite}}));
      continue;
    }
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), kRewrite);
    EXPECT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
    EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{{"-1.MSG", kRewritten}}))
        << "moved once";
  }
}

// --- A kill, and what others do before the next run ---------------------------------------

// What happens between a killed run and the next one.
struct Meanwhile {
  const char* what;
  bool new_message;  // the board writes a new message under the name the killed run freed
  bool collected;    // the gateway collects every "-" file
};

const std::string kNew = "TO: Dee dee@example.com\r\nthe next message\r\n";
const std::string kNewExported = "To: INTERNET: dee@example.com\r\nthe next message\r\n";

// Every regular file of `dir` by its bytes.
std::map<std::string, int> CountBytes(const FakeFileSystem& files, const std::string& dir) {
  std::map<std::string, int> counts;
  for (const auto& [name, bytes] : Contents(files, dir)) {
    ++counts[bytes];
  }
  return counts;
}

TEST(MoveRecovery, AKillAtAnyMomentNeverDeliversAMessageTwice) {
  // The run is killed (kill -9) after each operation of its move in turn; the board and the
  // gateway go on meanwhile; then a second run. The message taken aside is found delivered by
  // the journal, whatever name its export got and even once the gateway has collected it;
  // the new message under its freed name is another message.
  const Meanwhile meanwhile[] = {
      {"nothing else", false, false},
      {"a new message under the freed name", true, false},
      {"the gateway collects the export", false, true},
      {"both", true, true},
  };
  for (const bool name_taken : {false, true}) {
    auto set_up = [&](FakeFileSystem& files) {
      files.AddDirectory("/out");
      files.AddDirectory("/spool");
      files.AddFile("/in/1.MSG", kRewrite);
      if (name_taken) {
        files.AddFile("/out/-1.MSG", "an earlier message\r\n");
      }
    };
    FakeFileSystem clean;
    set_up(clean);
    ScriptedRandom clean_random;
    const std::uint64_t first = clean.OperationCount() + 1;
    run::testing::RunOnce(clean, clean_random, run::testing::Conversion("/in", "/out"));
    const std::uint64_t last = clean.OperationCount();
    for (const Meanwhile& m : meanwhile) {
      for (std::uint64_t k = first; k <= last; ++k) {
        SCOPED_TRACE(std::string(name_taken ? "own name taken, " : "") + m.what +
                     ", killed after operation " + std::to_string(k));
        FakeFileSystem files;
        set_up(files);
        files.CrashAfter(k);
        ScriptedRandom random;
        run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"));
        files.Kill();
        if (m.new_message && !files.Exists("/in/1.MSG")) {
          files.AddFile("/in/1.MSG", kNew);
        }
        const bool wrote_new = files.ReadFile("/in/1.MSG") == kNew;
        if (m.collected) {
          for (const std::string& name : files.List("/out")) {
            if (name.starts_with("-") &&
                files.ReadFile("/out/" + name) != "an earlier message\r\n") {
              files.RenameEntry("/out/" + name, "/spool/" + name);
            }
          }
        }
        ScriptedRandom next(1000);
        const run::testing::Told told =
            run::testing::RunOnce(files, next, run::testing::Conversion("/in", "/out"));
        EXPECT_TRUE(told.problems.empty());
        std::map<std::string, int> delivered = CountBytes(files, "/out");
        for (const auto& [bytes, count] : CountBytes(files, "/spool")) {
          delivered[bytes] += count;
        }
        EXPECT_EQ(delivered[kRewritten], 1) << files.Tree();
        EXPECT_EQ(delivered[kNewExported], wrote_new ? 1 : 0) << files.Tree();
        EXPECT_TRUE(Contents(files, "/in").empty()) << files.Tree();
        EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
        EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
      }
    }
  }
}

TEST(MoveRecovery, AMessageAsideForAnotherOutputWaitsForIt) {
  // A run from /in to /out was killed with the message aside; a run from /in to /other cannot
  // tell whether the message was delivered (the journal that knows is in /out): it says so
  // and leaves the message, which the next run to /out settles.
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddDirectory("/other");
  files.AddFile("/in/1.MSG", kRewrite);
  testing::CrashAfterPublishing(files, "/out");
  ScriptedRandom random;
  run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"));
  files.Kill();
  const run::testing::Told other =
      run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/other"));
  EXPECT_EQ(other.problems, std::vector<std::string>{"1 waiting in /in for another output"});
  EXPECT_TRUE(Contents(files, "/other").empty());
  const run::testing::Told next =
      run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"));
  EXPECT_TRUE(next.problems.empty());
  EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{{"-1.MSG", kRewritten}}));
  EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
  EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
}

TEST(MoveRecovery, AJournalTakenInTheInstantOfItsMakingIsClearedWithItsClaim) {
  // Between the create of a new journal and its lock, another run may open and lock it,
  // taking it for a dead run's (a create that makes the file, then finds it locked). The run
  // draws another name; what is left of the first, the journal and the claim beside it, is
  // cleared by the next run as a pair: a journal without its claim would never be.
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "a strip run" : "a conversion run");
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", strip ? "FROM: INTERNET: amy@example.com\r\nhello\r\n" : kRewrite);
    // The first create is the claim's, the second the journal's.
    files.ReportAfterDoing(fakes::OpKind::kCreate, err::kLocked, /*skip=*/1);
    ScriptedRandom random;
    const auto request =
        strip ? run::testing::Strip("/in") : run::testing::Conversion("/in", "/out");
    EXPECT_TRUE(run::testing::RunOnce(files, random, request).problems.empty());
    EXPECT_FALSE(files.Exists("/in/1.MSG")) << "moved under the journal drawn next";
    // The run that took the journal ends.
    files.Kill();
    EXPECT_TRUE(run::testing::RunOnce(files, random, request).problems.empty());
    EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
    EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
  }
}

TEST(MoveRecovery, AClaimWhoseJournalCameAfterTheFirstLookIsNoClaimToClear) {
  // A recovery lists the output's work directory, then the source's. Between the two, a run
  // that starts makes its claim and its journal, and dies. Its claim then looks like one
  // whose journal is elsewhere, with nothing aside: it must not be cleared for that, or the
  // journal would stand without it, to be taken for another source's for good.
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", kRewrite);
  std::unique_ptr<fakes::FakeProcess> starting = files.NewProcess();
  // The recovery's second listing: the source's work directory, once the output's is read.
  files.BeforeNext(
      fakes::OpKind::kOpenDirectory,
      [&starting](FakeFileSystem&) {
        ScriptedRandom theirs(77);
        // Dies as soon as its journal is made: the claim's create, the journal's.
        starting->BeforeNext(fakes::OpKind::kWrite,
                             [&starting](FakeFileSystem&) { starting->Kill(); });
        run::testing::RunOnce(*starting, theirs, run::testing::Conversion("/in", "/out"));
      },
      /*skip=*/5);
  ScriptedRandom random;
  EXPECT_TRUE(run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"))
                  .problems.empty());
  const auto names = [&](const std::string& dir, char kind) {
    int count = 0;
    for (const std::string& name : files.List(dir)) {
      count += name.size() > 1 && name[0] == '.' && name[1] == kind ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(names("/out/.mailmend", 'j'), names("/in/.mailmend", 'c')) << files.Tree();
  EXPECT_TRUE(run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"))
                  .problems.empty());
  EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
  EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
  EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{{"-1.MSG", kRewritten}}));
}

TEST(MoveRecovery, ASpareNameFitsTheFileSystem) {
  // A message found in the work directory whose name was taken meanwhile goes back under
  // seven digits and its extension, or the digits alone where that would be too long.
  FakeFileSystem files;
  fakes::MountOptions short_names;
  short_names.name_max = 12;
  files.Mount("/in", short_names);
  files.AddDirectory("/out");
  files.AddFile("/in/.mailmend/AB.LONGEXT1", kRewrite);
  files.SetFacts("/in/.mailmend", 0700, 1000, 1000);
  files.AddFile("/in/AB.LONGEXT1", kMarked);
  ScriptedRandom random;
  random.ScriptNames({2222222});
  {
    OpenPlaces places(files, "/in", "/out");
    ASSERT_EQ(places.Opened(), err::kNone);
    EXPECT_EQ(places.Recover(random), err::kNone);
  }
  EXPECT_EQ(Contents(files, "/in"),
            (std::map<std::string, std::string>{{"AB.LONGEXT1", kMarked}, {"2222222", kRewrite}}));
  EXPECT_FALSE(files.Exists("/in/.mailmend"));
}

TEST(MoveRecovery, AWorkDirectoryThatOthersMayWriteIsRefused) {
  // Whoever may write there could swap the files the move relies on. The run is user 1000.
  const struct {
    const char* what;
    std::uint32_t mode;
    std::uint32_t owner;
  } cases[] = {
      {"writable by everybody", 0777, 1000},
      {"writable by its group", 0770, 1000},
      {"another user's, made before the run", 0700, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddFile("/in/1.MSG", kRewrite);
    files.AddDirectory("/out/.mailmend");
    files.SetFacts("/out/.mailmend", c.mode, c.owner, 1000);
    ScriptedRandom random;
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, FileStatus::ExportFailed);
    EXPECT_EQ(outcome.error.Code(), err::kAccessDenied);
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), kRewrite);
    EXPECT_TRUE(Contents(files, "/out").empty());
  }
}

TEST(MoveRecovery, TheWorkDirectoryGoesOnlyWhenTheLastRunEnds) {
  FakeFileSystem files;
  files.AddFile("/in/1.MSG", kRewrite);
  files.AddDirectory("/out");
  std::optional<OpenPlaces> first(std::in_place, files, "/in", "/out");
  std::optional<OpenPlaces> second(std::in_place, files, "/in", "/out");
  ASSERT_EQ(first->Opened(), err::kNone);
  ASSERT_EQ(second->Opened(), err::kNone);
  first.reset();
  EXPECT_TRUE(files.Exists("/out/.mailmend")) << "another run still uses it";
  second.reset();
  EXPECT_FALSE(files.Exists("/out/.mailmend"));
  EXPECT_FALSE(files.Exists("/in/.mailmend"));
}

}  // namespace
}  // namespace mailmend::convert
