// A text file read and appended one line at a time through an 80-character record, with the
// error state that every operation resets and a failing one sets. It also remembers where
// the current line's bytes lie in the file, so that a file can be copied byte for byte with
// one line replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_state.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace mailmend::platform {

inline constexpr char kCtrlZ = 0x1A;

class LineFile {
 public:
  static constexpr std::size_t kRecordWidth = 80;

  // Where the current line lies: its text is [start, text_end), its terminator (CR LF, a
  // lone LF, or nothing at a Ctrl-Z or the end of the file) is [text_end, end). A line cut
  // at 80 characters that ends at a Ctrl-Z consumes it: the Ctrl-Z is then its terminator.
  struct Span {
    std::uint64_t start = 0;
    std::uint64_t text_end = 0;
    std::uint64_t end = 0;
  };

  LineFile(FileSystem& files, ErrorState& errors, bool may_create)
      : files_(files), errors_(errors), may_create_(may_create) {}
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // The name variable: the whole path, never cut, case kept; relative to `dir`.
  std::string name;
  // The open directory that `name` is taken from.
  FileSystem::DirHandle dir = FileSystem::kCurrentDirectory;
  // When set, the name in `dir` that the operations use; `name` is then only what reports
  // show (the whole path the user gave).
  std::string entry;
  // The record, blank-padded to 80 characters.
  FixedText<kRecordWidth> record;

  // Opens without creating, taking `lock` without waiting: a conflicting holder gives
  // err::kLocked.
  void Open(Access access, Lock lock);
  // Creates a new empty file and leaves it closed. Never truncates: a taken name fails
  // with err::kFileExists.
  void Create();
  void Empty();
  void Close();
  // Gives up the open file without closing it: its handle, and the lock on it, pass to the
  // caller, who closes it.
  void Release();
  void SetToStart();
  void SetToPosition(std::uint32_t position);
  void Next();
  bool AtEnd();
  void Add();
  // Add for a line that may be longer than the record: `text` without its trailing blanks,
  // whole, as one line ended by CR LF. The record is left as it is.
  void AddText(std::string_view text);
  void Remove();
  // The name without touching the error state.
  std::string NameOf() const;

  bool IsOpen() const { return handle_.has_value(); }
  // The open file, for callers that copy or sync it; empty when closed.
  std::optional<FileSystem::Handle> Handle() const { return handle_; }
  // The bytes of the file from `offset` that the read window holds (none when it does not
  // hold that offset): what a caller that copies the file need not read again.
  std::string_view Buffered(std::uint64_t offset) const;
  // The bytes of the line that the last successful Next read.
  const Span& CurrentSpan() const { return span_; }
  // The current line's text as it stands in the file: every byte, not cut at 80. Returns
  // what it came to (and sets the error state on failure).
  Result CurrentLineText(std::string& out);
  // Syncs the file's data; returns what it came to (and sets the error state on failure).
  Result Sync();

 private:
  // Drops what belongs to the open file, once it is closed or released.
  void Forget();
  // The name the file system is given.
  const std::string& Target() const { return entry.empty() ? name : entry; }

  FileSystem& files_;
  ErrorState& errors_;
  bool may_create_;
  std::optional<FileSystem::Handle> handle_;
  bool readable_ = false;
  bool writable_ = false;
  // The path as NameOf gives it while the file is open.
  std::string opened_path_;
  bool first_write_ = true;
  std::uint64_t size_ = 0;
  Span span_;
  enum class Restart { kNone, kFirstByte, kPosition } restart_ = Restart::kNone;
  std::uint64_t restart_offset_ = 0;
  // Read buffer: a window of the file starting at buffer_start_.
  std::string buffer_;
  std::uint64_t buffer_start_ = 0;

  void Fail(Result failure);
  // Resets the error state; false, with 37 "File Not Open" set, when the file is closed.
  bool BeginOnOpenFile();
  std::uint64_t NextStart() const;
  // The byte at `offset` through the read buffer, or -1 at the end of the file. Reading
  // backwards fills the window that ends at `offset`.
  Result ByteAt(std::uint64_t offset, int& out, bool backwards = false);
  Result Fill(std::uint64_t window_start);
};

}  // namespace mailmend::platform
