#include "convert/recovery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "convert/source_removal.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::convert {

using platform::Access;
using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using platform::RandomSource;
using platform::Result;
namespace err = platform::err;

namespace {

// Gathers the first failure of many steps.
class FirstError {
 public:
  void Note(Result error) {
    if (first_.Ok()) {
      first_ = std::move(error);
    }
  }
  const Result& Get() const { return first_; }

 private:
  Result first_;
};

// Calls `take` with each regular file of directory `dir`, as the listing gives them. Returns
// 0 or the first error met, listing and taking alike.
Result EachFile(FileSystem& files, FileSystem::DirHandle dir,
                const std::function<Result(const std::string&)>& take) {
  FileSystem::DirHandle listing = kNoDirectory;
  if (Result error = files.OpenDirectoryAt(dir, ".", LastLink::kRefuse, listing); error.Failed()) {
    return error;
  }
  FirstError first;
  for (;;) {
    std::optional<platform::DirectoryItem> item;
    if (Result error = files.ReadDirectory(listing, item); error.Failed()) {
      first.Note(error);
      break;
    }
    if (!item) {
      break;
    }
    if (item->kind == FileKind::kRegular) {
      first.Note(take(item->name));
    }
  }
  first.Note(files.CloseDirectory(listing));
  return first.Get();
}

// The names of `dir` that belong to journals, by journal; and the other names.
struct WorkListing {
  std::map<JournalId, std::vector<WorkName>> by_journal;
  std::vector<std::string> others;
};

Result ListWork(FileSystem& files, FileSystem::DirHandle dir, WorkListing& listing) {
  return EachFile(files, dir, [&](const std::string& name) {
    if (const std::optional<WorkName> work = ReadWorkName(name)) {
      listing.by_journal[work->id].push_back(*work);
    } else {
      listing.others.push_back(name);
    }
    return Result();
  });
}

bool Has(const WorkListing& listing, JournalId id, WorkName::Kind kind) {
  const auto found = listing.by_journal.find(id);
  return found != listing.by_journal.end() &&
         std::any_of(found->second.begin(), found->second.end(),
                     [&](const WorkName& name) { return name.kind == kind; });
}

std::set<std::uint64_t> MovesOf(const WorkListing& listing, JournalId id, WorkName::Kind kind) {
  std::set<std::uint64_t> moves;
  if (const auto found = listing.by_journal.find(id); found != listing.by_journal.end()) {
    for (const WorkName& name : found->second) {
      if (name.kind == kind) {
        moves.insert(name.move);
      }
    }
  }
  return moves;
}

// Opens `name` of `dir` under an exclusive lock, if no live run holds it. `file` is empty when
// somebody holds it or it is gone.
Result OpenIfStale(FileSystem& files, FileSystem::DirHandle dir, const std::string& name,
                   std::optional<FileSystem::Handle>& file) {
  file.reset();
  FileSystem::Handle opened;
  FileInfo facts;
  Result error = files.OpenAt(
      dir, name, OpenOptions{.access = Access::kRead, .lock = Lock::kExclusive}, opened, &facts);
  if (error == err::kLocked || error == err::kFileNotFound) {
    return {};
  }
  if (error.Failed()) {
    return error;
  }
  // Removed between our look and our lock by whoever held it then: nothing is left of it.
  if (facts.links == 0) {
    Ignore(files.Close(opened), "a file without a name holds nothing");
    return {};
  }
  file = opened;
  return {};
}

void CloseHeld(FileSystem& files, std::optional<FileSystem::Handle>& file) {
  if (file) {
    Ignore(files.Close(*file), "only its lock ends");
    file.reset();
  }
}

// The bytes of `file`, read whole.
Result ReadWhole(FileSystem& files, FileSystem::Handle file, std::string& bytes) {
  bytes.clear();
  std::vector<char> chunk(64 * 1024);
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (Result error = platform::ReadFull(files, file, offset, chunk, got); error.Failed()) {
      return error;
    }
    bytes.append(chunk.data(), got);
    offset += got;
    if (got < chunk.size()) {
      return {};
    }
  }
}

