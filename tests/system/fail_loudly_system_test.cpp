// The real binary as a new sysop meets it: command lines right and wrong, the preview, a
// reader of the transcript that goes away, a file-size limit, directories that are not
// there, and names that hold a newline or an escape.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fakes/golden_text.h"
#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

// Everything a change could touch in a tree: names (hidden ones too), kinds, bytes, modes
// and times of change, to the nanosecond.
std::map<std::string, std::string> TreeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  std::error_code error;
  // The root itself is not an entry, only what lies below it. Symbolic links to directories are
  // listed but not entered, and an error ends the walk with what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat facts {};
    const std::string path = it->path().string();
    // lstat describes a link and not its target. An entry that vanished during the walk still gets
    // a value, so that it shows up as a difference.
    if (lstat(path.c_str(), &facts) != 0) {
      state[path] = "<gone>";
      continue;
    }
    // The time of status change is included because a program can set the modification time back,
    // but not this one. The access time is left out, since reading the bytes below may itself move
    // it.
    std::string facts_text =
        std::to_string(facts.st_mode) + " " + std::to_string(facts.st_mtim.tv_sec) + "." +
        std::to_string(facts.st_mtim.tv_nsec) + " " + std::to_string(facts.st_ctim.tv_sec) + "." +
        std::to_string(facts.st_ctim.tv_nsec);
    // Only regular files are read: a directory has no bytes to read, and opening a FIFO could
    // block.
    if (S_ISREG(facts.st_mode))
      facts_text += " " + ReadWholeFile(path);
    state[path] = facts_text;
  }
  return state;
}

// Gives each test a temporary tree of its own with an import and an output directory; gtest builds
// a new fixture object for every test, so nothing carries over.
class FailLoudly : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so no test works on an empty
    // root path.
    ASSERT_FALSE(root_.path().empty());
    import_ = SubDir(root_, "in");
    output_ = SubDir(root_, "out");
    // Only the path is set. The file is not created, so its existence later shows that a run wrote
    // it.
    audit_ = root_.path() / "AUDIT.LOG";
  }

  TempDir root_{"mailmend-loudly"};
  fs::path import_;
  fs::path output_;
  fs::path audit_;
};

// ---------------------------------------------------------------------------------------
// Command lines

