// The command tail over arbitrary bytes: splitting ends without a crash, every option value
// comes from the tail or one of its words, the settings carry no trailing blanks, and any
// list of arguments survives being joined into a tail and split again (a bare comma
// separating, as in a DOS tail).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/text.h"
#include "shell/command_line.h"

namespace {

using mailmend::fuzz::Check;
namespace shell = mailmend::shell;

// The value `LookupOption` gives is what follows "X=" in the tail itself or in a word.
bool ComesFromACandidate(std::string_view tail, const std::vector<std::string>& words,
                         const std::string& value) {
  if (value.empty()) {
    return true;
  }
  if (tail.size() >= 2 && tail.substr(2) == value) {
    return true;
  }
  for (const std::string& word : words) {
    if (word.size() >= 2 && std::string_view(word).substr(2) == value) {
      return true;
    }
  }
  return false;
}

bool EndsInBlank(const std::string& text) {
  return !text.empty() && text.back() == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> words = shell::SplitWords(tail);
  std::size_t word_bytes = 0;
  for (const std::string& word : words) {
    word_bytes += word.size();
  }
  Check(word_bytes <= tail.size(), "the words hold more bytes than the tail");

  for (const char letter : {'I', 'O', 'S', 'A', 'i', 's'}) {
    const std::string value = shell::LookupOption(tail, words, letter);
    Check(ComesFromACandidate(tail, words, value), "an option value that is in no candidate");
  }

  const shell::Settings settings = shell::ReadSettings(tail);
  Check(!EndsInBlank(settings.ImportDir) && !EndsInBlank(settings.OutputDir) &&
            !EndsInBlank(settings.StripDir) && !EndsInBlank(settings.AuditFileName),
        "a setting with a trailing blank");
  Check(settings.ImportDir == mailmend::platform::Clip(shell::LookupOption(tail, words, 'I')),
        "ImportDir is not the I= value");
  // A letter told as given empty has an empty setting, for a tail as the program builds it
  // (its leading blank keeps the whole tail from matching as an option).
  if (tail.starts_with(' ')) {
    const shell::WordsRead read = shell::ReadWords(tail);
    for (const char letter : read.empty_letters) {
      const std::string& setting = letter == 'I'   ? settings.ImportDir
                                   : letter == 'O' ? settings.OutputDir
                                   : letter == 'S' ? settings.StripDir
                                                   : settings.AuditFileName;
      Check(setting.empty(), "an option told empty whose setting is not");
    }
  }
  const std::optional<mailmend::run::Course> course = shell::ChooseCourse(settings);
  Check((course == mailmend::run::Course::kConversion) == !settings.ImportDir.empty(),
        "a conversion run without an import directory, or the other way round");

  // The same bytes as a list of arguments, split at NUL bytes: joined into a tail and split
  // again, each comes back as one word, except that a bare comma separates options as it
  // does in a DOS tail ("I=/a,O=/b" is two words). An argument with a blank or a double
  // quote is quoted, commas and all.
  std::vector<std::string> arguments;
  std::vector<std::string> expected;
  if (size > 0) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nul = tail.find('\0', start);
      arguments.emplace_back(tail.substr(start, nul - start));
      if (nul == std::string_view::npos) {
        break;
      }
      start = nul + 1;
    }
  }
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument.find_first_of(" \"") != std::string::npos) {
      expected.push_back(argument);
      continue;
    }
    std::size_t piece = 0;
    while (piece <= argument.size()) {
      std::size_t comma = argument.find(',', piece);
      if (comma == std::string::npos) {
        comma = argument.size();
      }
      if (comma > piece) {
        expected.push_back(argument.substr(piece, comma - piece));
      }
      piece = comma + 1;
    }
  }
  const std::string joined = shell::BuildCommandTail(arguments);
  Check(shell::SplitWords(joined) == expected, "arguments do not survive the command tail");
  return 0;
}
