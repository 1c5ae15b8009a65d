// The command line: a DOS-style command tail built from the arguments, split into words,
// and the four options looked up in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/course.h"

namespace mailmend::shell {

// The four settings. Each keeps the case and the whole length of what was given.
struct Settings {
  std::string ImportDir;
  std::string OutputDir;
  std::string StripDir;
  std::string AuditFileName;
};

// The tail as DOS passes it: a leading blank, the arguments joined by blanks; an argument
// holding a blank or a double quote is quoted, inner double quotes doubled, so it stays one
// word. A comma still separates, so "I=/a,O=/b" gives two options.
std::string BuildCommandTail(std::span<const std::string> arguments);

// The words of a tail: separated by blanks and commas, with double-quoted parts.
std::vector<std::string> SplitWords(std::string_view tail);

// The value of the first candidate (the whole tail, then each word) that begins with
// `letter` (any case) and "="; empty when none matches.
std::string LookupOption(std::string_view tail, const std::vector<std::string>& words, char letter);

Settings ReadSettings(std::string_view tail);

// What the words of a tail say beside the four options. A word that begins with "-" is
// never a DOS option: it is one of the switches, or an unknown switch. A word of the form
// KEY=value whose key is no option letter (IMPORT=/bbs/out, X=1) is a mistake that would
// make the run take another course than meant, so it is refused like an unknown switch.
// Any other word that sets no setting (a bare word, or a later word for a letter already
// given) is passed over as the option lookup does, and named in `ignored` so that the user
// hears of it.
struct WordsRead {
  bool help = false;     // --help or -h
  bool version = false;  // --version
  bool preview = false;  // --dry-run or -n
  // --settle=SECONDS: a message that changed less than this many seconds before the run
  // reaches it is left for the next run. 0 when not given.
  std::int64_t settle_seconds = 0;
  bool settle_given = false;
  // --watch[=SECONDS]: after the first pass the program stays, and handles each message as
  // it settles; a full scan every `watch_seconds` finds what no notice told.
  bool watch = false;
  std::int64_t watch_seconds = 60;
  // --flag=FILE: the file created, or its time set to now, after a pass that delivered a
  // message. Empty when not given.
  std::string flag_file;
  // The first switch whose value is not understood ("--settle=soon"), told as the user is
  // to hear it; empty when there is none. Like an unknown switch, it ends the program.
  std::string bad_value;
  // The first word that begins with "-" and is no switch; empty when there is none.
  std::string unknown_switch;
  // The first KEY=value word whose key (a letter, then letters, digits or "_") is not one
  // of I, O, S and A; empty when there is none.
  std::string unknown_key;
  // One line for standard error per word passed over.
  std::vector<std::string> ignored;
  // The tail holds a word at all.
  bool any_word = false;
};

// The most --settle takes: a day.
inline constexpr std::int64_t kMaxSettleSeconds = 86'400;
// The settle time of a watching run when --settle is not given: a board may write a message
// in steps, and the watcher sees the first close.
inline constexpr std::int64_t kWatchSettleSeconds = 2;
// The most --watch takes between full scans: a day.
inline constexpr std::int64_t kMaxWatchSeconds = 86'400;

WordsRead ReadWords(std::string_view tail);

// The lines for standard error that refuse the command line (an unknown switch, or an
// unknown KEY=value word), each without the program's name; empty when it is accepted.
// A refused command line ends the program with the usage error status before anything is
// drawn, scanned or written.
std::vector<std::string> RefusalOf(const WordsRead& words);

// A conversion run with I=; a strip run with S= alone; without I= and S= no run at all, but
// the usage screen.
std::optional<run::Course> ChooseCourse(const Settings& settings);

// The directory the course scans: I= for a conversion run, S= for a strip run.
const std::string& ScannedDirectory(const Settings& settings, run::Course course);

}  // namespace mailmend::shell