TEST_F(FailLoudly, CommandLinesEndWithTheirStatusAndSayWhatTheyPassOver) {
  const std::vector<Message> messages = MakeMessages(3, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import_);
  const std::string in = "I=" + import_.string();
  const std::string out = "O=" + output_.string();
  const std::string audit = "A=" + audit_.string();
  const std::string help_hint = "mailmend: 'mailmend --help' tells the options";
  const std::string nothing_named =
      "mailmend: I= is empty, so no import or strip directory is named: nothing was run";
  const std::vector<std::string> usage = fakes::GoldenUsageText(MAILMEND_SOURCE_DIR "/tests");
  ASSERT_FALSE(usage.empty());
  const std::string format = usage.front();
  struct Case {
    const char* what;
    std::vector<std::string> words;
    int status;
    std::vector<std::string> err;
    std::string first_out;  // the first line of standard output; empty for none
    bool touched;           // the run may move messages and write the audit file
  };
  const Case cases[] = {
      {"no words: the usage text", {}, 0, {}, format, false},
      {"--help", {"--help"}, 0, {}, format, false},
      {"-h wins over an option", {"-h", in, audit}, 0, {}, format, false},
      {"--version anywhere", {in, "--version", audit}, 0, {}, "mailmend 0.5.0", false},
      {"--help wins over an unknown switch", {"-x", "--help"}, 0, {}, format, false},
      {"an unknown switch",
       {"-x", in, audit},
       64,
       {"mailmend: unknown option '-x'", help_hint},
       "",
       false},
      {"an unknown long switch after the options",
       {in, audit, "--verbose"},
       64,
       {"mailmend: unknown option '--verbose'", help_hint},
       "",
       false},
      {"-I dir is no option",
       {"-I", import_.string()},
       64,
       {"mailmend: unknown option '-I'", help_hint},
       "",
       false},
      {"a switch holding an escape",
       {"-\x1b[2J"},
       64,
       {"mailmend: unknown option '-\\x1b[2J'", help_hint},
       "",
       false},
      // A key that is no option would have made the run take another course (here a strip
      // run of S=): refused before anything is done.
      {"a longer name is no option",
       {"IMPORT=" + import_.string(), "S=" + import_.string(), audit},
       64,
       {"mailmend: unknown option 'IMPORT=" + import_.string() +
            "': the options are I=, O=, S= and A=",
        help_hint},
       "",
       false},
      {"a key that is no option, beside a right I=",
       {in, "X=foo", out, audit},
       64,
       {"mailmend: unknown option 'X=foo': the options are I=, O=, S= and A=", help_hint},
       "",
       false},
      {"I dir without =",
       {"I", import_.string()},
       64,
       {"mailmend: ignoring 'I'", "mailmend: ignoring '" + import_.string() + "'"},
       format,
       false},
      {"a settle time that is no number",
       {in, "--settle=soon", audit},
       64,
       {"mailmend: '--settle=soon': the settle time is a whole number of seconds, 0 to 86400",
        help_hint},
       "",
       false},
      {"a settle time without its seconds",
       {"--settle", in},
       64,
       {"mailmend: '--settle': the settle time is a whole number of seconds, 0 to 86400",
        help_hint},
       "",
       false},
      {"an empty I=", {"I=", out}, 64, {nothing_named}, format, false},
      {"an empty I= counts first",
       {"I=", in},
       64,
       {"mailmend: ignoring '" + in + "': the first I= counts", nothing_named},
       format,
       false},

      {"only O= and A=", {out, audit}, 64, {}, format, false},
      {"a preview", {"--dry-run", in, out, audit}, 0, {}, "", false},
      {"a preview, short", {in, "-n", out, audit}, 0, {}, "", false},
      {"words passed over, the run goes on",
       {in, "extra", out, audit, "I=/elsewhere", "/bbs/a=b"},
       0,
       {"mailmend: ignoring 'extra'", "mailmend: ignoring 'I=/elsewhere': the first I= counts",
        "mailmend: ignoring '/bbs/a=b'"},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = TreeState(root_.path());
    std::vector<std::string> argv{MAILMEND_BINARY};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const Ended ended = RunToEnd(argv, 60s);
    ASSERT_TRUE(ended.exited) << ended;
    EXPECT_EQ(ended.status, c.status) << ended;
    EXPECT_EQ(SplitLines(ended.err), c.err) << ended;
    const std::vector<std::string> lines = SplitLines(ended.out);
    if (c.words == std::vector<std::string>{"--help"}) {
      // The usage text, then the switches, the statuses and the manual.
      ASSERT_GE(lines.size(), 2u) << ended;
      EXPECT_EQ(lines.back(), "See mailmend(1).") << ended;
      EXPECT_NE(ended.out.find("  -n, --dry-run  "), std::string::npos) << ended;
      EXPECT_NE(ended.out.find("  --settle=SECONDS  "), std::string::npos) << ended;
      EXPECT_NE(ended.out.find("73 no message can be moved"), std::string::npos) << ended;
    }
    if (c.first_out.empty() && c.status == 64) {
      EXPECT_TRUE(lines.empty()) << ended;
    } else if (!c.first_out.empty()) {
      ASSERT_FALSE(lines.empty()) << ended;
      EXPECT_EQ(lines.front(), c.first_out) << ended;
    }
    if (!c.touched) {
      EXPECT_EQ(TreeState(root_.path()), before) << "nothing may be touched\n" << ended;
      EXPECT_FALSE(fs::exists(audit_));
    } else {
      EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_));
      EXPECT_EQ(AuditLines(audit_).size(), 1u);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The preview

// name -> what was or would be done: "convert", "move", "leave", "failed".
// An unset shell variable leaves "O=" empty: the run takes the import directory, as the
// command line's rule has it, and says so where a cron job looks.
TEST_F(FailLoudly, AnEmptyOutputDirectoryIsToldAndTheExportsStayBesideTheMessages) {
  const std::vector<Message> messages = MakeMessages(3, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import_);
  const Ended ended =
      RunToEnd({MAILMEND_BINARY, "I=" + import_.string(), "O=", "A=" + audit_.string()}, 60s);
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 0) << ended;
  EXPECT_EQ(ended.err, "mailmend: O= is empty, so the exports go to the import directory I=" +
                           import_.string() + ", as without O=\n")
      << ended;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, import_));
  EXPECT_TRUE(fs::is_empty(output_));
}

