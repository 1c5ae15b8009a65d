// The command line: a DOS-style command tail built from the arguments, split into words,
// and the four options looked up in it.
#pragma once

#include <array>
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

// The switches, each in one row: how it is spelled, the value it takes, and its lines in
// --help. A word is a switch only when a row names it, so a switch cannot be accepted and
// left out of --help. A new switch is a row here and its case in ReadWords.
enum class SwitchId { kHelp, kVersion, kPreview, kSettle, kWatch, kFlag };

enum class SwitchValue {
  kNone,      // "--version"; "--version=x" is no such switch
  kRequired,  // "--settle=SECONDS"; a bare "--settle" is a value not understood
  kOptional,  // "--name[=VALUE]"
};

struct Switch {
  SwitchId id;
  std::string_view long_name;   // "--dry-run"
  std::string_view short_name;  // "-n", or empty
  SwitchValue value;
  std::string_view value_name;  // "SECONDS"
  // What --help says of it; a '\n' starts another line, set under the first.
  std::string_view help;
};

// The most --settle takes: a day.
inline constexpr std::int64_t kMaxSettleSeconds = 86'400;
// The settle time of a watching run when --settle is not given: a board may write a message
// in steps, and the watcher sees the first close.
inline constexpr std::int64_t kWatchSettleSeconds = 2;
// The most --watch takes between full scans: a day.
inline constexpr std::int64_t kMaxWatchSeconds = 86'400;

// In the order --help lists them.
inline constexpr std::array kSwitches{
    Switch{SwitchId::kPreview, "--dry-run", "-n", SwitchValue::kNone, "",
           "a preview: every decision a run would make, nothing changed"},
    Switch{SwitchId::kSettle, "--settle", "", SwitchValue::kRequired, "SECONDS",
           "leave a message changed less than SECONDS before the run\n"
           "reaches it for the next run (0 to 86400, default 0;\n"
           "2 with --watch)"},
    Switch{SwitchId::kWatch, "--watch", "", SwitchValue::kOptional, "SECONDS",
           "stay after the pass: move each new message once it settled;\n"
           "a full scan every SECONDS (1 to 86400, default 60)"},
    Switch{SwitchId::kFlag, "--flag", "", SwitchValue::kRequired, "FILE",
           "made, or its time set to now, when a pass delivered mail"},
    Switch{SwitchId::kVersion, "--version", "", SwitchValue::kNone, "", "print the version"},
    Switch{SwitchId::kHelp, "--help", "-h", SwitchValue::kNone, "", "print this text"},
};

// The switch's spellings as --help lists them: "-n, --dry-run", "--settle=SECONDS".
std::string SwitchSpelling(const Switch& which);

// The word that ends the switches: every word after it is an option or a word passed over.
inline constexpr std::string_view kEndOfSwitches = "--";

// What the words of a tail say beside the four options. A word that begins with "-" is
// never a DOS option: it is one of the switches, or an unknown switch (after "--" it is
// an ordinary word). A word of the form KEY=value whose key is no option letter
// (IMPORT=/bbs/out, X=1) is a mistake that would make the run take another course than
// meant, so it is refused like an unknown switch. Any other word that sets no setting (a
// bare word, or a later word for a letter already given) is passed over as the option
// lookup does, and named in `ignored` so that the user hears of it.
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
  // The letters (upper case, in the order given) whose first word has nothing after the
  // "=": "O" for "O=". Such a word counts as given, and leaves its setting empty.
  std::string empty_letters;
  // The tail holds a word at all.
  bool any_word = false;
};

WordsRead ReadWords(std::string_view tail);

// The lines for standard error that refuse the command line (an unknown switch, or an
// unknown KEY=value word), each without the program's name; empty when it is accepted.
// A refused command line ends the program with the usage error status before anything is
// drawn, scanned or written.
std::vector<std::string> RefusalOf(const WordsRead& words);

// A conversion run with I=; a strip run with S= alone; without I= and S= no run at all, but
// the usage screen.
std::optional<run::Course> ChooseCourse(const Settings& settings);

// One line for standard error for each option given with nothing after its "=" (the
// letters of `words.empty_letters`), saying what the run does instead; `course` is what
// ChooseCourse made of `settings`.
std::vector<std::string> EmptyValuesTold(const WordsRead& words, const Settings& settings,
                                         std::optional<run::Course> course);

// The directory the course scans: I= for a conversion run, S= for a strip run.
const std::string& ScannedDirectory(const Settings& settings, run::Course course);

}  // namespace mailmend::shell
