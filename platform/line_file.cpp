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

LineFile::~LineFile() {
  if (handle_.has_value()) {
    Ignore(files_.Close(*handle_), "nobody is left to tell; the descriptor is released anyway");
  }
}

void LineFile::Fail(Result failure) {
  errors_.Set(std::move(failure), name);
}

bool LineFile::BeginOnOpenFile() {
  errors_.Reset();
  if (!handle_.has_value()) {
    Fail(Result(err::kFileNotOpen));
    return false;
  }
  return true;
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

void LineFile::Open(Access access, Lock lock) {
  errors_.Reset();
  if (handle_.has_value()) {
    Fail(Result(err::kFileAlreadyOpen));
    return;
  }
  OpenOptions options;
  options.access = access;
  options.lock = lock;

  FileSystem::Handle opened;
  FileInfo info;
  if (Result result = files_.OpenAt(dir, Target(), options, opened, &info); result.Failed()) {
    Fail(std::move(result));
    return;
  }
  handle_ = opened;
  readable_ = options.access != Access::kWrite;
  writable_ = options.access != Access::kRead;
  first_write_ = true;
  size_ = info.size;
  span_ = {};
  restart_ = Restart::kNone;
  restart_offset_ = 0;
  buffer_.clear();
  buffer_start_ = 0;
  if (dir != FileSystem::kCurrentDirectory || !entry.empty() || IsAbsolute(name)) {
    opened_path_ = name;
  } else {
    opened_path_ = PathIn(files_.CurrentDirectory(), name);
  }
}

void LineFile::Create() {
  errors_.Reset();
  if (handle_.has_value()) {
    Fail(Result(err::kFileAlreadyOpen));
    return;
  }
  if (!may_create_) {
    Fail(Result(err::kNoCreateAttribute));
    return;
  }
  OpenOptions options;
  options.access = Access::kWrite;
  options.create_exclusive = true;
  // An audit file is read by the sysop's tools too, as any file the user makes.
  options.create_mode = OpenOptions::kShared;
  FileSystem::Handle created;
  if (Result result = files_.OpenAt(dir, Target(), options, created); result.Failed()) {
    Fail(std::move(result));
    return;
  }
  if (Result result = files_.Close(created); result.Failed()) {
    Fail(std::move(result));
  }
}

void LineFile::Empty() {
  if (!BeginOnOpenFile()) {
    return;
  }
  if (!writable_) {
    Fail(Result(err::kAccessDenied));
    return;
  }
  buffer_.clear();
  if (Result result = files_.Truncate(*handle_, 0); result.Failed()) {
    Fail(std::move(result));
    return;
  }
  size_ = 0;
  span_ = {};
}

void LineFile::Close() {
  if (!BeginOnOpenFile()) {
    return;
  }
  Result result = files_.Close(*handle_);
  Forget();
  if (result.Failed()) {
    Fail(std::move(result));
  }
}

void LineFile::Release() {
  if (!BeginOnOpenFile()) {
    return;
  }
  Forget();
}

void LineFile::Forget() {
  handle_.reset();
  readable_ = false;
  writable_ = false;
  opened_path_.clear();
  buffer_.clear();
}

void LineFile::SetToStart() {
  if (!BeginOnOpenFile()) {
    return;
  }
  restart_ = Restart::kFirstByte;
}

void LineFile::SetToPosition(std::uint32_t position) {
  if (!BeginOnOpenFile()) {
    return;
  }
  if (position == 0) {
    return;
  }
  restart_ = Restart::kPosition;
  restart_offset_ = position - 1;
}

void LineFile::Next() {
  if (!BeginOnOpenFile()) {
    return;
  }
  if (!readable_) {
    Fail(Result(err::kAccessDenied));
    return;
  }
  const std::uint64_t start = NextStart();
  if (start >= size_) {
    Fail(Result(err::kRecordNotAvailable));
    return;
  }
  record.Blank();
  int byte = -1;
  if (Result result = ByteAt(start, byte); result.Failed()) {
    Fail(std::move(result));
    return;
  }
  if (byte < 0 || byte == kEndMark) {
    Fail(Result(err::kRecordNotAvailable));
    return;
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
      Fail(std::move(result));
      return;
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
        Fail(std::move(result));
        return;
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
}

bool LineFile::AtEnd() {
  if (!BeginOnOpenFile()) {
    return true;
  }
  if (!readable_) {
    Fail(Result(err::kAccessDenied));
    return true;
  }
  const std::uint64_t start = NextStart();
  if (start >= size_) {
    return true;
  }
  int byte = -1;
  if (Result result = ByteAt(start, byte); result.Failed()) {
    Fail(std::move(result));
    return true;
  }
  return byte < 0 || byte == kEndMark;
}

void LineFile::Add() {
  AddText(record.Full());
}

void LineFile::AddText(std::string_view text) {
  if (!BeginOnOpenFile()) {
    return;
  }
  if (!writable_) {
    Fail(Result(err::kAccessDenied));
    return;
  }
  std::uint64_t offset = size_;
  // The first line written since Open replaces the Ctrl-Z padding an old editor may have
  // left at the end, so it is not hidden behind an end mark. A write-only file cannot be
  // searched and is appended to.
  if (first_write_ && readable_) {
    while (offset > 0) {
      int byte = -1;
      if (Result result = ByteAt(offset - 1, byte, true); result.Failed()) {
        Fail(std::move(result));
        return;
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
    Fail(std::move(result));
    return;
  }
  const std::uint64_t end = offset + line.size();
  // More padding than the line covered would otherwise sit between this line and the next.
  if (end < size_) {
    if (Result result = files_.Truncate(*handle_, end); result.Failed()) {
      Fail(std::move(result));
      return;
    }
  }
  size_ = end;
  first_write_ = false;
}

void LineFile::Remove() {
  errors_.Reset();
  if (handle_.has_value()) {
    Fail(Result(err::kFileAlreadyOpen));
    return;
  }
  if (Result result = files_.RemoveAt(dir, Target()); result.Failed()) {
    Fail(std::move(result));
  }
}

std::string LineFile::NameOf() const {
  return handle_.has_value() ? opened_path_ : name;
}

std::string_view LineFile::Buffered(std::uint64_t offset) const {
  if (offset < buffer_start_ || offset - buffer_start_ >= buffer_.size()) {
    return {};
  }
  return std::string_view(buffer_).substr(static_cast<std::size_t>(offset - buffer_start_));
}

Result LineFile::CurrentLineText(std::string& out) {
  out.clear();
  if (!BeginOnOpenFile()) {
    return errors_.Error();
  }
  if (!readable_) {
    Fail(Result(err::kAccessDenied));
    return errors_.Error();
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
    Fail(result.Failed() ? std::move(result) : Result(err::kRecordNotAvailable));
    return errors_.Error();
  }
  return {};
}

Result LineFile::Sync() {
  if (!BeginOnOpenFile()) {
    return errors_.Error();
  }
  if (Result result = files_.SyncData(*handle_); result.Failed()) {
    Fail(std::move(result));
    return errors_.Error();
  }
  return {};
}

}  // namespace mailmend::platform
