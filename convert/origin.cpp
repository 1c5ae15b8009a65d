/*
 * Writes the text mark that ties an export to one message version, reads the identity back out of
 * it, and keeps receipts in a map keyed by that identity. The writing and parsing functions share
 * one text layout, so a change to it must be made in all of them.
 */
#include "convert/origin.h"

#include <cstdio>
#include <utility>

namespace mailmend::convert {
namespace {

// The second version: the first named neither the directory, nor a reused inode apart, nor
// the bytes. Its marks are never taken for proof.
constexpr std::string_view kMarkPrefix = "mailmend-origin 2 ";

std::string Number(std::uint64_t value) {
  return std::to_string(value);
}

// Zero-padded to 16 digits, which with the terminating null fill the buffer exactly: 255 gives
// 00000000000000ff.
std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void BytesHash::Add(std::span<const char> bytes) {
  for (const char byte : bytes) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed and change
    // the upper bits too.
    value_ ^= static_cast<unsigned char>(byte);
    value_ *= 1099511628211ull;
  }
}

std::string OriginIdentity(const platform::FileId& directory, const platform::FileInfo& message) {
  return Number(directory.device) + ":" + Number(directory.inode) + " " +
         Number(message.id.device) + ":" + Number(message.id.inode) + " born " +
         std::to_string(message.born_ns) + " gen " + Number(message.generation) + " size " +
         Number(message.size) + " data " + std::to_string(message.modified_ns);
}

std::string OriginMark(const std::string& identity, std::uint64_t hash) {
  return std::string(kMarkPrefix) + identity + " bytes " + Hex(hash);
}

std::string IdentityOfMark(std::string_view mark) {
  if (!mark.starts_with(kMarkPrefix)) {
    return {};
  }
  mark.remove_prefix(kMarkPrefix.size());
  // The hash is cut off at the last separator and is not itself checked.
  const std::size_t bytes = mark.rfind(" bytes ");
  if (bytes == std::string_view::npos) {
    return {};
  }
  return std::string(mark.substr(0, bytes));
}

bool MarkFromDirectory(std::string_view mark, const platform::FileId& directory) {
  const std::string identity = IdentityOfMark(mark);
  // The closing space keeps inode 12 from matching 123: "8:12 " does not begin "8:123 ".
  const std::string prefix = Number(directory.device) + ":" + Number(directory.inode) + " ";
  return !identity.empty() && identity.starts_with(prefix);
}

void Receipts::Add(Receipt receipt, bool unused) {
  std::string identity = IdentityOfMark(receipt.mark);
  if (!identity.empty()) {
    // A later receipt for the same identity replaces the earlier one with its flag, so Keep after
    // AddFound takes it out of Unused. A receipt without a readable identity is dropped.
    by_identity_[std::move(identity)] = Held{std::move(receipt), unused};
  }
}

void Receipts::AddFound(Receipt receipt) {
  Add(std::move(receipt), true);
}

void Receipts::Keep(Receipt receipt) {
  Add(std::move(receipt), false);
}

std::optional<Receipts::Receipt> Receipts::Find(const std::string& identity) const {
  const auto found = by_identity_.find(identity);
  if (found == by_identity_.end()) {
    return std::nullopt;
  }
  return found->second.receipt;
}

void Receipts::Take(const std::string& identity) {
  if (const auto found = by_identity_.find(identity); found != by_identity_.end()) {
    found->second.unused = false;
  }
}

void Receipts::Forget(const std::string& identity) {
  by_identity_.erase(identity);
}

// Returns copies, so the caller may call Forget while going through them.
std::vector<Receipts::Receipt> Receipts::Unused() const {
  std::vector<Receipt> unused;
  for (const auto& [identity, held] : by_identity_) {
    if (held.unused) {
      unused.push_back(held.receipt);
    }
  }
  return unused;
}

}  // namespace mailmend::convert
