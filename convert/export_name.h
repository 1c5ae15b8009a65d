// The "-" names of exports as a DOS program beside the board sees them. A DOS gateway (or a
// DOS board reading its inbound mail) lists the output directory through FAT's rules, or an
// emulator's imitation of them: a name must fit 8 characters and an extension of 3, and two
// names that differ only in the case of their letters are one name. A name that does not
// fit is shown under a made-up short name ("-10000~1"), and twins in case under two such
// names, both of which change as the directory changes: the gateway then deletes another
// file than the one it copied, and delivers the one it left a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace mailmend::convert {

// Whether DOS holds `name` as it stands: a base of 1 to 8 characters and, after one point,
// an extension of 1 to 3, made only of the characters DOS takes in a name: letters (in
// either case: DOS folds them), digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~. A blank, a
// control character, one of " * + , / : ; < = > ? [ \ ] | or a byte beyond ASCII (which an
// emulator maps to a code page of its own) makes it no DOS name.
bool IsDosName(std::string_view name);

// The name that the export of the message `message_name` is published under first: "-" and
// the message's name; but where the message's name is a DOS name and that one is not (its
// base has 8 characters), the name DOS itself would store for it: "-", the first 7
// characters of the base, and the extension ("10000001.MSG" gives "-1000000.MSG"). Names
// that are no DOS names anyway keep the plain rule. Whether the name is free is another
// question (TakenNames).
std::string FirstExportName(std::string_view message_name);

class TakenNames;

// The name a run publishes the export of `message_name` under, foreseen: FirstExportName
// when it fits `name_max` (the longest name the output's file system takes) and `taken`
// (when given) does not hold it; else empty, for the run then draws "-" and seven random
// digits. A preview tells it; the run itself may still meet a name made meanwhile.
std::string ForeseenExportName(std::string_view message_name, std::size_t name_max,
                               const TakenNames* taken);

// The "-" names that a directory holds, as DOS and FAT compare names: ASCII letters without
// their case ("-00501.MSG" takes "-00501.msg" too). One listing of the directory fills it,
// and the run adds each name it publishes there, so no name is looked up on disk twice.
//
// It keeps a 42-bit digest of each folded name, about 5 bytes a name, not the names. Two
// names whose digests agree (once in some 200 million lookups at 20,000 names) make a free
// name look taken, which only gives a message a random name; a name that is taken always
// shows as taken.
class TakenNames {
 public:
  // Adds every name beginning with "-" that a listing of `dir` gives (a file, a directory or
  // anything else: each takes its name). Returns 0, or the first error of the listing: the
  // names listed until then are kept.
  platform::Result Load(platform::Directories& files, platform::DirHandle dir);
  void Add(std::string_view name);
  // Whether `name` is taken, in its own spelling or in another case.
  bool Has(std::string_view name) const;
  // How many names were added (a name added twice, in any case, counts once).
  std::size_t Size() const { return size_; }

 private:
  static constexpr std::size_t kBucketBits = 10;
  // The digests, by their top 10 bits, each bucket sorted: small buckets that grow one by
  // one, so no moment of the run holds the set twice over.
  std::vector<std::vector<std::uint32_t>> buckets_;
  std::size_t size_ = 0;
};

}  // namespace mailmend::convert