// Whether the message aside `aside_name` of `source` is the version that `intent` names.
Result IsVersion(FileSystem& files, const Place& source, const std::string& aside_name,
                 const Intent& intent, bool& same) {
  same = false;
  FileSystem::Handle file;
  if (Result error =
          files.OpenAt(source.work, aside_name, OpenOptions{.access = Access::kRead}, file);
      error.Failed()) {
    return error;
  }
  FileInfo facts;
  Result error = files.Stat(file, facts);
  std::string bytes;
  if (error.Ok() && facts.size == intent.size) {
    error = ReadWhole(files, file, bytes);
    if (error.Ok()) {
      BytesHash hash;
      hash.Add(bytes);
      same = bytes.size() == intent.size && hash.Value() == intent.hash;
    }
  }
  Ignore(files.Close(file), "it was only read");
  return error;
}

// Removes `name` of `dir`; a removal that reports a failure is judged by the name.
Result RemoveJudged(FileSystem& files, FileSystem::DirHandle dir, const std::string& name) {
  Result error = files.RemoveAt(dir, name);
  if (error.Ok() || error == err::kFileNotFound) {
    return {};
  }
  FileInfo there;
  return files.StatAt(dir, name, there) == err::kFileNotFound ? Result() : error;
}

// The recovery of one dead run's journal `id`, held locked with its claim.
class Replay {
 public:
  Replay(FileSystem& files, RandomSource& random, const Place& source, const Place& output,
         JournalId id)
      : files_(files), random_(random), source_(source), output_(output), id_(id) {}

  // Settles every move of the journal whose bytes are `journal`, by the names listed in the
  // work directories since the locks were taken. Returns whether nothing of it is left.
  bool Run(const std::string& journal, const WorkListing& outputs, const WorkListing& sources,
           FirstError& first) {
    const JournalContents contents = ReadJournal(journal, id_);
    std::set<std::uint64_t> temporaries = MovesOf(outputs, id_, WorkName::Kind::kTemporary);
    std::set<std::uint64_t> asides = MovesOf(sources, id_, WorkName::Kind::kAside);
    bool settled = true;
    bool put_back = false;
    bool removed = false;
    // Temporary files that go once the messages put back are on disk.
    std::vector<std::uint64_t> given_up;
    for (const Intent& intent : contents.intents) {
      bool temporary = temporaries.erase(intent.move) != 0;
      const bool aside = asides.erase(intent.move) != 0;
      const std::string aside_name = AsideName(id_, intent.move);
      if (temporary) {
        // A temporary file with a second name was published by a rename whose old name a
        // power cut kept (a file system that logs each directory's sync on its own): the
        // second name is the export, and only the temporary one goes.
        bool second_name = false;
        if (Result error = HasSecondName(intent.move, second_name); error.Failed()) {
          first.Note(error);
          settled = false;
          continue;
        }
        if (second_name) {
          if (Result error = PublicationDurable(); error.Failed()) {
            first.Note(error);
            settled = false;
            continue;
          }
          if (Result error = RemoveJudged(files_, output_.work, TemporaryName(id_, intent.move));
              error.Failed()) {
            first.Note(error);
            settled = false;
            continue;
          }
          temporary = false;
        }
      }
      if (temporary) {
        // Not published.
        if (aside) {
          if (Result error = PutBack(files_, random_, source_, aside_name, intent.name);
              error.Failed()) {
            first.Note(error);
            settled = false;
            continue;  // its temporary file stays: it proves that nothing was published
          }
          put_back = true;
        }
        given_up.push_back(intent.move);
        continue;
      }
      if (!aside) {
        continue;  // published and removed, or never taken aside
      }
      // Published: the message goes if it is the very version copied, once the rename that
      // published it is on disk (the run that made it may have died before its sync).
      bool same = false;
      Result error = IsVersion(files_, source_, aside_name, intent, same);
      if (error.Ok() && same) {
        error = PublicationDurable();
      }
      if (error.Ok()) {
        error = same ? RemoveJudged(files_, source_.work, aside_name)
                     : PutBack(files_, random_, source_, aside_name, intent.name);
      }
      if (error.Ok()) {
        (same ? removed : put_back) = true;
      } else {
        first.Note(error);
        settled = false;
      }
    }
    // No record names these: temporary files of moves cut short before their record, or the
    // probe of an earlier version, which no message depends on; messages aside without a record
    // were never published (a record is on disk before any message goes aside), so they go back.
    for (const std::uint64_t move : temporaries) {
      given_up.push_back(move);
    }
    for (const std::uint64_t move : asides) {
      // Its name is not known: seven random digits.
      if (Result error = PutBack(files_, random_, source_, AsideName(id_, move),
                                 SpareName(random_, "", source_.capabilities.name_max));
          error.Failed()) {
        first.Note(error);
        settled = false;
      } else {
        put_back = true;
      }
    }
    // The messages back and gone must be on disk before any temporary file goes.
    Result synced;
    if (put_back) {
      synced = files_.SyncDirectoryAt(source_.dir);
    }
    if (synced.Ok() && (put_back || removed)) {
      synced = files_.SyncDirectoryAt(source_.work);
    }
    if (synced.Failed()) {
      first.Note(synced);
      return false;
    }
    for (const std::uint64_t move : given_up) {
      if (Result error = RemoveJudged(files_, output_.work, TemporaryName(id_, move));
          error.Failed()) {
        first.Note(error);
        settled = false;
      }
    }
    return settled;
  }

