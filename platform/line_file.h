// A text file read and appended one line at a time through an 80-character record. Every
// operation returns what it came to, a failure said of the operation and of the file's
// whole name. It also remembers where the current line's bytes lie in the file, so that a
// file can be copied byte for byte with one line replaced.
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

  // The file `path`, from the current directory; reports show `path` as it is given.
  LineFile(FileSystem& files, std::string path, bool may_create);
  // The entry `entry` of the open directory `dir`; reports show `name`, the whole path the
  // user gave (or the entry itself, where that is all there is).
  LineFile(FileSystem& files, FileSystem::DirHandle dir, std::string entry, std::string name,
           bool may_create);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // The record, blank-padded to 80 characters.
  FixedText<kRecordWidth> record;

  // Each operation below fails with 37 "File Not Open" on a closed file, but for Open,
  // Create and Remove, which fail with 52 "File Already Open" on an open one.

  // Opens without creating, taking `lock` without waiting: a conflicting holder gives
  // err::kLocked.
  [[nodiscard]] Result Open(Access access, Lock lock);
  // Creates a new empty file and leaves it closed. Never truncates: a taken name fails
  // with err::kFileExists.
  [[nodiscard]] Result Create();
  [[nodiscard]] Result Empty();
  [[nodiscard]] Result Close();
  // Gives up the open file without closing it: its handle, and the lock on it, pass to the
  // caller, who closes it.
  [[nodiscard]] Result Release();
  [[nodiscard]] Result SetToStart();
  [[nodiscard]] Result SetToPosition(std::uint32_t position);
  // Reads the next line into the record; err::kRecordNotAvailable past the last one.
  [[nodiscard]] Result Next();
  // Whether no line follows (`at_end`, true too when the failure returned kept it from
  // looking).
  [[nodiscard]] Result AtEnd(bool& at_end);
  [[nodiscard]] Result Add();
  // Add for a line that may be longer than the record: `text` without its trailing blanks,
  // whole, as one line ended by CR LF. The record is left as it is.
  [[nodiscard]] Result AddText(std::string_view text);
  [[nodiscard]] Result Remove();
  // The current line's text as it stands in the file: every byte, not cut at 80.
  [[nodiscard]] Result CurrentLineText(std::string& out);
  // Syncs the file's data.
  [[nodiscard]] Result Sync();

  // The name as reports show it: the whole path while the file is open (a name from the
  // current directory with that directory in front), else the name it was given.
  std::string NameOf() const;
  // The name it was given, and the open directory its entry is taken from.
  const std::string& Name() const { return name_; }
  FileSystem::DirHandle Dir() const { return dir_; }

  bool IsOpen() const { return handle_.has_value(); }
  // The open file, for callers that copy or sync it; empty when closed.
  std::optional<FileSystem::Handle> Handle() const { return handle_; }
  // The bytes of the file from `offset` that the read window holds (none when it does not
  // hold that offset): what a caller that copies the file need not read again.
  std::string_view Buffered(std::uint64_t offset) const;
  // The bytes of the line that the last successful Next read.
  const Span& CurrentSpan() const { return span_; }
  // What the open file was once its lock was held, as the open found it.
  const FileInfo& Opened() const { return opened_; }

 private:
  // Drops what belongs to the open file, once it is closed or released.
  void Forget();
  FileSystem& files_;
  // The open directory the entry is taken from, the entry, and the name reports show.
  FileSystem::DirHandle dir_;
  std::string entry_;
  std::string name_;
  // `name_` is the whole path, not one from the current directory.
  bool named_whole_;
  bool may_create_;
  std::optional<FileSystem::Handle> handle_;
  bool readable_ = false;
  bool writable_ = false;
  // The path as NameOf gives it while the file is open.
  std::string opened_path_;
  bool first_write_ = true;
  std::uint64_t size_ = 0;
  FileInfo opened_;
  Span span_;
  enum class Restart { kNone, kFirstByte, kPosition } restart_ = Restart::kNone;
  std::uint64_t restart_offset_ = 0;
  // Read buffer: a window of the file starting at buffer_start_.
  std::string buffer_;
  std::uint64_t buffer_start_ = 0;

  // `failure`, said of the file's name and, where the file system did not say, of
  // `operation`.
  Result Fail(Result failure, const char* operation) const;
  // 37 "File Not Open" of `operation` when the file is closed; else success.
  Result NotOpen(const char* operation) const;
  std::uint64_t NextStart() const;
  // The byte at `offset` through the read buffer, or -1 at the end of the file. Reading
  // backwards fills the window that ends at `offset`.
  Result ByteAt(std::uint64_t offset, int& out, bool backwards = false);
  Result Fill(std::uint64_t window_start);
};

}  // namespace mailmend::platform
