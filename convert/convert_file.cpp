// The addressee rewrite and the sender strip of one message: the search of its first lines
// for the header line, and what becomes of the message. The move that puts it under its "-"
// name, and why it never loses or doubles a message, is in move.cpp.
#include "convert/convert_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "convert/header_line.h"
#include "convert/move.h"
#include "platform/error_state.h"
#include "platform/ignore.h"
#include "platform/line_file.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::LineFile;
using platform::RandomSource;
using platform::Result;
namespace err = platform::err;

enum class Header { kAddressee, kSender };

// What is done with the message, as its header line decides.
enum class Treatment { kLeaveAlone, kRewrite, kMoveUnchanged };

// What the search pass found: the qualifying line's record, where its bytes lie and the
// bytes themselves.
struct Found {
  Result error;
  Treatment treatment = Treatment::kLeaveAlone;
  std::string record;
  LineFile::Span span;
  std::string text;
};

Found ReadFailed(Result error) {
  Found found;
  found.error = std::move(error);
  return found;
}

bool Qualifies(Header header, std::string_view record) {
  if (header == Header::kAddressee) {
    return IsAddresseeLine(record) && HasInternetAddress(record);
  }
  return IsSenderLine(record) && InternetPosition(record) > 0;
}

// Reads no more of the message than its first lines, and stops at the first line that
// qualifies; that line is the one rewritten.
Found SearchHeader(LineFile& message, Header header) {
  const int lines_searched =
      header == Header::kAddressee ? kAddresseeLinesSearched : kSenderLinesSearched;
  if (Result restarted = message.SetToStart(); restarted.Failed()) {
    return ReadFailed(restarted);
  }
  for (int line_no = 1;; ++line_no) {
    Result read = message.Next();
    if (read == err::kRecordNotAvailable) {
      return {};  // an empty file, or one that begins with Ctrl-Z
    }
    if (read.Failed()) {
      return ReadFailed(read);
    }
    const std::string& record = message.record.Full();
    if (Qualifies(header, record)) {
      Found found;
      found.treatment = header == Header::kAddressee && HasInternetMark(record)
                            ? Treatment::kMoveUnchanged
                            : Treatment::kRewrite;
      found.record = record;
      found.span = message.CurrentSpan();
      if (Result error = message.CurrentLineText(found.text); error.Failed()) {
        return ReadFailed(error);
      }
      return found;
    }
    bool at_end = true;
    platform::Ignore(message.AtEnd(at_end),
                     "as ever, a message whose next line cannot be read is searched no further: "
                     "what was read of it decides");
    if (at_end || line_no >= lines_searched) {
      return {};
    }
  }
}

// The qualifying line as the export holds it.
std::string RewrittenLine(Header header, const std::string& text) {
  return header == Header::kAddressee ? RewriteAddressee(text) : RewriteSender(text);
}

// Why a message whose data or status changed at `facts`' times is left for a later run under
// `settling`; empty when it is not. A time ahead of the clock counts as a change just now.
std::string StillSettling(const FileInfo& facts, const Settling& settling) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  if (settling.seconds <= 0 || std::max(facts.modified_ns, facts.changed_ns) <=
                                   settling.now_ns - settling.seconds * kNsPerSecond) {
    return {};
  }
  return settling.seconds == 1
             ? "Changed Within The Last Second"
             : "Changed Within The Last " + platform::NumberText(settling.seconds) + " Seconds";
}

// Closes a message that was only read: nothing was written through it, and its lock and
// lease end with it either way.
void CloseRead(LineFile& message) {
  platform::Ignore(message.Close(), "nothing to undo, and the caller's finding stands");
}

// Opens the message `file_name` of `source` for reading and searches its header. To move it,
// the message is locked against other runs and, where a lease can be had, kept from writers
// as DOS sharing kept them out: a message somebody has open for writing is not taken, and
// one who opens it later is noticed before the message goes (where no lease can be had, the
// move's own checks notice what writers did). A preview takes neither and keeps no one from
// the message. Returns success with the message open and `opened` and `found` filled, or the
// error with the message closed; `not_taken` then tells a message that is somebody else's
// for the moment: only here are the lock of another run and a writer told apart. `unleased`
// tells a message to move that got no lease because it is another user's file, which
// running as its owner or as root would mend.
// Whether a message whose lock was refused is kept from every reader: where the system
// enforces a writer's sharing (Windows), a program writing it may let nobody open it at
// all. Another run of this program always lets the message be read, so an open that takes
// no lock tells the two apart.
bool WriterKeepsOut(FileSystem& files, const Place& source, const std::string& file_name) {
  FileSystem::Handle probe;
  const Result opened = files.OpenAt(
      source.dir, file_name, platform::OpenOptions{.access = platform::Access::kRead}, probe);
  if (opened.Ok()) {
    platform::Ignore(files.Close(probe), "a probe: nothing was read or written through it");
  }
  return opened == err::kLocked;
}

