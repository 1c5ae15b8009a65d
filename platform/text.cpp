/*
 * Cuts, pads, searches, compares and escapes byte strings without keeping any state. Fit sets the
 * final width for Left and Center, and Clip tells Center and Compare where a text ends, so
 * trailing blanks make no difference to either. EscapeControls stands apart: it reads its input as
 * UTF-8 and makes it printable on one line.
 */
#include "platform/text.h"

#include <algorithm>

namespace mailmend::platform {

namespace {
constexpr char kBlank = ' ';

// A text of blanks alone counts as blank over its whole length, so the callers' substr starts at
// its end and yields an empty text.
std::size_t LeadingBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlank);
  return first == std::string_view::npos ? text.size() : first;
}
}  // namespace

std::string Fit(std::string_view text, std::size_t width) {
  std::string result(text.substr(0, width));
  result.resize(width, kBlank);
  return result;
}

std::string Clip(std::string_view text) {
  const std::size_t last = text.find_last_not_of(kBlank);
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

// Size 5 and start -2 give first = 3, the last two characters; start -9 is clamped to 0. Once past
// the first test, first lies within the text, which substr needs because it throws for a position
// past the end.
std::string Sub(std::string_view text, long start, long length) {
  const long size = static_cast<long>(text.size());
  if (length <= 0 || start > size) {
    return std::string();
  }
  long first = 0;  // 0-based
  if (start < 0) {
    first = std::max(0L, size + start);
  } else if (start > 0) {
    first = start - 1;
  }
  const long count = std::min(length, size - first);
  return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

std::string Left(std::string_view text) {
  return Left(text, text.size());
}

std::string Left(std::string_view text, std::size_t width) {
  return Fit(text.substr(LeadingBlanks(text)), width);
}

std::string Center(std::string_view text, std::size_t width) {
  const std::string inner = Clip(text.substr(LeadingBlanks(text)));
  const std::size_t n = inner.size();
  // An odd spare blank goes in front: width 10 with 5 characters gives (11 - 5) / 2 = 3 before and
  // 2 after. The sizes are unsigned, so the test keeps a longer text from wrapping the
  // subtraction; Fit then cuts it.
  const std::size_t lead = width + 1 > n ? (width + 1 - n) / 2 : 0;
  return Fit(std::string(lead, kBlank) + inner, width);
}

std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // Only a-z: the other bytes are code page 437 glyphs, not letters of the C locale.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return result;
}

long InString(std::string_view pattern, std::string_view text, long step, long start) {
  const long text_size = static_cast<long>(text.size());
  const long pattern_size = static_cast<long>(pattern.size());
  if (pattern.empty() || text.empty() || pattern_size > text_size) {
    return 0;
  }
  if (step == 0) {
    step = pattern_size;
  }
  if (step < 0) {
    return 0;  // a backward search is not defined; report no match rather than loop
  }
  if (start < 1) {
    start = 1;
  }
  if (start > text_size) {
    return 0;
  }
  for (long offset = start - 1; offset + pattern_size <= text_size; offset += step) {
    if (text.compare(static_cast<std::size_t>(offset), pattern.size(), pattern) == 0) {
      // The result counts steps, not characters: "Mar" in "JanFebMar" with step 0 uses step 3,
      // matches at offset 6 and returns 6 / 3 + 1 = 3. With step 1 it is the position counted from
      // 1.
      return offset / step + 1;
    }
  }
  return 0;
}

int Compare(std::string_view a, std::string_view b) {
  const std::string left = Clip(a);
  const std::string right = Clip(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Without the cast, bytes from 0x80 up would sort before ASCII where char is signed.
    const auto x = static_cast<unsigned char>(left[i]);
    const auto y = static_cast<unsigned char>(right[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (left.size() == right.size()) {
    return 0;
  }
  return left.size() < right.size() ? -1 : 1;
}

std::string NumberText(long long value) {
  return std::to_string(value);
}

namespace {

void AppendHexEscape(std::string& out, unsigned char byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// The length of the well-formed UTF-8 sequence at the start of `text` whose code point is
// no control character, or 0.
std::size_t PrintableSequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t point = 0;
  // 0xC0 and 0xC1 could start only overlong two-byte forms; because they are left out here, the
  // overlong test below needs just lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    // Six bits are added per following byte: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
    // 0xE9.
    point = (point << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  const bool c1_control = point >= 0x80 && point <= 0x9F;
  if (overlong || surrogate || c1_control || point > 0x10FFFF) {
    return 0;
  }
  return length;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += text[at++];
      continue;
    }
    if (byte >= 0x80) {
      if (const std::size_t length = PrintableSequence(text.substr(at)); length > 0) {
        out += text.substr(at, length);
        at += length;
        continue;
      }
    }
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendHexEscape(out, byte);
        break;
    }
    // A failed sequence loses just its first byte to an escape, and the next byte is tried as a
    // new start: E2 followed by "A" comes out as "\xe2A".
    ++at;
  }
  return out;
}

}  // namespace mailmend::platform
