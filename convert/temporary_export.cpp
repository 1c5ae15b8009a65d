#include "convert/temporary_export.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "convert/journal.h"
#include "platform/ignore.h"

namespace mailmend::convert {
namespace {

using platform::Access;
using platform::FileInfo;
using platform::FileSystem;
using platform::Ignore;
using platform::OpenOptions;
using platform::Result;
namespace err = platform::err;

// Large enough that a message is read in one or two calls.
constexpr std::size_t kChunkSize = 64 * 1024;
// Permission bits an export may take over: never the set-id bits.
constexpr std::uint32_t kPermissionBits = 0777;

using Sink = std::function<Result(std::uint64_t, std::span<const char>)>;

// Fills `into` with the message's bytes from `from` on; a message cut short by somebody who
// takes no lock is one that changed.
Result ReadMessage(FileSystem& files, FileSystem::Handle message, std::uint64_t from,
                   std::span<char> into) {
  std::size_t got = 0;
  if (Result error = platform::ReadFull(files, message, from, into, got); error.Failed()) {
    return error;
  }
  return got < into.size() ? Result(err::kChangedMeanwhile) : Result();
}

// Hands the export's bytes to `sink` in order, in chunks of kChunkSize (the last one
// shorter); stops at the first failure and returns it. The message is read once, in order,
// and its bytes (the replaced ones too) go into `hash`.
Result StreamExport(FileSystem& files, const ExportSource& source, const Sink& sink,
                    BytesHash& hash) {
  const FileInfo& facts = source.facts;
  const std::optional<Replacement>& replacement = source.replacement;
  // The head that was read holds no more than the message had then.
  const std::string_view head = source.head.substr(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(source.head.size(), facts.size)));
  // No larger than the message or the export: most messages are a few kilobytes.
  std::vector<char> in(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(facts.size, 1, kChunkSize)));
  std::vector<char> out(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(ExportSize(facts, replacement), 1, kChunkSize)));
  std::size_t filled = 0;
  std::uint64_t out_offset = 0;
  auto put = [&](std::string_view bytes) -> Result {
    while (!bytes.empty()) {
      if (filled == out.size()) {
        Result result = sink(out_offset, std::span<const char>(out.data(), filled));
        if (result.Failed()) {
          return result;
        }
        out_offset += filled;
        filled = 0;
      }
      const std::size_t part = std::min(out.size() - filled, bytes.size());
      std::memcpy(out.data() + filled, bytes.data(), part);
      filled += part;
      bytes.remove_prefix(part);
    }
    return {};
  };
  const std::uint64_t cut_start = replacement ? replacement->start : facts.size;
  const std::uint64_t cut_end = replacement ? replacement->end : facts.size;
  bool replaced = !replacement;
  auto replace_here = [&]() -> Result {
    replaced = true;
    return put(replacement->text);
  };
  for (std::uint64_t offset = 0; offset < facts.size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), facts.size - offset));
    const std::span<char> part(in.data(), want);
    if (offset + want <= head.size()) {
      std::memcpy(part.data(), head.data() + offset, want);
    } else if (Result error = ReadMessage(files, source.handle, offset, part); error.Failed()) {
      return error;
    }
    hash.Add(part);
    // What of [offset, offset + want) lies outside the bytes replaced, in order.
    const std::uint64_t part_end = offset + want;
    for (std::uint64_t at = offset; at < part_end;) {
      if (!replaced && at == cut_start) {
        if (Result result = replace_here(); result.Failed()) {
          return result;
        }
      }
      const std::uint64_t upto = at < cut_start ? std::min(cut_start, part_end)
                                 : at < cut_end ? std::min(cut_end, part_end)
                                                : part_end;
      if (at < cut_start || at >= cut_end) {
        const auto from = static_cast<std::size_t>(at - offset);
        if (Result result =
                put(std::string_view(in.data() + from, static_cast<std::size_t>(upto - at)));
            result.Failed()) {
          return result;
        }
      }
      at = upto;
    }
    offset = part_end;
  }
  if (!replaced) {
    if (Result result = replace_here(); result.Failed()) {
      return result;
    }
  }
  return filled == 0 ? Result() : sink(out_offset, std::span<const char>(out.data(), filled));
}

}  // namespace

std::uint64_t ExportSize(const FileInfo& facts, const std::optional<Replacement>& replacement) {
  if (!replacement) {
    return facts.size;
  }
  return facts.size - (replacement->end - replacement->start) + replacement->text.size();
}

TemporaryExport::~TemporaryExport() {
  Close();
}

Result TemporaryExport::Write(const ExportSource& source, std::uint64_t& hash) {
  FileSystem::Handle file;
  FileInfo made;
  // Made with the message's permissions, so that most exports need no change of mode: nobody
  // else can reach the work directory.
  if (Result error = files_.OpenAt(output_.work, name_,
                                   OpenOptions{.access = Access::kWrite,
                                               .create_exclusive = true,
                                               .create_mode = source.facts.mode & kPermissionBits},
                                   file, &made);
      error.Failed()) {
    // A create that reports a failure may have made the file: Remove looks.
    named_ = true;
    return error;
  }
  file_ = file;
  named_ = true;
  id_ = made.id;
  BytesHash bytes;
  if (Result error = StreamExport(
          files_, source,
          [&](std::uint64_t offset, std::span<const char> chunk) {
            return files_.WriteAt(file, offset, chunk);
          },
          bytes);
      error.Failed()) {
    return error;
  }
  hash = bytes.Value();
  size_ = ExportSize(source.facts, source.replacement);
  if (Result error = TakeOverFacts(source.facts, made); error.Failed()) {
    return error;
  }
  // Synced with the rest of the batch, each export by a sync of its own: the disk can start
  // on it meanwhile.
  return files_.StartWriteback(file);
}

Result TemporaryExport::TakeOverFacts(const FileInfo& facts, const FileInfo& now) {
  auto kept = [](const Result& error) { return error == err::kNotSupported ? Result() : error; };
  // The owner first: giving a file away may clear bits.
  if (files_.CanChangeOwner() && (now.owner != facts.owner || now.group != facts.group)) {
    if (Result error = kept(files_.SetOwner(*file_, facts.owner, facts.group)); error.Failed()) {
      return error;
    }
  }
  const std::uint32_t mode = facts.mode & kPermissionBits;
  return now.mode == mode ? Result() : kept(files_.SetMode(*file_, mode));
}

Result TemporaryExport::SyncData() {
  return files_.SyncData(*file_);
}

Result TemporaryExport::StillNamed(bool& there) {
  there = false;
  FileInfo named;
  Result error = files_.StatAt(output_.work, name_, named);
  if (error == err::kFileNotFound) {
    return {};
  }
  if (error.Failed()) {
    return error;
  }
  // Only this move makes the name; whatever stands under it is its file.
  there = true;
  return {};
}

Result TemporaryExport::Remove() {
  if (!named_) {
    return {};
  }
  Result error = files_.RemoveAt(output_.work, name_);
  bool there = true;
  if (error.Ok() || error == err::kFileNotFound || (StillNamed(there).Ok() && !there)) {
    named_ = false;
    return {};
  }
  return error;
}

void TemporaryExport::Close() {
  if (file_) {
    Ignore(files_.Close(*file_), "its bytes were synced where it counts; only the handle ends");
    file_.reset();
  }
}

}  // namespace mailmend::convert