// CheckStillListed: a name removed or replaced since the message was opened leaves it to the
// next run, as gone. The rename that takes a moved message aside proves again what it took:
// this look tells a message gone before it was read from one changed after, and spares its
// copy.
Result ListedStill(FileSystem& files, const FileInfo& opened, const Place& source,
                   const std::string& file_name, NotTaken& not_taken) {
  Result error = CheckStillListed(files, opened, source, file_name);
  if (error == err::kFileNotFound) {
    not_taken = NotTaken::kGone;  // removed or replaced since it was opened
  }
  return error;
}

Result OpenAndSearch(FileSystem& files, LineFile& message, const Place& source,
                     const std::string& file_name, Header header, bool to_move, FileInfo& opened,
                     Found& found, NotTaken& not_taken, bool& unleased, bool& leased) {
  not_taken = NotTaken::kNo;
  unleased = false;
  leased = false;
  if (Result failed = message.Open(platform::Access::kRead,
                                   to_move ? platform::Lock::kExclusive : platform::Lock::kNone);
      failed.Failed()) {
    // Only another run of this program locks messages; a name gone since the listing was
    // taken by somebody (another run among them) and is nothing to fail over.
    if (failed == err::kLocked) {
      not_taken =
          WriterKeepsOut(files, source, file_name) ? NotTaken::kInUse : NotTaken::kHeldByAnotherRun;
    } else if (failed == err::kFileNotFound) {
      not_taken = NotTaken::kGone;
    }
    return failed;
  }
  Result error;
  // Where the file system has no leases, and for a file that this process may not lease
  // (another owner's, without the privilege), the checks of the move alone tell a change.
  bool no_lease = to_move && source.capabilities.leases == platform::LeaseKind::kNone;
  if (to_move && !no_lease) {
    error = files.TakeLease(*message.Handle());
    no_lease = error == err::kAccessDenied;
    if (no_lease) {
      error = Result();
    }
    if (error == err::kLocked) {
      not_taken = NotTaken::kInUse;  // a writer has it open
    }
  }
  leased = to_move && !no_lease && error.Ok();
  if (error.Ok()) {
    opened = message.Opened();
    // A run looks at the name only for a message it moves, once its first lines decided that
    // (ListedStill); a preview looks now.
    if (!to_move) {
      error = ListedStill(files, opened, source, file_name, not_taken);
    }
    unleased = no_lease && opened.owner != files.ProcessUser() && !files.CanChangeOwner();
  }
  if (error.Ok()) {
    found = SearchHeader(message, header);
    error = found.error;
    if (error == err::kLocked) {
      not_taken = NotTaken::kInUse;  // another program locked bytes of it (Windows)
    }
  }
  if (error.Failed()) {
    CloseRead(message);
  }
  return error;
}

// A message to move whose own file refuses its removal (Windows' read-only attribute) is not
// taken: its export, once published, could never be followed by the message's removal, and
// every later run would deliver it again. It fails with 5 before anything is written, as
// the board's own open for reading and writing fails on it.
bool RemovalRefused(const FileInfo& opened) {
  return opened.removal_refused;
}

Handling HandleMessage(FileSystem& files, RandomSource& random, const Place& source,
                       const Place& output, const std::string& file_name, Header header,
                       MoveBatch& batch, const Settling& settling) {
  Outcome outcome;
  auto fail = [&outcome](FileStatus status, Result error) {
    outcome.status = status;
    outcome.error = std::move(error);
  };
  LineFile message(files, source.dir, file_name, file_name, /*may_create=*/false);
  FileInfo opened;
  Found found;
  NotTaken not_taken = NotTaken::kNo;
  bool leased = false;
  if (Result error =
          OpenAndSearch(files, message, source, file_name, header,
                        /*to_move=*/true, opened, found, not_taken, outcome.without_lease, leased);
      error.Failed()) {
    if (not_taken == NotTaken::kHeldByAnotherRun || not_taken == NotTaken::kGone) {
      // The other run moves it, or has moved it: for this run it is a message left alone.
      outcome.not_taken = not_taken;
      return outcome;
    }
    fail(FileStatus::OpenFailed, error);
    outcome.not_taken = not_taken;
    return outcome;
  }
  if (found.treatment != Treatment::kLeaveAlone) {
    if (Result error = ListedStill(files, opened, source, file_name, not_taken); error.Failed()) {
      CloseRead(message);
      outcome.not_taken = not_taken;
      if (not_taken != NotTaken::kGone) {
        fail(FileStatus::OpenFailed, error);
      }
      return outcome;
    }
  }
  outcome.why_left = StillSettling(opened, settling);
  if (found.treatment == Treatment::kLeaveAlone || !outcome.why_left.empty()) {
    CloseRead(message);
    return outcome;
  }
  if (RemovalRefused(opened)) {
    CloseRead(message);
    fail(FileStatus::OpenFailed, Result(err::kAccessDenied));
    return outcome;
  }
  FileStatus done = FileStatus::MovedUnchanged;
  std::optional<Replacement> replacement;
  if (found.treatment == Treatment::kRewrite) {
    done = FileStatus::Converted;
    outcome.header_line = found.record;
    replacement = Replacement{.start = found.span.start,
                              .end = found.span.text_end,
                              .text = RewrittenLine(header, found.text)};
  }
  MoveTicket ticket;
  Result error = MoveMessage(files, random,
                             MoveSource{.place = source,
                                        .name = file_name,
                                        .handle = *message.Handle(),
                                        .facts = opened,
                                        .head = message.Buffered(0),
                                        .leased = leased},
                             output, std::move(replacement), batch, ticket);
  if (error.Failed()) {
    CloseRead(message);
    // A message changed meanwhile was not to be taken, as if it had been locked.
    const bool changed = error == err::kChangedMeanwhile;
    fail(changed ? FileStatus::OpenFailed : FileStatus::ExportFailed, error);
    outcome.not_taken = changed ? NotTaken::kChanged : NotTaken::kNo;
    return outcome;
  }
  // The batch holds the message, locked, until it removes it.
  platform::Ignore(message.Release(), "the message is open here: only a closed one fails");
  return PendingMove{.ticket = ticket,
                     .once_moved = done,
                     .header_line = std::move(outcome.header_line),
                     .without_lease = outcome.without_lease};
}

