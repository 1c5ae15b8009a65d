#include "report/audit_log.h"

#include "platform/ignore.h"
#include "platform/text.h"

namespace mailmend::report {

AuditLog::AuditLog(platform::FileSystem& files)
    : files_(files), file_(files, errors_, /*may_create=*/true) {}

AuditLog::~AuditLog() {
  Close();
}

void AuditLog::Name(const std::string& path) {
  file_.name = path;
  if (files_
          .OpenDirectoryAt(platform::FileSystem::kCurrentDirectory, platform::ParentOf(path),
                           platform::LastLink::kFollow, dir_)
          .Ok()) {
    file_.dir = dir_;
    file_.entry = platform::LastComponentOf(path);
  } else {
    dir_ = platform::FileSystem::kCurrentDirectory;
  }
}

AuditWrite AuditLog::Append(std::string_view line) {
  AuditWrite result;
  // A line whose counts were widened is longer than the 80-character record: it is
  // written whole rather than cut.
  file_.AddText(line);
  // NOLINTNEXTLINE(bugprone-branch-clone): the sync only after a write that did not fail
  if (errors_.ErrorCode() != platform::err::kNone) {
    result.error = errors_.Error();
  } else if (file_.Sync().Failed()) {
    // A failed sync is final: the line may never reach the disk, so it counts as lost.
    result.error = errors_.Error();
  }
  file_.Close();
  if (result.Kept() && errors_.ErrorCode() != platform::err::kNone) {
    result.error = errors_.Error();
  }
  Close();
  return result;
}

std::vector<std::string> AuditLog::LostLineReport(const AuditWrite& write) const {
  return {"Cause: " + platform::Clip(file_.NameOf()) + " Audit line could not be written",
          "Error: " + platform::Describe(write.error)};
}

void AuditLog::Close() {
  if (dir_ != platform::FileSystem::kCurrentDirectory) {
    platform::Ignore(files_.CloseDirectory(dir_),
                     "the audit file, opened through it, is closed already");
    dir_ = platform::FileSystem::kCurrentDirectory;
  }
}

}  // namespace mailmend::report
