#include "errors/open_with_recovery.h"

#include <string>
#include <vector>

#include "errors/message_window.h"
#include "errors/stop_message.h"
#include "platform/ignore.h"

namespace mailmend::errors {

namespace {

std::string CouldNotBeOpened(const platform::LineFile& file) {
  return platform::Clip(file.NameOf()) + " File could not be opened";
}

OpenOutcome Failed(int code) {
  return OpenOutcome{false, code};
}

}  // namespace

OpenOutcome OpenWithRecovery(platform::LineFile& file, const platform::ErrorState& errors,
                             platform::Platform& platform) {
  file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
  if (errors.ErrorCode() == platform::err::kNone) {
    return OpenOutcome{true, 0};
  }

  if (errors.ErrorCode() != platform::err::kFileNotFound) {
    const int code = errors.ErrorCode();
    ReportFileError(CouldNotBeOpened(file), errors, platform);
    return Failed(code);
  }

  // Create never truncates: a file that appeared since the open keeps its lines, and the
  // second open below simply opens it.
  file.Create();
  bool told = false;
  if (errors.ErrorCode() != platform::err::kNone &&
      errors.ErrorCode() != platform::err::kFileExists) {
    WindowTexts texts;
    texts.WindowText1 = "The creation of " + file.NameOf();
    texts.WindowText2 = "failed.  The error received was:";
    texts.WindowText3 =
        platform::NumberText(errors.ErrorCode()) + " - " + platform::Clip(errors.ErrorText());
    ShowMessageWindow(texts, platform);
    told = true;
  } else if (errors.ErrorCode() == platform::err::kNone) {
    // The new name is made durable now, so the line synced at the end of the run is not
    // lost with it in a crash.
    platform::Ignore(file.dir != platform::FileSystem::kCurrentDirectory
                         ? platform.files.SyncDirectoryAt(file.dir)
                         : platform.files.SyncDirectory(platform::ParentOf(file.name)),
                     "best effort: some file systems cannot sync a directory, and the file "
                     "is there either way");
  }

  file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
  if (errors.ErrorCode() == platform::err::kNone) {
    return OpenOutcome{true, 0};
  }
  const int code = errors.ErrorCode();
  // A file that was there (or was just made) and still cannot be opened is explained too,
  // unless the message window has just told why.
  if (!told) {
    ReportFileError(CouldNotBeOpened(file), errors, platform);
  }
  return Failed(code);
}

bool ReportFileError(std::string_view cause, const platform::ErrorState& errors,
                     platform::Platform& platform) {
  if (errors.ErrorCode() == platform::err::kNone) {
    return false;
  }
  std::vector<std::string> report;
  report.push_back("Cause: " + std::string(cause));
  const std::string file = platform::Clip(errors.ErrorFile());
  if (!file.empty()) {
    report.push_back("File : " + file);
  }
  std::string error = "Error: " + platform::NumberText(errors.ErrorCode()) + " - " +
                      platform::Clip(errors.ErrorText());
  if (const std::string system =
          platform::SystemErrorText(errors.ErrorCode(), platform.files.LastSystemError());
      !system.empty()) {
    error += " (" + system + ")";
  }
  report.push_back(error);
  ShowStopMessage(report, platform);
  return true;
}

}  // namespace mailmend::errors