 private:
  // Whether the temporary file of `move` has a name besides its temporary one.
  Result HasSecondName(std::uint64_t move, bool& second) {
    FileInfo facts;
    Result error = files_.StatAt(output_.work, TemporaryName(id_, move), facts);
    second = error.Ok() && facts.links > 1;
    return error == err::kFileNotFound ? Result() : error;
  }

  // Makes the renames that published exports durable: the output directory, which holds
  // their "-" names. A temporary name that a power cut brings back beside one is told by its
  // second name.
  Result PublicationDurable() {
    if (!output_synced_) {
      output_synced_ = files_.SyncDirectoryAt(output_.dir);
    }
    return *output_synced_;
  }

  FileSystem& files_;
  RandomSource& random_;
  const Place& source_;
  const Place& output_;
  const JournalId id_;
  std::optional<Result> output_synced_;
};

// A journal and its claim, held locked.
struct Held {
  JournalId id;
  std::optional<FileSystem::Handle> journal;
  std::optional<FileSystem::Handle> claim;
};

// The legacy of earlier versions: a temporary file of the output's work directory (".t" or
// ".r" and one to nine digits), or of the output directory itself (".mailmend-", two numbers
// of one to nine digits joined by "-", ".tmp").
bool IsNumber(std::string_view digits) {
  return !digits.empty() && digits.size() <= 9 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsOldWorkFile(std::string_view name) {
  return (name.starts_with(".t") || name.starts_with(".r")) && IsNumber(name.substr(2));
}

bool IsOldOutputFile(std::string_view name) {
  constexpr std::string_view kPrefix = ".mailmend-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && IsNumber(name.substr(0, dash)) &&
         IsNumber(name.substr(dash + 1));
}

// Removes those of the files `names` of `dir` that no live run holds.
void ClearStale(FileSystem& files, FileSystem::DirHandle dir, const std::vector<std::string>& names,
                FirstError& first) {
  for (const std::string& name : names) {
    std::optional<FileSystem::Handle> file;
    Result result = OpenIfStale(files, dir, name, file);
    if (result.Ok() && file) {
      result = RemoveJudged(files, dir, name);
    }
    CloseHeld(files, file);
    first.Note(result);
  }
}

// What earlier versions left: their temporary files, and the messages they took aside under
// their own names (they put a message's name in its work directory only while it was on
// its way), each unless a live run of theirs holds it.
void RecoverLegacy(FileSystem& files, RandomSource& random, const Place& source,
                   const Place& output, const WorkListing& outputs, const WorkListing& sources,
                   FirstError& first) {
  std::vector<std::string> old_work;
  for (const std::string& name : outputs.others) {
    if (IsOldWorkFile(name)) {
      old_work.push_back(name);
    }
  }
  bool put_back = false;
  for (const std::string& name : sources.others) {
    if (name.starts_with('.')) {
      continue;
    }
    std::optional<FileSystem::Handle> file;
    Result result = OpenIfStale(files, source.work, name, file);
    if (result.Ok() && file) {
      result = PutBack(files, random, source, name, name);
      put_back = put_back || result.Ok();
    }
    CloseHeld(files, file);
    first.Note(result);
  }
  if (put_back) {
    first.Note(files.SyncDirectoryAt(source.dir));
    first.Note(files.SyncDirectoryAt(source.work));
  }
  ClearStale(files, output.work, old_work, first);
  std::vector<std::string> old_output;
  first.Note(EachFile(files, output.dir, [&](const std::string& name) {
    if (IsOldOutputFile(name)) {
      old_output.push_back(name);
    }
    return Result();
  }));
  ClearStale(files, output.dir, old_output, first);
}

}  // namespace

