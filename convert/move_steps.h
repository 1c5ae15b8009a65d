// The move of one message M, from its directory S to its export name E in the output directory
// O, in the order its steps run. This is the one place that tells the order; each step is done
// where its comment says, and MoveBatch::Finish takes every move of a batch through steps 5
// to 8 together, each step for every move before the next step begins, so that a step's
// syncs are shared.
//
// The move never loses or doubles a message, whatever instant the program dies at (kill -9, a
// power cut) and whoever else uses the files without taking a lock (the board, an editor,
// the gateway, somebody who can rename a directory), and however many runs of this program
// work at once: instances on the same directories, feeds of several sources into one output,
// recoveries. Every piece of a move's state on disk belongs to one run, its journal J, and
// says so by its name (journal.h); no run ever reads another run's state as proof of
// anything, nor removes it, unless that run is dead and it holds that run's journal locked
// (recovery.h).
#pragma once

namespace mailmend::convert {

enum class MoveStep {
  // 0. The run starts its journal J: a new file in O's work directory and its claim in S's,
  //    locked for the run's life (Journal::Start, from Places::StartJournal).
  kStartJournal = 0,
  // 1. M is opened for reading, locked against other runs without waiting (another run's
  //    lock: the message is that run's to move), and looked at once: the look that tells it a
  //    regular file gives the facts that every later check compares with. Then it is put
  //    under a read lease where one can be had (a writer who has it open keeps it; one who
  //    opens it later breaks it, which is noticed), ConvertFile.
  kOpenAndLock = 1,
  // 2. The first lines decide what becomes of it (ConvertFile, StripFile); a message left
  //    alone is closed without another look.
  kDecide = 2,
  // 3. For a message to move, its name must still lead to the regular file that was opened
  //    (CheckStillListed): a message removed or replaced meanwhile is gone, the next run's,
  //    and is not copied. The rename of step 6 proves again what it took.
  kCheckListed = 3,
  // 4. The export is written whole under a temporary name T of J's in O's work directory: a
  //    new file of the run's own, for a message moved unchanged too, looked at as it is made
  //    for the mode and owner the system gave it (a umask, a directory's default ACL or
  //    group), which it then takes from M where they differ (TemporaryExport); then J
  //    records the intent: T is published as an export of M, whose size, data time and hash of
  //    its bytes it names (Move::Prepare). The move joins its batch.
  kWriteTemporary = 4,
  // 5. T's bytes, T's name and J are made durable: each T's and J's data, the syncs of a batch
  //    side by side, then O's work directory (MoveBatch).
  kRecordAndSync = 5,
  // 6. M is taken aside: renamed into S's work directory under a name A of J's, if it is still
  //    unchanged, and checked to be the file that was copied by the one look at A, which
  //    proves what the rename took; then S's work directory and S are synced, so that after a
  //    power cut M stands under one name (or, cut between the two syncs where each directory
  //    is logged apart, under both, which is one file), never under none (MessageAside).
  //    "Unchanged" is the lease not broken where M holds one: no writer has had M open since
  //    its facts were taken. Without a lease it is a look at the open file: the same size,
  //    change time and data time (or else the very bytes copied) and as many names.
  kTakeAside = 6,
  // 7. T is renamed to a free "-" name E without replacing anything; O is synced (Publisher).
  //    A power cut that keeps T's name beside E (a file system that logs each directory's sync
  //    on its own) leaves one file of two names, which the recovery tells as published.
  //    From here on the export is never taken back.
  kPublish = 7,
  // 8. A is removed, while M is still unchanged as in step 6 (the lease, or a look at the
  //    open file where there is none; else M goes back as a new message, so that both
  //    versions are delivered); S's work directory is synced. The move is then resolved,
  //    and J, once none of its moves is open, is done with (MessageAside, Journal).
  kRemove = 8,
};

// Until step 7, a failure undoes the move: M goes back under its name (or a spare one), S and
// its work directory are synced, and only then T is removed, so that a missing T beside A
// proves a publication. A call that reports a failure may have happened: the names it
// concerns are looked at before anything is decided on it, and a move that no look can
// settle is left as it is on disk, for the recovery of J. Syncs are never retried.

}  // namespace mailmend::convert
