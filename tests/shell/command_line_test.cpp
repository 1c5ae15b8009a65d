#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mailmend::shell {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, SeparatorsAndQuotedParts) {
  struct Case {
    std::string tail;
    Words expected;
  };
  const Case cases[] = {
      {"", {}},
      {"  , ,a,,b  ", {"a", "b"}},             // runs of separators count as one
      {"\"a b\"c", {"a b", "c"}},              // the closing quote ends the word
      {"\"a b\",c", {"a b", "c"}},             //
      {"I=/a\"b c\"d", {"I=/ab c", "d"}},      // a quote inside a word opens a quoted part
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},  // "" inside a quoted part is one "
      {"\"\"\"\"", {"\""}},                    //
      {"x\"\"y", {"x", "y"}},                  // an empty quoted part still ends the word
      {"\"\" a", {"", "a"}},                   // a quoted empty word is a word
      {"a \"b, c", {"a", "b, c"}},             // unclosed: runs to the end
      {"a\"b", {"ab"}},                        //
      {"tab\there", {"tab\there"}},            // only blank and comma separate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitWords(c.tail), c.expected) << "tail [" << c.tail << "]";
  }
}

TEST(LookupOption, WholeTailFirstThenWordsAnyCaseLetter) {
  const std::string tail = " i=/a I=/b";
  const Words words = SplitWords(tail);
  EXPECT_EQ(LookupOption(tail, words, 'I'), "/a");
  EXPECT_EQ(LookupOption(tail, words, 'i'), "/a");
  EXPECT_EQ(LookupOption(tail, words, 'O'), "");
  // Without the leading blank the whole tail is itself a candidate.
  EXPECT_EQ(LookupOption("O=/x I=/y", SplitWords("O=/x I=/y"), 'O'), "/x I=/y");
  // Short or misshapen words match nothing.
  EXPECT_EQ(LookupOption(" I I= =x", SplitWords(" I I= =x"), 'I'), "");
}

using run::Course;

// No course: the usage screen.
constexpr std::nullopt_t kUsageScreen = std::nullopt;

struct SettingsCase {
  const char* name;
  std::string tail;
  Settings expected;
  std::optional<Course> course;
};

void ExpectSettings(const SettingsCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": tail [" + c.tail + "]");
  const Settings got = ReadSettings(c.tail);
  EXPECT_EQ(got.ImportDir, c.expected.ImportDir);
  EXPECT_EQ(got.OutputDir, c.expected.OutputDir);
  EXPECT_EQ(got.StripDir, c.expected.StripDir);
  EXPECT_EQ(got.AuditFileName, c.expected.AuditFileName);
  EXPECT_EQ(ChooseCourse(got), c.course);
}

TEST(ReadSettings, OptionLookupAndCourse) {
  const std::string long_path = "/" + std::string(69, 'd');
  const SettingsCase cases[] = {
      {"empty line", "", {}, kUsageScreen},
      {"O= and A= only", " O=/out A=/audit.log", {"", "/out", "", "/audit.log"}, kUsageScreen},
      {"lower case kept", " i=/bbs/OutMsg", {"/bbs/OutMsg", "", "", ""}, Course::kConversion},
      {"first I= wins", " I=/first I=/second", {"/first", "", "", ""}, Course::kConversion},
      {"empty first I= wins", " I= I=/path", {}, kUsageScreen},
      {"empty I= alone", " I=", {}, kUsageScreen},
      {"comma joins two", " I=/a,O=/b", {"/a", "/b", "", ""}, Course::kConversion},
      {"I= and S=", " I=/in S=/strip", {"/in", "", "/strip", ""}, Course::kConversion},
      {"S= alone", " s=/Mhs/In A=/a", {"", "", "/Mhs/In", "/a"}, Course::kStrip},
      {"no O= default yet", " I=/in", {"/in", "", "", ""}, Course::kConversion},
      {"70 characters kept", " I=" + long_path, {long_path, "", "", ""}, Course::kConversion},
      {"tail without blank", "I=/x O=/y", {"/x O=/y", "/y", "", ""}, Course::kConversion},
      {"tail with blank", " I=/x O=/y", {"/x", "/y", "", ""}, Course::kConversion},
      {"longer names and slash", " IMPORT=/x /I=/y /S=/z", {}, kUsageScreen},
      {"quoted blank", " \"I=/my dir\"", {"/my dir", "", "", ""}, Course::kConversion},
      {"doubled quotes",
       " \"A=/log \"\"x\"\"\" S=/s",
       {"", "", "/s", "/log \"x\""},
       Course::kStrip},
      {"unclosed quote", " S=/s \"A=/my log, old", {"", "", "/s", "/my log, old"}, Course::kStrip},
      {"trailing blanks dropped", "I=/x   ", {"/x", "", "", ""}, Course::kConversion},
      {"leading blanks kept", " \"I= /x\"", {" /x", "", "", ""}, Course::kConversion},
      {"blank value is empty", " \"I=   \"", {}, kUsageScreen},
  };
  for (const SettingsCase& c : cases) {
    ExpectSettings(c);
  }
}