// Words after "--" are never switches: "-n" there is a word passed over, and the run is a
// run, not a preview.
TEST_F(FailLoudly, WordsAfterTheEndOfTheSwitchesAreNoSwitches) {
  const std::vector<Message> messages = MakeMessages(3, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import_);
  const Ended ended = RunToEnd({MAILMEND_BINARY, "--", "-n", "I=" + import_.string(),
                                "O=" + output_.string(), "A=" + audit_.string()},
                               60s);
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 0) << ended;
  EXPECT_EQ(ended.err, "mailmend: ignoring '-n'\n") << ended;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_));
  EXPECT_EQ(AuditLines(audit_).size(), 1u);
}

std::map<std::string, std::string> Decisions(const std::string& out, const std::string& prefix) {
  std::map<std::string, std::string> decisions;
  const std::map<std::string, std::string> words = {
      {"converted", "convert"}, {"moved", "move"}, {"left", "leave"}, {"failed", "failed"},
      {"convert", "convert"},   {"move", "move"},  {"leave", "leave"}};
  for (std::string line : SplitLines(out)) {
    if (line.starts_with(prefix))
      line = line.substr(prefix.size());
    else if (!prefix.empty() && !line.starts_with("failed "))
      continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || !words.contains(line.substr(0, blank)))
      continue;
    std::string rest = line.substr(blank + 1);
    rest = rest.substr(0, rest.find(':'));
    // Random digits cannot be foreseen: the preview says so, the run names them.
    static const std::regex random_run(" as -[0-9]{7}$");
    rest = std::regex_replace(rest, random_run, " as a random -NNNNNNN name");
    decisions[rest] = words.at(line.substr(0, blank));
  }
  return decisions;
}

