// The program's exit statuses, one table for every way it ends.
//
//   status      when
//   0           every normal end: the usage screen, a finished run, also a run in which some
//               files could not be opened (they stay where they are for the next run)
//   2..80       the audit file could not be opened or created: its error code (2 "File Not
//               Found" when a created file still cannot be opened, 3 "Path Not Found",
//               5 "Access Denied", 32 "File Is Already Locked", ...); no message is touched
//   100         the run stopped because the disk was full; the message being moved stayed
//               where it was and no further file was started
//   101         a message could not be exported for another reason; it stayed in place
//   102         the run's line could not be written to the audit file
//   128 + n     the run was interrupted by signal n (130 SIGINT, 143 SIGTERM, 129 SIGHUP)
//
// When several apply, the first in this order wins: interrupted, disk full, audit line lost,
// export failed. Every other one is still told on standard error.
#pragma once

#include "platform/error_state.h"

namespace mailmend::shell::exit_status {

inline constexpr int kNormal = 0;
inline constexpr int kDiskFull = 100;
inline constexpr int kExportFailed = 101;
inline constexpr int kAuditLineLost = 102;
inline constexpr int kSignalBase = 128;

// Above every error code the audit file's opening can end with, below the signal range.
static_assert(kDiskFull > platform::err::kFileExists && kAuditLineLost < kSignalBase);

constexpr int Interrupted(int signal) {
  return kSignalBase + signal;
}

// What happened in a run that got past the audit file's opening.
struct RunEnding {
  int signal = 0;  // the stop signal that ended the scan, or 0
  bool disk_full = false;
  bool audit_line_lost = false;
  bool export_failed = false;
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
  return kNormal;
}

}  // namespace mailmend::shell::exit_status
