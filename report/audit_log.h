// The audit file of a run, from its naming at the start to its last line at the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_state.h"
#include "platform/file_system.h"
#include "platform/line_file.h"

namespace mailmend::report {

struct AuditWrite {
  // Success when the line is on disk; else the first failure, with the system's error
  // behind it.
  platform::Result error;
  bool Kept() const { return error.Ok(); }
};

// Owns the audit file for the whole run: the directory that holds it, opened once so that
// the opening, the creation and the second opening all name the same directory whatever is
// renamed meanwhile; the line file, which the opening with recovery
// (errors/open_with_recovery.h) opens as it opens any line file; the run's line, synced; and
// what is told when that line is lost. The directory is let go of once the file is done
// with, at the latest when the log ends.
class AuditLog {
 public:
  explicit AuditLog(platform::FileSystem& files);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Names the file `path` and opens the directory that holds it. A directory that cannot be
  // opened leaves the name to the file's opening, which reports what is wrong with it.
  void Name(const std::string& path);
  // The file, once named, for its opening.
  platform::LineFile& File() { return *file_; }

  // Adds `line` to the open file (over a trailing Ctrl-Z), syncs it to disk and closes the
  // file, which is closed afterwards on every path; then lets go of its directory. The file
  // must be named.
  [[nodiscard]] AuditWrite Append(std::string_view line);
  // What the user is told, on standard error, when the line was lost.
  std::vector<std::string> LostLineReport(const AuditWrite& write) const;
  // Lets go of the file's directory: the file could not be opened, or was only looked at.
  void Close();

 private:
  platform::FileSystem& files_;
  // Made where it is named, anew for each naming.
  std::optional<platform::LineFile> file_;
  // The directory that holds the file, from Name to Close; none before and after.
  platform::FileSystem::DirHandle dir_ = platform::FileSystem::kCurrentDirectory;
};

}  // namespace mailmend::report
