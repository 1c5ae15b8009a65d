// What became of one message file; the progress list marks each entry by it.
#pragma once

namespace mailmend::convert {

enum class FileStatus : int {
  kLeftAlone = 0,       // not an Internet message; stays in place, unchanged
  kConverted = 1,       // addressee or sender line rewritten, message moved
  kMovedUnchanged = 2,  // already marked; moved as it was
  kOpenFailed = 3,      // could not be opened (or vanished, or was replaced meanwhile)
  kExportFailed = 4,    // the export could not be written; the message stays in place
};

}  // namespace mailmend::convert
