// Fixed-width text and the text operations the rest of the program is written against.
// Texts are byte strings (code page 437); a blank is 0x20 and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailmend::platform {

// Assignment to a fixed-width variable: cut to `width` or padded with blanks to it.
std::string Fit(std::string_view text, std::size_t width);

// The text without trailing blanks (0x20 only).
std::string Clip(std::string_view text);

// Start 1 or 0 is the first character; a start past the end gives the empty text; a negative
// start counts from the end (clamped to the first character). Never runs past the end.
std::string Sub(std::string_view text, long start, long length);

// Leading blanks removed; without a width the length is kept (blanks added at the end).
std::string Left(std::string_view text);
std::string Left(std::string_view text, std::size_t width);

// Leading and trailing blanks removed, then (width + 1 - n) / 2 blanks in front, padded to width.
std::string Center(std::string_view text, std::size_t width);

// a-z become A-Z; every other byte is unchanged.
std::string Upper(std::string_view text);

// First exact match of `pattern` in `text` at offset start - 1 + k * step; returns
// offset / step + 1, or 0 when not found. Start 0 counts as 1, step 0 as the pattern's length.
long InString(std::string_view pattern, std::string_view text, long step, long start);

// Both sides without trailing blanks, byte by byte as unsigned; a prefix is the smaller.
int Compare(std::string_view a, std::string_view b);

// Plain decimal digits, with a leading minus when negative.
std::string NumberText(long long value);

// `text` fit to be printed as one line of plain output: control characters (C0, DEL and
// the C1 range) and bytes that are not valid UTF-8 are written as escapes ("\n", "\t",
// "\x1b", ...), so that a file name can neither start another line nor send a control
// sequence to a terminal. Everything else, a backslash included, stays as it is.
std::string EscapeControls(std::string_view text);

// A text variable of a declared width: every assignment cuts or pads.
template <std::size_t Width>
class FixedText {
 public:
  FixedText() : text_(Width, ' ') {}
  explicit FixedText(std::string_view text) : text_(Fit(text, Width)) {}

  FixedText& operator=(std::string_view text) {
    text_ = Fit(text, Width);
    return *this;
  }

  // The full-width text, trailing blanks included.
  const std::string& Full() const { return text_; }
  // The contents: the text without trailing blanks.
  std::string Contents() const { return Clip(text_); }
  bool Empty() const { return Clip(text_).empty(); }
  void Blank() { text_.assign(Width, ' '); }

 private:
  std::string text_;
};

}  // namespace mailmend::platform
