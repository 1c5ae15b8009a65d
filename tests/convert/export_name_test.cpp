// The export names as a DOS program sees them: which names DOS holds, the name DOS would
// store for a message whose "-" name it cannot hold, and the names a directory holds in any
// letter case.
#include "convert/export_name.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_file_system.h"
#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::OpKind;
namespace err = platform::err;

// A DOS name here has a base of one to eight characters and, after a single dot, an extension of
// one to three; the dot and extension may be missing together. The rejected rows try one bad
// character at a time in an otherwise fitting name, so a failure points at that character and not
// at a length.
TEST(DosNames, ABaseOfOneToEightAndAnExtensionOfUpToThreeOfDosCharacters) {
  const struct {
    const char* name;
    bool dos;
  } cases[] = {
      {"00001.MSG", true},
      {"10000001.MSG", true},
      {"-1000000.MSG", true},
      {"-10000001.MSG", false},  // a base of 9
      {"12345678", true},
      {"123456789", false},
      {"A", true},
      {"a.b", true},
      {"00501.msg", true},  // DOS folds the letters
      {"MSG.TEXT", false},  // an extension of 4
      {"NAME.", false},     // DOS would show "NAME", another file here
      {".MSG", false},
      {"A.B.C", false},
      {"!#$%&'()@.^_`", false},  // 9 and 3
      {"!#$%&'(@.^_`", true},
      {"{}~-.MSG", true},
      {"MY MSG.TXT", false},
      {"A+B.MSG", false},
      {"A,B.MSG", false},
      {"A;B.MSG", false},
      {"A=B.MSG", false},
      {"A[1].MSG", false},
      {"A\"B.MSG", false},
      {"A*.MSG", false},
      {"A?.MSG", false},
      {"A\\B.MSG", false},
      {"A|B.MSG", false},
      {"A<B.MSG", false},
      {"A:B", false},
      {"A\tB.MSG", false},
      {"A\x7f.MSG", false},
      {"\xc3\x84.MSG", false},  // a byte beyond ASCII
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDosName(c.name), c.dos) << '"' << c.name << '"';
  }
}

// The export name is "-" put before the message's name. Only when the message has a DOS name whose
// base fills all eight places is the base cut to its first seven, so the dash fits: 10000001
// becomes -1000000, while 1234567 has room and stays whole. The extension is never shortened.
// A+B45678.MSG also has a base of eight, but "+" rules out DOS, so nothing is cut.
TEST(DosNames, TheFirstExportNameIsTheOneDosWouldStore) {
  const struct {
    const char* message;
    const char* first;
  } cases[] = {
      {"00001.MSG", "-00001.MSG"},
      {"1234567.MSG", "-1234567.MSG"},
      {"10000001.MSG", "-1000000.MSG"},
      {"10000002.MSG", "-1000000.MSG"},  // the same: one of them gets random digits
      {"abcdefgh.msg", "-abcdefg.msg"},  // the case is the message's
      {"12345678", "-1234567"},
      {"ABCDEFGH.T", "-ABCDEFG.T"},
      // No DOS name to begin with: the plain rule.
      {"123456789.MSG", "-123456789.MSG"},
      {"mail-10000001.txt", "-mail-10000001.txt"},
      {"MSG.TEXT", "-MSG.TEXT"},
      {"A+B45678.MSG", "-A+B45678.MSG"},
      {"NAME.", "-NAME."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstExportName(c.message), c.first) << c.message;
  }
}

