#include "platform/line_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/forwarding_file_system.h"
#include "fs_test_env.h"
#include "platform/error_state.h"
#include "platform/ignore.h"
#include "posix/linux_file_system.h"

namespace mailmend::platform {
namespace {

using fs_testing::FsEnv;
using fs_testing::FsFactory;
using fs_testing::ReadWholeFile;
using fs_testing::WriteNewFile;

const std::string kZ(1, kCtrlZ);

// Whether no line follows, for a file whose look ahead must not fail.
bool AtEnd(LineFile& file) {
  bool at_end = true;
  EXPECT_EQ(file.AtEnd(at_end), err::kNone);
  return at_end;
}

// Full() gives a record with its trailing blanks, so the expected text has to be brought to the
// same width before the two are compared.
std::string Record(const std::string& text) {
  return Fit(text, LineFile::kRecordWidth);
}

// ---------------------------------------------------------------------------------------
// Reading: one table, run on every file system.

struct Line {
  std::string record;  // the record's contents (trailing blanks do not matter)
  // Byte offsets from 0: `start` is the first byte, `text_end` is just after the text, and `end`
  // is just after the line end, where the next line starts. In "one\ntwo\n" the second line is {4,
  // 7, 8}.
  LineFile::Span span;
  // What AtEnd() must answer once this line has been read and before the next Next().
  bool at_end_after;
};

struct ReadCase {
  const char* name;
  std::string bytes;
  std::vector<Line> lines;
};

void PrintTo(const ReadCase& read, std::ostream* out) {
  *out << read.name;
}

// Spans count bytes of the file, not columns of the record. In "a\tb\r\n" the tab is one byte but
// becomes seven blanks, so the record is nine columns long while the span is {0, 3, 5}. With 78
// characters before it, a tab adds two blanks and the record is full at 80; the "zz" behind it is
// skipped, yet still counts in the span: 78 + 1 + 2 = 81, and 83 with the CR LF.
std::vector<ReadCase> ReadCases() {
  // A record that is exactly full, which decides what a Ctrl-Z means. Before the record is full,
  // the mark ends the file and is not consumed: "ab" and a Ctrl-Z give {0, 2, 2}. After 80
  // characters, or in the skipped rest of a longer line, it only ends the line and is consumed:
  // {0, 80, 81}, and reading goes on at 81. In the last case the CR is byte 8191 and the LF byte
  // 8192, so a reader that takes blocks of 8192 bytes gets them in two pieces.
  const std::string x80(80, 'x');
  return {
      {"EmptyFile", "", {}},
      {"HundredCharacterLineKeepsItsFirstEighty",
       std::string(100, 'x') + "\r\nnext\r\n",
       {{x80, {0, 100, 102}, false}, {"next", {102, 106, 108}, true}}},
      {"TabFillsToTheNextMultipleOfEight", "a\tb\r\n", {{"a       b", {0, 3, 5}, true}}},
      {"TabAtAStopAddsAWholeStop",
       "\tx\r\n12345678\ty\r\n",
       {{"        x", {0, 2, 4}, false}, {"12345678        y", {4, 14, 16}, true}}},
      {"TabThatFillsTheRecordStartsTheSkip",
       std::string(78, 'x') + "\tzz\r\nnext",
       {{std::string(78, 'x'), {0, 81, 83}, false}, {"next", {83, 87, 87}, true}}},
      {"BlankLastLine", "a\r\n\r\n", {{"a", {0, 1, 3}, false}, {"", {3, 3, 5}, true}}},
      {"NoFinalLineEnd", "abc\r\ndef", {{"abc", {0, 3, 5}, false}, {"def", {5, 8, 8}, true}}},
      {"CtrlZEndsTheLineAndTheFile", "ab" + kZ + "cd\r\n", {{"ab", {0, 2, 2}, true}}},
      {"CtrlZAtTheStartIsTheEnd", kZ + "abc\r\n", {}},
      {"CtrlZAfterAFullRecordIsConsumed",
       x80 + kZ + "more\r\n",
       {{x80, {0, 80, 81}, false}, {"more", {81, 85, 87}, true}}},
      {"CtrlZEndingASkippedRestIsConsumed",
       std::string(90, 'x') + kZ + "tail",
       {{x80, {0, 90, 91}, false}, {"tail", {91, 95, 95}, true}}},
      {"ExactlyEightyThenCrLf",
       x80 + "\r\nb",
       {{x80, {0, 80, 82}, false}, {"b", {82, 83, 83}, true}}},
      {"LfAloneEndsALine", "one\ntwo\n", {{"one", {0, 3, 4}, false}, {"two", {4, 7, 8}, true}}},
      {"LfAloneEndsASkippedRest",
       std::string(90, 'x') + "\nnext",
       {{x80, {0, 90, 91}, false}, {"next", {91, 95, 95}, true}}},
      {"EmptyLinesOfLfAndCrLf", "\n\r\n", {{"", {0, 0, 1}, false}, {"", {1, 1, 3}, true}}},
      {"LoneCrIsACharacter", "a\rb\r\n", {{"a\rb", {0, 3, 5}, true}}},
      {"CrBeforeCrLfIsACharacter", "a\r\r\nb", {{"a\r", {0, 2, 4}, false}, {"b", {4, 5, 5}, true}}},
      {"CrAtTheEndOfTheFileIsACharacter", "ab\r", {{"ab\r", {0, 3, 3}, true}}},
      {"BytesAbove127AreKept", "\xB3\xC4\xFF\r\n", {{"\xB3\xC4\xFF", {0, 3, 5}, true}}},
      {"CrLfAcrossTheReadWindow",
       std::string(8191, 'y') + "\r\nz",
       {{std::string(80, 'y'), {0, 8191, 8193}, false}, {"z", {8193, 8194, 8194}, true}}},
  };
}

// Combine pairs each file system with each case, so a new row in the table is tested on all of
// them.
class LineFileReading : public ::testing::TestWithParam<std::tuple<FsFactory, ReadCase>> {};

TEST_P(LineFileReading, ReadsRecordsAndSpans) {
  const auto& [factory, read] = GetParam();
  auto env = factory.make();
  FileSystem& files = env->Files();
  const std::string path = env->Path("MSG");
  WriteNewFile(files, path, read.bytes);
  Result errors;
  LineFile file(files, path, false);
  errors = file.Open(Access::kReadWrite, Lock::kExclusive);
  ASSERT_EQ(errors.Code(), err::kNone);
  EXPECT_EQ(AtEnd(file), read.lines.empty());
  for (std::size_t i = 0; i < read.lines.size(); ++i) {
    const Line& line = read.lines[i];
    SCOPED_TRACE(testing::Message() << "line " << i + 1);
    errors = file.Next();
    ASSERT_EQ(errors.Code(), err::kNone);
    EXPECT_EQ(file.record.Full(), Record(line.record));
    EXPECT_EQ(file.CurrentSpan().start, line.span.start);
    EXPECT_EQ(file.CurrentSpan().text_end, line.span.text_end);
    EXPECT_EQ(file.CurrentSpan().end, line.span.end);
    std::string text;
    EXPECT_EQ(file.CurrentLineText(text), err::kNone);
    EXPECT_EQ(text, read.bytes.substr(line.span.start, line.span.text_end - line.span.start));
    EXPECT_EQ(AtEnd(file), line.at_end_after);
    EXPECT_EQ(errors.Code(), err::kNone);
  }
  const std::string before = file.record.Full();
  errors = file.Next();
  EXPECT_EQ(errors.Code(), err::kRecordNotAvailable);
  EXPECT_EQ(errors.Text(), "Record Not Available");
  EXPECT_EQ(errors.Name(), path);
  // Past the end the record is left alone; at a Ctrl-Z it was blanked first.
  const bool stopped_at_mark = read.bytes.find(kCtrlZ, file.CurrentSpan().end) ==
                               static_cast<std::size_t>(file.CurrentSpan().end);
  EXPECT_EQ(file.record.Full(), stopped_at_mark ? Record("") : before);
  errors = file.Close();
  EXPECT_EQ(errors.Code(), err::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFileReading,
    ::testing::Combine(::testing::ValuesIn(fs_testing::FileSystemFactories()),
                       ::testing::ValuesIn(ReadCases())),
    [](const ::testing::TestParamInfo<LineFileReading::ParamType>& param_info) {
      // gtest accepts only letters, digits and underscores here and wants each name once, so names
      // in the tables must be unique and free of other signs.
      return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param).name;
    });

// ---------------------------------------------------------------------------------------
// Appending: one table, run on every file system.

struct AddCase {
  const char* name;
  std::string before;
  std::vector<std::string> records;
  // All bytes of the file after Close(), with what was there before.
  std::string after;
  // A Ctrl-Z inside the file hides what follows it from reading.
  bool reads_back = true;
};

void PrintTo(const AddCase& add, std::ostream* out) {
  *out << add.name;
}

// Ctrl-Z marks at the very end are cut off before the first new line is written, however many
// there are: nine of them vanish, and "a" and "b" follow "x\r\n" directly. A mark with other bytes
// behind it is not at the end and stays. Reading would stop at it and never reach the added "y",
// so that case is not read back.
std::vector<AddCase> AddCases() {
  return {
      {"AllBlankRecordWritesOnlyCrLf", "", {std::string(80, ' ')}, "\r\n"},
      {"TrailingBlanksAreDropped", "x\r\n", {"abc     "}, "x\r\nabc\r\n"},
      {"LeadingBlanksAreKept", "", {"  lead"}, "  lead\r\n"},
      {"FirstLineReplacesAClosingCtrlZ", "x\r\n" + kZ, {"new"}, "x\r\nnew\r\n"},
      {"ClosingCtrlZPaddingIsDroppedEntirely",
       "x\r\n" + std::string(9, kCtrlZ),
       {"a", "b"},
       "x\r\na\r\nb\r\n"},
      {"CtrlZInsideTheFileStays", "x" + kZ + "\r\n", {"y"}, "x" + kZ + "\r\ny\r\n", false},
      {"LinesFollowEachOther", "", {"one", "two", "three"}, "one\r\ntwo\r\nthree\r\n"},
  };
}

class LineFileAdding : public ::testing::TestWithParam<std::tuple<FsFactory, AddCase>> {};

TEST_P(LineFileAdding, AppendsLines) {
  const auto& [factory, add] = GetParam();
  auto env = factory.make();
  FileSystem& files = env->Files();
  const std::string path = env->Path("AUDIT");
  WriteNewFile(files, path, add.before);
  Result errors;
  LineFile file(files, path, true);
  errors = file.Open(Access::kReadWrite, Lock::kExclusive);
  ASSERT_EQ(errors.Code(), err::kNone);
  for (const auto& text : add.records) {
    file.record = text;
    errors = file.Add();
    EXPECT_EQ(errors.Code(), err::kNone);
  }
  errors = file.Close();
  EXPECT_EQ(ReadWholeFile(files, path), add.after);
  if (!add.reads_back) {
    return;
  }
  // What was added reads back as lines.
  errors = file.Open(Access::kReadWrite, Lock::kExclusive);
  std::vector<std::string> read_back;
  while (!AtEnd(file)) {
    errors = file.Next();
    ASSERT_EQ(errors.Code(), err::kNone);
    read_back.push_back(file.record.Contents());
  }
  ASSERT_GE(read_back.size(), add.records.size());
  for (std::size_t i = 0; i < add.records.size(); ++i) {
    EXPECT_EQ(read_back[read_back.size() - add.records.size() + i], Clip(add.records[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineFileAdding,
                         ::testing::Combine(::testing::ValuesIn(fs_testing::FileSystemFactories()),
                                            ::testing::ValuesIn(AddCases())),
                         [](const ::testing::TestParamInfo<LineFileAdding::ParamType>& param_info) {
                           return std::get<0>(param_info.param).name + "_" +
                                  std::get<1>(param_info.param).name;
                         });

// ---------------------------------------------------------------------------------------
// The rest runs on the real file system in a temporary directory.

class LineFileTest : public ::testing::Test {
 protected:
  LineFileTest() : env_(fs_testing::MakePosixEnv()), files_(env_->Files()) {}

  std::string Path(const std::string& relative) const { return env_->Path(relative); }
  void Write(const std::string& relative, const std::string& bytes) {
    WriteNewFile(files_, Path(relative), bytes);
  }
  std::string Read(const std::string& relative) { return ReadWholeFile(files_, Path(relative)); }
  bool Exists(const std::string& relative) {
    FileInfo info;
    return files_.StatPath(Path(relative), info) == err::kNone;
  }
  void ExpectError(ErrorCode code, const std::string& file) {
    EXPECT_EQ(errors_.Code(), code);
    EXPECT_EQ(errors_.Text(), ErrorTextFor(code));
    EXPECT_EQ(errors_.Name(), file);
  }

  std::unique_ptr<FsEnv> env_;
  FileSystem& files_;
  Result errors_;
};

TEST_F(LineFileTest, RestartsAtTheStartOrAtAPosition) {
  Write("M", "l1\r\nl2\r\nl3\r\n");
  LineFile file(files_, Path("M"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l2");
  errors_ = file.SetToStart();
  EXPECT_FALSE(AtEnd(file));
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l1");
  errors_ = file.SetToPosition(0);  // changes nothing
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l2");
  errors_ = file.SetToPosition(9);  // 1-based: the "l3" line starts at byte 9
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l3");
  EXPECT_EQ(file.CurrentSpan().start, 8u);
  errors_ = file.SetToPosition(2);  // in the middle of a line
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "1");
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l2");
  EXPECT_EQ(errors_.Code(), err::kNone);
}

TEST_F(LineFileTest, AFailedNextKeepsThePendingRestart) {
  Write("M", "l1\r\nl2\r\n");
  LineFile file(files_, Path("M"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  errors_ = file.SetToPosition(100);
  EXPECT_TRUE(AtEnd(file));
  errors_ = file.Next();
  ExpectError(err::kRecordNotAvailable, Path("M"));
  EXPECT_EQ(file.record.Contents(), "l1");
  errors_ = file.Next();  // still aimed past the end
  EXPECT_EQ(errors_.Code(), err::kRecordNotAvailable);
  errors_ = file.SetToStart();
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l1");
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "l2");
}

TEST_F(LineFileTest, AtEndRightAfterARestartLooksAtTheFirstByte) {
  Write("Z", kZ + "hidden\r\n");
  LineFile file(files_, Path("Z"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.SetToStart();
  EXPECT_TRUE(AtEnd(file));
  errors_ = file.SetToPosition(2);
  EXPECT_FALSE(AtEnd(file));
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "hidden");
}

TEST_F(LineFileTest, ALongLineIsKeptWholeInItsText) {
  const std::string line(20000, 'q');
  Write("LONG", line + "\r\nshort\r\n");
  LineFile file(files_, Path("LONG"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  EXPECT_EQ(file.record.Full(), std::string(80, 'q'));
  std::string text;
  ASSERT_EQ(file.CurrentLineText(text), err::kNone);
  EXPECT_EQ(text, line);
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "short");
  EXPECT_EQ(file.CurrentSpan().start, 20002u);
}

// Counts the bytes a reader takes from the file system.
class CountingFileSystem : public fs_testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                std::size_t& got) override {
    Result read = inner_.ReadAt(file, offset, buffer, got);
    // Counts what was delivered, not the size of the buffer that was offered, so a short read at
    // the end of the file adds only its real bytes.
    bytes_read += got;
    return read;
  }
  std::size_t bytes_read = 0;
};

TEST_F(LineFileTest, ReadsOnlyWhatItNeedsOfALargeFile) {
  std::string big;
  while (big.size() < 1'000'000) {
    big += "a line of a large message file\r\n";
  }
  Write("BIG", big);
  CountingFileSystem counting(files_);
  LineFile file(counting, Path("BIG"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  for (int i = 0; i < 3; ++i) {
    errors_ = file.Next();
    EXPECT_FALSE(AtEnd(file));
  }
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_LE(counting.bytes_read, 16u * 1024);
  // Appending looks only at the end for Ctrl-Z padding.
  counting.bytes_read = 0;
  file.record = "appended";
  errors_ = file.Add();
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_LE(counting.bytes_read, 16u * 1024);
  errors_ = file.Close();
}

TEST_F(LineFileTest, AddAfterReadingAppendsAtTheEnd) {
  Write("A", "one\r\ntwo\r\n");
  LineFile file(files_, Path("A"), true);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  file.record = "three";
  errors_ = file.Add();
  EXPECT_EQ(errors_.Code(), err::kNone);
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "two");
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "three");
  EXPECT_TRUE(AtEnd(file));
  errors_ = file.Close();
  EXPECT_EQ(Read("A"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(LineFileTest, EmptyTruncatesAndLaterLinesStartTheFile) {
  Write("A", "old\r\nlines\r\n");
  LineFile file(files_, Path("A"), true);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  errors_ = file.Empty();
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_TRUE(AtEnd(file));
  file.record = "fresh";
  errors_ = file.Add();
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "fresh");
  errors_ = file.Close();
  EXPECT_EQ(Read("A"), "fresh\r\n");
}

TEST_F(LineFileTest, WritingNeedsWriteAccess) {
  Write("R", "keep\r\n");
  LineFile file(files_, Path("R"), true);
  errors_ = file.Open(Access::kRead, Lock::kExclusive);
  ASSERT_EQ(errors_.Code(), err::kNone);
  file.record = "more";
  errors_ = file.Add();
  ExpectError(err::kAccessDenied, Path("R"));
  errors_ = file.Empty();
  ExpectError(err::kAccessDenied, Path("R"));
  errors_ = file.Next();
  EXPECT_EQ(file.record.Contents(), "keep");
  errors_ = file.Close();
  EXPECT_EQ(Read("R"), "keep\r\n");
}

// Writes part of what it is given, then reports a full disk.
class FillingFileSystem : public fs_testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Lets half of the bytes through, so that a failed write leaves something to clear away. If the
  // 24 characters below and their CR LF go out in one write, 13 of the 26 bytes reach the file. A
  // real error of the inner write is passed on instead of the full disk.
  Result WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) override {
    Result written = inner_.WriteAt(file, offset, bytes.first(bytes.size() / 2));
    return written.Failed() ? written : Result(err::kDiskFull);
  }
};

TEST_F(LineFileTest, AFailedAddLeavesNoFragmentBehind) {
  Write("A", "one\r\n" + kZ);
  FillingFileSystem full(files_);
  LineFile file(full, Path("A"), true);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  errors_ = file.Next();
  file.record = "a line that does not fit";
  errors_ = file.Add();
  ExpectError(err::kDiskFull, Path("A"));
  EXPECT_TRUE(AtEnd(file));
  errors_ = file.Close();
  EXPECT_EQ(Read("A"), "one\r\n");
}

TEST_F(LineFileTest, CreateMakesANewEmptyFileAndLeavesItClosed) {
  LineFile file(files_, Path("NEW"), true);
  errors_ = file.Create();
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(Read("NEW"), "");
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_TRUE(AtEnd(file));
}

TEST_F(LineFileTest, CreateNeverTruncatesATakenName) {
  Write("AUDIT", "history\r\n");
  LineFile file(files_, Path("AUDIT"), true);
  errors_ = file.Create();
  ExpectError(err::kFileExists, Path("AUDIT"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(Read("AUDIT"), "history\r\n");
}

TEST_F(LineFileTest, CreateIsRefusedWithoutTheCreateAttribute) {
  LineFile file(files_, Path("MSG"), false);
  errors_ = file.Create();
  ExpectError(err::kNoCreateAttribute, Path("MSG"));
  EXPECT_FALSE(Exists("MSG"));
}

TEST_F(LineFileTest, MissingFileAndMissingDirectory) {
  LineFile file(files_, Path("MISSING"), true);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  ExpectError(err::kFileNotFound, Path("MISSING"));
  EXPECT_FALSE(file.IsOpen());
  errors_ = file.Remove();
  ExpectError(err::kFileNotFound, Path("MISSING"));
  LineFile elsewhere(files_, Path("NODIR/MSG"), true);
  errors_ = elsewhere.Open(Access::kReadWrite, Lock::kExclusive);
  ExpectError(err::kPathNotFound, Path("NODIR/MSG"));
  errors_ = elsewhere.Create();
  ExpectError(err::kPathNotFound, Path("NODIR/MSG"));
}

TEST_F(LineFileTest, EveryOperationButOpenCreateRemoveAndNameOfNeedsAnOpenFile) {
  struct Operation {
    const char* name;
    std::function<Result(LineFile&)> run;
    // What the failure says was asked.
    const char* operation;
  };
  const Operation operations[] = {
      {"Empty", [](LineFile& f) { return f.Empty(); }, "truncate"},
      {"Close", [](LineFile& f) { return f.Close(); }, "close"},
      {"Release", [](LineFile& f) { return f.Release(); }, "release"},
      {"SetToStart", [](LineFile& f) { return f.SetToStart(); }, "seek"},
      {"SetToPosition", [](LineFile& f) { return f.SetToPosition(1); }, "seek"},
      {"Next", [](LineFile& f) { return f.Next(); }, "read"},
      {"AtEnd",
       [](LineFile& f) {
         bool at_end = false;
         Result result = f.AtEnd(at_end);
         EXPECT_TRUE(at_end);
         return result;
       },
       "read"},
      {"Add", [](LineFile& f) { return f.Add(); }, "write"},
      {"CurrentLineText",
       [](LineFile& f) {
         std::string text;
         return f.CurrentLineText(text);
       },
       "read"},
      {"Sync", [](LineFile& f) { return f.Sync(); }, "sync"},
  };
  Write("M", "line\r\n");
  LineFile file(files_, Path("M"), true);
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    errors_ = operation.run(file);
    ExpectError(err::kFileNotOpen, Path("M"));
    EXPECT_EQ(errors_.Operation(), operation.operation);
  }
  EXPECT_EQ(Read("M"), "line\r\n");
  EXPECT_EQ(file.NameOf(), Path("M"));
}

TEST_F(LineFileTest, OpenCreateAndRemoveOnAnOpenFileAreRefused) {
  Write("M", "line\r\n");
  LineFile file(files_, Path("M"), true);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  ASSERT_EQ(errors_.Code(), err::kNone);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  ExpectError(err::kFileAlreadyOpen, Path("M"));
  errors_ = file.Create();
  ExpectError(err::kFileAlreadyOpen, Path("M"));
  errors_ = file.Remove();
  ExpectError(err::kFileAlreadyOpen, Path("M"));
  // The file is still open and whole.
  EXPECT_TRUE(file.IsOpen());
  errors_ = file.Next();
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_EQ(file.record.Contents(), "line");
  errors_ = file.Close();
  errors_ = file.Remove();
  EXPECT_EQ(errors_.Code(), err::kNone);
  EXPECT_FALSE(Exists("M"));
}

// A failure of the file system is said of the whole name the file was given, not only of
// the entry the file system was asked for, and keeps the operation the file system said.
TEST_F(LineFileTest, AFailureNamesTheWholeNameAndWhatFailed) {
  FileSystem::DirHandle dir;
  ASSERT_EQ(files_.OpenDirectory(env_->Root(), dir), err::kNone);
  LineFile file(files_, dir, "MISSING", "the/whole/path/MISSING", false);
  const Result opened = file.Open(Access::kRead, Lock::kNone);
  EXPECT_EQ(opened, err::kFileNotFound);
  EXPECT_EQ(opened.Operation(), "open");
  EXPECT_EQ(opened.Name(), "the/whole/path/MISSING");
  EXPECT_EQ(file.Remove().Name(), "the/whole/path/MISSING");
  EXPECT_EQ(files_.CloseDirectory(dir), err::kNone);
}

TEST_F(LineFileTest, ASecondOpenWithASharingModeIsLockedOut) {
  Write("M", "line\r\n");
  LineFile first(files_, Path("M"), false);
  errors_ = first.Open(Access::kReadWrite, Lock::kExclusive);
  ASSERT_EQ(errors_.Code(), err::kNone);
  Result second_errors;
  LineFile second(files_, Path("M"), false);
  second_errors = second.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(second_errors.Code(), err::kLocked);
  EXPECT_FALSE(second.IsOpen());
  second_errors = second.Open(Access::kRead, Lock::kNone);
  EXPECT_EQ(second_errors.Code(), err::kNone);
  second_errors = second.Close();
  errors_ = first.Close();
  second_errors = second.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(second_errors.Code(), err::kNone);
}

TEST_F(LineFileTest, ASymbolicLinkIsNotOpened) {
  Write("TARGET", "elsewhere\r\n");
  env_->MakeSymlink(Path("TARGET"), Path("LINK"));
  LineFile file(files_, Path("LINK"), false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  ExpectError(err::kAccessDenied, Path("LINK"));
}

TEST_F(LineFileTest, NameOfGivesTheFullPathWhileOpen) {
  Write("M", "x\r\n");
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(::chdir(env_->Root().c_str()), 0);
  LineFile file(files_, "M", false);
  EXPECT_EQ(file.NameOf(), "M");
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(errors_.Code(), err::kNone);
  const std::string shown = file.NameOf();
  errors_ = file.Close();
  EXPECT_EQ(::chdir(saved), 0);
  std::free(saved);
  char* real_root = ::realpath(env_->Root().c_str(), nullptr);
  ASSERT_NE(real_root, nullptr);
  EXPECT_EQ(shown, std::string(real_root) + "/M");
  std::free(real_root);
  LineFile whole(files_, Path("M"), false);
  errors_ = whole.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(whole.NameOf(), Path("M"));
}

TEST_F(LineFileTest, TheDestructorClosesAnOpenFile) {
  Write("M", "x\r\n");
  {
    LineFile file(files_, Path("M"), false);
    errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
    ASSERT_TRUE(file.IsOpen());
  }
  // Its lock went with it.
  LineFile again(files_, Path("M"), false);
  errors_ = again.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(errors_.Code(), err::kNone);
}

// ---------------------------------------------------------------------------------------
// Errors that need another process or a changed process: each runs in a child.

// Runs `body` in a child process and returns the codes it reports; `body` returns an empty
// list when the environment does not allow the set-up.
std::vector<int> InChild(const std::function<std::vector<int>()>& body) {
  // Carries the codes as plain ints from child to parent. Both are the same program, so size and
  // byte order agree.
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // A gtest check that fails in the child is recorded in the child's memory only. The body
    // therefore returns what it found and leaves the comparing to the parent.
    const std::vector<int> codes = body();
    const auto bytes = static_cast<ssize_t>(codes.size() * sizeof(int));
    const bool sent = ::write(channel[1], codes.data(), codes.size() * sizeof(int)) == bytes;
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::vector<int> codes;
  int code = 0;
  // Ends when the child is gone and the pipe has no writer left. The parent had to close its own
  // writing end first, or this read would wait forever.
  while (::read(channel[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
    codes.push_back(code);
  }
  ::close(channel[0]);
  // Waiting comes after reading, because a child that fills the pipe could not end before someone
  // empties it. A crash or a failed write in the child shows up in the status.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return codes;
}

TEST_F(LineFileTest, AFileLockedByAnotherProcessGivesLocked) {
  Write("M", "line\r\n");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string path = Path("M");
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR);
    const char locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    const bool told = ::write(ready[1], &locked, 1) == 1;
    char ignored = 0;
    const bool released = ::read(release[0], &ignored, 1) >= 0;  // ends when the parent closes
    ::_exit(told && released ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  LineFile file(files_, path, false);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  ExpectError(err::kLocked, path);
  EXPECT_EQ(errors_.Text(), "File Is Already Locked");
  EXPECT_FALSE(file.IsOpen());
  errors_ = file.Open(Access::kRead, Lock::kNone);  // takes no lock
  EXPECT_EQ(errors_.Code(), err::kNone);
  errors_ = file.Close();

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  errors_ = file.Open(Access::kReadWrite, Lock::kExclusive);
  EXPECT_EQ(errors_.Code(), err::kNone);
}

TEST_F(LineFileTest, TooManyOpenFiles) {
  Write("M", "line\r\n");
  const std::string path = Path("M");
  const auto codes = InChild([&]() -> std::vector<int> {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return {};
    }
    limit.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return {};
    }
    posix::LinuxFileSystem files;
    Result errors;
    LineFile file(files, path, true);
    // Once before the descriptors run out: the sanitizers' own checks need a few of them.
    errors = file.Open(Access::kReadWrite, Lock::kExclusive);
    errors = file.Close();
    std::vector<int> fillers;
    for (int fd = 0; fillers.size() < 1000 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
      fillers.push_back(fd);
    }
    errors = file.Open(Access::kReadWrite, Lock::kExclusive);
    const int code = NumberOf(errors.Code());
    for (const int fd : fillers) {
      ::close(fd);
    }
    return {code};
  });
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], NumberOf(err::kTooManyOpenFiles));
}

TEST_F(LineFileTest, PermissionDenied) {
  Write("M", "line\r\n");
  // Readable by others on the way, but the file itself only by its owner.
  ASSERT_EQ(::chmod(env_->Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("M").c_str(), 0600), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(Path("M").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(env_->Root().c_str(), 0555), 0);
  }
  const std::string root = env_->Root();
  const auto codes = InChild([&]() -> std::vector<int> {
    // Root is not held back by permissions; an unprivileged user is.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return {};
    }
    posix::LinuxFileSystem files;
    LineFile file(files, root + "/M", true);
    LineFile made(files, root + "/NEW", true);
    std::vector<int> found;
    found.push_back(NumberOf(file.Open(Access::kReadWrite, Lock::kExclusive).Code()));
    found.push_back(NumberOf(file.Remove().Code()));
    found.push_back(NumberOf(made.Create().Code()));
    return found;
  });
  if (codes.empty()) {
    GTEST_SKIP() << "cannot drop to an unprivileged user here";
  }
  EXPECT_EQ(codes, (std::vector<int>{NumberOf(err::kAccessDenied), NumberOf(err::kAccessDenied),
                                     NumberOf(err::kAccessDenied)}));
  ASSERT_EQ(::chmod(env_->Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("M").c_str(), 0644), 0);
  EXPECT_EQ(Read("M"), "line\r\n");
}

// Mounts a small tmpfs on `directory` in a mount namespace of this (child) process only.
bool MountPrivateTmpfs(const std::string& directory, const char* options) {
  // The steps depend on each other. After unshare the mounts may still be shared with the outside,
  // so they are made private before the tmpfs is mounted. Each step runs only if the one before it
  // worked, and the mount vanishes with the child, so nothing has to be unmounted.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options) == 0;
}

TEST_F(LineFileTest, ReadOnlyFileSystemDeniesAccess) {
  env_->MakeDirectory(Path("ro"));
  const std::string dir = Path("ro");
  const auto codes = InChild([&]() -> std::vector<int> {
    if (!MountPrivateTmpfs(dir, "size=1m")) {
      return {};
    }
    const std::string path = dir + "/M";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, "x\r\n", 3) != 3 || ::close(fd) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return {};
    }
    posix::LinuxFileSystem files;
    LineFile file(files, path, true);
    LineFile made(files, dir + "/NEW", true);
    std::vector<int> found;
    found.push_back(NumberOf(file.Open(Access::kReadWrite, Lock::kExclusive).Code()));
    found.push_back(NumberOf(file.Remove().Code()));
    found.push_back(NumberOf(made.Create().Code()));
    // Reading still works.
    found.push_back(NumberOf(file.Open(Access::kRead, Lock::kExclusive).Code()));
    return found;
  });
  if (codes.empty()) {
    GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(codes, (std::vector<int>{NumberOf(err::kAccessDenied), NumberOf(err::kAccessDenied),
                                     NumberOf(err::kAccessDenied), NumberOf(err::kNone)}));
}

TEST_F(LineFileTest, AFullDiskFailsAddWithoutLeavingAFragment) {
  env_->MakeDirectory(Path("small"));
  const std::string dir = Path("small");
  const auto codes = InChild([&]() -> std::vector<int> {
    if (!MountPrivateTmpfs(dir, "size=64k")) {
      return {};
    }
    // An audit file whose last page has room for a part of a line only.
    const std::string audit(4050, 'a');
    const std::string path = dir + "/AUDIT";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, audit.data(), audit.size()) != 4050 || ::close(fd) != 0) {
      return {};
    }
    fd = ::open((dir + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const std::string page(4096, 'f');
    while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
    }
    if (fd < 0 || errno != ENOSPC || ::close(fd) != 0) {
      return {};
    }
    posix::LinuxFileSystem files;
    Result errors;
    LineFile file(files, path, true);
    std::vector<int> found;
    found.push_back(files.FreeSpace(dir) == 1 ? 1 : 0);
    errors = file.Open(Access::kReadWrite, Lock::kExclusive);
    found.push_back(NumberOf(errors.Code()));
    file.record = std::string(80, 'n');
    errors = file.Add();
    found.push_back(NumberOf(errors.Code()));
    Ignore(file.Close(), "the add's failure is what is looked at");
    struct stat facts {};
    found.push_back(::stat(path.c_str(), &facts) == 0 ? static_cast<int>(facts.st_size) : -1);
    return found;
  });
  if (codes.empty()) {
    GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(codes, (std::vector<int>{1, NumberOf(err::kNone), NumberOf(err::kDiskFull), 4050}));
}

}  // namespace
}  // namespace mailmend::platform
