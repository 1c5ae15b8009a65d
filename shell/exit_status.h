// The program's exit statuses, one table for every way it ends.
//
//   status      when
//   0           every normal end: the usage screen asked for with no words, --help,
//               --version, a finished run or preview, also a run in which some files could
//               not be opened (they stay where they are for the next run)
//   2..80       the audit file could not be opened or created: its error code (2 "File Not
//               Found" when a created file still cannot be opened, 3 "Path Not Found",
//               5 "Access Denied", 32 "File Is Already Locked", ...); no message is touched
//   64          the command line was not understood: an unknown switch (nothing is done),
//               or words that name neither an import nor a strip directory (the usage screen)
//   66          the import or strip directory could not be read: missing, not a directory,
//               not listable, or its listing failed part way; the run still ended with its
//               summary and audit line
//   100         the run stopped because the disk was full; the message being moved stayed
//               where it was and no further file was started
//   101         a message could not be exported for another reason; it stayed in place
//   102         the run's line could not be written to the audit file
//   103         the transcript could not be written to standard output; the run went on
//   128 + n     the run was interrupted by signal n (130 SIGINT, 143 SIGTERM, 129 SIGHUP):
//               after its cleanup the program ends by that very signal, so a calling shell
//               sees it as such and reads 128 + n
//
// When several apply, the first in this order wins: interrupted, disk full, audit line lost,
// export failed, directory unreadable, transcript lost. Every other one is still told on
// standard error.
#pragma once

#include "platform/error_state.h"

namespace mailmend::shell::exit_status {

inline constexpr int kNormal = 0;
// As the BSD sysexits names them: a usage error, and input that cannot be read. No audit
// file opening ends with either code.
inline constexpr int kUsageError = 64;
inline constexpr int kNoInput = 66;
inline constexpr int kDiskFull = 100;
inline constexpr int kExportFailed = 101;
inline constexpr int kAuditLineLost = 102;
inline constexpr int kTranscriptLost = 103;
inline constexpr int kSignalBase = 128;

// Above every error code the audit file's opening can end with, below the signal range.
static_assert(kDiskFull > platform::err::kFileExists && kTranscriptLost < kSignalBase);

constexpr int Interrupted(int signal) {
  return kSignalBase + signal;
}

// What happened in a run that got past the audit file's opening.
struct RunEnding {
  int signal = 0;  // the stop signal that ended the scan, or 0
  bool disk_full = false;
  bool audit_line_lost = false;
  bool export_failed = false;
  bool input_unreadable = false;
  bool transcript_lost = false;
};

constexpr int ExitStatusOf(const RunEnding& ending) {
  if (ending.signal != 0)
    return Interrupted(ending.signal);
  if (ending.disk_full)
    return kDiskFull;
  if (ending.audit_line_lost)
    return kAuditLineLost;
  if (ending.export_failed)
    return kExportFailed;
  if (ending.input_unreadable)
    return kNoInput;
  if (ending.transcript_lost)
    return kTranscriptLost;
  return kNormal;
}

}  // namespace mailmend::shell::exit_status