TEST(BuildCommandTail, LeadingBlankAndQuotesWhereNeeded) {
  EXPECT_EQ(BuildCommandTail({}), "");
  const std::vector<std::string> arguments = {"I=/x", "O=/my dir", "A=/a,b", "say \"hi\"", ""};
  EXPECT_EQ(BuildCommandTail(arguments), " I=/x \"O=/my dir\" A=/a,b \"say \"\"hi\"\"\" \"\"");
}

TEST(BuildCommandTail, EachArgumentComesBackAsOneWord) {
  // Empty arguments are kept (as ""), so the words match the arguments one for one.
  const std::vector<std::string> arguments = {"plain", "with blank", "say \"hi\"", "",       "\"",
                                              " ",     "  ",         "trail\"",    "x\"\"y", "\"\"",
                                              "I=/x",  "t\tb",       "\"a b\"c"};
  EXPECT_EQ(SplitWords(BuildCommandTail(arguments)), arguments);
  for (const std::string& argument : arguments) {
    const std::vector<std::string> one = {argument};
    EXPECT_EQ(SplitWords(BuildCommandTail(one)), one) << "[" << argument << "]";
  }
}

TEST(BuildCommandTail, ArgumentsReachTheSettingsWhole) {
  const std::vector<std::string> blank = {"I=/my dir", "o=/Out"};
  Settings settings = ReadSettings(BuildCommandTail(blank));
  EXPECT_EQ(settings.ImportDir, "/my dir");
  EXPECT_EQ(settings.OutputDir, "/Out");

  // A comma separates options inside one argument, as it does in a DOS command tail.
  const std::vector<std::string> comma = {"I=/a,O=/b"};
  settings = ReadSettings(BuildCommandTail(comma));
  EXPECT_EQ(settings.ImportDir, "/a");
  EXPECT_EQ(settings.OutputDir, "/b");

  // A quoted argument is one word even if it looks like a tail of its own.
  const std::vector<std::string> whole = {"I=/x O=/y"};
  settings = ReadSettings(BuildCommandTail(whole));
  EXPECT_EQ(settings.ImportDir, "/x O=/y");
  EXPECT_EQ(settings.OutputDir, "");
}

