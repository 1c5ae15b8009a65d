// What an export tells of the message it was made of (its mark), and the receipts that an
// interrupted move leaves behind, by which the next run knows whether it delivered a message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace mailmend::convert {

// FNV-1a of 64 bits over a message's bytes: with the rest of its identity it names one
// version of one message, so that a mark cannot be taken for another version's.
class BytesHash {
 public:
  void Add(std::span<const char> bytes);
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 14695981039346656037ull;
};

// One version of one message as it was read for its move: the directory it was taken from
// and its file (device and inode, and what tells a reused inode number apart: the birth time
// or the generation, where the file system keeps one), with its size and data time.
std::string OriginIdentity(const platform::FileId& directory, const platform::FileInfo& message);

// The mark an export carries (an extended attribute): the identity of the message version it
// was made of and the hash of that version's bytes. A later run that finds an export with
// the mark of the message before it, and exactly the bytes of its export, knows it
// delivered this very message.
std::string OriginMark(const std::string& identity, std::uint64_t hash);

// The identity that `mark` names; empty when it is no mark of this program's.
std::string IdentityOfMark(std::string_view mark);

// Whether `mark` names a version of a message taken from the directory `directory`.
bool MarkFromDirectory(std::string_view mark, const platform::FileId& directory);

// A receipt is a second name of a move's export in the output's work directory, ".r" and
// the number of the export's temporary name ".t...", made before the export is published and
// removed once the message's removal is on disk. While the temporary name is there, the
// export was not published; once it is gone (the export was published by renaming it), it
// was, whatever became of the export since: the gateway may have collected it. The receipt
// carries the export's mark, which names the message.
class Receipts {
 public:
  struct Receipt {
    std::string name;  // in the output's work directory
    std::string mark;
  };

  // A receipt of a published export that the recovery found.
  void AddFound(Receipt receipt);
  // The receipt of an export that this run published, whose message stays for now (it
  // could not go after its export).
  void Keep(Receipt receipt);
  // The receipt of the message version `identity`, if there is one.
  std::optional<Receipt> Find(const std::string& identity) const;
  // A move relies on the receipt: it is no longer unused, even if that move fails.
  void Take(const std::string& identity);
  // The receipt is done with: its message's removal is on disk.
  void Forget(const std::string& identity);
  // The receipts that the recovery found and no move took.
  std::vector<Receipt> Unused() const;
  bool Empty() const { return by_identity_.empty(); }

 private:
  struct Held {
    Receipt receipt;
    bool unused = false;  // found by the recovery, not taken since
  };
  void Add(Receipt receipt, bool unused);

  std::map<std::string, Held> by_identity_;
};

}  // namespace mailmend::convert
