#include "shell/command_line.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace mailmend::shell {

namespace {
constexpr char kQuote = '"';

bool IsSeparator(char c) {
  return c == ' ' || c == ',';
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A word of the form KEY=value: a key of a letter and then letters, digits or "_", before
// the first "=". A bare path ("/bbs/a=b") has no key.
bool HasKey(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0 || !IsLetter(word[0])) {
    return false;
  }
  for (const char c : word.substr(0, equals)) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_') {
      return false;
    }
  }
  return true;
}

bool NeedsQuotes(std::string_view argument) {
  // An empty argument is quoted too, so that it survives as an empty word. A comma is left
  // bare: "I=/a,O=/b" is two options, as it always was on the board's command lines.
  return argument.empty() || argument.find_first_of(" \"") != std::string_view::npos;
}

// The value after "letter=" when the candidate has that form, else nothing.
bool MatchOption(std::string_view candidate, char letter, std::string& value) {
  if (candidate.size() < 2 || candidate[1] != '=' ||
      platform::Upper(candidate.substr(0, 1)) != platform::Upper(std::string_view(&letter, 1))) {
    return false;
  }
  value = std::string(candidate.substr(2));
  return true;
}

constexpr std::string_view kSettle = "--settle=";
constexpr std::string_view kWatch = "--watch=";
constexpr std::string_view kFlag = "--flag=";

// The seconds of "--settle=SECONDS": a whole number from 0 to kMaxSettleSeconds, digits only.
bool ReadSeconds(std::string_view value, std::int64_t most, std::int64_t& seconds) {
  if (value.empty() || value.size() > 5 ||
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  seconds = 0;
  for (const char c : value) {
    seconds = seconds * 10 + (c - '0');
  }
  return seconds <= most;
}

bool ReadSettle(std::string_view value, std::int64_t& seconds) {
  return ReadSeconds(value, kMaxSettleSeconds, seconds);
}

// What follows `prefix` in `word`; empty when the word is shorter.
std::string_view ValueAfter(std::string_view word, std::string_view prefix) {
  return word.substr(std::min(word.size(), prefix.size()));
}
}  // namespace

std::string BuildCommandTail(std::span<const std::string> arguments) {
  std::string tail;
  for (const std::string& argument : arguments) {
    tail += ' ';
    if (!NeedsQuotes(argument)) {
      tail += argument;
      continue;
    }
    tail += kQuote;
    for (char c : argument) {
      if (c == kQuote) {
        tail += kQuote;
      }
      tail += c;
    }
    tail += kQuote;
  }
  return tail;
}

std::vector<std::string> SplitWords(std::string_view tail) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if (quoted) {
      if (c != kQuote) {
        word += c;
      } else if (i + 1 < tail.size() && tail[i + 1] == kQuote) {
        word += kQuote;
        ++i;
      } else {
        // The closing quote ends the word; what follows directly starts the next one.
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
        quoted = false;
      }
    } else if (IsSeparator(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
    } else {
      in_word = true;
      if (c == kQuote) {
        quoted = true;
      } else {
        word += c;
      }
    }
  }
  if (in_word) {
    // Also an unclosed quoted part: it runs to the end of the tail.
    words.push_back(std::move(word));
  }
  return words;
}

std::string LookupOption(std::string_view tail, const std::vector<std::string>& words,
                         char letter) {
  // The whole tail comes first: passed without its leading blank, it can match itself.
  std::string value;
  if (MatchOption(tail, letter, value)) {
    return value;
  }
  for (const std::string& word : words) {
    if (MatchOption(word, letter, value)) {
      return value;
    }
  }
  return std::string();
}

Settings ReadSettings(std::string_view tail) {
  const std::vector<std::string> words = SplitWords(tail);
  // Case and length are kept: on a case-sensitive file system a folded or cut path names
  // another directory. Trailing blanks are not part of a setting, as with any fixed-width text.
  Settings settings;
  settings.StripDir = platform::Clip(LookupOption(tail, words, 'S'));
  settings.ImportDir = platform::Clip(LookupOption(tail, words, 'I'));
  settings.OutputDir = platform::Clip(LookupOption(tail, words, 'O'));
  settings.AuditFileName = platform::Clip(LookupOption(tail, words, 'A'));
  return settings;
}