// The quiet corners the manual tells of: an argument holding a blank keeps its commas, and
// a path with a comma but no blank is given with a blank after it.
TEST(BuildCommandTail, CommasStayInAnArgumentThatHoldsABlank) {
  const struct {
    std::vector<std::string> arguments;
    std::string import_dir;
    std::string output_dir;
  } cases[] = {
      {{"I=/a,b c"}, "/a,b c", ""},
      {{"I=/bbs/a,b "}, "/bbs/a,b", ""},        // the trailing blank is not part of the path
      {{"I=/bbs/a,b"}, "/bbs/a", ""},           // without a blank the comma separates
      {{"I=/bbs/a,O=/net"}, "/bbs/a", "/net"},  // as it does between two options
      {{"I=/a,b c", "O=/x,y "}, "/a,b c", "/x,y"},
  };
  for (const auto& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    const Settings settings = ReadSettings(tail);
    EXPECT_EQ(settings.ImportDir, c.import_dir);
    EXPECT_EQ(settings.OutputDir, c.output_dir);
  }
}

TEST(ReadWords, SwitchesUnknownSwitchesAndWordsPassedOver) {
  struct Case {
    std::vector<std::string> arguments;
    bool help;
    bool version;
    bool preview;
    std::string unknown;
    Words ignored;
    std::string unknown_key = "";
  };
  // arguments, then help, version, preview, the unknown switch, the words passed over and
  // the unknown KEY=value word.
  const Case cases[] = {
      {{}, false, false, false, "", {}},
      {{"I=/in", "O=/out", "S=/s", "A=/a.log"}, false, false, false, "", {}},
      {{"i=/in", "o=/out"}, false, false, false, "", {}},  // lower case: the same options
      {{"--help"}, true, false, false, "", {}},
      {{"-h", "I=/in"}, true, false, false, "", {}},
      {{"I=/in", "--version"}, false, true, false, "", {}},  // wherever it stands
      {{"--dry-run", "I=/in"}, false, false, true, "", {}},
      {{"I=/in", "-n"}, false, false, true, "", {}},
      {{"-x", "I=/in"}, false, false, false, "-x", {}},
      {{"--verbose", "-q"}, false, false, false, "--verbose", {}},  // the first is named
      {{"-"}, false, false, false, "-", {}},
      {{"-I", "/in"}, false, false, false, "-I", {"ignoring '/in'"}},
      {{"/in"}, false, false, false, "", {"ignoring '/in'"}},
      // A key that is no option letter is a mistake, not a word to pass over: the first one
      // is named.
      {{"X=foo", "IMPORT=dir", "extra"}, false, false, false, "", {"ignoring 'extra'"}, "X=foo"},
      {{"IMPORT=/bbs/outmsg", "S=/bbs/inmsg"}, false, false, false, "", {}, "IMPORT=/bbs/outmsg"},
      {{"i2=/in"}, false, false, false, "", {}, "i2=/in"},
      {{"OUT_DIR=/x"}, false, false, false, "", {}, "OUT_DIR=/x"},
      {{"I=/in", "a=/log", "s="}, false, false, false, "", {}, ""},  // lower-case options
      // Words with "=" that have no key stay words to pass over: a path, a bare "=".
      {{"/bbs/a=b", "=x", "9=x", "x-y=z"},
       false,
       false,
       false,
       "",
       {"ignoring '/bbs/a=b'", "ignoring '=x'", "ignoring '9=x'", "ignoring 'x-y=z'"}},
      {{"I", "/in"}, false, false, false, "", {"ignoring 'I'", "ignoring '/in'"}},
      {{"I=/a", "i=/b"}, false, false, false, "", {"ignoring 'i=/b': the first I= counts"}},
      // An empty value counts as given: the path after it is passed over, as the lookup does.
      {{"I=", "I=/in"}, false, false, false, "", {"ignoring 'I=/in': the first I= counts"}},
      {{"I=/a,O=/b,O=/c"}, false, false, false, "", {"ignoring 'O=/c': the first O= counts"}},
      {{""}, false, false, false, "", {"ignoring ''"}},
      // "--" ends the switches: after it a word beginning with "-" is a word like any other.
      {{"--", "-n", "I=/in"}, false, false, false, "", {"ignoring '-n'"}},
      {{"-n", "--", "--help", "-x"},
       false,
       false,
       true,
       "",
       {"ignoring '--help'", "ignoring '-x'"}},
      {{"--", "--"}, false, false, false, "", {"ignoring '--'"}},
      {{"I=/in", "--", "O=/out"}, false, false, false, "", {}},
      {{"---"}, false, false, false, "---", {}},
      // A switch that takes no value takes none: "--help=x" is no switch.
      {{"--help=x", "--version=1"}, false, false, false, "--help=x", {}},
  };
  for (const Case& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    const WordsRead read = ReadWords(tail);
    EXPECT_EQ(read.help, c.help);
    EXPECT_EQ(read.version, c.version);
    EXPECT_EQ(read.preview, c.preview);
    EXPECT_EQ(read.unknown_switch, c.unknown);
    EXPECT_EQ(read.ignored, c.ignored);
    EXPECT_EQ(read.unknown_key, c.unknown_key);
    EXPECT_EQ(read.any_word, !c.arguments.empty());
  }
}

