/*
 * Checks how the addressee and sender lines of a message are recognised and rewritten for Internet
 * mail. The recognising functions are given the line as Record cuts it, while the rewriting
 * functions are given the whole line, so that a long address survives. Each test walks a table of
 * cases that share no state, and SCOPED_TRACE names the line that failed.
 */
#include "convert/header_line.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace mailmend::convert {
namespace {

// The record the line file would hold for `line`.
std::string Record(const std::string& line) {
  // The cut decides results: "TO:" and 76 letters fill 79 places, so "@" is the 80th character and
  // the "." after it is lost, leaving no Internet address.
  return platform::Fit(line, 80);
}

struct AddresseeCase {
  std::string line;
  bool addressee;
  bool internet;
  bool marked;
};

// "TO:" has to start in the first column, in any case, and needs no blank after it.
TEST(HeaderLine, AddresseeTests) {
  const AddresseeCase cases[] = {
      {"TO: Mary Jones mary@example.org", true, true, false},
      {"to: mary@example.org", true, true, false},
      {"To: mary@example.org", true, true, false},
      {"TO:mary@example.org", true, true, false},
      {" TO: mary@example.org", false, true, false},
      {"TOM: mary@example.org", false, true, false},
      {"T", false, false, false},
      {"", false, false, false},
      {"XTO: a@b.c", false, true, false},
      // "." or "!" at or after the first "@"; before it does not count.
      {"TO: user@host!path", true, true, false},
      {"TO: gateway!host!user@relay", true, false, false},
      {"TO: j.smith@relay", true, false, false},
      {"TO: a@b@c.d", true, true, false},
      // No "@": not an Internet address, even with a "." in it.
      {"TO: J. Smith", true, false, false},
      {"TO: bang!path", true, false, false},
      // Beyond the 80 characters of the record nothing counts.
      {"TO:" + std::string(76, 'x') + "@abc.de", true, false, false},
      // Marks in any case, anywhere, also where "IN:" ends a longer word.
      {"TO: INTERNET: bob@example.net", true, true, true},
      {"TO: internet: bob@example.net", true, true, true},
      {"TO: UseNet: bob@example.net", true, true, true},
      {"TO: in: bob@example.net", true, true, true},
      {"TO: LOGIN: bob@example.net", true, true, true},
      {"TO: bob@example.net (via internet:)", true, true, true},
      {"TO: Interne bob@example.net", true, true, false},
  };
  for (const AddresseeCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string record = Record(c.line);
    EXPECT_EQ(IsAddresseeLine(record), c.addressee);
    EXPECT_EQ(HasInternetAddress(record), c.internet);
    EXPECT_EQ(HasInternetMark(record), c.marked);
  }
}

// The position counts from 1, and 0 means there is no mark. In "FROM: INTERNET:" the mark starts
// at 7, after five characters and a blank. It is found even where the line is no sender line.
TEST(HeaderLine, SenderTests) {
  const struct {
    const char* line;
    bool sender;
    long position;
  } cases[] = {
      {"FROM: INTERNET: carol@example.com", true, 7},
      {"from: internet: carol@example.com", true, 7},
      {"From: Carol InterNet:carol@example.com", true, 13},
      {"FROM:INTERNET:x", true, 6},
      {"FROM: DAVE", true, 0},
      {" FROM: INTERNET: carol@example.com", false, 8},
      {"FROM", false, 0},
      {"FROMM: INTERNET: x", false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string record = Record(c.line);
    EXPECT_EQ(IsSenderLine(record), c.sender);
    EXPECT_EQ(InternetPosition(record), c.position);
  }
}

TEST(HeaderLine, RewrittenAddresseeKeepsTheWholeAddress) {
  const std::string long_address = std::string(90, 'a') + "@example.com";
  const struct {
    std::string line;
    std::string rewritten;
  } cases[] = {
      {"TO: Mary Jones mary@example.org", "To: INTERNET: mary@example.org"},
      {"to: mary@example.org", "To: INTERNET: mary@example.org"},
      // Nothing between "TO:" and the address: the address alone, without "TO:".
      {"TO:john@example.com", "To: INTERNET: john@example.com"},
      {"TO: john@example.com   ", "To: INTERNET: john@example.com"},
      {"TO:\tjohn@example.com", "To: INTERNET: john@example.com"},
      {"TO: Mary\tJones\tmary@example.org\t \t", "To: INTERNET: mary@example.org"},
      {"TO: a b c@d.e (Office)", "To: INTERNET: c@d.e (Office)"},
      {"TO: uucp gateway!host!user@relay.example.com",
       "To: INTERNET: gateway!host!user@relay.example.com"},
      {"TO: " + long_address, "To: INTERNET: " + long_address},
      {"TO: Name " + long_address + "  ", "To: INTERNET: " + long_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RewriteAddressee(c.line), c.rewritten);
  }
}

// What follows the first mark is kept and what stands between "FROM:" and that mark is dropped, so
// a second "INTERNET:" survives. Of two blanks after the mark one remains. With nothing but blanks
// there, trimming the end also takes the blank after "FROM:".
TEST(HeaderLine, RewrittenSenderDropsOnlyABlankAfterTheMark) {
  const std::string long_address = std::string(90, 'c') + "@example.com";
  const struct {
    std::string line;
    std::string rewritten;
  } cases[] = {
      {"FROM: INTERNET: carol@example.com", "FROM: carol@example.com"},
      {"FROM: INTERNET:john@example.com", "FROM: john@example.com"},
      {"from: internet:\tjohn@example.com", "FROM: john@example.com"},
      {"FROM: Carol Smith INTERNET: carol@example.com  ", "FROM: carol@example.com"},
      {"FROM: INTERNET:  carol@example.com", "FROM:  carol@example.com"},
      {"FROM: INTERNET: " + long_address, "FROM: " + long_address},
      {"FROM: INTERNET: a INTERNET: b", "FROM: a INTERNET: b"},
      {"FROM: INTERNET: \t ", "FROM:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RewriteSender(c.line), c.rewritten);
  }
}

}  // namespace
}  // namespace mailmend::convert
