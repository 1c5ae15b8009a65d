// The two directories of a run: the one it moves messages from and the one it moves them to
// (one place when both paths name one directory), held open for the whole run.
#pragma once

#include <string>

#include "convert/move.h"
#include "platform/devices.h"
#include "platform/file_system.h"

namespace mailmend::convert {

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
  // For a preview: what OpenOutputWork and OpenSourceWork would meet (a work directory that
  // is not this user's own, a directory that takes no new name), found without making or
  // changing anything.
  platform::Result CheckOutputWork();
  platform::Result CheckSourceWork();
  // What an interrupted run left in them (RecoverInterrupted).
  platform::Result Recover(platform::RandomSource& random);
  // After a scan that reached every message: the receipts of this source's deliveries that no
  // message took go (ForgetUnusedReceipts).
  void ForgetUnusedReceipts();
  // The names the output directory holds, by one listing, for the moves to tell a name taken
  // in another letter case (TakenNames). A listing that fails leaves the names listed until
  // then and returns its error.
  platform::Result LoadTakenNames();
  // Closes both; their work directories go when empty.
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
};

}  // namespace mailmend::convert
