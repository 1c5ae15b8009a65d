// The journal's records as the recovery reads them back: whole records only, whatever a
// crash cut short or a disk garbled, names of any bytes; the names of a journal's files; and
// a journal giving way to a new one.
#include "convert/journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "convert/convert_test_support.h"
#include "fakes/fake_file_system.h"

namespace mailmend::convert {
namespace {

const JournalId kId{0x0123456789abcdefull};

std::vector<Intent> Intents() {
  return {
      {.move = 1, .name = "00001.MSG", .size = 1234, .hash = 0xfeedfacecafebeefull},
      // Names may hold any byte but "/" and NUL: blanks, colons, line ends, digits first.
      {.move = 2, .name = "a b:c\nd 12:3", .size = 0, .hash = 0},
      {.move = 17, .name = "\x1b[31m\xff", .size = 1, .hash = 1},
  };
}

std::string Journal(const std::vector<Intent>& intents) {
  std::string bytes = HeaderRecord(kId);
  for (const Intent& intent : intents) {
    bytes += IntentRecord(intent);
  }
  return bytes;
}

TEST(JournalRecords, EveryWholeRecordIsReadBackAsItWasWritten) {
  const JournalContents read = ReadJournal(Journal(Intents()), kId);
  EXPECT_TRUE(read.header);
  EXPECT_EQ(read.intents, Intents());
}

TEST(JournalRecords, ARecordCutShortAnywhereIsNotRead) {
  // A crash can leave any prefix of what was written: the records before the cut are read,
  // the one cut is not, whatever byte the cut falls on.
  const std::vector<Intent> intents = Intents();
  const std::string whole = Journal(intents);
  std::vector<std::size_t> ends = {HeaderRecord(kId).size()};
  for (const Intent& intent : intents) {
    ends.push_back(ends.back() + IntentRecord(intent).size());
  }
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    const JournalContents read = ReadJournal(whole.substr(0, cut), kId);
    EXPECT_EQ(read.header, cut >= ends[0]);
    std::size_t whole_records = 0;
    while (whole_records < intents.size() && ends[whole_records + 1] <= cut) {
      ++whole_records;
    }
    EXPECT_EQ(
        read.intents,
        std::vector<Intent>(intents.begin(), intents.begin() + static_cast<long>(whole_records)));
  }
}

TEST(JournalRecords, AGarbledByteEndsTheReadingAtItsRecord) {
  const std::vector<Intent> intents = Intents();
  const std::string whole = Journal(intents);
  const std::size_t second = HeaderRecord(kId).size() + IntentRecord(intents[0]).size();
  for (std::size_t at = second; at < second + IntentRecord(intents[1]).size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string garbled = whole;
    garbled[at] = static_cast<char>(garbled[at] ^ 0x01);
    const JournalContents read = ReadJournal(garbled, kId);
    // Never a record that was not written; at most the first, before the garbled one.
    ASSERT_LE(read.intents.size(), 1u);
    if (!read.intents.empty()) {
      EXPECT_EQ(read.intents[0], intents[0]);
    }
  }
}

TEST(JournalRecords, AnotherJournalsHeaderOrNoneHoldsNothing) {
  const std::string whole = Journal(Intents());
  EXPECT_FALSE(ReadJournal(whole, JournalId{kId.value + 1}).header);
  EXPECT_TRUE(ReadJournal(whole, JournalId{kId.value + 1}).intents.empty());
  EXPECT_FALSE(ReadJournal("", kId).header);
  EXPECT_TRUE(ReadJournal(whole.substr(HeaderRecord(kId).size()), kId).intents.empty());
  // Zeros where a cut back journal had records, as a file may read after a crash.
  EXPECT_EQ(ReadJournal(HeaderRecord(kId) + std::string(64, '\0'), kId).intents.size(), 0u);
}

TEST(JournalNames, OnlyTheExactNamesOfAJournalAreItsFiles) {
  using Kind = WorkName::Kind;
  const struct {
    std::string name;
    std::optional<Kind> kind;
    std::uint64_t move = 0;
  } cases[] = {
      {JournalName(kId), Kind::kJournal},
      {ClaimName(kId), Kind::kClaim},
      {TemporaryName(kId, 0), Kind::kTemporary, 0},
      {TemporaryName(kId, 123), Kind::kTemporary, 123},
      {AsideName(kId, 7), Kind::kAside, 7},
      {".j0123456789abcde", std::nullopt},    // 15 digits
      {".j0123456789abcdef0", std::nullopt},  // 17
      {".j0123456789ABCDEF", std::nullopt},   // not as written
      {".t0123456789abcdef", std::nullopt},   // no move
      {".t0123456789abcdef-", std::nullopt},
      {".t0123456789abcdef-07", std::nullopt},  // not as written
      {".a0123456789abcdef-1x", std::nullopt},
      {".x0123456789abcdef", std::nullopt},
      {".t12", std::nullopt},  // an earlier version's
      {"00001.MSG", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WorkName> read = ReadWorkName(c.name);
    ASSERT_EQ(read.has_value(), c.kind.has_value());
    if (read) {
      EXPECT_EQ(read->kind, *c.kind);
      EXPECT_EQ(read->id, kId);
      EXPECT_EQ(read->move, c.move);
    }
  }
}

// A journal grown past its bound with no move open gives way to a new one, also on a FAT
// through FUSE, where bytes land where they are asked only at a file's end: the next record is
// read back, and nothing of the old journal is left.
TEST(JournalRenewal, ASettledJournalGivesWayToANewOneWrittenOnlyAtItsEnd) {
  fakes::FakeFileSystem files;
  fakes::MountOptions fat;
  fat.rename_noreplace = false;
  fat.file_system_sync_refused = true;
  fat.writes_only_at_end = true;
  files.Mount("/fat", fat);
  files.AddDirectory("/fat/in");
  files.AddDirectory("/fat/out");
  testing::OpenPlaces places(files, "/fat/in", "/fat/out");
  ASSERT_EQ(places.Opened(), platform::err::kNone);
  auto& journal = *places.Output().journal;
  ASSERT_TRUE(journal.Started());
  const JournalId first = journal.Id();
  while (journal.Id() == first) {
    const std::uint64_t move = journal.NewMove();
    ASSERT_LT(move, 100000u) << "never renewed";
    ASSERT_EQ(journal.Record({.move = move, .name = "1.MSG", .size = 1, .hash = 1}),
              platform::err::kNone);
    journal.Resolved(move);
    journal.DropSettledRecords();
  }
  EXPECT_FALSE(files.Exists("/fat/out/.mailmend/" + JournalName(first)));
  EXPECT_FALSE(files.Exists("/fat/in/.mailmend/" + ClaimName(first)));
  EXPECT_TRUE(files.Exists("/fat/in/.mailmend/" + ClaimName(journal.Id())));
  const Intent next{.move = journal.NewMove(), .name = "2.MSG", .size = 2, .hash = 2};
  ASSERT_EQ(journal.Record(next), platform::err::kNone);
  const std::optional<std::string> bytes =
      files.ReadFile("/fat/out/.mailmend/" + JournalName(journal.Id()));
  ASSERT_TRUE(bytes.has_value());
  const JournalContents contents = ReadJournal(*bytes, journal.Id());
  EXPECT_TRUE(contents.header);
  EXPECT_EQ(contents.intents, std::vector<Intent>{next});
}

}  // namespace
}  // namespace mailmend::convert
