// What became of one message file: convert/ decides it, report/ marks each entry of the
// progress list by it. It stands in a folder of its own, below both, so that neither of
// them has to include the other.
#pragma once

namespace mailmend {

enum class FileStatus : int {
  LeftAlone = 0,       // not an Internet message; stays in place, unchanged
  Converted = 1,       // addressee or sender line rewritten, message moved
  MovedUnchanged = 2,  // already marked; moved as it was
  OpenFailed = 3,      // could not be opened (or vanished, or was replaced meanwhile)
  ExportFailed = 4,    // the export could not be written; the message stays in place
};

}  // namespace mailmend
