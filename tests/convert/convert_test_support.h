// Helpers for the tests of the per-message routines: one message handled and moved at
// once, a random source whose seven-digit names can be scripted, and a look at what a
// directory holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/convert_file.h"
#include "convert/journal.h"
#include "convert/move.h"
#include "convert/places.h"
#include "fakes/fake_file_system.h"
#include "fakes/outcome_printers.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::convert::testing {

// What became of the file handled as `handling` once `batch` is finished, as a run settles a
// batch of one.
inline Outcome FinishAlone(MoveBatch& batch, Handling handling) {
  return Settle(std::move(handling), batch.Finish());
}

// Seven-digit draws come from a script while it lasts; every other draw (and a seven-digit
// one past the script) comes from a plain counter, so runs are repeatable.
class ScriptedRandom : public platform::RandomSource {
 public:
  static constexpr std::uint32_t kLowName = 1000000;
  static constexpr std::uint32_t kHighName = 9999999;

  explicit ScriptedRandom(std::uint32_t seed = 0) : counter_(seed) {}

  void ScriptNames(std::initializer_list<std::uint32_t> names) {
    names_.insert(names_.end(), names.begin(), names.end());
  }

  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override {
    if (low == kLowName && high == kHighName) {
      ++name_draws_;
    }
    if (low == kLowName && high == kHighName && !names_.empty()) {
      const std::uint32_t name = names_.front();
      names_.pop_front();
      return name;
    }
    ++counter_;
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    return static_cast<std::uint32_t>(low + (counter_ * 7919u) % span);
  }

  int NameDraws() const { return name_draws_; }

 private:
  std::uint64_t counter_;
  std::deque<std::uint32_t> names_;
  int name_draws_ = 0;
};

// The directory a test moves messages from and the one it moves them to, opened by their
// paths with their work directories as a run opens them (one place when the paths name
// one directory), and closed again at the end of the test. A failure to open the output
// stays in its place's `work_error`, so every move fails with it.
class OpenPlaces {
 public:
  OpenPlaces(platform::FileSystem& files, const std::string& source, const std::string& output = "")
      : places_(files) {
    opened_ = places_.OpenSource(source);
    if (opened_ == platform::err::kNone && !output.empty() && output != source &&
        places_.OpenOutput(output) == platform::err::kNone) {
      platform::Ignore(places_.OpenOutputWork(), "its failure stays in the place's work_error");
    }
    if (opened_ == platform::err::kNone) {
      opened_ = places_.OpenSourceWork();
    }
    if (opened_ == platform::err::kNone && Output().work != kNoDirectory) {
      platform::Ignore(places_.StartJournal(journal_random_),
                       "without a journal every move fails, which is what such a test looks at");
    }
  }
  OpenPlaces(const OpenPlaces&) = delete;
  OpenPlaces& operator=(const OpenPlaces&) = delete;

  // Success, or why the source or its work directory could not be opened.
  const platform::Result& Opened() const { return opened_; }
  const Place& Source() const { return places_.Source(); }
  const Place& Output() const { return places_.Output(); }
  // As a run starts: what an interrupted run left is recovered.
  platform::Result Recover(platform::RandomSource& random) { return places_.Recover(random); }
  // As a run ends: the work directories go when empty.
  void Close() { places_.Close(); }

 private:
  Places places_;
  platform::Result opened_;
  // Draws the journal's name: another name is drawn where it is taken.
  ScriptedRandom journal_random_{0x5eed};
};

// The machine dies just after the first operation of `kind` that `chosen` picks, as the
// trace shows it: every later call is refused, as CrashAfter refuses them.
inline void CrashAfterFirst(fakes::FakeFileSystem& files, fakes::OpKind kind,
                            std::function<bool(const fakes::TraceEntry&)> chosen) {
  files.BeforeNext(kind, [kind, chosen](fakes::FakeFileSystem& f) {
    if (chosen(f.Trace().back())) {
      f.CrashAfter(f.OperationCount());
    } else {
      CrashAfterFirst(f, kind, chosen);
    }
  });
}

// The machine dies just after the first export is published into `output`.
inline void CrashAfterPublishing(fakes::FakeFileSystem& files, const std::string& output) {
  CrashAfterFirst(files, fakes::OpKind::kRename, [output](const fakes::TraceEntry& step) {
    return step.to.starts_with(output + "/-");
  });
}

