// The run's journal: what each move of the run will do, on disk before it is done, and the
// names of everything of a move's that a run leaves in the work directories. Every such name
// carries the identity of the journal it belongs to, so that no run ever takes another's
// state for its own. A run holds its journal, and the journal's claim in the source's work
// directory, locked for as long as it uses them (its life, or until it starts another:
// DropSettledRecords); a run that ends with nothing of its moves left on disk removes both.
// What a run that died left is recovered by recovery.h, by one run at a time, which holds
// that journal and its claim locked from its first look to its last removal.
//
// The files, all in work directories (places.h):
//   .j<id>           the journal, in the output's work directory: its header, then one
//                    record of intent for each move, before that move's message leaves its
//                    directory;
//   .c<id>           its claim, in the source's work directory (empty): it ties the
//                    source to the journal, so that a recovery knows the source it looks at
//                    is the one whose messages the journal moved. It is made before the
//                    journal and removed after it, so no journal is ever without its claim;
//   .t<id>-<move>    a move's temporary export, in the output's work directory;
//   .a<id>-<move>    a move's message taken aside, in the source's work directory.
// <id> is 16 hexadecimal digits drawn at random; <move> numbers the run's moves from 1 (0 was
// the probe of the output file system that earlier versions made).
//
// What the files on disk prove: a move with a record of intent whose temporary export is gone
// while its message is aside was published (the export is renamed to its "-" name, and only
// the journal's owner or its recoverer ever removes a temporary export, and only once the
// message is back in its directory, on disk). A temporary export that is still there was
// not published, whatever became of the message.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

struct Place;

// What names one run's state on disk.
struct JournalId {
  std::uint64_t value = 0;
  friend bool operator==(const JournalId&, const JournalId&) = default;
  friend auto operator<=>(const JournalId&, const JournalId&) = default;
};

// 16 lower-case hexadecimal digits.
std::string IdText(JournalId id);

std::string JournalName(JournalId id);
std::string ClaimName(JournalId id);
std::string TemporaryName(JournalId id, std::uint64_t move);
std::string AsideName(JournalId id, std::uint64_t move);

// A name of a work directory that belongs to a journal, read back; none for any other name.
struct WorkName {
  enum class Kind { kJournal, kClaim, kTemporary, kAside };
  Kind kind = Kind::kJournal;
  JournalId id;
  std::uint64_t move = 0;  // of a temporary export or an aside name
};
std::optional<WorkName> ReadWorkName(std::string_view name);

// A record of intent: the move `move` publishes its temporary export as an export of the
// message `name` (the message's own name in the source), whose bytes were copied as they were
// then: `size` of them, with `hash` (BytesHash) over them. A message found aside, under the
// move's own aside name, is that very version when both agree: its times may not tell
// (a file system may stamp a file it renames), nor its inode number (FUSE gives another
// once the kernel forgets one).
struct Intent {
  std::uint64_t move = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const Intent&, const Intent&) = default;
};

// The journal's bytes: a header, then records, each a line that ends with a check of its
// bytes, so that a record cut short by a crash, or any bytes after it, are never read as one.
std::string HeaderRecord(JournalId id);
std::string IntentRecord(const Intent& intent);

// What a journal's bytes hold: whether they begin with the header of `id`, and the records
// of intent up to the first record that is not whole.
struct JournalContents {
  bool header = false;
  std::vector<Intent> intents;
};
JournalContents ReadJournal(std::string_view bytes, JournalId id);

// FNV-1a of 64 bits over a message's bytes: with its size and data time it tells the version
// of a message that a move copied from any other.
class BytesHash {
 public:
  void Add(std::span<const char> bytes);
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 14695981039346656037ull;
};

// Removes the journal `id` of `output`'s work directory and then its claim in `source`'s, once
// nothing of its moves is left on disk. What cannot go stays for the next recovery.
void RemoveSettled(platform::FileSystem& files, const Place& source, const Place& output,
                   JournalId id);

// The journal of this run, over one source and one output (the same place for a strip run).
class Journal {
 public:
  explicit Journal(platform::FileSystem& files) : files_(files) {}
  // Ends the journal (End).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates the journal in `output`'s work directory and its claim in `source`'s, each new
  // under names drawn for it and locked for the run's life, and writes the header. Both work
  // directories must be open. On a failure nothing of it is left.
  platform::Result Start(platform::RandomSource& random, const Place& source, const Place& output);
  bool Started() const { return journal_.has_value(); }
  // Why Start failed, for the moves that need the journal; success before it is tried.
  const platform::Result& StartError() const { return start_error_; }
  JournalId Id() const { return id_; }

  // A number for a new move of the run.
  std::uint64_t NewMove() { return ++moves_; }

  // Appends the intent of a move to the file. From then on the move is open, also when the
  // write fails (the record may be on the file all the same): its state on disk is settled
  // only once Resolved names it. After a failure the next record goes to the same place.
  platform::Result Record(const Intent& intent);
  // Makes the journal's data durable.
  platform::Result SyncData();
  // The journal's file, for a sync made beside others (MoveBatch); SyncData's alone.
  platform::FileSystem::Handle File() const { return *journal_; }
  // The move's state on disk is gone: its message and its temporary export, each gone for
  // good or back where it was.
  void Resolved(std::uint64_t move) { open_.erase(move); }
  // Something of the journal's is left on disk that no record names: the
  // journal stays for a recovery to clear it.
  void LeftBehind() { left_behind_ = true; }
  // When no move is open, the records are done with. Records are only ever added at the
  // file's end, so once the file has grown past a bound the run starts a new journal (and its
  // claim) under another id, and the old one goes as End would remove it; where the new one
  // cannot be started the old one serves on. Records of settled moves that stay name moves
  // whose state is gone.
  void DropSettledRecords();

  // Ends the journal: when nothing of its moves is left on disk, removes it and its claim;
  // otherwise leaves both, unlocked, for the next run to recover. Either way its handles are
  // closed.
  void End();

 private:
  platform::Result StartOnce(platform::RandomSource& random, const Place& source,
                             const Place& output);
  platform::Result Create(const Place& place, const std::string& name,
                          std::optional<platform::FileSystem::Handle>& out);
  void Renew();

  platform::FileSystem& files_;
  platform::RandomSource* random_ = nullptr;
  JournalId id_;
  const Place* source_ = nullptr;
  const Place* output_ = nullptr;
  std::optional<platform::FileSystem::Handle> journal_;
  std::optional<platform::FileSystem::Handle> claim_;
  std::uint64_t end_ = 0;
  std::uint64_t moves_ = 0;
  std::set<std::uint64_t> open_;
  bool left_behind_ = false;
  platform::Result start_error_;
};

}  // namespace mailmend::convert
