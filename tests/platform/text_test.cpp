#include "platform/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/error_state.h"

namespace mailmend::platform {
namespace {

TEST(Text, FitCutsOrPadsAndClipDropsOnlyTrailingBlanks) {
  EXPECT_EQ(Fit("abcdef", 4), "abcd");
  EXPECT_EQ(Fit("ab", 4), "ab  ");
  EXPECT_EQ(Fit("", 0), "");
  EXPECT_EQ(Clip("  a b \t  "), "  a b \t");  // a TAB is not a blank
  EXPECT_EQ(Clip("    "), "");
  FixedText<5> count("12");
  EXPECT_EQ(count.Full(), "12   ");
  count = "1234567";
  EXPECT_EQ(count.Contents(), "12345");
  count = "   ";
  EXPECT_TRUE(count.Empty());
}

TEST(Text, Sub) {
  struct Case {
    const char* text;
    long start;
    long length;
    const char* expected;
  };
  const Case cases[] = {
      {"abcde", -2, 2, "de"},    // counts from the end
      {"abcde", -3, 1, "c"},     //
      {"abcde", -9, 2, "ab"},    // clamped to the first character
      {"abcde", 9, 2, ""},       // past the end
      {"abcde", 6, 1, ""},       //
      {"abcde", 5, 3, "e"},      // never runs past the end
      {"abcde", 0, 1, "a"},      // 0 is the first character
      {"abcde", 1, 1, "a"},      //
      {"abcde", 2, 99, "bcde"},  //
      {"abcde", 2, 0, ""},       //
      {"abcde", 2, -1, ""},      //
      {"", 1, 1, ""},            //
      {"ab  ", 3, 2, "  "},      // trailing blanks are kept until assigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sub(c.text, c.start, c.length), c.expected)
        << '"' << c.text << "\" start " << c.start << " length " << c.length;
  }
}

TEST(Text, LeftCenterUpper) {
  EXPECT_EQ(Left("   abc"), "abc   ");  // length kept
  EXPECT_EQ(Left("   abc", 4), "abc ");
  EXPECT_EQ(Left("   abcdef", 4), "abcd");
  EXPECT_EQ(Left("      "), "      ");

  const std::string format =
      "Format: MAILMEND [I=<Import>] [O=<OutPut>] [S=<Strip>] [A=<Audit File>]";
  ASSERT_EQ(format.size(), 71u);
  const std::string centred = Center(format, 80);
  EXPECT_EQ(centred, std::string(5, ' ') + format + std::string(4, ' '));
  const std::string summary(45, 'x');
  EXPECT_EQ(Center(summary, 80), std::string(18, ' ') + summary + std::string(17, ' '));
  EXPECT_EQ(Center("  ab  ", 5), "  ab ");  // (5 + 1 - 2) / 2 = 2, blanks around dropped
  EXPECT_EQ(Center("abc", 4), " abc");      // (4 + 1 - 3) / 2 = 1
  EXPECT_EQ(Center("abcdef", 4), "abcd");   // longer than the width: cut
  EXPECT_EQ(Center("", 3), "   ");

  EXPECT_EQ(Upper("azAZ09 /x\x84\xe1{`"), "AZAZ09 /X\x84\xe1{`");  // a-z only
}

TEST(Text, InString) {
  struct Case {
    const char* pattern;
    std::string text;
    long step;
    long start;
    long expected;
  };
  const std::string record = Fit(" TO: Joe Bloggs jb@example.com", 80);
  const Case cases[] = {
      {"TO:", record, 1, 1, 2},   {"to:", record, 1, 1, 0},  // case-sensitive
      {"TO:", record, 1, 0, 2},                              // start 0 is 1
      {"TO:", record, 1, 2, 2},   {"TO:", record, 1, 3, 0},  // the match lies before the start
      {"@", record, 1, 1, 19},    {".", record, 1, 20, 27},
      {"ab", "xxabab", 2, 1, 2},   // offsets 0, 2, 4: found at 2, 2 / 2 + 1
      {"ab", "xabxxab", 2, 1, 0},  // only at odd offsets
      {"ab", "xabxxab", 2, 2, 1},  // offsets 1, 3, 5: 1 / 2 + 1
      {"ab", "xxxxab", 0, 1, 3},   // step 0 is the pattern's length: offset 4
      {"ab", "xxxab", 0, 1, 0},    // offset 3 is not on the step
      {"", "abc", 1, 1, 0},        // empty pattern
      {"a", "", 1, 1, 0},          // empty text
      {"abcd", "abc", 1, 1, 0},    // pattern longer than the text
      {"c", "abc", 1, 4, 0},       // start beyond the text
      {"c", "abc", 1, 3, 3},       //
      {"  ", "a  ", 1, 1, 2},      // trailing blanks are searched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InString(c.pattern, c.text, c.step, c.start), c.expected)
        << '"' << c.pattern << "\" in \"" << Clip(c.text) << "\" step " << c.step << " start "
        << c.start;
  }
}

TEST(Text, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"abc   ", "abc", 0},  // trailing blanks ignored
      {"abc", "abcd", -1},   // a prefix is the smaller
      {"abcd", "abc", 1},    //
      {"", "   ", 0},        //
      {"", "a", -1},         //
      {" abc", "abc", -1},   // leading blanks count
      {"abd", "abc", 1},     //
      {"a\x80", "az", 1},    // bytes are unsigned: 0x80 > 'z'
      {"B", "a", -1},        // exact bytes, no case folding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(Text, NumberText) {
  EXPECT_EQ(NumberText(0), "0");
  EXPECT_EQ(NumberText(12345), "12345");
  EXPECT_EQ(NumberText(-7), "-7");
  EXPECT_EQ(NumberText(4294967295LL), "4294967295");
}

TEST(Result, TextsFollowTheCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {2, "File Not Found"},
      {3, "Path Not Found"},
      {4, "Too Many Open Files"},
      {5, "Access Denied"},
      {8, "Insufficient Memory"},
      {17, "Not Same Device"},
      {31, "General Failure"},
      {32, "File Is Already Locked"},
      {33, "Record Not Available"},
      {37, "File Not Open"},
      {39, "Insufficient Disk Space"},
      {50, "Function Not Supported"},
      {52, "File Already Open"},
      {54, "No Create Attribute"},
      {80, "File Exists"},
      {206, "Filename Exceeds Range"},
      {207, "File Changed While Being Moved"},
      {1, "Unknown Error Posted"},
      {12, "Unknown Error Posted"},
      {-1, "Unknown Error Posted"},
      {205, "Unknown Error Posted"},
      {208, "Unknown Error Posted"},
  };
  for (const Case& c : cases) {
    // The table is of the numbers themselves, as the audit tools know them.
    const auto code = static_cast<ErrorCode>(c.code);
    EXPECT_EQ(NumberOf(code), c.code);
    EXPECT_EQ(ErrorTextFor(code), c.text) << c.code;
  }
}