Result RecoverInterrupted(FileSystem& files, RandomSource& random, const Place& source,
                          const Place& output, JournalId own, Recovered* recovered) {
  FirstError first;
  WorkListing before;
  if (Result error = ListWork(files, output.work, before); error.Failed()) {
    return error;
  }
  // One work directory serves both where the source is the output.
  const bool one_work = source.work == output.work;
  WorkListing claims = before;
  if (Result error = one_work ? Result() : ListWork(files, source.work, claims); error.Failed()) {
    return error;
  }
  // The dead runs' journals over this source, each held with its claim for the whole
  // recovery.
  std::vector<Held> held;
  for (const auto& [id, names] : before.by_journal) {
    if (id == own || !Has(before, id, WorkName::Kind::kJournal) ||
        !Has(claims, id, WorkName::Kind::kClaim)) {
      continue;
    }
    Held one;
    one.id = id;
    first.Note(OpenIfStale(files, output.work, JournalName(id), one.journal));
    if (one.journal) {
      first.Note(OpenIfStale(files, source.work, ClaimName(id), one.claim));
    }
    if (one.journal && one.claim) {
      held.push_back(one);
    } else {
      CloseHeld(files, one.journal);
      CloseHeld(files, one.claim);
    }
  }
  // The claims whose journals are elsewhere, each held likewise.
  std::vector<Held> claims_elsewhere;
  for (const auto& [id, names] : claims.by_journal) {
    if (id == own || !Has(claims, id, WorkName::Kind::kClaim) ||
        Has(before, id, WorkName::Kind::kJournal)) {
      continue;
    }
    Held one;
    one.id = id;
    first.Note(OpenIfStale(files, source.work, ClaimName(id), one.claim));
    if (one.claim) {
      claims_elsewhere.push_back(one);
    }
  }
  // What the work directories hold now that nobody else can change what is ours to settle:
  // listed again where something is held, since its owner may have changed it before it died.
  WorkListing outputs = before;
  WorkListing sources = claims;
  Result listed;
  if (!held.empty() || !claims_elsewhere.empty()) {
    outputs = {};
    sources = {};
    listed = ListWork(files, output.work, outputs);
    sources = outputs;
    if (listed.Ok() && !one_work) {
      sources = {};
      listed = ListWork(files, source.work, sources);
    }
  }
  first.Note(listed);
  if (listed.Ok()) {
    for (Held& one : held) {
      std::string bytes;
      Result read = ReadWhole(files, *one.journal, bytes);
      first.Note(read);
      if (read.Ok() &&
          Replay(files, random, source, output, one.id).Run(bytes, outputs, sources, first)) {
        RemoveSettled(files, source, output, one.id);
      }
    }
    for (Held& one : claims_elsewhere) {
      // Its run may have made its journal here after the first listing, then died: the two
      // are a pair for the next recovery, never a claim to clear.
      if (Has(outputs, one.id, WorkName::Kind::kJournal)) {
        continue;
      }
      const std::set<std::uint64_t> waiting = MovesOf(sources, one.id, WorkName::Kind::kAside);
      if (waiting.empty()) {
        Ignore(files.RemoveAt(source.work, ClaimName(one.id)),
               "a claim with nothing of its own left holds nothing; the next run clears it");
      } else if (recovered != nullptr) {
        recovered->waiting_elsewhere += waiting.size();
      }
    }
    RecoverLegacy(files, random, source, output, outputs, sources, first);
  }
  for (Held& one : held) {
    CloseHeld(files, one.journal);
    CloseHeld(files, one.claim);
  }
  for (Held& one : claims_elsewhere) {
    CloseHeld(files, one.claim);
  }
  return first.Get();
}

}  // namespace mailmend::convert