// The whole name must match once letters are folded: a missing or extra last character, a missing
// dash or an inner blank makes it another name.
TEST(TakenNames, ANameIsTakenInEveryLetterCaseAndOnlyInThat) {
  TakenNames taken;
  EXPECT_FALSE(taken.Has("-00501.MSG")) << "an empty set holds nothing";
  taken.Add("-00501.MSG");
  taken.Add("-Mixed.Msg");
  const struct {
    const char* name;
    bool taken;
  } cases[] = {
      {"-00501.MSG", true},
      {"-00501.msg", true},
      {"-00501.Msg", true},
      {"-MIXED.MSG", true},
      {"-mixed.msg", true},
      {"-00501.MS", false},
      {"-00501.MSGX", false},
      {"00501.MSG", false},
      {"-00502.MSG", false},
      {"-00501 .MSG", false},
      {"", false},
      // Only ASCII letters fold: "\xc3\xa4" is not "\xc3\x84".
      {"-\xc3\xa4.MSG", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taken.Has(c.name), c.taken) << '"' << c.name << '"';
  }
  taken.Add("-00501.msg");
  EXPECT_EQ(taken.Size(), 2u) << "a name added again in another case counts once";
}

// The names asked for run from 1000000 to 1019999 and the strangers from 2000000 to 2019999, so no
// stranger can be a real match. Misses and false hits are counted and checked after the loop,
// which gives one failure rather than thousands.
TEST(TakenNames, ManyNamesAreAllFoundAndFewOthersLookTaken) {
  TakenNames taken;
  constexpr int kNames = 20000;
  for (int n = 0; n < kNames; ++n) {
    taken.Add("-" + std::to_string(1000000 + n) + ".MSG");
  }
  EXPECT_EQ(taken.Size(), std::size_t{kNames});
  int missing = 0;
  int false_hits = 0;
  for (int n = 0; n < kNames; ++n) {
    missing += taken.Has("-" + std::to_string(1000000 + n) + ".msg") ? 0 : 1;
    false_hits += taken.Has("-" + std::to_string(2000000 + n) + ".MSG") ? 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(false_hits, 0);
}

TEST(TakenNames, OneListingTakesTheDashNamesOfEveryKind) {
  FakeFileSystem files;
  files.AddFile("/out/-00501.MSG", "waiting\r\n");
  files.AddFile("/out/00502.MSG", "no export name\r\n");
  files.AddDirectory("/out/-DIR");
  files.AddSymlink("/out/-LINK.MSG", "/elsewhere");
  files.AddFile("/out/.mailmend/-HIDDEN.MSG", "in the work directory\r\n");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(files.OpenDirectory("/out", dir), err::kNone);
  TakenNames taken;
  const std::uint64_t listings = files.CountOf(OpKind::kOpenDirectory);
  EXPECT_EQ(taken.Load(files, dir), err::kNone);
  EXPECT_EQ(files.CountOf(OpKind::kOpenDirectory) - listings, 1u);
  EXPECT_TRUE(taken.Has("-00501.msg"));
  EXPECT_TRUE(taken.Has("-dir"));
  EXPECT_TRUE(taken.Has("-link.msg"));
  EXPECT_FALSE(taken.Has("-HIDDEN.MSG"));
  EXPECT_FALSE(taken.Has("00502.MSG"));
  EXPECT_EQ(taken.Size(), 3u) << "names without \"-\" are no export's, and are not kept";
  ASSERT_EQ(files.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(files.OpenHandles(), 0u);
}

TEST(TakenNames, AListingThatFailsKeepsWhatItListedAndTellsWhy) {
  FakeFileSystem files;
  files.AddFile("/out/-1.MSG", "a\r\n");
  files.AddFile("/out/-2.MSG", "b\r\n");
  platform::FileSystem::DirHandle dir;
  ASSERT_EQ(files.OpenDirectory("/out", dir), err::kNone);
  files.FailNext(OpKind::kReadDirectory, err::kGeneralFailure, 1);
  TakenNames taken;
  EXPECT_EQ(taken.Load(files, dir), err::kGeneralFailure);
  EXPECT_TRUE(taken.Has("-1.msg"));
  EXPECT_FALSE(taken.Has("-2.msg"));
  ASSERT_EQ(files.CloseDirectory(dir), err::kNone);
  EXPECT_EQ(files.OpenHandles(), 0u) << "the listing's own handle is closed";
}

}  // namespace
}  // namespace mailmend::convert