TEST(Text, EscapeControlsLetsNoNameStartALineOrReachTheTerminalAsAControl) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"00001.MSG", "00001.MSG"},
      {"C:\\BBS\\OUTMSG", "C:\\BBS\\OUTMSG"},  // a backslash stays: paths and usage text
      {"a\nconverted forged", "a\\nconverted forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"M\xc3\xbcller \xe2\x94\x82 \xf0\x9f\x93\xa8",
       "M\xc3\xbcller \xe2\x94\x82 \xf0\x9f\x93\xa8"},
      {"cp437 \x81 byte", "cp437 \\x81 byte"},  // not UTF-8
      {"cut \xe2\x94", "cut \\xe2\\x94"},       // a sequence cut short
      {"csi \xc2\x9b"
       "2J",
       "csi \\xc2\\x9b2J"},  // C1 control written as UTF-8
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.escaped;
  }
}

// Every failure is told one way: its code and text, and the system's words taken when it
// failed; a sentence that names no code, or a line with no room for the words, leaves them
// out.
TEST(Result, AFailureIsToldByItsCodeItsTextAndTheSystemsWords) {
  const Result missing(err::kPathNotFound, SystemError{2, "No such file or directory"});
  const struct {
    Result failure;
    Told told;
    const char* text;
  } cases[] = {
      {missing, {}, "3 - Path Not Found (No such file or directory)"},
      {missing, {.number = false}, "Path Not Found (No such file or directory)"},
      {missing, {.system_words = false}, "3 - Path Not Found"},
      {Result(err::kDiskFull), {}, "39 - Insufficient Disk Space"},
      {Result(err::kLocked), {.number = false}, "File Is Already Locked"},
      {Result(static_cast<ErrorCode>(999)), {}, "999 - Unknown Error Posted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.failure, c.told), c.text);
  }
  EXPECT_TRUE(Result().Ok());
  EXPECT_EQ(Result(), err::kNone);
  EXPECT_TRUE(missing.Failed());
  EXPECT_EQ(missing, err::kPathNotFound);
  EXPECT_EQ(missing.Text(), "Path Not Found");
  EXPECT_EQ(missing.System().number, 2);
}

// What failed goes with the failure: the operation and the name, said once where they are
// known, kept by a caller that adds the whole name, and shown in the failure's test output
// but never in the texts people see.
TEST(Result, AFailureSaysWhichOperationFailedOnWhichName) {
  const Result opened = Result(err::kFileNotFound, SystemError{2, "No such file or directory"})
                            .At("open", "00001.MSG");
  EXPECT_EQ(opened.Operation(), "open");
  EXPECT_EQ(opened.Name(), "00001.MSG");
  EXPECT_EQ(Describe(opened), "2 - File Not Found (No such file or directory)");
  std::ostringstream shown;
  shown << opened;
  EXPECT_EQ(shown.str(), "2 - File Not Found (No such file or directory), open of \"00001.MSG\"");

  // A caller that knows the whole path puts it in place of the entry, and keeps the
  // operation that the file system said.
  const Result whole = Result(opened).Named("/bbs/in/00001.MSG", "read");
  EXPECT_EQ(whole.Operation(), "open");
  EXPECT_EQ(whole.Name(), "/bbs/in/00001.MSG");
  // Where nobody said, the caller's operation is taken.
  EXPECT_EQ(Result(err::kDiskFull).Named("A.LOG", "write").Operation(), "write");

  // Success has nothing to say; a name is escaped as every printed name is.
  EXPECT_TRUE(Result().At("open", "x").Name().empty());
  std::ostringstream escaped;
  escaped << Result(err::kAccessDenied).At("remove", "a\nb");
  EXPECT_EQ(escaped.str(), "5 - Access Denied, remove of \"a\\nb\"");
  std::ostringstream code;
  code << err::kLocked;
  EXPECT_EQ(code.str(), "32 (File Is Already Locked)");
}

}  // namespace
}  // namespace mailmend::platform