TEST_F(FailLoudly, APreviewOfEverySampleDirectoryChangesNothingAndDecidesAsTheRun) {
  struct Sample {
    const char* dir;
    bool strip;
  };
  for (const Sample& sample : {Sample{"outmsg", false}, Sample{"inmsg", true}}) {
    SCOPED_TRACE(sample.dir);
    const TempDir root("mailmend-preview");
    ASSERT_FALSE(root.path().empty());
    const fs::path board = root.path() / sample.dir;
    // The run moves messages, so it works on a copy and the samples in the source tree stay as
    // they are.
    fs::copy(fs::path(MAILMEND_SOURCE_DIR) / "samples" / sample.dir, board);
    const fs::path net = SubDir(root, "net");
    const fs::path audit = root.path() / "AUDIT.LOG";
    // A leftover of an interrupted move, which a run clears and a preview leaves.
    WriteBytes((sample.strip ? board : net) / ".mailmend-1-2.tmp", "partial");
    // A strip run gets one directory, S=, and no O=; that is also why its leftover was put beside
    // the messages and not into net.
    std::vector<std::string> words =
        sample.strip ? std::vector<std::string>{"S=" + board.string()}
                     : std::vector<std::string>{"I=" + board.string(), "O=" + net.string()};
    words.push_back("A=" + audit.string());

    // Taken after the leftover was written, so that the comparison also shows whether the preview
    // cleared it.
    const auto before = TreeState(root.path());
    std::vector<std::string> preview{MAILMEND_BINARY, "--dry-run"};
    preview.insert(preview.end(), words.begin(), words.end());
    const Ended previewed = RunToEnd(preview, 60s);
    ASSERT_TRUE(previewed.exited) << previewed;
    EXPECT_EQ(previewed.status, 0) << previewed;
    EXPECT_EQ(previewed.err, "") << previewed;
    EXPECT_EQ(TreeState(root.path()), before) << previewed;
    EXPECT_FALSE(fs::exists(audit));
    const std::vector<std::string> lines = SplitLines(previewed.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Nothing Was Changed: There Were ")) << lines.back();
    // A rewritten line is shown as it would be written.
    for (const std::string& line : lines) {
      if (line.starts_with("would convert ")) {
        EXPECT_NE(line.find(sample.strip ? ": FROM: " : ": To: INTERNET: "), std::string::npos)
            << line;
      }
    }

    // The real run follows on the same tree, which works only in this order: the preview has just
    // been shown to change nothing, while the run moves what the preview must see.
    std::vector<std::string> real{MAILMEND_BINARY};
    real.insert(real.end(), words.begin(), words.end());
    const Ended ran = RunToEnd(real, 60s);
    ASSERT_TRUE(ran.exited) << ran;
    EXPECT_EQ(ran.status, 0) << ran;
    const auto predicted = Decisions(previewed.out, "would ");
    // Two empty maps would be equal too, so without this check the comparison below could pass on
    // a transcript nobody understood.
    EXPECT_FALSE(predicted.empty());
    EXPECT_EQ(predicted, Decisions(ran.out, "")) << previewed.out << "\n" << ran.out;
  }
}

// ---------------------------------------------------------------------------------------
// Writes that fail

TEST_F(FailLoudly, AReaderThatGoesAwayStopsOnlyTheTranscript) {
  // Long names, so that the transcript is far more than a pipe holds: the program meets
  // the closed pipe whatever the timing.
  std::vector<Message> messages = MakeMessages(700, {Kind::kConvert, Kind::kMarked, Kind::kLocal});
  // 700 lines with more than 180 bytes of name each make over 126,000 bytes, against the 65,536 a
  // Linux pipe holds by default. 180 also leaves room below the usual limit of 255 bytes for the
  // name's own end and the "-" of an export.
  for (Message& message : messages)
    message.name = std::string(180, 'n') + message.name;
  WriteMessages(messages, import_);
  // The word after the script becomes $0, so that "$@" is exactly the mailmend command line.
  // PIPESTATUS[0] hands on mailmend's own status; the pipeline's would be that of head.
  std::vector<std::string> argv{"bash", "-c", "\"$@\" | head -1; exit \"${PIPESTATUS[0]}\"",
                                "bash"};
  const std::vector<std::string> words = Mailmend(import_, output_, audit_);
  argv.insert(argv.end(), words.begin(), words.end());
  const Ended ended = RunToEnd(argv, 120s);
  ASSERT_TRUE(ended.exited) << ended;
  // Had the broken pipe killed the program by SIGPIPE, bash would have given 141 here (128 + 13).
  EXPECT_EQ(ended.status, 103) << ended;
  EXPECT_EQ(SplitLines(ended.out).size(), 1u);
  EXPECT_EQ(ended.err,
            "mailmend: the transcript could not be written to standard output (Broken pipe); "
            "the run went on and finished\n");
  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_, &placement));
  // With the three kinds taking turns over 700 messages, 234 are converted and 233 were already
  // marked, together 467; the other 233 are local and stay.
  EXPECT_EQ(placement.exported.size(), 467u);  // every message but the local ones
  const std::vector<std::string> lines = AuditLines(audit_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsAuditLine(lines[0], 700, static_cast<std::uint64_t>(placement.converted)));
}

TEST_F(FailLoudly, AFileSizeLimitFailsTheOneLargeExportAndTheRunGoesOn) {
  std::vector<Message> messages = MakeMessages(4, {Kind::kConvert});
  // The second message is replaced by one made with 40 * 1024, well over the 16,384 bytes the
  // limit allows; it keeps the number 2 so that no two messages share a name.
  messages[1] = MakeMessage(Kind::kConvert, 2, 40 * 1024);
  WriteMessages(messages, import_);
  // bash counts the limit in blocks of 1024 bytes: 16 KiB.
  std::vector<std::string> argv{"bash", "-c", "ulimit -f 16 && exec \"$@\"", "bash"};
  const std::vector<std::string> words = Mailmend(import_, output_, audit_);
  argv.insert(argv.end(), words.begin(), words.end());
  const Ended ended = RunToEnd(argv, 60s);
  ASSERT_TRUE(ended.exited) << ended;  // not ended by SIGXFSZ
  EXPECT_EQ(ended.status, 101) << ended;
  // The failed write must come back as an error (EFBIG, "File too large") that the program can
  // tell; the message names the one file and says that it was not moved.
  EXPECT_EQ(ended.err, "mailmend: Not exported: " + (import_ / messages[1].name).string() +
                           " stays where it was: 31 - General Failure (File too large)\n");
  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_, &placement));
  // The large message is still in the import directory and the three others went out, so the
  // failure in the middle did not end the run.
  EXPECT_EQ(placement.in_place, std::set<std::string>{messages[1].name});
  EXPECT_EQ(placement.converted, 3);
  const Transcript transcript = ParseTranscript(ended.out);
  EXPECT_EQ(transcript.outcome.at(messages[1].name), "failed");
  const std::vector<std::string> lines = AuditLines(audit_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsAuditLine(lines[0], 4, 3));
}

