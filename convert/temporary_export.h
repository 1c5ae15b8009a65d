// A move's temporary export: the export written whole, as a new file of the run's own, under
// a name of the run's journal in the output's work directory, until it is published (given
// its "-" name, publication.h) or given up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert/places.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// The export is the message with the bytes [start, end) replaced by `text`.
struct Replacement {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

// What an export is made of: the message open as `handle`, which was `facts` when its lock
// was taken, with its first bytes `head` read already, and the replacement, if any.
struct ExportSource {
  platform::FileSystem::Handle handle;
  const platform::FileInfo& facts;
  std::string_view head;
  const std::optional<Replacement>& replacement;
};

class TemporaryExport {
 public:
  TemporaryExport(platform::FileSystem& files, const Place& output, std::string name)
      : files_(files), output_(output), name_(std::move(name)) {}
  // Closes the file (Close).
  ~TemporaryExport();
  TemporaryExport(const TemporaryExport&) = delete;
  TemporaryExport& operator=(const TemporaryExport&) = delete;

  // Creates the file, new under its name, and writes the export of `source` into it whole,
  // then gives it the message's permission bits (never the set-id bits) and, where the run
  // may give files away, its owner and group. Every export is such a new file, also of a
  // message moved unchanged, so that no "-" name ever leads to the message's own file or to
  // any file that existed before. `hash` receives the hash of the message's bytes as they
  // were read. Where each export is synced on its own, the disk starts on it at once. On a
  // failure the file may be there, part written: Remove gives it up.
  platform::Result Write(const ExportSource& source, std::uint64_t& hash);

  // Makes the export's bytes durable.
  platform::Result SyncData();

  // The file took its "-" name (its temporary name is gone with the rename).
  void Published() { named_ = false; }

  // Gives the temporary file up: its name goes. A removal that reports a failure is judged by
  // the name: gone, it is done. Call it only once the message is back where it was, on disk,
  // or never left: a missing temporary name is what proves an export published.
  platform::Result Remove();

  // Whether the name still leads to the file this move wrote: success with `there` false
  // when the name is gone; a failure when nobody can tell.
  platform::Result StillNamed(bool& there);

  // Ends the handle; whatever the file's names, they stay as they are.
  void Close();
  // The open handle, for its caller to close (with others at once); none once closed.
  std::optional<platform::FileSystem::Handle> Release() { return std::exchange(file_, {}); }

  const std::string& Name() const { return name_; }
  // Still under its temporary name, as far as this run knows.
  bool Named() const { return named_; }
  platform::FileSystem::Handle Handle() const { return *file_; }
  const platform::FileId& Id() const { return id_; }
  std::uint64_t Size() const { return size_; }

 private:
  // The export's permission bits and owner from the message's `facts`; what the file
  // system keeps none of (FAT keeps no owners or modes) is left out, and so is what the
  // file has already (`now`).
  platform::Result TakeOverFacts(const platform::FileInfo& facts, const platform::FileInfo& now);

  platform::FileSystem& files_;
  const Place& output_;
  const std::string name_;
  std::optional<platform::FileSystem::Handle> file_;
  platform::FileId id_;
  std::uint64_t size_ = 0;
  bool named_ = false;
};

// The size of the export that `source` gives.
std::uint64_t ExportSize(const platform::FileInfo& facts,
                         const std::optional<Replacement>& replacement);

}  // namespace mailmend::convert