Preview PreviewMessage(FileSystem& files, const Place& source, const std::string& file_name,
                       Header header, const Settling& settling) {
  Preview preview;
  LineFile message(files, source.dir, file_name, file_name, /*may_create=*/false);
  FileInfo opened;
  Found found;
  bool unleased = false;  // a preview takes no lease
  bool leased = false;
  if (Result error = OpenAndSearch(files, message, source, file_name, header, /*to_move=*/false,
                                   opened, found, preview.not_taken, unleased, leased);
      error.Failed()) {
    if (preview.not_taken == NotTaken::kGone) {
      return preview;  // left alone: there is nothing left to decide about
    }
    preview.status = FileStatus::OpenFailed;
    preview.error = std::move(error);
    return preview;
  }
  CloseRead(message);
  preview.why_left = StillSettling(opened, settling);
  if (!preview.why_left.empty()) {
    return preview;
  }
  if (found.treatment != Treatment::kLeaveAlone && RemovalRefused(opened)) {
    preview.status = FileStatus::OpenFailed;
    preview.error = Result(err::kAccessDenied);
    return preview;
  }
  switch (found.treatment) {
    case Treatment::kLeaveAlone:
      break;
    case Treatment::kMoveUnchanged:
      preview.status = FileStatus::MovedUnchanged;
      break;
    case Treatment::kRewrite:
      preview.status = FileStatus::Converted;
      preview.header_line = found.record;
      preview.new_line = RewrittenLine(header, found.text);
      break;
  }
  return preview;
}

}  // namespace

Preview PreviewConvertFile(FileSystem& files, const Place& import, const std::string& file_name,
                           Settling settling) {
  return PreviewMessage(files, import, file_name, Header::kAddressee, settling);
}

Preview PreviewStripFile(FileSystem& files, const Place& strip, const std::string& file_name,
                         Settling settling) {
  return PreviewMessage(files, strip, file_name, Header::kSender, settling);
}

Handling ConvertFile(FileSystem& files, RandomSource& random, const Place& import,
                     const Place& output, const std::string& file_name, MoveBatch& batch,
                     Settling settling) {
  return HandleMessage(files, random, import, output, file_name, Header::kAddressee, batch,
                       settling);
}

Handling StripFile(FileSystem& files, RandomSource& random, const Place& strip,
                   const std::string& file_name, MoveBatch& batch, Settling settling) {
  return HandleMessage(files, random, strip, strip, file_name, Header::kSender, batch, settling);
}

bool FailedForGood(const Outcome& outcome) {
  return (outcome.status == FileStatus::OpenFailed || outcome.status == FileStatus::ExportFailed) &&
         outcome.not_taken == NotTaken::kNo;
}

Outcome Settle(const PendingMove& pending, const FinishedMoves& finished) {
  const MoveResult& result = finished.Of(pending.ticket);
  Outcome outcome;
  outcome.status = pending.once_moved;
  outcome.header_line = pending.header_line;
  outcome.export_name = result.export_name;
  outcome.waits = result.waits;
  outcome.without_lease = pending.without_lease;
  if (!result.source_removed) {
    // A message changed meanwhile was not to be taken, as if it had been locked.
    const bool changed = result.error == err::kChangedMeanwhile;
    outcome.status = changed ? FileStatus::OpenFailed : FileStatus::ExportFailed;
    outcome.not_taken = changed ? NotTaken::kChanged : NotTaken::kNo;
  }
  // Also for a message moved whose old name's removal may not have reached the disk (the
  // next run then only removes it again).
  if (result.error.Failed()) {
    outcome.error = result.error;
  }
  return outcome;
}

Outcome Settle(Handling handling, const FinishedMoves& finished) {
  if (const PendingMove* pending = std::get_if<PendingMove>(&handling)) {
    return Settle(*pending, finished);
  }
  return std::get<Outcome>(std::move(handling));
}

}  // namespace mailmend::convert