// ---------------------------------------------------------------------------------------
// Directories

TEST_F(FailLoudly, AnImportDirectoryThatCannotBeReadIsToldAndEndsWith66) {
  const fs::path plain = root_.path() / "plain";
  WriteBytes(plain, "not a directory");
  const fs::path locked = SubDir(root_, "locked");
  WriteMessages(MakeMessages(2, {Kind::kConvert}), locked);
  // As root every directory can be read: the unreadable one is tried as nobody.
  std::vector<std::string> as_nobody;
  if (geteuid() == 0) {
    // Takes effect only for the case that carries this prefix; the missing directory and the plain
    // file fail alike for root.
    as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_FALSE(BinaryForEveryone().empty());
    // Nobody must be able to pass through the root directory and also to create the audit file in
    // it, hence the write permission.
    fs::permissions(root_.path(), fs::perms::all);
    fs::permissions(output_, fs::perms::all);
  }
  // Comes after the messages are written: without root rights the test itself could no longer put
  // them there.
  fs::permissions(locked, fs::perms::none);
  struct Case {
    const char* what;
    fs::path dir;
    std::vector<std::string> prefix;
    std::string why;
  };
  const Case cases[] = {
      {"missing", root_.path() / "nosuch", {}, "Path Not Found (No such file or directory)"},
      {"a plain file", plain, {}, "Path Not Found (Not a directory)"},
      {"unreadable", locked, as_nobody, "Access Denied (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case starts without an audit file, so that exactly one line is expected after it. A
    // file left by a run as root might also not be writable for the run as nobody.
    fs::remove(audit_, ignored);
    std::vector<std::string> argv = c.prefix;
    std::vector<std::string> words = Mailmend(c.dir, output_, audit_);
    if (!c.prefix.empty()) {
      words.front() = BinaryForEveryone().string();  // nobody may not reach the build tree
    }
    argv.insert(argv.end(), words.begin(), words.end());
    const Ended ended = RunToEnd(argv, 60s);
    ASSERT_TRUE(ended.exited) << ended;
    EXPECT_EQ(ended.status, 66) << ended;
    EXPECT_EQ(ended.err, "mailmend: I=" + c.dir.string() + ": " + c.why + "\n");
    // The run that found no directory still ends with its summary line and writes its audit line,
    // both with zero counts.
    EXPECT_EQ(ended.out, "There Were 0 Messages Found And 0 Converted.\n");
    const std::vector<std::string> lines = AuditLines(audit_);
    ASSERT_EQ(lines.size(), 1u) << ended;
    EXPECT_TRUE(IsAuditLine(lines[0], 0, 0));
  }
  // The permissions come back first, since an ordinary user could not list the directory
  // otherwise; both messages must still be in it.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(DirectoryContents(locked).size(), 2u);
}

// A mistyped O= must stop a nightly script also on a night with only local mail: the run
// ends with 73 before any message is touched, and so does a preview.
TEST_F(FailLoudly, AnOutputDirectoryThatCannotServeEndsWith73BeforeAnyMessageIsTouched) {
  const fs::path missing = root_.path() / "nosuch";
  const fs::path plain = root_.path() / "plain";
  WriteBytes(plain, "not a directory");
  struct Case {
    const char* what;
    std::vector<Kind> kinds;
    fs::path output;
    bool preview;
    std::string why;
  };
  const Case cases[] = {
      {"messages to move",
       {Kind::kConvert, Kind::kMarked},
       missing,
       false,
       "Path Not Found (No such file or directory)"},
      {"only local mail",
       {Kind::kLocal},
       missing,
       false,
       "Path Not Found (No such file or directory)"},
      {"a plain file", {Kind::kLocal}, plain, false, "Path Not Found (Not a directory)"},
      {"a preview", {Kind::kLocal}, missing, true, "Path Not Found (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The import directory is built anew for each case, because the kinds differ and messages of
    // an earlier case would mix in.
    fs::remove_all(import_);
    fs::create_directories(import_);
    std::error_code ignored;
    fs::remove(audit_, ignored);
    const std::vector<Message> messages = MakeMessages(5, c.kinds);
    WriteMessages(messages, import_);
    // Covers the import directory alone, as a real run may write the audit file elsewhere in the
    // tree.
    const auto before = TreeState(import_);
    std::vector<std::string> argv = Mailmend(import_, c.output, audit_);
    if (c.preview) {
      // The first element is the program, so the switch goes in right after it.
      argv.insert(argv.begin() + 1, "-n");
    }
    const Ended ended = RunToEnd(argv, 60s);
    ASSERT_TRUE(ended.exited) << ended;
    EXPECT_EQ(ended.status, 73) << ended;
    EXPECT_EQ(ended.err, "mailmend: O=" + c.output.string() + ": " + c.why +
                             "; no message can be moved there, so none was touched\n");
    // Told once, not once per message; nothing of the scanned directory was touched.
    EXPECT_EQ(TreeState(import_), before);
    // The program must not create the directory it was pointed at: a mistyped path would then
    // collect the mail unnoticed.
    EXPECT_FALSE(fs::exists(missing));
    // A real run that is refused still leaves its audit line; a preview writes none.
    EXPECT_EQ(AuditLines(audit_).size(), c.preview ? 0u : 1u);
  }
}

// A message that cannot be read is met again every night: it is told on standard error and
// in the status. A message another mailmend holds, or another program is writing, is not.
TEST_F(FailLoudly, AnUnreadableMessageIsToldAndEndsWith101WhatOthersHoldIsNot) {
  // Four messages of one kind, told apart by what is done to them: the first becomes unreadable,
  // the second is locked, the third is open for writing, and the fourth is left alone to show that
  // the run goes on.
  std::vector<Message> messages = MakeMessages(4, {Kind::kConvert});
  WriteMessages(messages, import_);
  const fs::path unreadable = import_ / messages[0].name;
  const fs::path held = import_ / messages[1].name;
  const fs::path written = import_ / messages[2].name;
  // As root every file can be read: the run is made as nobody, who owns the directories.
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Passing through is enough here: the run gets an empty audit path and so has nothing to write
    // in the root directory.
    fs::permissions(root_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Owning both directories lets nobody take messages out of one and put them into the other.
    // The files change hands too, because Linux grants a lease on a file only to its owner or to a
    // process with a special capability.
    for (const fs::path& dir : {import_, output_}) {
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
      for (const auto& entry : fs::directory_iterator(dir)) {
        ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
  }
  fs::permissions(unreadable, fs::perms::none);
  // Another mailmend holds its lock on one; the board has another open for writing.
  const int held_fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  // The lock belongs to this open file, so the run, which opens the message for itself, meets it
  // as a stranger's. It lasts until the descriptor is closed.
  ASSERT_EQ(flock(held_fd, LOCK_EX), 0);
  // Nothing is written through this descriptor; that it is open for writing is what stands in the
  // way of a lease.
  const int writer_fd = open(written.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer_fd, 0);
  std::vector<std::string> words = Mailmend(import_, output_, fs::path());
  if (!argv.empty()) {
    ASSERT_FALSE(BinaryForEveryone().empty());
    words.front() = BinaryForEveryone().string();  // nobody may not reach the build tree
  }
  argv.insert(argv.end(), words.begin(), words.end());

  const Ended ended = RunToEnd(argv, 60s);
  // Closed only after the run has ended, since closing them earlier would release the lock and end
  // the writing.
  close(held_fd);
  close(writer_fd);
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 101) << ended;
  // Standard error holds this one line and nothing else, which also shows that the held message
  // and the one being written were not told there.
  EXPECT_EQ(ended.err, "mailmend: Not read: " + unreadable.string() +
                           " stays where it was: 5 - Access Denied (Permission denied)\n");
  const Transcript transcript = ParseTranscript(ended.out);
  EXPECT_TRUE(transcript.unknown.empty()) << ended;
  EXPECT_EQ(transcript.outcome.at(messages[0].name), "failed");
  EXPECT_EQ(transcript.outcome.at(messages[1].name), "left");
  EXPECT_EQ(transcript.outcome.at(messages[3].name), "converted");
  const std::vector<std::string> lines = SplitLines(ended.out);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("failed " + messages[0].name + ": Access Denied")) << ended;
  EXPECT_TRUE(has("left " + messages[1].name + ": held by another mailmend, which moves it"))
      << ended;
  EXPECT_EQ(transcript.others,
            std::vector<std::string>{"1 message was held by another mailmend, which moves it"});
  // The writer: where a lease could be had it keeps the message from the run (in use, only
  // listed); where not, the run takes it whole, as the writer wrote nothing.
  const std::string& was_written = transcript.outcome.at(messages[2].name);
  // Either outcome is accepted, depending on whether the file system gives leases; "left" or a
  // missing entry is not.
  if (was_written == "failed") {
    EXPECT_TRUE(has("failed " + messages[2].name + ": File Is Already Locked")) << ended;
  } else {
    EXPECT_EQ(was_written, "converted") << ended;
  }
  // The check below reads every message's bytes, which an ordinary user could not do with the
  // permissions taken away.
  fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_));
}