TEST(ReadWords, TheSettleTimeIsAWholeNumberOfSecondsUpToADay) {
  const struct {
    std::vector<std::string> arguments;
    std::int64_t seconds;
    bool understood;
  } cases[] = {
      {{"I=/in"}, 0, true},
      {{"--settle=0", "I=/in"}, 0, true},
      {{"I=/in", "--settle=2"}, 2, true},
      {{"--settle=86400"}, 86400, true},
      {{"--settle=007"}, 7, true},
      {{"--settle=86401"}, 0, false},
      {{"--settle=100000000000"}, 0, false},
      {{"--settle="}, 0, false},
      {{"--settle"}, 0, false},
      {{"--settle=-1"}, 0, false},
      {{"--settle=+1"}, 0, false},
      {{"--settle=1.5"}, 0, false},
      {{"--settle=2s"}, 0, false},
      {{"--settle= 2"}, 0, false},
  };
  for (const auto& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    const WordsRead read = ReadWords(tail);
    EXPECT_EQ(read.settle_seconds, c.seconds);
    EXPECT_EQ(read.bad_value.empty(), c.understood) << read.bad_value;
    EXPECT_EQ(read.unknown_switch, "") << "a settle time is no unknown switch";
  }
}

TEST(ReadWords, TheWatchTakesSecondsBetweenFullScansAndTheFlagAFile) {
  const struct {
    std::vector<std::string> arguments;
    bool watch;
    std::int64_t seconds;
    std::string flag;
    std::string bad_value;
    std::vector<std::string> ignored;
  } cases[] = {
      {{"I=/in"}, false, 60, "", "", {}},
      {{"I=/in", "--watch"}, true, 60, "", "", {}},
      {{"--watch=5", "I=/in"}, true, 5, "", "", {}},
      {{"--watch=86400"}, true, 86400, "", "", {}},
      {{"--watch=0"},
       false,
       60,
       "",
       "'--watch=0': the time between full scans is a whole number of seconds, 1 to 86400",
       {}},
      {{"--watch=86401"},
       false,
       60,
       "",
       "'--watch=86401': the time between full scans is a whole number of seconds, 1 to 86400",
       {}},
      {{"--watch=soon"},
       false,
       60,
       "",
       "'--watch=soon': the time between full scans is a whole number of seconds, 1 to 86400",
       {}},
      {{"--watch=5", "--watch=9"},
       true,
       5,
       "",
       "",
       {"ignoring '--watch=9': the first --watch counts"}},
      // A preview looks once.
      {{"-n", "--watch"}, false, 60, "", "", {"ignoring '--watch': a preview looks once and ends"}},
      {{"--flag=/bbs/mail.flg"}, false, 60, "/bbs/mail.flg", "", {}},
      {{"--flag=/a", "--flag=/b"},
       false,
       60,
       "/a",
       "",
       {"ignoring '--flag=/b': the first --flag= counts"}},
      {{"--flag="},
       false,
       60,
       "",
       "'--flag=': the flag needs a file name, as in --flag=/bbs/mail.flg",
       {}},
      {{"--flag"},
       false,
       60,
       "",
       "'--flag': the flag needs a file name, as in --flag=/bbs/mail.flg",
       {}},
  };
  for (const auto& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    const WordsRead read = ReadWords(tail);
    EXPECT_EQ(read.watch, c.watch);
    EXPECT_EQ(read.watch_seconds, c.seconds);
    EXPECT_EQ(read.flag_file, c.flag);
    EXPECT_EQ(read.bad_value, c.bad_value);
    EXPECT_EQ(read.ignored, c.ignored);
    EXPECT_EQ(read.unknown_switch, "");
  }
}

