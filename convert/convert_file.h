// What is done to one message file: the addressee rewrite of a conversion run and the sender
// strip of a strip run, each with the move of the message under a "-" name. These routines
// are given everything they need and report what became of the file; they never touch the
// screen or the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "convert/move.h"
#include "outcome/file_status.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// Why a message was not taken although nothing is wrong with it: somebody else has it for
// the moment. Unlike a failure of its own, this passes: the next run takes it, or the other
// run that holds it moves it.
enum class NotTaken {
  kNo,                // taken, left alone for what it holds, or failed for good
  kHeldByAnotherRun,  // another run of this program holds its lock and moves it (LeftAlone)
  kGone,              // removed or replaced since it was listed: somebody took it, most
                      // likely another run (LeftAlone); what stands there now is the next
                      // run's
  kInUse,             // somebody has it open for writing (OpenFailed, err::kLocked)
  kChanged,           // changed or replaced while being moved (OpenFailed)
};

struct Outcome {
  FileStatus status = FileStatus::LeftAlone;
  // The qualifying header line as read (its 80-character record), for row 8; empty when
  // the message was not to be rewritten (also when it is moved unchanged). A rewrite whose
  // export then failed (ExportFailed) still carries it, as the line is shown first.
  std::string header_line;
  // Why the file could not be opened or exported (OpenFailed, ExportFailed), with the
  // system's error behind it; success otherwise, except for a moved message (Converted,
  // MovedUnchanged) whose old name was removed but whose directory could not be synced
  // afterwards: the move is done, yet the old name may come back after a power loss (the next
  // run then only removes it again).
  platform::Result error;
  // For a moved message: the "-" name its export has, where known (see MoveResult); for one
  // that waits, the name its export was published under, if it was.
  std::string export_name;
  // The message failed after it left its directory and waits in its work directory: the next
  // run finishes its move (its export published: the message goes) or undoes it, whichever the
  // files prove right (MoveResult::waits).
  bool waits = false;
  // For a message left alone though it might be one to move: why, for the transcript
  // (a message still settling, see Settling); empty otherwise.
  std::string why_left;
  // The message was opened to be moved without a read lease, because it is another user's
  // file (the system leases a file to its owner and to root): a program that had it open
  // for writing before the run reached it goes unseen for as long as it keeps it open.
  bool without_lease = false;
  NotTaken not_taken = NotTaken::kNo;
};

// A message whose move waits in its batch: no outcome yet, since the batch may still fail
// it or find it changed. Only Settle makes an Outcome of it, from the batch's result.
struct PendingMove {
  // The batch's name for the move.
  MoveTicket ticket;
  // What the message is once the move is done: Converted or MovedUnchanged.
  FileStatus once_moved = FileStatus::MovedUnchanged;
  // As in Outcome.
  std::string header_line;
  bool without_lease = false;
};

// What the per-file routines hand back: what became of the file, or its move pending.
using Handling = std::variant<Outcome, PendingMove>;

// A run's settle time, for boards that write a message in steps (opening, writing a line and
// closing it, more than once): a message whose data or status changed less than `seconds`
// before `now_ns` (the file clock when the run reaches it) is left for a later run, as it may
// not be whole yet. 0 seconds takes every message as it is.
struct Settling {
  std::int64_t seconds = 0;
  std::int64_t now_ns = 0;
};
// The message could not be read or exported for a reason of its own, which the next run
// meets again: OpenFailed or ExportFailed, and not NotTaken.
bool FailedForGood(const Outcome& outcome);

// The message `file_name` of `import`: moved to `output` with its addressee line rewritten,
// moved unchanged when already marked, or left alone. A message to move is written out and
// left pending in `batch` (a PendingMove), whose Finish publishes it and removes the message. The
// move never loses or doubles a message: see move.cpp. A message that somebody else has open for
// writing is not taken (OpenFailed, err::kLocked, NotTaken::kInUse); one that another run
// holds is left to it (LeftAlone, NotTaken::kHeldByAnotherRun), and so is one that is gone
// since it was listed (LeftAlone, NotTaken::kGone). An ExportFailed message
// stands where it was, unchanged; the full-disk code (platform::err::kDiskFull) comes
// through as it is.
Handling ConvertFile(platform::FileSystem& files, platform::RandomSource& random,
                     const Place& import, const Place& output, const std::string& file_name,
                     MoveBatch& batch, Settling settling = {});

// The message `file_name` of `strip`: written again under a "-" name in the same directory
// with "INTERNET:" taken out of its sender line, or left alone; pending in `batch` like a
// conversion.
Handling StripFile(platform::FileSystem& files, platform::RandomSource& random, const Place& strip,
                   const std::string& file_name, MoveBatch& batch, Settling settling = {});

// The outcome of a pending move once its batch is `finished`: moved; OpenFailed when somebody
// changed the message meanwhile (NotTaken::kChanged: it stays for the next run); or
// ExportFailed with the message where it was. An outcome is returned as it is.
Outcome Settle(const PendingMove& pending, const FinishedMoves& finished);
Outcome Settle(Handling handling, const FinishedMoves& finished);

// What ConvertFile or StripFile would do with a message, by the same search and the same
// decision, while nothing is changed: the message is opened for reading only and without a
// lock, and nothing is moved, created or removed. `status` is Converted for a message that
// would be rewritten (with `header_line` as read and `new_line` as the export would hold
// it), MovedUnchanged, LeftAlone (also for a message gone since it was listed,
// NotTaken::kGone), or OpenFailed with the error; a failure of the move itself cannot be
// foreseen.
struct Preview {
  FileStatus status = FileStatus::LeftAlone;
  std::string header_line;
  std::string new_line;
  std::string why_left;  // as in Outcome
  platform::Result error;
  NotTaken not_taken = NotTaken::kNo;
  // For a message that would be moved: the name its export would get
  // (ForeseenExportName), empty when it would be "-" and seven random digits. The run that
  // makes the preview fills it in; the routines below leave it empty.
  std::string export_name;
};

// The message `file_name` of `import` (or `strip`), a place opened without its work
// directory.
Preview PreviewConvertFile(platform::FileSystem& files, const Place& import,
                           const std::string& file_name, Settling settling = {});
Preview PreviewStripFile(platform::FileSystem& files, const Place& strip,
                         const std::string& file_name, Settling settling = {});

}  // namespace mailmend::convert
