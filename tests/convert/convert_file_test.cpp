// What ConvertFile and StripFile make of one message: its outcome and the exact bytes of
// its export, for the header cases that matter, and the choice of the export's name.
#include "convert/convert_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "platform/text.h"
#include "run/run_support.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using testing::Contents;
using testing::ConvertNow;
using testing::PreviewNow;
using testing::ScriptedRandom;
using testing::StripNow;
namespace err = platform::err;

// 120 + 5 + 75 = 200 characters, well past the 80 of a record, so a body line that went through
// the record on its way to the export would come out cut.
const std::string kBody200 = std::string(120, 'b') + " and " + std::string(75, 'c');
// 100 characters; its "@" and a "." after it lie within the record's 80 characters.
const std::string kAddress100 = "someone@mail." + std::string(75, 'd') + ".example.com";

// One message and what must become of it. The preview and the real conversion are both checked
// against the same row, so the two cannot drift apart without a failure.
struct Row {
  const char* what;
  std::string message;
  // The status decides which of the next fields are looked at: Converted uses both, MovedUnchanged
  // only `exported`, LeftAlone neither. Fields that are not used are left as "" in the tables.
  FileStatus status;
  // The export's bytes when the message is moved.
  std::string exported;
  // The record shown for a rewritten message, without its trailing blanks.
  std::string shown;
};

void CheckRow(const Row& row, const Outcome& outcome, const FakeFileSystem& files,
              const std::string& source_dir, const std::string& output_dir) {
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.error.Code(), err::kNone) << outcome.error.Text();
  const auto in = Contents(files, source_dir);
  const auto out = Contents(files, output_dir);
  if (row.status == FileStatus::LeftAlone) {
    EXPECT_EQ(in, (std::map<std::string, std::string>{{"1.MSG", row.message}}));
    if (source_dir != output_dir) {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(outcome.header_line, "");
    return;
  }
  EXPECT_EQ(out.count("1.MSG"), 0u) << "the message is removed";
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"-1.MSG", row.exported}}));
  if (source_dir != output_dir) {
    EXPECT_TRUE(in.empty());
  }
  if (row.status == FileStatus::Converted) {
    EXPECT_EQ(outcome.header_line.size(), 80u);
    EXPECT_EQ(platform::Clip(outcome.header_line), row.shown);
  } else {
    EXPECT_EQ(outcome.header_line, "");
  }
}

// The preview of a row's message, taken before the real conversion: it changes nothing,
// leaves no handle open, and decides what the row says, with the line the export holds.
void CheckPreview(const Row& row, const Preview& preview, const std::string& tree_before,
                  const FakeFileSystem& files) {
  EXPECT_EQ(files.Tree(), tree_before) << "a preview changes nothing";
  EXPECT_EQ(files.OpenHandles(), 0u);
  // The row's message is the first thing the fake is asked about: nothing that changes a
  // file or a directory may have been called.
  for (const fakes::OpKind kind :
       {fakes::OpKind::kCreate, fakes::OpKind::kWrite, fakes::OpKind::kTruncate,
        fakes::OpKind::kSyncData, fakes::OpKind::kRename, fakes::OpKind::kRenameReplacing,
        fakes::OpKind::kRemove, fakes::OpKind::kSyncDirectory, fakes::OpKind::kMakeDirectory,
        fakes::OpKind::kRemoveDirectory, fakes::OpKind::kSetMode, fakes::OpKind::kSetOwner,
        fakes::OpKind::kTakeLease}) {
    EXPECT_EQ(files.CountOf(kind), 0u) << fakes::OpKindName(kind) << "\n" << files.TraceText();
  }
  EXPECT_EQ(preview.status, row.status);
  EXPECT_EQ(preview.error.Code(), err::kNone) << preview.error.Text();
  if (row.status == FileStatus::Converted) {
    EXPECT_EQ(platform::Clip(preview.header_line), row.shown);
    // The rewritten line stands in the export where the qualifying line stood.
    EXPECT_NE(row.exported.find(preview.new_line), std::string::npos) << preview.new_line;
    EXPECT_EQ(row.message.find(preview.new_line), std::string::npos) << preview.new_line;
  } else {
    EXPECT_EQ(preview.header_line, "");
    EXPECT_EQ(preview.new_line, "");
  }
}

