#include "convert/export_name.h"

#include <algorithm>
#include <optional>

#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using platform::Result;

constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtensionLength = 3;

bool IsDosNameCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // The point is not in this set, so a second point in a name ends up in the extension and fails
  // there: "A.B.C" is refused for its "B.C".
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

bool AllDosNameCharacters(std::string_view part) {
  return std::all_of(part.begin(), part.end(), IsDosNameCharacter);
}

char FoldCase(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// 64-bit FNV-1a of the folded name, then mixed (the finaliser of splitmix64) so that names
// that differ in one character spread over every bit.
std::uint64_t Digest(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    // Without the unsigned cast, a byte beyond ASCII could be sign-extended where char is signed
    // and disturb the upper bits of the hash.
    hash ^= static_cast<unsigned char>(FoldCase(c));
    hash *= 0x100000001b3ULL;
  }
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
  return hash ^ (hash >> 31);
}

}  // namespace

bool IsDosName(std::string_view name) {
  const std::size_t dot = name.find('.');
  // With no point, `dot` is npos and the base is the whole name; a name that begins with a point
  // has an empty base and is refused.
  const std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > kBaseLength || !AllDosNameCharacters(base)) {
    return false;
  }
  if (dot == std::string_view::npos) {
    return true;
  }
  // "NAME." is no DOS name: DOS would show it as "NAME", which is another file here.
  const std::string_view extension = name.substr(dot + 1);
  return !extension.empty() && extension.size() <= kExtensionLength &&
         AllDosNameCharacters(extension);
}

std::string FirstExportName(std::string_view message_name) {
  std::string name = "-" + std::string(message_name);
  if (!IsDosName(message_name) || IsDosName(name)) {
    return name;
  }
  // Only a base of 8 characters makes a DOS name too long with the "-" before it.
  const std::size_t dot = message_name.find('.');
  const std::string_view base = message_name.substr(0, dot);
  // Keeps its point, so it can be appended as it is.
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : message_name.substr(dot);
  // Neighbouring messages can meet here: "10000001.MSG" and "10000002.MSG" both give
  // "-1000000.MSG".
  return "-" + std::string(base.substr(0, kBaseLength - 1)) + std::string(extension);
}

platform::Result TakenNames::Load(platform::Directories& files, platform::DirHandle dir) {
  platform::DirHandle listing;
  if (platform::Result error =
          files.OpenDirectoryAt(dir, ".", platform::LastLink::kRefuse, listing);
      error.Failed()) {
    return error;
  }
  Result result;
  for (;;) {
    std::optional<platform::DirectoryItem> item;
    if (platform::Result error = files.ReadDirectory(listing, item); error.Failed()) {
      result = error;
      break;
    }
    if (!item) {
      break;
    }
    if (item->name.starts_with('-')) {
      Add(item->name);
    }
  }
  if (platform::Result closed = files.CloseDirectory(listing); result.Ok()) {
    result = closed;
  }
  return result;
}

void TakenNames::Add(std::string_view name) {
  if (buckets_.empty()) {
    buckets_.resize(std::size_t{1} << kBucketBits);
  }
  const std::uint64_t digest = Digest(name);
  // The shift by 54 leaves an index of 0 to 1023, and the low 32 bits stored below share no bit
  // with it.
  std::vector<std::uint32_t>& bucket = buckets_[digest >> (64 - kBucketBits)];
  const auto low = static_cast<std::uint32_t>(digest);
  const auto at = std::lower_bound(bucket.begin(), bucket.end(), low);
  // Keeps the bucket free of duplicates and the count unchanged when a name comes again.
  if (at != bucket.end() && *at == low) {
    return;
  }
  bucket.insert(at, low);
  ++size_;
}

bool TakenNames::Has(std::string_view name) const {
  // The buckets exist only after the first Add, so indexing them before that would be out of
  // range.
  if (buckets_.empty()) {
    return false;
  }
  const std::uint64_t digest = Digest(name);
  const std::vector<std::uint32_t>& bucket = buckets_[digest >> (64 - kBucketBits)];
  return std::binary_search(bucket.begin(), bucket.end(), static_cast<std::uint32_t>(digest));
}

std::string ForeseenExportName(std::string_view message_name, std::size_t name_max,
                               const TakenNames* taken) {
  std::string name = FirstExportName(message_name);
  if (name.size() > name_max || (taken != nullptr && taken->Has(name))) {
    return std::string();
  }
  return name;
}

}  // namespace mailmend::convert