// The message that a move took aside into the work directory of `dir` (the one there is).
inline std::string AsidePath(const fakes::FakeFileSystem& files, const std::string& dir) {
  const std::string work = dir + "/" + std::string(kWorkDirectoryName);
  for (const std::string& name : files.List(work)) {
    const std::optional<WorkName> read = ReadWorkName(name);
    if (read && read->kind == WorkName::Kind::kAside) {
      return work + "/" + name;
    }
  }
  ADD_FAILURE() << "no message aside in " << work << "\n" << files.Tree();
  return work + "/none";
}

// A message whose directory could not be opened, as the run would report it.
inline Outcome NotOpened(const platform::Result& error) {
  Outcome outcome;
  outcome.status = FileStatus::OpenFailed;
  outcome.error = error;
  return outcome;
}

// One message converted and its move finished at once: a batch of one, in a run of its own.
inline Outcome ConvertNow(platform::FileSystem& files, platform::RandomSource& random,
                          const std::string& import_dir, const std::string& output_dir,
                          const std::string& file_name) {
  OpenPlaces places(files, import_dir, output_dir);
  if (places.Opened() != platform::err::kNone) {
    return NotOpened(places.Opened());
  }
  MoveBatch batch(files);
  return FinishAlone(
      batch, ConvertFile(files, random, places.Source(), places.Output(), file_name, batch));
}

inline Outcome StripNow(platform::FileSystem& files, platform::RandomSource& random,
                        const std::string& strip_dir, const std::string& file_name) {
  OpenPlaces places(files, strip_dir);
  if (places.Opened() != platform::err::kNone) {
    return NotOpened(places.Opened());
  }
  MoveBatch batch(files);
  return FinishAlone(batch, StripFile(files, random, places.Source(), file_name, batch));
}

// What the conversion (or the strip) would do with one message, as a preview run asks it:
// the directory opened as a place of its own, without a work directory.
inline Preview PreviewNow(platform::FileSystem& files, const std::string& dir,
                          const std::string& file_name, bool strip = false) {
  Place place;
  if (platform::Result error = OpenPlace(files, dir, place); error.Failed()) {
    Preview failed;
    failed.status = FileStatus::OpenFailed;
    failed.error = std::move(error);
    return failed;
  }
  Preview preview = strip ? PreviewStripFile(files, place, file_name)
                          : PreviewConvertFile(files, place, file_name);
  ClosePlace(files, place);
  return preview;
}

// Whether the operation is the upkeep of the run's journal: of the journal or its claim.
inline bool IsJournalUpkeep(const fakes::TraceEntry& step) {
  const std::optional<WorkName> name = ReadWorkName(platform::LastComponentOf(step.path));
  return name && (name->kind == WorkName::Kind::kJournal || name->kind == WorkName::Kind::kClaim);
}

// How many operations of `kind` the moves made, but for the upkeep of the run's journal.
inline std::uint64_t MoveCountOf(const fakes::FakeFileSystem& files, fakes::OpKind kind) {
  std::uint64_t count = 0;
  for (const fakes::TraceEntry& step : files.Trace()) {
    count += step.kind == kind && !IsJournalUpkeep(step) ? 1u : 0u;
  }
  return count;
}

// How many operations of `kind` the upkeep of the run's journal made.
inline std::uint64_t JournalCountOf(const fakes::FakeFileSystem& files, fakes::OpKind kind) {
  std::uint64_t count = 0;
  for (const fakes::TraceEntry& step : files.Trace()) {
    count += step.kind == kind && IsJournalUpkeep(step) ? 1u : 0u;
  }
  return count;
}

// The message left its directory: converted or moved unchanged.
inline bool IsMoved(const Outcome& outcome) {
  return outcome.status == FileStatus::Converted || outcome.status == FileStatus::MovedUnchanged;
}

// A file of a run's journal (the journal, its claim, a temporary export, a message aside), or
// the work directory that holds them: what a finished run never leaves in a directory.
inline bool IsTemporary(std::string_view name) {
  return name == kWorkDirectoryName || ReadWorkName(name).has_value() ||
         (name.starts_with(".mailmend-") && name.ends_with(".tmp"));
}

// One of the operations of a directory sync by path: the directory's open, its sync and
// its close.
inline bool IsDirectorySyncStep(fakes::OpKind kind) {
  return kind == fakes::OpKind::kOpenDirectory || kind == fakes::OpKind::kSyncDirectory ||
         kind == fakes::OpKind::kCloseDirectory;
}

// Every regular file of `dir` with its bytes.
inline std::map<std::string, std::string> Contents(const fakes::FakeFileSystem& files,
                                                   const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : files.List(dir)) {
    if (auto bytes = files.ReadFile(dir + "/" + name)) {
      out.emplace(name, *bytes);
    }
  }
  return out;
}

}  // namespace mailmend::convert::testing
