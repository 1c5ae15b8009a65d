// Appending the run's line to the audit file and making sure it is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error_state.h"
#include "platform/line_file.h"

namespace mailmend::report {

struct AuditWrite {
  // Success when the line is on disk; else the first failure, with the system's error
  // behind it.
  platform::Result error;
  bool Kept() const { return error.Ok(); }
};

// Adds `line` to the open audit file (over a trailing Ctrl-Z), syncs it to disk and closes
// the file, which is closed afterwards on every path. `errors` is the error state `audit`
// reports through.
[[nodiscard]] AuditWrite AppendAuditLine(platform::LineFile& audit,
                                         const platform::ErrorState& errors, std::string_view line);

// What the user is told, on standard error, when the line was lost.
std::vector<std::string> LostAuditLineReport(const platform::LineFile& audit,
                                             const AuditWrite& write);

}  // namespace mailmend::report
