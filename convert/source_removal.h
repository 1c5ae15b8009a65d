// The message's way out of its directory: taken aside, under a name of the run's journal, into
// the source's work directory before its export is published, so that nobody who lists the
// directory finds it while its export is on its way; removed from there once the export is
// published, or put back under its name when the move is undone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "convert/places.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// The message `name` of `source`, open as `handle` under its lock, which was `facts` when
// the lock was taken; `leased` where the handle holds a read lease taken after that
// (MoveSource::leased).
class MessageAside {
 public:
  MessageAside(platform::FileSystem& files, platform::RandomSource& random, const Place& source,
               std::string name, std::string aside_name, platform::FileSystem::Handle handle,
               const platform::FileInfo& facts, bool leased)
      : files_(files),
        random_(random),
        source_(source),
        name_(std::move(name)),
        aside_name_(std::move(aside_name)),
        handle_(handle),
        facts_(facts),
        leased_(leased) {}

  // The hash of the message's bytes as its export was copied from them (BytesHash), once
  // they are.
  void Copied(std::uint64_t hash) { copied_hash_ = hash; }

  // Whether the message is still as it was copied. Under its lease, the lease not broken,
  // with no look at the file: no writer has had it open since. Without one, a look at the
  // open file: the same size and number of names, until this move renames it itself the
  // same change time, and the same data time, or else the very bytes that were copied (a
  // file system may stamp a file it renames with the time of the rename: FAT through FUSE).
  // err::kChangedMeanwhile when it is not.
  platform::Result CheckUnchanged();

  // Takes the message out of its directory under its aside name, in one rename, if it is
  // still unchanged; then checks that what went aside is the file that was copied, unchanged
  // (somebody may have put another file under the name, or written to it, after the last
  // look). A rename that reports a failure is judged by the names. A message whose every
  // name somebody else removed meanwhile goes nowhere: it exists only as the open file, and
  // its export is all that will be left of it (Vanished).
  platform::Result TakeAside();

  // The message may be under its aside name: it went there, or a failed rename may have
  // taken it there.
  bool MayBeAside() const { return may_be_aside_; }
  bool Vanished() const { return vanished_; }

  // Removes the aside name, the message's last. A removal that reports a failure is judged
  // by the name: gone, the message is gone.
  platform::Result Remove();

  // Puts the message back under its name, or under a spare one when its name was taken
  // meanwhile (PutBack). Nothing to do for a message that is not aside.
  platform::Result PutBack();

 private:
  // CheckUnchanged of the facts `now` of the message.
  platform::Result Unchanged(const platform::FileInfo& now);
  // Whether the message's bytes are still those that were copied.
  platform::Result SameBytes();

  platform::FileSystem& files_;
  platform::RandomSource& random_;
  const Place& source_;
  const std::string name_;
  const std::string aside_name_;
  const platform::FileSystem::Handle handle_;
  const platform::FileInfo facts_;
  const bool leased_;
  std::uint64_t copied_hash_ = 0;
  bool may_be_aside_ = false;
  // This move renamed the message itself: its change time is ours from then on.
  bool renamed_ = false;
  bool vanished_ = false;
};

// Seven random digits with the extension of `name` (".MSG" of "1234.MSG"), for a message
// that has to go back under another name; the digits alone where that would be longer than
// `name_max`.
std::string SpareName(platform::RandomSource& random, const std::string& name,
                      std::size_t name_max);

// Puts the file `aside_name` of `place`'s work directory back into the directory as `name`,
// without replacing anything: under `name` when it is free, else under a spare name. Where
// the file system cannot rename without replacing, under a spare name that was free at the
// instant of the rename (the system looks before it refuses such a rename): a board that
// makes a new message of that very name in that instant is the one thing it cannot see. A
// rename that reports a failure is judged by the aside name: gone, it went back. Success
// too when nothing is under the aside name.
platform::Result PutBack(platform::FileSystem& files, platform::RandomSource& random,
                         const Place& place, const std::string& aside_name,
                         const std::string& name);

// Renames `from` of `from_dir` to `to` of `to_dir`, a name that only this run makes: without
// replacing where the file system can do that, else plainly (as the place's capabilities
// declare).
platform::Result RenameToOwnName(platform::FileSystem& files, const Place& place,
                                 platform::FileSystem::DirHandle from_dir, const std::string& from,
                                 platform::FileSystem::DirHandle to_dir, const std::string& to);

}  // namespace mailmend::convert