WordsRead ReadWords(std::string_view tail) {
  WordsRead read;
  const std::vector<std::string> words = SplitWords(tail);
  read.any_word = !words.empty();
  std::string letters_given;
  bool watch_given = false;
  bool flag_given = false;
  const auto bad = [&read](std::string text) {
    if (read.bad_value.empty()) {
      read.bad_value = std::move(text);
    }
  };
  for (const std::string& word : words) {
    if (word.starts_with('-')) {
      if (word == "--help" || word == "-h") {
        read.help = true;
      } else if (word == "--version") {
        read.version = true;
      } else if (word == "--dry-run" || word == "-n") {
        read.preview = true;
      } else if (word.starts_with(kSettle) || word == "--settle") {
        std::int64_t seconds = 0;
        if (!ReadSettle(std::string_view(word).substr(std::min(word.size(), kSettle.size())),
                        seconds)) {
          bad("'" + word + "': the settle time is a whole number of seconds, 0 to " +
              platform::NumberText(kMaxSettleSeconds));
        } else if (read.settle_given) {
          read.ignored.push_back("ignoring '" + word + "': the first --settle= counts");
        } else {
          read.settle_given = true;
          read.settle_seconds = seconds;
        }
      } else if (word == "--watch" || word.starts_with(kWatch)) {
        std::int64_t seconds = read.watch_seconds;
        if (word != "--watch" &&
            (!ReadSeconds(ValueAfter(word, kWatch), kMaxWatchSeconds, seconds) || seconds == 0)) {
          bad("'" + word + "': the time between full scans is a whole number of seconds, 1 to " +
              platform::NumberText(kMaxWatchSeconds));
        } else if (watch_given) {
          read.ignored.push_back("ignoring '" + word + "': the first --watch counts");
        } else {
          watch_given = true;
          read.watch = true;
          read.watch_seconds = seconds;
        }
      } else if (word == "--flag" || word.starts_with(kFlag)) {
        const std::string_view file = ValueAfter(word, kFlag);
        if (word == "--flag" || file.empty()) {
          bad("'" + word + "': the flag needs a file name, as in --flag=/bbs/mail.flg");
        } else if (flag_given) {
          read.ignored.push_back("ignoring '" + word + "': the first --flag= counts");
        } else {
          flag_given = true;
          read.flag_file = std::string(file);
        }
      } else if (read.unknown_switch.empty()) {
        read.unknown_switch = word;
      }
      continue;
    }
    const std::string letter = platform::Upper(word.substr(0, 1));
    const bool option = word.size() >= 2 && word[1] == '=' && letter.size() == 1 &&
                        std::string_view("SIOA").find(letter[0]) != std::string_view::npos;
    if (!option && HasKey(word)) {
      if (read.unknown_key.empty()) {
        read.unknown_key = word;
      }
    } else if (!option) {
      read.ignored.push_back("ignoring '" + word + "'");
    } else if (letters_given.find(letter[0]) != std::string::npos) {
      read.ignored.push_back("ignoring '" + word + "': the first " + letter + "= counts");
    } else {
      letters_given += letter[0];
    }
  }
  if (read.watch && read.preview) {
    // A preview changes nothing, so there is nothing to wait for: it looks once and ends.
    read.watch = false;
    read.ignored.push_back("ignoring '--watch': a preview looks once and ends");
  }
  return read;
}

std::vector<std::string> RefusalOf(const WordsRead& words) {
  std::vector<std::string> lines;
  if (!words.unknown_switch.empty()) {
    lines.push_back("unknown option '" + words.unknown_switch + "'");
  } else if (!words.unknown_key.empty()) {
    lines.push_back("unknown option '" + words.unknown_key +
                    "': the options are I=, O=, S= and A=");
  }
  if (!lines.empty()) {
    lines.push_back("'mailmend --help' tells the options");
  }
  return lines;
}

std::optional<run::Course> ChooseCourse(const Settings& settings) {
  if (!settings.ImportDir.empty()) {
    return run::Course::kConversion;
  }
  if (!settings.StripDir.empty()) {
    return run::Course::kStrip;
  }
  return std::nullopt;
}

const std::string& ScannedDirectory(const Settings& settings, run::Course course) {
  return course == run::Course::kStrip ? settings.StripDir : settings.ImportDir;
}

}  // namespace mailmend::shell
