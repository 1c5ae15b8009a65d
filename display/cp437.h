// Code page 437 as the PC draws it: every byte has a glyph, control codes included.
#pragma once

#include <cstdint>
#include <string_view>

namespace mailmend::display {

// The UTF-8 encoding of the glyph of `code`.
std::string_view Cp437ToUtf8(std::uint8_t code);

// A plain ASCII stand-in for terminals without UTF-8: lines and frames become - | + and
// blocks #, other codes above 0x7E become '?'.
char Cp437ToAscii(std::uint8_t code);

}  // namespace mailmend::display