// A message whose "-" name is taken goes out under random digits: the transcript says which.
TEST_F(FailLoudly, AnExportUnderRandomDigitsIsNamedInTheTranscript) {
  // One message is rewritten and one is moved as it is, so both ways into the output directory
  // meet a taken name.
  const std::vector<Message> messages = MakeMessages(2, {Kind::kConvert, Kind::kMarked});
  WriteMessages(messages, import_);
  for (const Message& message : messages) {
    // The bytes differ from the export's, so a file found under this name cannot be mistaken for
    // the message itself.
    WriteBytes(output_ / ("-" + message.name), "another message\r\n");
  }
  const Ended ended = RunToEnd(Mailmend(import_, output_, fs::path()), 60s);
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 0) << ended;
  const Transcript transcript = ParseTranscript(ended.out);
  EXPECT_TRUE(transcript.unknown.empty()) << ended;
  ASSERT_EQ(transcript.exported_as.size(), 2u) << ended;
  for (const Message& message : messages) {
    // The name comes from the transcript and not from a search of the directory: the test proves
    // that a reader can find the export by what was printed.
    const std::string& name = transcript.exported_as.at(message.name);
    EXPECT_EQ(ReadWholeFile((output_ / name).string()), *message.exported) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Names

TEST_F(FailLoudly, NamesWithANewlineOrAnEscapeCanNeitherForgeALineNorSendAControl) {
  std::vector<Message> messages = MakeMessages(3, {Kind::kConvert, Kind::kLocal, Kind::kLocal});
  // Printed raw, this name would break into two lines, the second looking like the report of a
  // message that does not exist.
  messages[0].name = "a\nconverted forged.MSG";
  // ESC ] 0 ; up to BEL sets the window title on common terminals; ESC [ 2 J in the next name
  // clears the screen, and the byte 0x81 lies outside ASCII. A C++ \x escape swallows every hex
  // digit after it, so the character that follows one here must not be such a digit.
  messages[1].name = "\x1b]0;pwned\x07.MSG";
  messages[2].name = "\x1b[2J\x81.MSG";
  WriteMessages(messages, import_);
  const Ended ended = RunToEnd(Mailmend(import_, output_, audit_), 60s);
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 0) << ended;
  std::vector<std::string> lines = SplitLines(ended.out);
  // Three messages and the summary; a newline let through would make it five.
  ASSERT_EQ(lines.size(), 4u) << ended;
  // A directory lists its entries in no fixed order, so the message lines are sorted while the
  // summary stays last. In byte order "[" (0x5b) comes before "]" (0x5d), which puts the third
  // message ahead of the second.
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "converted a\\nconverted forged.MSG",
                       "left \\x1b[2J\\x81.MSG",
                       "left \\x1b]0;pwned\\x07.MSG",
                       "There Were 3 Messages Found And 1 Converted.",
                   }));
  EXPECT_EQ(ended.out.find('\x1b'), std::string::npos);
  // Only the printed form is escaped: on disk the messages are still looked for under their raw
  // names.
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_));

  // On standard error too: here a directory that is not there.
  const fs::path odd = root_.path() / "in\x1b]0;pwned\x07\ndir";
  const Ended missing = RunToEnd(Mailmend(odd, output_, fs::path()), 60s);
  // The escaped form must be the same as in the transcript: \x1b and \x07 in hexadecimal and the
  // newline as \n, all on one line.
  EXPECT_EQ(missing.err, "mailmend: I=" + (root_.path() / "in").string() +
                             "\\x1b]0;pwned\\x07\\ndir: Path Not Found (No such file or "
                             "directory)\n");
}

}  // namespace
}  // namespace mailmend::system_test
