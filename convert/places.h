// The places messages are moved between, each a directory held open with its work
// directory; and the two of a run: the one it moves messages from and the one it moves them
// to (one place when both paths name one directory), held open for the whole run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "convert/export_name.h"
#include "convert/journal.h"
#include "convert/recovery_report.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// No directory: a place not opened, or its work directory not ready.
inline constexpr platform::FileSystem::DirHandle kNoDirectory{};

// The hidden directory that a run keeps inside each directory it moves messages from or
// to. It holds the exports while they are written, and the messages while they are taken
// out of their directory: out of sight of a board or a gateway that lists the directory,
// on the same file system, so a name moves in and out of it in one step.
inline constexpr std::string_view kWorkDirectoryName = ".mailmend";

// A directory that messages are moved from or to: opened once, by the path the user gave,
// and reached only through its handle from then on, so that a rename or a symbolic link
// made meanwhile cannot lead the run into another directory.
struct Place {
  std::string path;  // as given, for reports
  platform::FileSystem::DirHandle dir = kNoDirectory;
  platform::FileId id;
  // What its file system can do, as declared once it was opened: how the moves publish and
  // put names back there (a rename without replacing, or a look under the lock before a
  // rename that may replace), whether messages there are leased, the longest name.
  platform::Capabilities capabilities;
  // The work directory, once OpenWork made it ready; until then, why it is not (the
  // place's own error when the place could not be opened).
  platform::FileSystem::DirHandle work = kNoDirectory;
  platform::Result work_error = platform::Result(platform::err::kPathNotFound);
  // For the place exports go to: the run's journal (journal.h), once the run has one.
  Journal* journal = nullptr;
  // For a place exports go to: the "-" names it holds in any letter case, as a DOS gateway
  // sees them, which the moves keep current (Places::LoadTakenNames). None: only a name of
  // the very same spelling is taken.
  TakenNames* taken = nullptr;
};

// Opens the directory at `path` as a Place (its work directory not yet). A missing one is
// err::kPathNotFound.
platform::Result OpenPlace(platform::FileSystem& files, const std::string& path, Place& out);
// Makes the place's work directory ready: created when missing (permissions 0700), opened
// without following a link, and held under a shared lock so that no other run removes it
// while this one uses it. A work directory of another user, or one that others may write
// to, is refused with err::kAccessDenied: what lies in it is trusted.
platform::Result OpenWork(platform::FileSystem& files, Place& place);
// Closes the place; its work directory goes when it is empty and no other run uses it.
void ClosePlace(platform::FileSystem& files, Place& place);

// Opened step by step, so that whoever opens them can tell which step failed and what that
// means for the moves. A step that fails leaves the moves that need it to fail with its
// error (the place's `work_error`).
class Places {
 public:
  explicit Places(platform::FileSystem& files) : files_(files) {}
  ~Places() { Close(); }
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // The directory the messages come from. A missing one is err::kPathNotFound.
  platform::Result OpenSource(const std::string& path);
  // The directory the exports go to. When it is the source's directory (by identity, not by
  // name) the source stands for it and nothing more is held open.
  platform::Result OpenOutput(const std::string& path);
  // The work directories (OpenWork): the output's, when it is a place of its own, and the
  // source's; then the right to add and remove names in the directory itself, which every
  // move needs there (err::kAccessDenied without it).
  platform::Result OpenOutputWork();
  platform::Result OpenSourceWork();
  // The run's journal, once both work directories are open: its file in the output's work
  // directory, its claim in the source's. Without it no message can be moved: each move
  // fails with why it could not be started.
  platform::Result StartJournal(platform::RandomSource& random);
  // For a preview: what OpenOutputWork and OpenSourceWork would meet (a work directory that
  // is not this user's own, a directory that takes no new name), found without making or
  // changing anything.
  platform::Result CheckOutputWork();
  platform::Result CheckSourceWork();
  // What runs that died left in them (RecoverInterrupted).
  platform::Result Recover(platform::RandomSource& random);
  platform::Result Recover(platform::RandomSource& random, Recovered& recovered);
  // The names the output directory holds, by one listing, for the moves to tell a name taken
  // in another letter case (TakenNames). A listing that fails leaves the names listed until
  // then and returns its error.
  platform::Result LoadTakenNames();
  // Ends the journal (Journal::End) and closes both; their work directories go when empty.
  void Close();

  const Place& Source() const { return source_; }
  const Place& Output() const { return output_is_source_ ? source_ : output_; }
  bool OutputIsSource() const { return output_is_source_; }

 private:
  platform::FileSystem& files_;
  Place source_;
  Place output_;
  bool output_is_source_ = true;
  TakenNames taken_;
  Journal journal_{files_};
};

}  // namespace mailmend::convert
