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
  int exit_status = 0;
};

// Opens `file` for reading and writing, others denied writing; creates it first when it
// does not exist. `errors` is the error state `file` reports through.
[[nodiscard]] OpenOutcome OpenWithRecovery(platform::LineFile& file,
                                           const platform::ErrorState& errors,
                                           platform::Platform& platform);

// When `errors` holds a failure, shows the report of it (the cause, the file and the error,
// each on its own line) with the stop message and returns true; else returns false.
bool ReportFileError(std::string_view cause, const platform::ErrorState& errors,
                     platform::Platform& platform);

}  // namespace mailmend::errors
