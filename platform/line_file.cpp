#include "platform/line_file.h"

#include <algorithm>
#include <utility>

#include "platform/ignore.h"

namespace mailmend::platform {
namespace {

// Reads go through a window of this size, so the first lines of a large file cost a few
// KiB, not the whole file.
constexpr std::uint64_t kWindow = 8192;

constexpr int kCr = 0x0D;
constexpr int kLf = 0x0A;
constexpr int kTab = 0x09;
constexpr int kEndMark = static_cast<unsigned char>(kCtrlZ);

}  // namespace

LineFile::LineFile(FileSystem& files, std::string path, bool may_create)
    : files_(files),
      dir_(FileSystem::kCurrentDirectory),
      entry_(path),
      name_(std::move(path)),
      named_whole_(false),
      may_create_(may_create) {}

LineFile::LineFile(FileSystem& files, FileSystem::DirHandle dir, std::string entry,
                   std::string name, bool may_create)
    : files_(files),
      dir_(dir),
      entry_(std::move(entry)),
      name_(std::move(name)),
      named_whole_(true),
      may_create_(may_create) {}

LineFile::~LineFile() {
  if (handle_.has_value()) {
    Ignore(files_.Close(*handle_), "nobody is left to tell; the descriptor is released anyway");
  }
}

Result LineFile::Fail(Result failure, const char* operation) const {
  return std::move(failure).Named(name_, operation);
}

Result LineFile::NotOpen(const char* operation) const {
  return handle_.has_value() ? Result() : Fail(Result(err::kFileNotOpen), operation);
}

std::uint64_t LineFile::NextStart() const {
  switch (restart_) {
    case Restart::kFirstByte:
      return 0;
    case Restart::kPosition:
      return restart_offset_;
    case Restart::kNone:
      break;
  }
  return span_.end;
}

Result LineFile::Fill(std::uint64_t window_start) {
  buffer_.clear();
  buffer_start_ = window_start;
  if (window_start >= size_) {
    return {};
  }
  buffer_.resize(static_cast<std::size_t>(std::min(kWindow, size_ - window_start)));
  std::size_t filled = 0;
  if (Result result = ReadFull(files_, *handle_, window_start, buffer_, filled); result.Failed()) {
    buffer_.clear();
    return result;
  }
  // A file shorter than it was ends where the read did.
  buffer_.resize(filled);
  return {};
}

Result LineFile::ByteAt(std::uint64_t offset, int& out, bool backwards) {
  out = -1;
  if (offset >= size_) {
    return {};
  }
  if (offset < buffer_start_ || offset - buffer_start_ >= buffer_.size()) {
    const std::uint64_t window_start =
        !backwards ? offset : (offset + 1 >= kWindow ? offset + 1 - kWindow : 0);
    if (Result result = Fill(window_start); result.Failed()) {
      return result;
    }
    if (offset < buffer_start_ || offset - buffer_start_ >= buffer_.size()) {
      return {};
    }
  }
  out = static_cast<unsigned char>(buffer_[static_cast<std::size_t>(offset - buffer_start_)]);
  return {};
}

Result LineFile::Open(Access access, Lock lock) {
  if (handle_.has_value()) {
    return Fail(Result(err::kFileAlreadyOpen), "open");
  }
  OpenOptions options;
  options.access = access;
  options.lock = lock;

  FileSystem::Handle opened;
  FileInfo info;
  if (Result result = files_.OpenAt(dir_, entry_, options, opened, &info); result.Failed()) {
    return Fail(std::move(result), "open");
  }
  handle_ = opened;
  readable_ = options.access != Access::kWrite;
  writable_ = options.access != Access::kRead;
  first_write_ = true;
  size_ = info.size;
  opened_ = info;
  span_ = {};
  restart_ = Restart::kNone;
  restart_offset_ = 0;
  buffer_.clear();
  buffer_start_ = 0;
  if (named_whole_ || IsAbsolute(name_)) {
    opened_path_ = name_;
  } else {
    opened_path_ = PathIn(files_.CurrentDirectory(), name_);
  }
  return {};
}

Result LineFile::Create() {
  if (handle_.has_value()) {
    return Fail(Result(err::kFileAlreadyOpen), "create");
  }
  if (!may_create_) {
    return Fail(Result(err::kNoCreateAttribute), "create");
  }
  OpenOptions options;
  options.access = Access::kWrite;
  options.create_exclusive = true;
  // An audit file is read by the sysop's tools too, as any file the user makes.
  options.create_mode = OpenOptions::kShared;
  FileSystem::Handle created;
  if (Result result = files_.OpenAt(dir_, entry_, options, created); result.Failed()) {
    return Fail(std::move(result), "create");
  }
  return Fail(files_.Close(created), "close");
}

Result LineFile::Empty() {
  if (Result closed = NotOpen("truncate"); closed.Failed()) {
    return closed;
  }
  if (!writable_) {
    return Fail(Result(err::kAccessDenied), "truncate");
  }
  buffer_.clear();
  if (Result result = files_.Truncate(*handle_, 0); result.Failed()) {
    return Fail(std::move(result), "truncate");
  }
  size_ = 0;
  span_ = {};
  return {};
}

Result LineFile::Close() {
  if (Result closed = NotOpen("close"); closed.Failed()) {
    return closed;
  }
  Result result = files_.Close(*handle_);
  Forget();
  return Fail(std::move(result), "close");
}

Result LineFile::Release() {
  if (Result closed = NotOpen("release"); closed.Failed()) {
    return closed;
  }
  Forget();
  return {};
}

void LineFile::Forget() {
  handle_.reset();
  readable_ = false;
  writable_ = false;
  opened_path_.clear();
  buffer_.clear();
}

Result LineFile::SetToStart() {
  if (Result closed = NotOpen("seek"); closed.Failed()) {
    return closed;
  }
  restart_ = Restart::kFirstByte;
  return {};
}

Result LineFile::SetToPosition(std::uint32_t position) {
  if (Result closed = NotOpen("seek"); closed.Failed()) {
    return closed;
  }
  if (position == 0) {
    return {};
  }
  restart_ = Restart::kPosition;
  restart_offset_ = position - 1;
  return {};
}

Result LineFile::Next() {
  if (Result closed = NotOpen("read"); closed.Failed()) {
    return closed;
  }
  if (!readable_) {
    return Fail(Result(err::kAccessDenied), "read");
  }
  const std::uint64_t start = NextStart();
  if (start >= size_) {
    return Fail(Result(err::kRecordNotAvailable), "read");
  }
  record.Blank();
  int byte = -1;
  if (Result result = ByteAt(start, byte); result.Failed()) {
    return Fail(std::move(result), "read");
  }
  if (byte < 0 || byte == kEndMark) {
    return Fail(Result(err::kRecordNotAvailable), "read");
  }

  std::string text;
  text.reserve(kRecordWidth);
  // Once the record is full the rest of the line is only passed over.
  bool skipping = false;
  std::uint64_t at = start;
  std::uint64_t text_end = 0;
  std::uint64_t end = 0;
  for (;;) {
    if (Result result = ByteAt(at, byte); result.Failed()) {
      return Fail(std::move(result), "read");
    }
    if (byte < 0) {
      text_end = end = at;
      break;
    }
    if (byte == kLf) {
      text_end = at;
      end = at + 1;
      break;
    }
    if (byte == kCr) {
      int following = -1;
      if (Result result = ByteAt(at + 1, following); result.Failed()) {
        return Fail(std::move(result), "read");
      }
      if (following == kLf) {
        text_end = at;
        end = at + 2;
        break;
      }
      // A lone CR is an ordinary character.
    }
    if (byte == kEndMark) {
      text_end = at;
      end = skipping ? at + 1 : at;
      break;
    }
    if (!skipping) {
      if (byte == kTab) {
        // Up to the next multiple of 8, at least one blank; 80 is such a multiple.
        do {
          text.push_back(' ');
        } while (text.size() % 8 != 0);
      } else {
        text.push_back(static_cast<char>(byte));
      }
      skipping = text.size() >= kRecordWidth;
    }
    ++at;
  }
  record = text;
  span_ = {start, text_end, end};
  restart_ = Restart::kNone;
  return {};
}

Result LineFile::AtEnd(bool& at_end) {
  at_end = true;
  if (Result closed = NotOpen("read"); closed.Failed()) {
    return closed;
  }
  if (!readable_) {
    return Fail(Result(err::kAccessDenied), "read");
  }
  const std::uint64_t start = NextStart();
  if (start >= size_) {
    return {};
  }
  int byte = -1;
  if (Result result = ByteAt(start, byte); result.Failed()) {
    return Fail(std::move(result), "read");
  }
  at_end = byte < 0 || byte == kEndMark;
  return {};
}

Result LineFile::Add() {
  return AddText(record.Full());
}

Result LineFile::AddText(std::string_view text) {
  if (Result closed = NotOpen("write"); closed.Failed()) {
    return closed;
  }
  if (!writable_) {
    return Fail(Result(err::kAccessDenied), "write");
  }
  std::uint64_t offset = size_;
  // The first line written since Open replaces the Ctrl-Z padding an old editor may have
  // left at the end, so it is not hidden behind an end mark. A write-only file cannot be
  // searched and is appended to.
  if (first_write_ && readable_) {
    while (offset > 0) {
      int byte = -1;
      if (Result result = ByteAt(offset - 1, byte, true); result.Failed()) {
        return Fail(std::move(result), "write");
      }
      if (byte != kEndMark) {
        break;
      }
      --offset;
    }
  }
  const std::string line = Clip(text) + "\r\n";
  buffer_.clear();
  if (Result result = files_.WriteAt(*handle_, offset, line); result.Failed()) {
    // Take back whatever part of the line reached the file, so that a later line is not
    // glued onto a fragment. The write's failure is the one reported either way.
    if (files_.Truncate(*handle_, offset).Ok()) {
      size_ = offset;
    } else if (FileInfo info; files_.Stat(*handle_, info).Ok()) {
      size_ = info.size;
    }
    return Fail(std::move(result), "write");
  }
  const std::uint64_t end = offset + line.size();
  // More padding than the line covered would otherwise sit between this line and the next.
  if (end < size_) {
    if (Result result = files_.Truncate(*handle_, end); result.Failed()) {
      return Fail(std::move(result), "write");
    }
  }
  size_ = end;
  first_write_ = false;
  return {};
}

Result LineFile::Remove() {
  if (handle_.has_value()) {
    return Fail(Result(err::kFileAlreadyOpen), "remove");
  }
  return Fail(files_.RemoveAt(dir_, entry_), "remove");
}

std::string LineFile::NameOf() const {
  return handle_.has_value() ? opened_path_ : name_;
}

std::string_view LineFile::Buffered(std::uint64_t offset) const {
  if (offset < buffer_start_ || offset - buffer_start_ >= buffer_.size()) {
    return {};
  }
  return std::string_view(buffer_).substr(static_cast<std::size_t>(offset - buffer_start_));
}

Result LineFile::CurrentLineText(std::string& out) {
  out.clear();
  if (Result closed = NotOpen("read"); closed.Failed()) {
    return closed;
  }
  if (!readable_) {
    return Fail(Result(err::kAccessDenied), "read");
  }
  out.resize(static_cast<std::size_t>(span_.text_end - span_.start));
  // Mostly the read window holds it already.
  if (span_.start >= buffer_start_ && span_.text_end <= buffer_start_ + buffer_.size()) {
    out.assign(buffer_, static_cast<std::size_t>(span_.start - buffer_start_), out.size());
    return {};
  }
  std::size_t filled = 0;
  Result result = ReadFull(files_, *handle_, span_.start, out, filled);
  if (result.Failed() || filled < out.size()) {
    // A file that shrank under the line no longer holds it.
    out.clear();
    return Fail(result.Failed() ? std::move(result) : Result(err::kRecordNotAvailable), "read");
  }
  return {};
}

Result LineFile::Sync() {
  if (Result closed = NotOpen("sync"); closed.Failed()) {
    return closed;
  }
  return Fail(files_.SyncData(*handle_), "sync");
}

}  // namespace mailmend::platform
