// The program's exit statuses, one table for every way it ends.
//
//   status      when
//   0           every normal end: the usage screen asked for with no words, --help,
//               --version, a finished run or preview in which nothing failed (messages
//               somebody else was using, or changed while being moved, stay for the next
//               run; those another instance holds are that instance's to move)
//   2..80       the audit file could not be opened or created; no message is touched. A
//               missing file whose creation failed ends with 2 "File Not Found", the code
//               of the opening after the creation (the message window tells the
//               creation's own error); any other failed opening ends with its own code
//               (3 "Path Not Found", 5 "Access Denied", 32 "File Is Already Locked", ...)
//   64          the command line was not understood: an unknown switch or KEY=value word
//               (nothing is done), or words that name neither an import nor a strip
//               directory (the usage screen)
//   66          the import or strip directory could not be read: missing, not a directory,
//               not listable, or its listing failed part way; the run still ended with its
//               summary and audit line. A watch (--watch) also ends so when the directory
//               goes away
//   73          no message can be moved: the output directory (or the scanned one, which
//               messages leave) is missing, not a directory, or takes no new file; found
//               before the scan, so no message was touched
//   100         the run stopped because the disk was full; the message being moved stayed
//               where it was and no further file was started
//   101         some messages stayed where they were because of errors of their own: they
//               could not be read, or their export could not be written
//   102         the run's line could not be written to the audit file
//   103         the transcript could not be written to standard output; the run went on
//   128 + n     the run was interrupted by signal n (130 SIGINT, 143 SIGTERM, 129 SIGHUP):
//               after its cleanup the program ends by that very signal, so a calling shell
//               sees it as such and reads 128 + n
//
// When several apply, the first in this order wins: interrupted, disk full, audit line lost,
// messages failed, no message can be moved, directory unreadable, transcript lost. Every
// other one is still told on standard error.
#pragma once

#include "platform/error_state.h"

namespace mailmend::shell::exit_status {

inline constexpr int kNormal = 0;
// As the BSD sysexits names them: a usage error, input that cannot be read, and output that
// cannot be created. No audit file opening ends with any of these codes.
inline constexpr int kUsageError = 64;
inline constexpr int kNoInput = 66;
inline constexpr int kCannotCreate = 73;
inline constexpr int kDiskFull = 100;
inline constexpr int kMessagesFailed = 101;
inline constexpr int kAuditLineLost = 102;
inline constexpr int kTranscriptLost = 103;
inline constexpr int kSignalBase = 128;

// Above every error code the audit file's opening can end with, below the signal range.
static_assert(kDiskFull > platform::NumberOf(platform::err::kFileExists) &&
              kTranscriptLost < kSignalBase);

constexpr int Interrupted(int signal) {
  return kSignalBase + signal;
}

// What may decide the exit status of a run that got past the audit file's opening: the
// run's own ending (run::RunEnding) as the status reads it, beside what the program met
// around it.
struct Causes {
  int signal = 0;  // the stop signal that ended the scan, or 0
  bool disk_full = false;
  bool audit_line_lost = false;
  bool messages_failed = false;
  bool nothing_movable = false;
  bool input_unreadable = false;
  bool transcript_lost = false;
};

constexpr int ExitStatusOf(const Causes& causes) {
  if (causes.signal != 0)
    return Interrupted(causes.signal);
  if (causes.disk_full)
    return kDiskFull;
  if (causes.audit_line_lost)
    return kAuditLineLost;
  if (causes.messages_failed)
    return kMessagesFailed;
  if (causes.nothing_movable)
    return kCannotCreate;
  if (causes.input_unreadable)
    return kNoInput;
  if (causes.transcript_lost)
    return kTranscriptLost;
  return kNormal;
}

}  // namespace mailmend::shell::exit_status
