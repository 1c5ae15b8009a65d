#include "convert/journal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

#include "convert/places.h"
#include "platform/ignore.h"

namespace mailmend::convert {
namespace {

using platform::Access;
using platform::FileInfo;
using platform::FileSystem;
using platform::Ignore;
using platform::Lock;
using platform::OpenOptions;
using platform::Result;
namespace err = platform::err;

constexpr std::size_t kIdDigits = 16;
constexpr std::string_view kJournalPrefix = ".j";
constexpr std::string_view kClaimPrefix = ".c";
constexpr std::string_view kTemporaryPrefix = ".t";
constexpr std::string_view kAsidePrefix = ".a";
// The first words of the header: what the file is, and the version of its records.
constexpr std::string_view kHeaderWords = "H mailmend-journal 1 ";
// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxDraws = 1000;
// The size past which a journal with no move open gives way to a new one.
constexpr std::uint64_t kRenewBytes = 64 * 1024;

std::string Hex(std::uint64_t value) {
  char text[kIdDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::uint64_t> ReadHex(std::string_view text) {
  if (text.size() != kIdDigits) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// A number as this program writes it: decimal digits without a leading zero (but "0").
template <typename Number>
std::optional<Number> ReadNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0') ||
      (text.front() == '-' && (text.size() == 1 || text[1] == '0'))) {
    return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t Check(std::string_view bytes) {
  BytesHash hash;
  hash.Add(bytes);
  return hash.Value();
}

// `fields` with the check of its bytes and the end of the line.
std::string Sealed(const std::string& fields) {
  const std::string check = Hex(Check(fields));
  return fields + " " + check + "\n";
}

// Reads records one by one from the start of a journal's bytes.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : rest_(bytes) {}

  // The fields of the next whole record whose check agrees, without the check and the line's
  // end; none at the end or at a record that is not whole. `name` receives a counted field
  // ("<length>:<bytes>", which may hold any byte), when the record has one.
  std::optional<std::string_view> Next() {
    // The record's fields, then " <check>\n"; a counted name may hold blanks and line ends,
    // so the end is found by the count.
    std::size_t at = 0;
    std::size_t colon = rest_.find(':');
    std::size_t line_end = rest_.find('\n');
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    if (colon != std::string_view::npos && colon < line_end) {
      // The length before the colon is the last field before it.
      const std::size_t blank = rest_.rfind(' ', colon);
      if (blank == std::string_view::npos) {
        return std::nullopt;
      }
      const auto length = ReadNumber<std::size_t>(rest_.substr(blank + 1, colon - blank - 1));
      if (!length || colon + 1 + *length > rest_.size()) {
        return std::nullopt;
      }
      at = colon + 1 + *length;
      line_end = rest_.find('\n', at);
      if (line_end == std::string_view::npos) {
        return std::nullopt;
      }
    }
    const std::string_view line = rest_.substr(0, line_end);
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos || blank < at) {
      return std::nullopt;
    }
    const std::string_view fields = line.substr(0, blank);
    const auto check = ReadHex(line.substr(blank + 1));
    if (!check || *check != Check(fields)) {
      return std::nullopt;
    }
    rest_.remove_prefix(line_end + 1);
    return fields;
  }

 private:
  std::string_view rest_;
};

// Splits off the next blank-separated field of `fields`.
std::string_view Field(std::string_view& fields) {
  const std::size_t blank = fields.find(' ');
  const std::string_view field = fields.substr(0, blank);
  fields.remove_prefix(blank == std::string_view::npos ? fields.size() : blank + 1);
  return field;
}

std::optional<Intent> ReadIntent(std::string_view fields) {
  if (Field(fields) != "P") {
    return std::nullopt;
  }
  Intent intent;
  const auto move = ReadNumber<std::uint64_t>(Field(fields));
  const auto size = ReadNumber<std::uint64_t>(Field(fields));
  const auto hash = ReadHex(Field(fields));
  const std::size_t colon = fields.find(':');
  if (!move || !size || !hash || colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto length = ReadNumber<std::size_t>(fields.substr(0, colon));
  if (!length || *length != fields.size() - colon - 1 || *length == 0) {
    return std::nullopt;
  }
  intent.move = *move;
  intent.size = *size;
  intent.hash = *hash;
  intent.name = std::string(fields.substr(colon + 1));
  return intent;
}

std::optional<std::uint64_t> ReadMoveNumber(std::string_view text) {
  return ReadNumber<std::uint64_t>(text);
}

}  // namespace

void BytesHash::Add(std::span<const char> bytes) {
  for (const char byte : bytes) {
    value_ ^= static_cast<unsigned char>(byte);
    value_ *= 1099511628211ull;
  }
}

std::string IdText(JournalId id) {
  return Hex(id.value);
}

std::string JournalName(JournalId id) {
  return std::string(kJournalPrefix) + IdText(id);
}

std::string ClaimName(JournalId id) {
  return std::string(kClaimPrefix) + IdText(id);
}

std::string TemporaryName(JournalId id, std::uint64_t move) {
  return std::string(kTemporaryPrefix) + IdText(id) + "-" + std::to_string(move);
}

std::string AsideName(JournalId id, std::uint64_t move) {
  return std::string(kAsidePrefix) + IdText(id) + "-" + std::to_string(move);
}

std::optional<WorkName> ReadWorkName(std::string_view name) {
  if (name.size() < kJournalPrefix.size() + kIdDigits) {
    return std::nullopt;
  }
  WorkName read;
  const std::string_view prefix = name.substr(0, 2);
  bool numbered = false;
  if (prefix == kJournalPrefix) {
    read.kind = WorkName::Kind::kJournal;
  } else if (prefix == kClaimPrefix) {
    read.kind = WorkName::Kind::kClaim;
  } else if (prefix == kTemporaryPrefix) {
    read.kind = WorkName::Kind::kTemporary;
    numbered = true;
  } else if (prefix == kAsidePrefix) {
    read.kind = WorkName::Kind::kAside;
    numbered = true;
  } else {
    return std::nullopt;
  }
  const auto id = ReadHex(name.substr(2, kIdDigits));
  if (!id) {
    return std::nullopt;
  }
  read.id = JournalId{*id};
  const std::string_view rest = name.substr(2 + kIdDigits);
  if (!numbered) {
    return rest.empty() ? std::optional<WorkName>(read) : std::nullopt;
  }
  if (!rest.starts_with('-')) {
    return std::nullopt;
  }
  const auto move = ReadMoveNumber(rest.substr(1));
  if (!move) {
    return std::nullopt;
  }
  read.move = *move;
  return read;
}

std::string HeaderRecord(JournalId id) {
  return Sealed(std::string(kHeaderWords) + IdText(id));
}

std::string IntentRecord(const Intent& intent) {
  return Sealed("P " + std::to_string(intent.move) + " " + std::to_string(intent.size) + " " +
                Hex(intent.hash) + " " + std::to_string(intent.name.size()) + ":" + intent.name);
}

JournalContents ReadJournal(std::string_view bytes, JournalId id) {
  JournalContents contents;
  RecordReader records(bytes);
  const std::optional<std::string_view> header = records.Next();
  if (!header || *header != std::string(kHeaderWords) + IdText(id)) {
    return contents;
  }
  contents.header = true;
  while (const std::optional<std::string_view> fields = records.Next()) {
    const std::optional<Intent> intent = ReadIntent(*fields);
    if (!intent) {
      break;
    }
    contents.intents.push_back(*intent);
  }
  return contents;
}

void RemoveSettled(FileSystem& files, const Place& source, const Place& output, JournalId id) {
  // The journal first, and on disk before the claim goes: a claim without its journal holds
  // nothing and is cleared, but a journal without its claim would be taken for another
  // source's for good.
  // Gone either way when the name is not found (a removal whose reply was lost says so).
  if (Result removed = files.RemoveAt(output.work, JournalName(id));
      (removed.Failed() && removed != err::kFileNotFound) ||
      files.SyncDirectoryAt(output.work).Failed()) {
    return;  // the next recovery finds it with nothing to do, and clears it
  }
  Ignore(files.RemoveAt(source.work, ClaimName(id)),
         "a claim without its journal holds nothing; the next run clears it");
}

Journal::~Journal() {
  End();
}

Result Journal::Create(const Place& place, const std::string& name,
                       std::optional<FileSystem::Handle>& out) {
  FileSystem::Handle file;
  FileInfo facts;
  if (Result error = files_.OpenAt(
          place.work, name,
          OpenOptions{
              .access = Access::kReadWrite, .lock = Lock::kExclusive, .create_exclusive = true},
          file, &facts);
      error.Failed()) {
    return error;
  }
  // A recovery that found the new file in the instant before our lock, took it for a dead
  // run's and removed it, leaves it without a name: another name is drawn then.
  if (facts.links == 0) {
    Ignore(files_.Close(file), "a file without a name holds nothing of ours");
    return Result(err::kLocked);
  }
  out = file;
  return {};
}

Result Journal::Start(platform::RandomSource& random, const Place& source, const Place& output) {
  random_ = &random;
  start_error_ = StartOnce(random, source, output);
  return start_error_;
}

Result Journal::StartOnce(platform::RandomSource& random, const Place& source,
                          const Place& output) {
  for (int draw = 0; draw < kMaxDraws && !journal_; ++draw) {
    const std::uint64_t high = random.Between(0, 0xffffffffu);
    const std::uint64_t low = random.Between(0, 0xffffffffu);
    const JournalId id{high << 32 | low};
    // The claim first, the journal after it; the journal goes first at the end: a journal is
    // never without its claim, and a claim without its journal is cleared as holding nothing.
    std::optional<FileSystem::Handle> claim;
    Result error = Create(source, ClaimName(id), claim);
    if (error == err::kFileExists || error == err::kLocked) {
      continue;
    }
    if (error.Failed()) {
      return error;
    }
    std::optional<FileSystem::Handle> journal;
    error = Create(output, JournalName(id), journal);
    if (error.Failed()) {
      // The journal may be there all the same: made by a create that reports a failure, or
      // made by us and locked by a recovery that took it for a dead run's in the instant
      // before our lock. The claim stays beside it, so that a recovery finds the two and
      // clears both; a claim left alone holds nothing, and the next run clears it.
      Ignore(files_.Close(*claim), "nothing was written through it; it stays for a recovery");
      if (error == err::kFileExists || error == err::kLocked) {
        continue;
      }
      return error;
    }
    id_ = id;
    journal_ = journal;
    claim_ = claim;
  }
  if (!journal_) {
    return Result(err::kFileExists);
  }
  source_ = &source;
  output_ = &output;
  const std::string header = HeaderRecord(id_);
  Result error = files_.WriteAt(*journal_, 0, header);
  // The claim's name, and the names of both work directories, must be on disk before the
  // journal counts (once the first batch has synced it), lest a crash leave a journal without
  // its claim, or a message aside without either. Whoever made the work directories, their
  // names are synced here.
  if (error.Ok()) {
    error = files_.SyncDirectoryAt(source.work);
  }
  if (error.Ok()) {
    error = files_.SyncDirectoryAt(source.dir);
  }
  if (error.Ok() && output.dir != source.dir) {
    error = files_.SyncDirectoryAt(output.dir);
  }
  if (error.Failed()) {
    End();
    return error;
  }
  end_ = header.size();
  return {};
}

Result Journal::Record(const Intent& intent) {
  open_.insert(intent.move);
  const std::string record = IntentRecord(intent);
  if (Result error = files_.WriteAt(*journal_, end_, record); error.Failed()) {
    return error;
  }
  end_ += record.size();
  return {};
}

Result Journal::SyncData() {
  return files_.SyncData(*journal_);
}

void Journal::DropSettledRecords() {
  // Records only ever go at the file's end, never over settled ones nor after a cut: a FAT
  // through FUSE (fusefat) puts bytes written before a file's end elsewhere in it and keeps
  // what a cut would drop, so that a record written there would be lost to the recovery.
  if (!journal_ || !open_.empty() || end_ < kRenewBytes) {
    return;
  }
  Renew();
}

void Journal::Renew() {
  const JournalId old_id = id_;
  const FileSystem::Handle old_journal = *journal_;
  const FileSystem::Handle old_claim = *claim_;
  const bool old_left_behind = left_behind_;
  journal_.reset();
  claim_.reset();
  left_behind_ = false;
  if (StartOnce(*random_, *source_, *output_).Failed()) {
    // The old one serves on: its records still go at its end.
    id_ = old_id;
    journal_ = old_journal;
    claim_ = old_claim;
    left_behind_ = old_left_behind;
    return;
  }
  if (!old_left_behind) {
    RemoveSettled(files_, *source_, *output_, old_id);
  }
  Ignore(files_.Close(old_journal), "what it holds is settled");
  Ignore(files_.Close(old_claim), "nothing is written through it");
}

void Journal::End() {
  if (!journal_) {
    return;
  }
  if (open_.empty() && !left_behind_) {
    RemoveSettled(files_, *source_, *output_, id_);
  }
  Ignore(files_.Close(*journal_), "what it holds was synced where it had to be");
  Ignore(files_.Close(*claim_), "nothing is written through it");
  journal_.reset();
  claim_.reset();
}

}  // namespace mailmend::convert
