// Opening the audit file, with what can be mended mended and the rest explained: a missing
// file is created, a creation that fails is told in the message window, any other failure in
// an error report. Nothing here ends the program; the caller is told how it must end.
#pragma once

#include <string_view>

#include "platform/error_state.h"
#include "platform/line_file.h"
#include "platform/platform.h"

namespace mailmend::errors {

struct OpenOutcome {
  bool opened = false;
  // When not opened: the exit status to end the program with, the error code of the failure
  // (never 0: a failure must not read as success).
  platform::ErrorCode exit_status = platform::err::kNone;
  // The file was missing and could not be created (the message window told the creation's
  // own failure, `creation_error`): `exit_status` is then the code of the opening that
  // followed the creation, as a rule 2 "File Not Found".
  bool creation_failed = false;
  platform::Result creation_error = {};
};

// Opens `file` for reading and writing, others denied writing; creates it first when it
// does not exist.
[[nodiscard]] OpenOutcome OpenWithRecovery(platform::LineFile& file, platform::Platform& platform);

// For a preview: what OpenWithRecovery would meet, found without creating, writing or
// locking anything. A failure is told as OpenWithRecovery tells it (the error report, or
// the message window's lines) and the outcome holds the status the run would end with; a
// missing file that could be created counts as opened. `file` is closed again.
[[nodiscard]] OpenOutcome CheckWithoutOpening(platform::LineFile& file,
                                              platform::Platform& platform);

// The line that tells, on standard error, the status that a failed opening of the audit file
// `name` ends the program with and why it is that one.
std::string EndingOfFailedOpen(std::string_view name, const OpenOutcome& outcome);

// When `failure` failed, shows the report of it (the cause, the file it names and the
// error, each on its own line) with the stop message and returns true; else returns false.
bool ReportFileError(std::string_view cause, const platform::Result& failure,
                     platform::Platform& platform);

}  // namespace mailmend::errors