class ConvertFileTable : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files_ and random_ start anew every time.
  // The two table tests go further and make a fake of their own for each row, leaving these
  // members unused.
  void SetUp() override {
    files_.AddDirectory("/in");
    files_.AddDirectory("/out");
  }
  FakeFileSystem files_;
  ScriptedRandom random_;
};

// A failed comparison names the outcome (fakes/outcome_printers.h), even one out of range.
TEST(OutcomePrinters, NameTheValue) {
  EXPECT_EQ(::testing::PrintToString(FileStatus::MovedUnchanged), "FileStatus::MovedUnchanged");
  EXPECT_EQ(::testing::PrintToString(static_cast<FileStatus>(9)), "FileStatus(9)");
  EXPECT_EQ(::testing::PrintToString(NotTaken::kInUse), "NotTaken::kInUse");
  EXPECT_EQ(::testing::PrintToString(MoveStep::kPublish), "MoveStep::kPublish");
}

// Previews each message and then converts it from /in to /out. Together the rows fix the rules for
// an addressee line: it starts with TO: in either case, stands within the first three lines, and
// has an "@" with a "." or "!" after it inside the 80 characters of the record. Only that line
// changes; a line already marked INTERNET:, usenet: or In: moves the message with its bytes
// untouched.
TEST_F(ConvertFileTable, HeaderCases) {
  const Row rows[] = {
      {"name and address", "TO: Mary Jones mary@example.org\r\nFROM: SYSOP\r\n\r\nHello\r\n",
       FileStatus::Converted, "To: INTERNET: mary@example.org\r\nFROM: SYSOP\r\n\r\nHello\r\n",
       "TO: Mary Jones mary@example.org"},
      {"a body line of 200 characters is kept whole",
       "TO: a b@c.de\r\n\r\n" + kBody200 + "\r\nend\r\n", FileStatus::Converted,
       "To: INTERNET: b@c.de\r\n\r\n" + kBody200 + "\r\nend\r\n", "TO: a b@c.de"},
      {"TABs and trailing blanks of other lines are kept",
       "TO: a b@c.de\r\nSUBJECT:\tx \r\nLines\tkeep\ttheir TABs   \r\n   \r\n",
       FileStatus::Converted,
       "To: INTERNET: b@c.de\r\nSUBJECT:\tx \r\nLines\tkeep\ttheir TABs   \r\n   \r\n",
       "TO: a b@c.de"},
      {"a file of LF lines keeps its LF line ends", "TO: a b@c.de\nFROM: X\n\nbody\n",
       FileStatus::Converted, "To: INTERNET: b@c.de\nFROM: X\n\nbody\n", "TO: a b@c.de"},
      {"mixed line ends stay as they were", "TO: a b@c.de\nFROM: X\r\nbody\n",
       FileStatus::Converted, "To: INTERNET: b@c.de\nFROM: X\r\nbody\n", "TO: a b@c.de"},
      {"bytes after a Ctrl-Z are kept", "TO: a b@c.de\r\nbody\r\n\x1A\x1Atrailing junk\r\n",
       FileStatus::Converted, "To: INTERNET: b@c.de\r\nbody\r\n\x1A\x1Atrailing junk\r\n",
       "TO: a b@c.de"},
      {"an addressee line ended by a Ctrl-Z", "TO: a b@c.de\x1Arest", FileStatus::Converted,
       "To: INTERNET: b@c.de\x1Arest", "TO: a b@c.de"},
      {"an address of 100 characters is not cut", "TO: Name " + kAddress100 + "\r\nbody\r\n",
       FileStatus::Converted, "To: INTERNET: " + kAddress100 + "\r\nbody\r\n",
       platform::Sub("TO: Name " + kAddress100, 1, 80)},
      {"an \"@\" only past the 80 characters of the record is not looked at",
       "TO: " + std::string(80, 'x') + "@example.com\r\n", FileStatus::LeftAlone, "", ""},
      {"TO: right before the address", "TO:john@example.com\r\nbody\r\n", FileStatus::Converted,
       "To: INTERNET: john@example.com\r\nbody\r\n", "TO:john@example.com"},
      {"trailing blanks of the addressee line go, its line end stays", "TO: x@y.z  \t \r\nbody\r\n",
       FileStatus::Converted, "To: INTERNET: x@y.z\r\nbody\r\n", "TO: x@y.z"},
      {"a TAB before the address counts as a blank", "TO:\tMary\tmary@example.org\r\n",
       FileStatus::Converted, "To: INTERNET: mary@example.org\r\n",
       "TO:     Mary    mary@example.org"},
      {"TABs that shift the record: the cut is made on the line's own bytes",
       "TO:\t\t\t\t\t\tbob@x.com\r\n", FileStatus::Converted, "To: INTERNET: bob@x.com\r\n",
       "TO:" + std::string(45, ' ') + "bob@x.com"},
      {"TABs that push the address past 80 characters: not looked at",
       "TO:\t\t\t\t\t\t\t\t\t\tbob@x.com\r\n", FileStatus::LeftAlone, "", ""},
      {"lower-case to:", "to: bob@example.com\r\n", FileStatus::Converted,
       "To: INTERNET: bob@example.com\r\n", "to: bob@example.com"},
      {"\"!\" after the \"@\"", "TO: user@host!path\r\n", FileStatus::Converted,
       "To: INTERNET: user@host!path\r\n", "TO: user@host!path"},
      {"\".\" only before the \"@\"", "TO: j.smith@relay\r\nbody\r\n", FileStatus::LeftAlone, "",
       ""},
      {"an addressee without \"@\"", "TO: J. Smith\r\nbody\r\n", FileStatus::LeftAlone, "", ""},
      {"a blank before TO:", " TO: bob@example.com\r\n", FileStatus::LeftAlone, "", ""},
      {"addressee on line 3", "FROM: X\r\nSUBJECT: y\r\nTO: bob@example.com\r\n",
       FileStatus::Converted, "FROM: X\r\nSUBJECT: y\r\nTo: INTERNET: bob@example.com\r\n",
       "TO: bob@example.com"},
      {"addressee on line 4 is left alone",
       "FROM: X\r\nSUBJECT: y\r\nDATE: z\r\nTO: bob@example.com\r\n", FileStatus::LeftAlone, "",
       ""},
      {"INTERNET: mark: moved unchanged", "TO: INTERNET: bob@example.net\r\nbody  \r\n",
       FileStatus::MovedUnchanged, "TO: INTERNET: bob@example.net\r\nbody  \r\n", ""},
      {"usenet: mark in lower case", "TO: usenet: bob@example.net\nbody\x1Ax",
       FileStatus::MovedUnchanged, "TO: usenet: bob@example.net\nbody\x1Ax", ""},
      {"In: mark", "TO: In: bob@example.net\r\n", FileStatus::MovedUnchanged,
       "TO: In: bob@example.net\r\n", ""},
      {"IN: ending a longer word", "TO: LOGIN: bob@example.net\r\n", FileStatus::MovedUnchanged,
       "TO: LOGIN: bob@example.net\r\n", ""},
      {"an empty file", "", FileStatus::LeftAlone, "", ""},
      {"a file that begins with Ctrl-Z", "\x1ATO: bob@example.com\r\n", FileStatus::LeftAlone, "",
       ""},
      {"a one-line file without a line end", "TO: bob@example.com", FileStatus::Converted,
       "To: INTERNET: bob@example.com", "TO: bob@example.com"},
      {"a one-line file", "TO: bob@example.com\r\n", FileStatus::Converted,
       "To: INTERNET: bob@example.com\r\n", "TO: bob@example.com"},
      {"a second addressee line is copied unchanged",
       "TO: bob@example.com\r\nTO: carol@example.com\r\nbody\r\nTO: dave@example.com\r\n",
       FileStatus::Converted,
       "To: INTERNET: bob@example.com\r\nTO: carol@example.com\r\nbody\r\nTO: "
       "dave@example.com\r\n",
       "TO: bob@example.com"},
      {"the addressee line that qualifies is the one rewritten",
       "TO: SYSOP\r\nTO: Bob bob@example.com\r\nbody\r\n", FileStatus::Converted,
       "TO: SYSOP\r\nTo: INTERNET: bob@example.com\r\nbody\r\n", "TO: Bob bob@example.com"},
      {"a long first line does not hide the second",
       "FROM: " + kBody200 + "\r\nTO: bob@example.com\r\n", FileStatus::Converted,
       "FROM: " + kBody200 + "\r\nTo: INTERNET: bob@example.com\r\n", "TO: bob@example.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new fake for each row, because CheckPreview expects the operation counts to be zero from
    // the start and CheckRow compares complete directories. A fake kept over several rows would
    // carry the writes and exports of the earlier ones.
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", row.message);
    // Kept in a variable of its own on purpose. The order in which function arguments are
    // evaluated is not fixed, so a call to Tree() written inside the next statement could run
    // after the preview and compare the changed tree with itself.
    const std::string tree = files.Tree();
    CheckPreview(row, testing::PreviewNow(files, "/in", "1.MSG"), tree, files);
    ScriptedRandom random;
    // Runs on the tree the preview has just looked at, so a preview that disturbed the message
    // would also spoil this result. No names are scripted: /out is empty, so the export gets its
    // own name, -1.MSG.
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    CheckRow(row, outcome, files, "/in", "/out");
    EXPECT_EQ(files.OpenHandles(), 0u);
  }
}

TEST_F(ConvertFileTable, SenderCases) {
  const Row rows[] = {
      {"INTERNET: and the address",
       "FROM: INTERNET: carol@example.com\r\nTO: SYSOP\r\n\r\nHi there.\r\n", FileStatus::Converted,
       "FROM: carol@example.com\r\nTO: SYSOP\r\n\r\nHi there.\r\n",
       "FROM: INTERNET: carol@example.com"},
      {"internet: in lower case", "from: internet: carol@example.com\r\n", FileStatus::Converted,
       "FROM: carol@example.com\r\n", "from: internet: carol@example.com"},
      {"no blank after INTERNET: keeps the whole address",
       "FROM: INTERNET:john@example.com\r\nbody\r\n", FileStatus::Converted,
       "FROM: john@example.com\r\nbody\r\n", "FROM: INTERNET:john@example.com"},
      {"a TAB after INTERNET:", "FROM: INTERNET:\tjohn@example.com\r\n", FileStatus::Converted,
       "FROM: john@example.com\r\n", "FROM: INTERNET: john@example.com"},
      {"text between FROM: and INTERNET: goes",
       "FROM: John Doe via INTERNET: john@example.com   \r\n", FileStatus::Converted,
       "FROM: john@example.com\r\n", "FROM: John Doe via INTERNET: john@example.com"},
      {"an address of 100 characters is not cut", "FROM: INTERNET: " + kAddress100 + "\r\nbody\r\n",
       FileStatus::Converted, "FROM: " + kAddress100 + "\r\nbody\r\n",
       platform::Sub("FROM: INTERNET: " + kAddress100, 1, 80)},
      {"other lines keep their bytes",
       "FROM: INTERNET: c@x.org\nSUBJECT:\tx  \r\n" + kBody200 + "\n\x1A\x1Ajunk",
       FileStatus::Converted, "FROM: c@x.org\nSUBJECT:\tx  \r\n" + kBody200 + "\n\x1A\x1Ajunk",
       "FROM: INTERNET: c@x.org"},
      {"FROM: without INTERNET: is passed over; the one that qualifies is rewritten",
       "FROM: SYSOP\r\nTO: ALL\r\nFROM: INTERNET: c@x.org\r\nbody\r\n", FileStatus::Converted,
       "FROM: SYSOP\r\nTO: ALL\r\nFROM: c@x.org\r\nbody\r\n", "FROM: INTERNET: c@x.org"},
      {"a sender line on line 5", "A\r\nB\r\nC\r\nD\r\nFROM: INTERNET: c@x.org\r\n",
       FileStatus::Converted, "A\r\nB\r\nC\r\nD\r\nFROM: c@x.org\r\n", "FROM: INTERNET: c@x.org"},
      {"a sender line on line 6 is left alone",
       "A\r\nB\r\nC\r\nD\r\nE\r\nFROM: INTERNET: c@x.org\r\n", FileStatus::LeftAlone, "", ""},
      {"a second sender line is copied unchanged",
       "FROM: INTERNET: c@x.org\r\nFROM: INTERNET: d@x.org\r\n", FileStatus::Converted,
       "FROM: c@x.org\r\nFROM: INTERNET: d@x.org\r\n", "FROM: INTERNET: c@x.org"},
      {"a blank before FROM:", " FROM: INTERNET: c@x.org\r\n", FileStatus::LeftAlone, "", ""},
      {"INTERNET: outside a sender line", "TO: INTERNET: c@x.org\r\nFROM: SYSOP\r\n",
       FileStatus::LeftAlone, "", ""},
      {"an empty file", "", FileStatus::LeftAlone, "", ""},
      {"a one-line file without a line end", "FROM: INTERNET: c@x.org", FileStatus::Converted,
       "FROM: c@x.org", "FROM: INTERNET: c@x.org"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeFileSystem files;
    files.AddFile("/strip/1.MSG", row.message);
    const std::string tree = files.Tree();
    CheckPreview(row, testing::PreviewNow(files, "/strip", "1.MSG", /*strip=*/true), tree, files);
    ScriptedRandom random;
    const Outcome outcome = StripNow(files, random, "/strip", "1.MSG");
    // A message left alone goes through CheckRow with /strip as both directories, which skips the
    // check for an empty output. For a rewritten one the map must hold -1.MSG alone, which proves
    // in one comparison that the export is right and that the message is gone.
    if (row.status == FileStatus::LeftAlone) {
      CheckRow(row, outcome, files, "/strip", "/strip");
    } else {
      EXPECT_EQ(outcome.status, row.status);
      EXPECT_EQ(Contents(files, "/strip"),
                (std::map<std::string, std::string>{{"-1.MSG", row.exported}}));
      EXPECT_EQ(platform::Clip(outcome.header_line), row.shown);
    }
    EXPECT_EQ(files.OpenHandles(), 0u);
  }
}

// Converts within one directory, the output being /in itself, and keeps the same tree for all
// samples. Each conversion therefore runs beside the exports and the unconverted messages of the
// earlier ones and must not touch them.
TEST_F(ConvertFileTable, TheSampleMessages) {
  // The outgoing messages shipped with the program, as a conversion run meets them.
  const struct {
    std::string name;
    std::string message;
    FileStatus status;
  } samples[] = {
      {"00001.MSG", "TO: Mary Jones mary.jones@example.org\r\nFROM: SYSOP\r\n",
       FileStatus::Converted},
      {"00002.MSG", "TO: INTERNET: bob@example.net\r\nFROM: SYSOP\r\n", FileStatus::MovedUnchanged},
      {"00003.MSG", "TO: ALICE SMITH\r\nFROM: SYSOP\r\n", FileStatus::LeftAlone},
      {"00006.MSG", "TO: J. Smith\r\nFROM: SYSOP\r\n", FileStatus::LeftAlone},
  };
  for (const auto& sample : samples) {
    files_.AddFile("/in/" + sample.name, sample.message);
    EXPECT_EQ(ConvertNow(files_, random_, "/in", "/in", sample.name).status, sample.status)
        << sample.name;
  }
  // The listing is compared once, after the last sample: the two that were moved carry the "-" in
  // front of their names, the two without an address keep both name and bytes.
  EXPECT_EQ(Contents(files_, "/in"),
            (std::map<std::string, std::string>{
                {"-00001.MSG", "To: INTERNET: mary.jones@example.org\r\nFROM: SYSOP\r\n"},
                {"-00002.MSG", "TO: INTERNET: bob@example.net\r\nFROM: SYSOP\r\n"},
                {"00003.MSG", "TO: ALICE SMITH\r\nFROM: SYSOP\r\n"},
                {"00006.MSG", "TO: J. Smith\r\nFROM: SYSOP\r\n"},
            }));
}

TEST_F(ConvertFileTable, AMessageThatCannotBeOpenedIsReportedAndLeft) {
  // Only the lock of another run of this program and a writer's open tell apart who has a
  // message: the first moves it, the second is still writing it.
  files_.AddFile("/in/1.MSG", "TO: bob@example.com\r\n");
  files_.LockByOtherProcess("/in/1.MSG");
  Outcome outcome = ConvertNow(files_, random_, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::LeftAlone);
  EXPECT_EQ(outcome.not_taken, NotTaken::kHeldByAnotherRun);
  EXPECT_FALSE(FailedForGood(outcome));
  EXPECT_TRUE(Contents(files_, "/out").empty());

  files_.AddFile("/in/4.MSG", "TO: bob@example.com\r\n");
  files_.OpenForWritingByOther("/in/4.MSG");
  outcome = ConvertNow(files_, random_, "/in", "/out", "4.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.error.Code(), err::kLocked);
  EXPECT_EQ(outcome.error.Text(), "File Is Already Locked");
  EXPECT_EQ(outcome.not_taken, NotTaken::kInUse);
  EXPECT_FALSE(FailedForGood(outcome));
  files_.CloseWritersByOther();

  // Where the system enforces a writer's sharing, a writer that shares nothing refuses the
  // open itself, as another run's lock would: the message still opens for nobody, so it
  // is in use, not another run's.
  files_.AddFile("/in/5.MSG", "TO: bob@example.com\r\n");
  files_.FailNext(fakes::OpKind::kOpen, err::kLocked);
  files_.FailNext(fakes::OpKind::kOpen, err::kLocked);
  outcome = ConvertNow(files_, random_, "/in", "/out", "5.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.error.Code(), err::kLocked);
  EXPECT_EQ(outcome.not_taken, NotTaken::kInUse) << files_.TraceText();
  EXPECT_TRUE(files_.Exists("/in/5.MSG"));

  // A program that locked bytes of the message (Windows refuses the read then): in use as
  // well, never a message that ends early.
  files_.AddFile("/in/6.MSG", "TO: bob@example.com\r\n");
  files_.FailNext(fakes::OpKind::kRead, err::kLocked);
  outcome = ConvertNow(files_, random_, "/in", "/out", "6.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.error.Code(), err::kLocked);
  EXPECT_EQ(outcome.error.Operation(), "read");
  EXPECT_EQ(outcome.error.Name(), "6.MSG");
  EXPECT_EQ(outcome.not_taken, NotTaken::kInUse);
  EXPECT_TRUE(files_.Exists("/in/6.MSG"));

  // A name gone since it was listed: somebody took the message (with two runs on one
  // directory, the other run), so it is left alone, like one that run still holds.
  outcome = ConvertNow(files_, random_, "/in", "/out", "2.MSG");
  EXPECT_EQ(outcome.status, FileStatus::LeftAlone);
  EXPECT_EQ(outcome.not_taken, NotTaken::kGone);
  EXPECT_FALSE(FailedForGood(outcome));

  // Replaced between the open and the check that the name still leads to the file opened:
  // what was listed is gone, and the new file is the next run's.
  files_.AddFile("/in/5.MSG", "TO: bob@example.com\r\n");
  files_.BeforeNext(fakes::OpKind::kTakeLease, [](FakeFileSystem& files) {
    files.ReplaceFile("/in/5.MSG", "TO: carol@example.com\r\n");
  });
  outcome = ConvertNow(files_, random_, "/in", "/out", "5.MSG");
  EXPECT_EQ(outcome.status, FileStatus::LeftAlone);
  EXPECT_EQ(outcome.not_taken, NotTaken::kGone);
  EXPECT_EQ(files_.ReadFile("/in/5.MSG"), "TO: carol@example.com\r\n");
  EXPECT_TRUE(Contents(files_, "/out").empty());

  // A failure of the message's own: the next run meets it again.
  files_.AddSymlink("/in/3.MSG", "/in/1.MSG");
  outcome = ConvertNow(files_, random_, "/in", "/out", "3.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.not_taken, NotTaken::kNo);
  EXPECT_TRUE(FailedForGood(outcome));
  EXPECT_EQ(files_.OpenHandles(), 0u);
}

// A message whose file refuses its removal (Windows' read-only attribute) is never moved: no
// export is written for it, it stays as it was, failed with 5, and a preview says the same.
// One that stays anyway, for what it holds, is left alone as any other.
TEST_F(ConvertFileTable, AMessageWhoseRemovalIsRefusedStaysWithNothingPublished) {
  struct Case {
    const char* what;
    bool strip;
    std::string message;
    FileStatus status;
  };
  const Case cases[] = {
      {"converted", false, "TO: Bob bob@example.com\r\nbody\r\n", FileStatus::OpenFailed},
      {"moved unchanged", false, "TO: INTERNET: bob@example.com\r\n", FileStatus::OpenFailed},
      {"stripped", true, "FROM: INTERNET: carol@example.com\r\n", FileStatus::OpenFailed},
      {"local mail", false, "TO: Bob\r\nbody\r\n", FileStatus::LeftAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddDirectory("/in");
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", c.message);
    files.SetReadOnlyAttribute("/in/1.MSG");
    const std::string tree = files.Tree();
    const Preview preview = PreviewNow(files, "/in", "1.MSG", c.strip);
    EXPECT_EQ(preview.status, c.status);
    EXPECT_EQ(preview.error.Code(),
              c.status == FileStatus::OpenFailed ? err::kAccessDenied : err::kNone);
    ScriptedRandom random;
    const Outcome outcome = c.strip ? StripNow(files, random, "/in", "1.MSG")
                                    : ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == FileStatus::OpenFailed) {
      EXPECT_EQ(outcome.error.Code(), err::kAccessDenied);
      EXPECT_EQ(outcome.error.Text(), "Access Denied");
      EXPECT_TRUE(FailedForGood(outcome));
    }
    EXPECT_EQ(files.CountOf(fakes::OpKind::kRename), 0u) << files.TraceText();
    EXPECT_EQ(Contents(files, "/in"), (std::map<std::string, std::string>{{"1.MSG", c.message}}));
    EXPECT_TRUE(Contents(files, "/out").empty());
    EXPECT_EQ(files.Tree(), tree) << "nothing is left of the run";
    EXPECT_EQ(files.OpenHandles(), 0u);
  }
}

// --- The export's name -----------------------------------------------------------------

class ExportName : public ConvertFileTable {
 protected:
  // kExport is exactly what converting kMessage gives, and the tests below rely on the pair: they
  // place kExport, or text of the same length, under the name the export wants. Change one and the
  // other has to follow.
  static constexpr const char* kMessage = "TO: Bob bob@example.com\r\nbody\r\n";
  static constexpr const char* kExport = "To: INTERNET: bob@example.com\r\nbody\r\n";
};

TEST_F(ExportName, OwnNameTakenByAnotherMessage) {
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/out/-1.MSG", "an earlier, different message\r\n");
  // A drawn number becomes the whole name after the "-", without the .MSG ending: 4711000 gives
  // -4711000. Scripting the draw makes the fallback name predictable.
  random_.ScriptNames({4711000});
  const Outcome outcome = ConvertNow(files_, random_, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::Converted);
  EXPECT_EQ(Contents(files_, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", "an earlier, different message\r\n"},
                                                {"-4711000", kExport}}));
  EXPECT_TRUE(Contents(files_, "/in").empty());
}

TEST_F(ExportName, SevenDigitNameTakenToo) {
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/out/-1.MSG", "first\r\n");
  files_.AddFile("/out/-4711000", "second\r\n");
  files_.AddDirectory("/out/-4711001");
  // The first number meets a file and the second a directory, both of which count as taken, so
  // only the third, 4711002, is used. Exactly three draws means that one number is spent on each
  // attempt.
  random_.ScriptNames({4711000, 4711001, 4711002});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(random_.NameDraws(), 3);
  EXPECT_EQ(Contents(files_, "/out"),
            (std::map<std::string, std::string>{
                {"-1.MSG", "first\r\n"}, {"-4711000", "second\r\n"}, {"-4711002", kExport}}));
  // Asked for separately because the listing compared above does not include directories.
  EXPECT_TRUE(files_.Exists("/out/-4711001"));
}

TEST_F(ExportName, AnEarlierRunThatDiedAfterPublishingDeliveredItAlready) {
  // An earlier run published the export and was killed before it removed the message: its
  // journal tells the next run so, which only removes the message.
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddDirectory("/out");
  testing::CrashAfterPublishing(files_, "/out");
  [[maybe_unused]] const Outcome killed = ConvertNow(files_, random_, "/in", "/out", "1.MSG");
  files_.Kill();
  ASSERT_EQ(files_.ReadFile("/out/-1.MSG"), kExport);
  EXPECT_EQ(
      run::testing::RunOnce(files_, random_, run::testing::Conversion("/in", "/out")).problems,
      std::vector<std::string>{});
  EXPECT_EQ(random_.NameDraws(), 0);
  EXPECT_EQ(Contents(files_, "/out"), (std::map<std::string, std::string>{{"-1.MSG", kExport}}));
  EXPECT_TRUE(Contents(files_, "/in").empty());
}

// Guards the comparison of an existing export at both ends. kExport has 37 bytes; the first file
// here stops after 31 of them and the second goes on to 43. A comparison over the shorter length
// alone would take either for a delivery and remove a message that was never exported.
TEST_F(ExportName, AnExportThatIsOnlyAPrefixOfOursIsAnotherMessage) {
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/out/-1.MSG", "To: INTERNET: bob@example.com\r\n");
  random_.ScriptNames({1000000});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(files_.ReadFile("/out/-1000000"), kExport);
  EXPECT_EQ(files_.ReadFile("/out/-1.MSG"), "To: INTERNET: bob@example.com\r\n");

  // And one that goes on after our bytes.
  files_.AddFile("/in/2.MSG", kMessage);
  files_.AddFile("/out/-2.MSG", std::string(kExport) + "more\r\n");
  // With 1000000 above, this covers the smallest and the largest number of seven digits.
  random_.ScriptNames({9999999});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "2.MSG").status, FileStatus::Converted);
  EXPECT_EQ(files_.ReadFile("/out/-9999999"), kExport);
}

TEST_F(ExportName, UnchangedMessageWhoseExportExistsAlready) {
  const std::string marked = "TO: INTERNET: bob@example.com\r\nbody\r\n";
  files_.AddFile("/in/1.MSG", marked);
  // Somebody linked the message under its "-" name: the message's own file is never its
  // delivery, so the export is a file of its own under random digits.
  files_.AddLink("/in/1.MSG", "/out/-1.MSG");
  random_.ScriptNames({1000000});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "1.MSG").status, FileStatus::MovedUnchanged);
  EXPECT_EQ(Contents(files_, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", marked}, {"-1000000", marked}}));
  EXPECT_NE(files_.Facts("/out/-1.MSG")->id, files_.Facts("/out/-1000000")->id);
  EXPECT_TRUE(Contents(files_, "/in").empty());

  files_.AddFile("/in/2.MSG", marked);
  files_.AddFile("/out/-2.MSG", "other\r\n");
  random_.ScriptNames({2000000});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "2.MSG").status, FileStatus::MovedUnchanged);
  EXPECT_EQ(files_.ReadFile("/out/-2.MSG"), "other\r\n");
  EXPECT_EQ(files_.ReadFile("/out/-2000000"), marked);
}

// The injected failure is placed by counting opens, so it depends on the order in which the
// conversion makes them. If an open is added or moved before that of the existing export, the skip
// count must change with it, or the failure hits the wrong file.
TEST_F(ExportName, AnExistingExportThatCannotBeReadIsNeverReplaced) {
  // Of our size, so only its mark and bytes could tell; they cannot be read, so it is not
  // provably ours: it stays as it is, and the message goes under random digits.
  const std::string existing(std::string(kExport).size(), 'x');
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/out/-1.MSG", existing);
  // The opens: the try of the work directory's file system, the message, then the export.
  files_.FailNext(fakes::OpKind::kOpen, err::kAccessDenied, /*skip=*/2);
  random_.ScriptNames({3000000});
  const Outcome outcome = ConvertNow(files_, random_, "/in", "/out", "1.MSG");
  // The refused open concerns the earlier export, not the message, so it only costs the preferred
  // name: the outcome is a normal conversion.
  EXPECT_EQ(outcome.status, FileStatus::Converted);
  EXPECT_EQ(Contents(files_, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", existing}, {"-3000000", kExport}}));
  EXPECT_FALSE(files_.Exists("/in/1.MSG"));
  EXPECT_EQ(files_.OpenHandles(), 0u);
}

// The same setup as the test before, but the existing file can be read. An equal length of 37
// bytes is not enough to take it for a delivery.
TEST_F(ExportName, AnExistingExportOfOurSizeWithOtherBytesIsAnotherMessage) {
  const std::string existing(std::string(kExport).size(), 'x');
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/out/-1.MSG", existing);
  random_.ScriptNames({5555555});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(Contents(files_, "/out"),
            (std::map<std::string, std::string>{{"-1.MSG", existing}, {"-5555555", kExport}}));
}

// The link leads to a file with exactly the bytes of our export, the most tempting case for taking
// it as delivered. The link counts as a taken name all the same, so the message is exported under
// drawn digits.
TEST_F(ExportName, SymbolicLinkUnderTheOwnNameIsATakenName) {
  files_.AddFile("/in/1.MSG", kMessage);
  files_.AddFile("/elsewhere", kExport);
  files_.AddSymlink("/out/-1.MSG", "/elsewhere");
  random_.ScriptNames({3000000});
  EXPECT_EQ(ConvertNow(files_, random_, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  EXPECT_EQ(files_.ReadFile("/out/-3000000"), kExport);
  // The file behind the link must come through unchanged: nothing may be written through the name
  // in the output directory.
  EXPECT_EQ(files_.ReadFile("/elsewhere"), kExport);
}

}  // namespace
}  // namespace mailmend::convert
