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

// Seconds as a switch gives them: a whole number from 0 to `most`, digits only.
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

std::string SwitchSpelling(const Switch& which) {
  std::string spelling;
  if (!which.short_name.empty()) {
    spelling = std::string(which.short_name) + ", ";
  }
  spelling += which.long_name;
  switch (which.value) {
    case SwitchValue::kNone:
      break;
    case SwitchValue::kRequired:
      spelling += "=" + std::string(which.value_name);
      break;
    case SwitchValue::kOptional:
      spelling += "[=" + std::string(which.value_name) + "]";
      break;
  }
  return spelling;
}

namespace {

// The row of kSwitches that `word` spells, with the value given after "=" (or none); no
// row when the word is no switch ("--help=x" is none either: that switch takes no value).
struct SwitchWord {
  const Switch* which = nullptr;
  std::optional<std::string_view> value;
};

SwitchWord FindSwitch(std::string_view word) {
  for (const Switch& candidate : kSwitches) {
    if (word == candidate.long_name ||
        (!candidate.short_name.empty() && word == candidate.short_name)) {
      return SwitchWord{.which = &candidate, .value = std::nullopt};
    }
    if (candidate.value != SwitchValue::kNone && word.starts_with(candidate.long_name) &&
        word.size() > candidate.long_name.size() && word[candidate.long_name.size()] == '=') {
      return SwitchWord{.which = &candidate, .value = word.substr(candidate.long_name.size() + 1)};
    }
  }
  return {};
}

}  // namespace

WordsRead ReadWords(std::string_view tail) {
  WordsRead read;
  const std::vector<std::string> words = SplitWords(tail);
  read.any_word = !words.empty();
  std::string letters_given;
  bool watch_given = false;
  bool flag_given = false;
  bool switches_ended = false;
  for (const std::string& word : words) {
    if (!switches_ended && word == kEndOfSwitches) {
      switches_ended = true;
      continue;
    }
    if (!switches_ended && word.starts_with('-')) {
      const SwitchWord found = FindSwitch(word);
      if (found.which == nullptr) {
        if (read.unknown_switch.empty()) {
          read.unknown_switch = word;
        }
        continue;
      }
      switch (found.which->id) {
        case SwitchId::kHelp:
          read.help = true;
          break;
        case SwitchId::kVersion:
          read.version = true;
          break;
        case SwitchId::kPreview:
          read.preview = true;
          break;
        case SwitchId::kSettle: {
          std::int64_t seconds = 0;
          if (!ReadSettle(found.value.value_or(std::string_view()), seconds)) {
            if (read.bad_value.empty()) {
              read.bad_value = "'" + word +
                               "': the settle time is a whole number of seconds, 0 to " +
                               platform::NumberText(kMaxSettleSeconds);
            }
          } else if (read.settle_given) {
            read.ignored.push_back("ignoring '" + word + "': the first --settle= counts");
          } else {
            read.settle_given = true;
            read.settle_seconds = seconds;
          }
          break;
        }
        case SwitchId::kWatch: {
          std::int64_t seconds = read.watch_seconds;
          if (found.value &&
              (!ReadSeconds(*found.value, kMaxWatchSeconds, seconds) || seconds == 0)) {
            if (read.bad_value.empty()) {
              read.bad_value = "'" + word +
                               "': the time between full scans is a whole number of seconds, "
                               "1 to " +
                               platform::NumberText(kMaxWatchSeconds);
            }
          } else if (watch_given) {
            read.ignored.push_back("ignoring '" + word + "': the first --watch counts");
          } else {
            watch_given = true;
            read.watch = true;
            read.watch_seconds = seconds;
          }
          break;
        }
        case SwitchId::kFlag: {
          const std::string_view file = found.value.value_or(std::string_view());
          if (file.empty()) {
            if (read.bad_value.empty()) {
              read.bad_value =
                  "'" + word + "': the flag needs a file name, as in --flag=/bbs/mail.flg";
            }
          } else if (flag_given) {
            read.ignored.push_back("ignoring '" + word + "': the first --flag= counts");
          } else {
            flag_given = true;
            read.flag_file = std::string(file);
          }
          break;
        }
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
      // Trailing blanks are no part of a setting: "O= " is as empty as "O=".
      if (platform::Clip(std::string_view(word).substr(2)).empty()) {
        read.empty_letters += letter[0];
      }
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

std::vector<std::string> EmptyValuesTold(const WordsRead& words, const Settings& settings,
                                         std::optional<run::Course> course) {
  // Nobody writes "O=" on purpose: a shell variable that was not set leaves it so. The
  // command line's rule stands, and the user hears what it made of the word.
  const auto empty = [&](char letter) {
    return words.empty_letters.find(letter) != std::string::npos;
  };
  std::vector<std::string> lines;
  if (!course) {
    // The usage text follows; only the directories that were not named matter.
    const bool import = empty('I');
    const bool strip = empty('S');
    if (import || strip) {
      lines.push_back(std::string(import && strip ? "I= and S= are empty"
                                  : import        ? "I= is empty"
                                                  : "S= is empty") +
                      ", so no import or strip directory is named: nothing was run");
    }
    return lines;
  }
  const bool strip_run = *course == run::Course::kStrip;
  for (const char letter : words.empty_letters) {
    switch (letter) {
      case 'I':
        lines.push_back("I= is empty, so this is a strip run of S=" + settings.StripDir);
        break;
      case 'O':
        lines.push_back(strip_run ? std::string("O= is empty; a strip run writes only in S=") +
                                        settings.StripDir
                                  : "O= is empty, so the exports go to the import directory I=" +
                                        settings.ImportDir + ", as without O=");
        break;
      case 'S':
        lines.push_back("S= is empty, so the audit line is not marked MAILMEND End, as without S=");
        break;
      case 'A':
        lines.push_back("A= is empty, so no audit line is written, as without A=");
        break;
      default:
        break;
    }
  }
  return lines;
}

const std::string& ScannedDirectory(const Settings& settings, run::Course course) {
  return course == run::Course::kStrip ? settings.StripDir : settings.ImportDir;
}

}  // namespace mailmend::shell
