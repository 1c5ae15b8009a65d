// One move of one message, in the steps of move_steps.h that its batch (move.h) takes all its
// moves through together. Internal to the move: convert_file.cpp and the run use move.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/journal.h"
#include "convert/move.h"
#include "convert/places.h"
#include "convert/publication.h"
#include "convert/source_removal.h"
#include "convert/temporary_export.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

class Move {
 public:
  Move(platform::FileSystem& files, platform::RandomSource& random, const MoveSource& source,
       const Place& output, std::optional<Replacement> replacement);
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  // Step 4: the export written whole under its temporary name, and the move's intent on its
  // journal's file (step 5 makes both durable). On an error nothing of this move is left, but
  // what its journal clears.
  platform::Result Prepare();

  // The move's record of intent.
  Intent IntentOfMove() const;
  Journal& JournalOfMove() const { return *to_.journal; }
  // The export's file, for its sync beside the batch's others.
  platform::FileSystem::Handle ExportFile() const { return temporary_.Handle(); }

  // Step 6.
  platform::Result TakeAside() { return aside_.TakeAside(); }
  bool MayBeAside() const { return aside_.MayBeAside(); }

  // Step 7: publication under a free "-" name.
  platform::Result Publish(Publisher& publisher);
  bool Published() const { return published_ == Publication::kYes; }
  bool PublicationUnknown() const { return published_ == Publication::kUnknown; }
  const std::string& ExportName() const { return export_name_; }

  // Step 8: the message checked once more and removed; one that changed after it was copied
  // goes back as a new message (ChangedAfterCopy).
  platform::Result RemoveSource();
  bool ChangedAfterCopy() const { return changed_after_copy_; }

  // The undo, before publication: the message back where it was; once that is on disk, the
  // temporary file goes.
  platform::Result PutBack() { return aside_.PutBack(); }
  platform::Result DropTemporary() { return temporary_.Remove(); }

  // The move's state on disk is settled: its journal is done with its record.
  void Resolved() { to_.journal->Resolved(number_); }

  // Hands over the handles of the message and of the temporary file still open, for the batch
  // to close at once: nothing was written through the message's, its lock and lease end with
  // it, and its last close may wait while its blocks are freed.
  void ReleaseFiles(std::vector<platform::FileSystem::Handle>& to_close);

  platform::FileSystem::Handle Source() const { return source_; }
  const Place& From() const { return from_; }
  const Place& To() const { return to_; }

 private:
  platform::RandomSource& random_;
  const Place& from_;
  const Place& to_;
  const std::string name_;
  const platform::FileSystem::Handle source_;
  // The message as it was read.
  const platform::FileInfo facts_;
  // The message's first bytes, read already.
  const std::string head_;
  const std::optional<Replacement> replacement_;
  const std::uint64_t number_;
  TemporaryExport temporary_;
  MessageAside aside_;
  // Of the message's bytes as they were copied.
  std::uint64_t hash_ = 0;
  Publication published_ = Publication::kNo;
  std::string export_name_;
  bool changed_after_copy_ = false;
};

}  // namespace mailmend::convert
