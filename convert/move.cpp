// The move of one message: its steps, each in the order of move_steps.h, and the start of a
// move, which hands it to its batch (move_batch.cpp finishes it).
#include "convert/move.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert/one_move.h"
#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::RandomSource;
using platform::Result;
namespace err = platform::err;

}  // namespace

Move::Move(FileSystem& files, RandomSource& random, const MoveSource& source, const Place& output,
           std::optional<Replacement> replacement)
    : random_(random),
      from_(source.place),
      to_(output),
      name_(source.name),
      source_(source.handle),
      facts_(source.facts),
      head_(source.head),
      replacement_(std::move(replacement)),
      number_(output.journal->NewMove()),
      temporary_(files, output, TemporaryName(output.journal->Id(), number_)),
      aside_(files, random, source.place, source.name, AsideName(output.journal->Id(), number_),
             source.handle, source.facts, source.leased) {}

Result Move::Prepare() {
  Result error = temporary_.Write(
      ExportSource{.handle = source_, .facts = facts_, .head = head_, .replacement = replacement_},
      hash_);
  // The intent goes on the journal's file at once, so that a full disk is met by the move
  // that needs the room; it becomes durable with the batch's sync (step 5).
  if (error.Ok()) {
    aside_.Copied(hash_);
    error = to_.journal->Record(IntentOfMove());
  }
  if (error.Failed()) {
    temporary_.Close();
    // The message never left its directory, so whatever record there is proves nothing; a
    // temporary file that cannot go now is cleared by the journal's recovery.
    if (temporary_.Remove().Ok()) {
      to_.journal->Resolved(number_);
    } else {
      to_.journal->LeftBehind();
    }
  }
  return error;
}

Intent Move::IntentOfMove() const {
  return Intent{.move = number_, .name = name_, .size = facts_.size, .hash = hash_};
}

Result Move::Publish(Publisher& publisher) {
  Result error = publisher.Publish(to_, temporary_, random_, name_, export_name_, published_);
  if (published_ != Publication::kNo) {
    temporary_.Close();
  }
  return error;
}

Result Move::RemoveSource() {
  if (aside_.Vanished()) {
    return {};
  }
  if (Result error = aside_.CheckUnchanged(); error.Failed()) {
    if (error != err::kChangedMeanwhile) {
      return error;
    }
    // The export holds the version that was copied; the new version is a message of its own
    // now, for the next run.
    changed_after_copy_ = true;
    return aside_.PutBack();
  }
  return aside_.Remove();
}

void Move::ReleaseFiles(std::vector<FileSystem::Handle>& to_close) {
  if (const std::optional<FileSystem::Handle> temporary = temporary_.Release()) {
    to_close.push_back(*temporary);
  }
  to_close.push_back(source_);
}

Result CheckStillListed(FileSystem& files, const FileInfo& opened, const Place& place,
                        const std::string& name) {
  FileInfo listed;
  if (Result error = files.StatAt(place.dir, name, listed); error.Failed()) {
    return error;
  }
  if (listed.kind != FileKind::kRegular || opened.kind != FileKind::kRegular) {
    return Result(err::kAccessDenied);
  }
  if (!(listed.id == opened.id)) {
    return Result(err::kFileNotFound);
  }
  return {};
}

Result MoveMessage(FileSystem& files, RandomSource& random, const MoveSource& source,
                   const Place& output, std::optional<Replacement> replacement, MoveBatch& batch,
                   MoveTicket& ticket) {
  if (output.work == kNoDirectory) {
    return output.work_error;
  }
  if (source.place.work == kNoDirectory) {
    return source.place.work_error;
  }
  if (output.journal == nullptr) {
    return Result(err::kAccessDenied);
  }
  if (!output.journal->Started()) {
    return output.journal->StartError();
  }
  auto move = std::make_unique<Move>(files, random, source, output, std::move(replacement));
  if (Result error = move->Prepare(); error.Failed()) {
    return error;
  }
  ticket = MoveTicket{.number = ++batch.tickets_issued_};
  batch.pending_.emplace_back(ticket, std::move(move));
  return {};
}

const MoveResult& FinishedMoves::Of(MoveTicket ticket) const {
  for (const auto& [issued, result] : results_) {
    if (issued == ticket) {
      return result;
    }
  }
  throw std::out_of_range("no move of this batch has ticket " + std::to_string(ticket.number));
}

}  // namespace mailmend::convert
