#include "display/cp437.h"

#include <array>

namespace mailmend::display {

namespace {
// Generated from the code page 437 glyph chart; index is the byte. Four glyphs a row, each
// row marked with the byte of its first: laid out by hand, as clang-format would give each
// glyph a row of its own.
// clang-format off
constexpr std::array<std::string_view, 256> kGlyphs = {
    " ",            "\xe2\x98\xba", "\xe2\x98\xbb", "\xe2\x99\xa5",  // 0x00
    "\xe2\x99\xa6", "\xe2\x99\xa3", "\xe2\x99\xa0", "\xe2\x80\xa2",  // 0x04
    "\xe2\x97\x98", "\xe2\x97\x8b", "\xe2\x97\x99", "\xe2\x99\x82",  // 0x08
    "\xe2\x99\x80", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x98\xbc",  // 0x0C
    "\xe2\x96\xba", "\xe2\x97\x84", "\xe2\x86\x95", "\xe2\x80\xbc",  // 0x10
    "\xc2\xb6",     "\xc2\xa7",     "\xe2\x96\xac", "\xe2\x86\xa8",  // 0x14
    "\xe2\x86\x91", "\xe2\x86\x93", "\xe2\x86\x92", "\xe2\x86\x90",  // 0x18
    "\xe2\x88\x9f", "\xe2\x86\x94", "\xe2\x96\xb2", "\xe2\x96\xbc",  // 0x1C
    " ",            "!",            "\x22",         "#",            // 0x20
    "$",            "%",            "&",            "'",            // 0x24
    "(",            ")",            "*",            "+",            // 0x28
    ",",            "-",            ".",            "/",            // 0x2C
    "0",            "1",            "2",            "3",            // 0x30
    "4",            "5",            "6",            "7",            // 0x34
    "8",            "9",            ":",            ";",            // 0x38
    "<",            "=",            ">",            "?",            // 0x3C
    "@",            "A",            "B",            "C",            // 0x40
    "D",            "E",            "F",            "G",            // 0x44
    "H",            "I",            "J",            "K",            // 0x48
    "L",            "M",            "N",            "O",            // 0x4C
    "P",            "Q",            "R",            "S",            // 0x50
    "T",            "U",            "V",            "W",            // 0x54
    "X",            "Y",            "Z",            "[",            // 0x58
    "\x5c",         "]",            "^",            "_",            // 0x5C
    "`",            "a",            "b",            "c",            // 0x60
    "d",            "e",            "f",            "g",            // 0x64
    "h",            "i",            "j",            "k",            // 0x68
    "l",            "m",            "n",            "o",            // 0x6C
    "p",            "q",            "r",            "s",            // 0x70
    "t",            "u",            "v",            "w",            // 0x74
    "x",            "y",            "z",            "{",            // 0x78
    "|",            "}",            "~",            "\xe2\x8c\x82",  // 0x7C
    "\xc3\x87",     "\xc3\xbc",     "\xc3\xa9",     "\xc3\xa2",     // 0x80
    "\xc3\xa4",     "\xc3\xa0",     "\xc3\xa5",     "\xc3\xa7",     // 0x84
    "\xc3\xaa",     "\xc3\xab",     "\xc3\xa8",     "\xc3\xaf",     // 0x88
    "\xc3\xae",     "\xc3\xac",     "\xc3\x84",     "\xc3\x85",     // 0x8C
    "\xc3\x89",     "\xc3\xa6",     "\xc3\x86",     "\xc3\xb4",     // 0x90
    "\xc3\xb6",     "\xc3\xb2",     "\xc3\xbb",     "\xc3\xb9",     // 0x94
    "\xc3\xbf",     "\xc3\x96",     "\xc3\x9c",     "\xc2\xa2",     // 0x98
    "\xc2\xa3",     "\xc2\xa5",     "\xe2\x82\xa7", "\xc6\x92",     // 0x9C
    "\xc3\xa1",     "\xc3\xad",     "\xc3\xb3",     "\xc3\xba",     // 0xA0
    "\xc3\xb1",     "\xc3\x91",     "\xc2\xaa",     "\xc2\xba",     // 0xA4
    "\xc2\xbf",     "\xe2\x8c\x90", "\xc2\xac",     "\xc2\xbd",     // 0xA8
    "\xc2\xbc",     "\xc2\xa1",     "\xc2\xab",     "\xc2\xbb",     // 0xAC
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82",  // 0xB0
    "\xe2\x94\xa4", "\xe2\x95\xa1", "\xe2\x95\xa2", "\xe2\x95\x96",  // 0xB4
    "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97",  // 0xB8
    "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90",  // 0xBC
    "\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\xac", "\xe2\x94\x9c",  // 0xC0
    "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",  // 0xC4
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6",  // 0xC8
    "\xe2\x95\xa0", "\xe2\x95\x90", "\xe2\x95\xac", "\xe2\x95\xa7",  // 0xCC
    "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99",  // 0xD0
    "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab",  // 0xD4
    "\xe2\x95\xaa", "\xe2\x94\x98", "\xe2\x94\x8c", "\xe2\x96\x88",  // 0xD8
    "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",  // 0xDC
    "\xce\xb1",     "\xc3\x9f",     "\xce\x93",     "\xcf\x80",     // 0xE0
    "\xce\xa3",     "\xcf\x83",     "\xc2\xb5",     "\xcf\x84",     // 0xE4
    "\xce\xa6",     "\xce\x98",     "\xce\xa9",     "\xce\xb4",     // 0xE8
    "\xe2\x88\x9e", "\xcf\x86",     "\xce\xb5",     "\xe2\x88\xa9",  // 0xEC
    "\xe2\x89\xa1", "\xc2\xb1",     "\xe2\x89\xa5", "\xe2\x89\xa4",  // 0xF0
    "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7",     "\xe2\x89\x88",  // 0xF4
    "\xc2\xb0",     "\xe2\x88\x99", "\xc2\xb7",     "\xe2\x88\x9a",  // 0xF8
    "\xe2\x81\xbf", "\xc2\xb2",     "\xe2\x96\xa0", "\xc2\xa0",     // 0xFC
};
// clang-format on

constexpr std::string_view kAscii =
    " ???????????????????????????????"
    " !\"#$%&'()*+,-./0123456789:;<=>?"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    "`abcdefghijklmnopqrstuvwxyz{|}~?"
    "????????????????????????????????"
    "????????????????###|++++++|+++++"
    "++++-++++++++-+++++++++++++#####"
    "???????????????????????????v??# ";
}  // namespace

std::string_view Cp437ToUtf8(std::uint8_t code) {
  return kGlyphs[code];
}

char Cp437ToAscii(std::uint8_t code) {
  return kAscii[code];
}

}  // namespace mailmend::display
