// The names a run gives files in its work directories, and the steps that the move and the
// recovery share: putting a message back into its directory, and telling whether a name
// still leads to a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "convert/places.h"
#include "platform/devices.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// An export's temporary file is ".t" and a number drawn for it; its receipt, ".r" and the
// same number. Short enough for any file system's names; a message's name never begins with
// "." (hidden files are never scanned), so neither is ever taken for a message.
std::string TemporaryName(std::uint32_t number);
std::string ReceiptName(std::uint32_t number);
// Whether `name` is exactly such a name, of one to nine digits: only these are ever cleared.
bool IsTemporaryName(std::string_view name);
bool IsReceiptName(std::string_view name);
// The temporary name that goes with the receipt `receipt`.
std::string TemporaryNameOf(std::string_view receipt);
// What earlier versions named their temporary files in the output directory itself:
// ".mailmend-", two numbers of one to nine digits joined by "-", and ".tmp".
bool IsOldTemporaryName(std::string_view name);

// Seven random digits with the extension of `name` (".MSG" of "1234.MSG"), for a message
// that has to go back under another name because somebody took its own meanwhile; the
// digits alone where that would be longer than `name_max`.
std::string SpareName(platform::RandomSource& random, const std::string& name,
                      std::size_t name_max);

// Puts the message `name` of `place`'s work directory back into the directory, under its own
// name or, when that is taken, a spare one.
platform::Result PutBack(platform::FileSystem& files, platform::RandomSource& random,
                         const Place& place, const std::string& name);

// Whether the file `file` is the regular file that `name` of `dir` leads to; a missing name
// is no error.
platform::Result IsEntry(platform::FileSystem& files, platform::FileSystem::DirHandle dir,
                         const std::string& name, const platform::FileId& file, bool& same);

}  // namespace mailmend::convert
