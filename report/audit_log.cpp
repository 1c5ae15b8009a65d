#include "report/audit_log.h"

#include <utility>

#include "platform/ignore.h"
#include "platform/text.h"

namespace mailmend::report {

AuditLog::AuditLog(platform::FileSystem& files) : files_(files) {}

AuditLog::~AuditLog() {
  Close();
}

void AuditLog::Name(const std::string& path) {
  file_.reset();
  if (files_
          .OpenDirectoryAt(platform::FileSystem::kCurrentDirectory, platform::ParentOf(path),
                           platform::LastLink::kFollow, dir_)
          .Ok()) {
    file_.emplace(files_, dir_, platform::LastComponentOf(path), path, /*may_create=*/true);
  } else {
    dir_ = platform::FileSystem::kCurrentDirectory;
    file_.emplace(files_, path, /*may_create=*/true);
  }
}

AuditWrite AuditLog::Append(std::string_view line) {
  AuditWrite result;
  // A line whose counts were widened is longer than the 80-character record: it is
  // written whole rather than cut.
  result.error = file_->AddText(line);
  if (result.Kept()) {
    // A failed sync is final: the line may never reach the disk, so it counts as lost.
    result.error = file_->Sync();
  }
  if (platform::Result closed = file_->Close(); result.Kept()) {
    result.error = std::move(closed);
  }
  Close();
  return result;
}

std::vector<std::string> AuditLog::LostLineReport(const AuditWrite& write) const {
  return {"Cause: " + platform::Clip(file_->NameOf()) + " Audit line could not be written",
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
