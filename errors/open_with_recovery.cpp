#include "errors/open_with_recovery.h"

#include <string>
#include <utility>
#include <vector>

#include "errors/message_window.h"
#include "errors/stop_message.h"
#include "platform/ignore.h"

namespace mailmend::errors {

namespace {

std::string CouldNotBeOpened(const platform::LineFile& file) {
  return platform::Clip(file.NameOf()) + " File could not be opened";
}

OpenOutcome Opened() {
  return OpenOutcome{.opened = true};
}

OpenOutcome Failed(int code) {
  return OpenOutcome{.exit_status = code};
}

OpenOutcome CreationFailed(int code, platform::Result creation_error) {
  return OpenOutcome{
      .exit_status = code, .creation_failed = true, .creation_error = std::move(creation_error)};
}

// The window's third line has room for the code and its text alone.
constexpr platform::Told kCodeAndText{.number = true, .system_words = false};

// The message window that tells why `file` could not be created.
void TellCreationFailed(const platform::LineFile& file, const platform::Result& creation,
                        platform::Platform& platform) {
  WindowTexts texts;
  texts.WindowText1 = "The creation of " + file.NameOf();
  texts.WindowText2 = "failed.  The error received was:";
  texts.WindowText3 = platform::Describe(creation, kCodeAndText);
  ShowMessageWindow(texts, platform);
}

}  // namespace

OpenOutcome OpenWithRecovery(platform::LineFile& file, const platform::ErrorState& errors,
                             platform::Platform& platform) {
  file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
  if (errors.ErrorCode() == platform::err::kNone) {
    return Opened();
  }

  if (errors.ErrorCode() != platform::err::kFileNotFound) {
    const int code = errors.ErrorCode();
    ReportFileError(CouldNotBeOpened(file), errors, platform);
    return Failed(code);
  }

  // Create never truncates: a file that appeared since the open keeps its lines, and the
  // second open below simply opens it.
  file.Create();
  platform::Result creation_error;
  if (errors.ErrorCode() != platform::err::kNone &&
      errors.ErrorCode() != platform::err::kFileExists) {
    creation_error = errors.Error();
    TellCreationFailed(file, creation_error, platform);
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
    return Opened();
  }
  const int code = errors.ErrorCode();
  // A file that was there (or was just made) and still cannot be opened is explained too,
  // unless the message window has just told why.
  if (creation_error.Failed()) {
    return CreationFailed(code, std::move(creation_error));
  }
  ReportFileError(CouldNotBeOpened(file), errors, platform);
  return Failed(code);
}

OpenOutcome CheckWithoutOpening(platform::LineFile& file, const platform::ErrorState& errors,
                                platform::Platform& platform) {
  // Opened as the run opens it, but without its lock, which would keep a run that starts
  // meanwhile from its audit file.
  file.Open(platform::Access::kReadWrite, platform::Lock::kNone);
  if (errors.ErrorCode() == platform::err::kNone) {
    file.Close();
    platform::Ignore(errors.ErrorCode(), "nothing was written through it");
    return Opened();
  }
  if (errors.ErrorCode() != platform::err::kFileNotFound) {
    const int code = errors.ErrorCode();
    ReportFileError(CouldNotBeOpened(file), errors, platform);
    return Failed(code);
  }
  // The run would create it: it could, where this process may add names to its directory.
  platform::Result refused = file.dir != platform::FileSystem::kCurrentDirectory
                                 ? platform.files.MayCreateIn(file.dir)
                                 : platform::Result(platform::err::kPathNotFound);
  if (refused.Ok()) {
    return Opened();
  }
  TellCreationFailed(file, refused, platform);
  // The run's opening after the failed creation would find no file.
  return CreationFailed(platform::err::kFileNotFound, std::move(refused));
}

std::string EndingOfFailedOpen(std::string_view name, const OpenOutcome& outcome) {
  const std::string status = platform::NumberText(outcome.exit_status);
  const std::string text(platform::ErrorTextFor(outcome.exit_status));
  if (outcome.creation_failed) {
    return "A=" + std::string(name) + " could not be created (" +
           platform::Describe(outcome.creation_error, kCodeAndText) + "); the exit status is " +
           status + ", the code of the opening after it (" + text + ")";
  }
  if (outcome.exit_status == platform::err::kLocked) {
    // The run holds its audit file locked from start to end: most likely a second run.
    return "A=" + std::string(name) +
           " is held by another mailmend, running now (or another program has it locked); "
           "the exit status is " +
           status + ", its error code (" + text + ")";
  }
  return "A=" + std::string(name) + " could not be opened; the exit status is " + status +
         ", its error code (" + text + ")";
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
  report.push_back("Error: " + platform::Describe(errors.Error()));
  ShowStopMessage(report, platform);
  return true;
}

}  // namespace mailmend::errors