TEST(RefusalOf, AnUnknownSwitchOrKeyIsRefusedWithAPointerToHelp) {
  struct Case {
    std::vector<std::string> arguments;
    Words refusal;
  };
  const Case cases[] = {
      {{"I=/in", "extra", "I=/again"}, {}},  // passed over, not refused
      {{"I=/in", "X=1", "extra"},
       {"unknown option 'X=1': the options are I=, O=, S= and A=",
        "'mailmend --help' tells the options"}},
      {{"IMPORT=/bbs/outmsg", "S=/bbs/inmsg"},
       {"unknown option 'IMPORT=/bbs/outmsg': the options are I=, O=, S= and A=",
        "'mailmend --help' tells the options"}},
      {{"-x"}, {"unknown option '-x'", "'mailmend --help' tells the options"}},
      // One reason is enough: the switch is named first.
      {{"X=1", "-x"}, {"unknown option '-x'", "'mailmend --help' tells the options"}},
  };
  for (const Case& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    EXPECT_EQ(RefusalOf(ReadWords(tail)), c.refusal);
  }
}

// Nobody writes "O=" on purpose: an empty value counts as given, and is told.
TEST(EmptyValuesTold, EachEmptyOptionIsToldWithWhatTheRunDoesInstead) {
  const struct {
    std::vector<std::string> arguments;
    std::string empty_letters;
    Words told;
  } cases[] = {
      {{"I=/in", "O=/out", "A=/a.log"}, "", {}},
      {{"I=/in", "O=", "A=log/a.log"},
       "O",
       {"O= is empty, so the exports go to the import directory I=/in, as without O="}},
      {{"I=/in", "O= "},
       "O",
       {"O= is empty, so the exports go to the import directory I=/in, as without O="}},
      {{"I=/in", "a=", "s="},
       "AS",
       {"A= is empty, so no audit line is written, as without A=",
        "S= is empty, so the audit line is not marked MAILMEND End, as without S="}},
      {{"I=", "S=/bbs/in", "O="},
       "IO",
       {"I= is empty, so this is a strip run of S=/bbs/in",
        "O= is empty; a strip run writes only in S=/bbs/in"}},
      {{"I=", "O=/net"},
       "I",
       {"I= is empty, so no import or strip directory is named: nothing was run"}},
      {{"S=", "A="},
       "SA",
       {"S= is empty, so no import or strip directory is named: nothing was run"}},
      {{"I=", "S="},
       "IS",
       {"I= and S= are empty, so no import or strip directory is named: nothing was run"}},
      // Only the first word of a letter counts, as the lookup takes it.
      {{"O=/out", "O=", "I=/in"}, "", {}},
      {{"O=", "O=/out", "I=/in"},
       "O",
       {"O= is empty, so the exports go to the import directory I=/in, as without O="}},
  };
  for (const auto& c : cases) {
    const std::string tail = BuildCommandTail(c.arguments);
    SCOPED_TRACE(tail);
    const WordsRead words = ReadWords(tail);
    EXPECT_EQ(words.empty_letters, c.empty_letters);
    const Settings settings = ReadSettings(tail);
    EXPECT_EQ(EmptyValuesTold(words, settings, ChooseCourse(settings)), c.told);
  }
}

}  // namespace
}  // namespace mailmend::shell
