/*
 * Builds and recognises the names of temporary files and receipts, and moves a message out of the
 * work directory again. The builders and the checks share the same prefix constants, so a change
 * to one prefix changes both sides at once. Recovery deletes by these checks, so loosening one
 * widens what it may remove.
 */
#include "convert/work_names.h"

#include <algorithm>

#include "platform/error_state.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::Result;
namespace err = platform::err;

constexpr std::string_view kTemporaryPrefix = ".t";
constexpr std::string_view kReceiptPrefix = ".r";
constexpr std::string_view kOldTemporaryPrefix = ".mailmend-";
constexpr std::string_view kOldTemporarySuffix = ".tmp";
constexpr std::size_t kMaxDigits = 9;
// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;

bool IsNumber(std::string_view digits) {
  return !digits.empty() && digits.size() <= kMaxDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNumbered(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && IsNumber(name.substr(prefix.size()));
}

}  // namespace

// A number above 999999999 has ten digits, which IsTemporaryName rejects, so recovery would never
// clear that file.
std::string TemporaryName(std::uint32_t number) {
  return std::string(kTemporaryPrefix) + platform::NumberText(number);
}

std::string ReceiptName(std::uint32_t number) {
  return std::string(kReceiptPrefix) + platform::NumberText(number);
}

bool IsTemporaryName(std::string_view name) {
  return IsNumbered(name, kTemporaryPrefix);
}

bool IsReceiptName(std::string_view name) {
  return IsNumbered(name, kReceiptPrefix);
}

// Swaps the prefix by length without checking it: ".r123" gives ".t123". The caller must have
// passed the name through IsReceiptName first.
std::string TemporaryNameOf(std::string_view receipt) {
  return std::string(kTemporaryPrefix) + std::string(receipt.substr(kReceiptPrefix.size()));
}

bool IsOldTemporaryName(std::string_view name) {
  if (!name.starts_with(kOldTemporaryPrefix) || !name.ends_with(kOldTemporarySuffix)) {
    return false;
  }
  // ".mailmend-12-34.tmp" leaves "12-34", split into "12" and "34". A further dash falls into the
  // second part and fails IsNumber there.
  name.remove_prefix(kOldTemporaryPrefix.size());
  name.remove_suffix(kOldTemporarySuffix.size());
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && IsNumber(name.substr(0, dash)) &&
         IsNumber(name.substr(dash + 1));
}

std::string SpareName(platform::RandomSource& random, const std::string& name,
                      std::size_t name_max) {
  const std::string digits = platform::NumberText(random.Between(1000000, 9999999));
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  return digits.size() + extension.size() <= name_max ? digits + extension : digits;
}

platform::Result PutBack(platform::FileSystem& files, platform::RandomSource& random,
                         const Place& place, const std::string& name) {
  platform::Result error = files.RenameAt(place.work, name, place.dir, name);
  // Only a taken name leads to another draw; other errors end the loop. When the draws run out,
  // kFileExists is returned and the message stays in the work directory. Syncing the directories
  // is left to the caller.
  for (int draw = 0; error == err::kFileExists && draw < kMaxNameDraws; ++draw) {
    error = files.RenameAt(place.work, name, place.dir, SpareName(random, name, place.name_max));
  }
  return error;
}

platform::Result IsEntry(platform::FileSystem& files, platform::FileSystem::DirHandle dir,
                         const std::string& name, const platform::FileId& file, bool& same) {
  // Also stays false when StatAt fails, so the result must be checked before `same` is believed.
  same = false;
  platform::FileInfo entry;
  platform::Result error = files.StatAt(dir, name, entry);
  if (error == err::kFileNotFound) {
    return {};
  }
  if (error.Failed()) {
    return error;
  }
  same = entry.kind == platform::FileKind::kRegular && entry.id == file;
  return {};
}

}  // namespace mailmend::convert
