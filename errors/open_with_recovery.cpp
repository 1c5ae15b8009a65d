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

OpenOutcome Failed(platform::ErrorCode code) {
  return OpenOutcome{.exit_status = code};
}

OpenOutcome CreationFailed(platform::ErrorCode code, platform::Result creation_error) {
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

OpenOutcome OpenWithRecovery(platform::LineFile& file, platform::Platform& platform) {
  platform::Result opened = file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
  if (opened.Ok()) {
    return Opened();
  }

  if (opened != platform::err::kFileNotFound) {
    ReportFileError(CouldNotBeOpened(file), opened, platform);
    return Failed(opened.Code());
  }

  // Create never truncates: a file that appeared since the open keeps its lines, and the
  // second open below simply opens it.
  platform::Result created = file.Create();
  platform::Result creation_error;
  if (created.Failed() && created != platform::err::kFileExists) {
    creation_error = std::move(created);
    TellCreationFailed(file, creation_error, platform);
  } else if (created.Ok()) {
    // The new name is made durable now, so the line synced at the end of the run is not
    // lost with it in a crash.
    platform::Ignore(file.Dir() != platform::FileSystem::kCurrentDirectory
                         ? platform.files.SyncDirectoryAt(file.Dir())
                         : platform.files.SyncDirectory(platform::ParentOf(file.Name())),
                     "best effort: some file systems cannot sync a directory, and the file "
                     "is there either way");
  }

  opened = file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
  if (opened.Ok()) {
    return Opened();
  }
  // A file that was there (or was just made) and still cannot be opened is explained too,
  // unless the message window has just told why.
  if (creation_error.Failed()) {
    return CreationFailed(opened.Code(), std::move(creation_error));
  }
  ReportFileError(CouldNotBeOpened(file), opened, platform);
  return Failed(opened.Code());
}

OpenOutcome CheckWithoutOpening(platform::LineFile& file, platform::Platform& platform) {
  // Opened as the run opens it, but without its lock, which would keep a run that starts
  // meanwhile from its audit file.
  const platform::Result opened = file.Open(platform::Access::kReadWrite, platform::Lock::kNone);
  if (opened.Ok()) {
    platform::Ignore(file.Close(), "nothing was written through it");
    return Opened();
  }
  if (opened != platform::err::kFileNotFound) {
    ReportFileError(CouldNotBeOpened(file), opened, platform);
    return Failed(opened.Code());
  }
  // The run would create it: it could, where this process may add names to its directory.
  platform::Result refused = file.Dir() != platform::FileSystem::kCurrentDirectory
                                 ? platform.files.MayCreateIn(file.Dir())
                                 : platform::Result(platform::err::kPathNotFound);
  if (refused.Ok()) {
    return Opened();
  }
  TellCreationFailed(file, refused, platform);
  // The run's opening after the failed creation would find no file.
  return CreationFailed(platform::err::kFileNotFound, std::move(refused));
}

std::string EndingOfFailedOpen(std::string_view name, const OpenOutcome& outcome) {
  const std::string status = platform::NumberText(platform::NumberOf(outcome.exit_status));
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

bool ReportFileError(std::string_view cause, const platform::Result& failure,
                     platform::Platform& platform) {
  if (failure.Ok()) {
    return false;
  }
  std::vector<std::string> report;
  report.push_back("Cause: " + std::string(cause));
  const std::string file = platform::Clip(failure.Name());
  if (!file.empty()) {
    report.push_back("File : " + file);
  }
  report.push_back("Error: " + platform::Describe(failure));
  ShowStopMessage(report, platform);
  return true;
}

}  // namespace mailmend::errors
