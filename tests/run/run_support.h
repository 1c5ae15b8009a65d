// The run as the program makes it, on the fakes, with what it told kept for the test: the
// crash sweep, the failure at every operation and the fuzz target all drive this very loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert_file.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "fakes/outcome_printers.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "run/message_run.h"

namespace mailmend::run::testing {

// Everything a run told, in order.
struct Told {
  std::vector<std::pair<std::string, convert::Outcome>> handled;
  std::vector<std::pair<std::string, convert::Preview>> previewed;
  // How many files had been told when each batch was finished.
  std::vector<std::size_t> batch_ends;
  // For each entry reached, the files found by the counts it came with, and the files told
  // by then.
  std::vector<std::pair<std::uint64_t, std::size_t>> entries;
  // The directory, recovery and listing problems, as "what: code".
  std::vector<std::string> problems;
  RunEnding ending;

  // The outcome told for `name`, if one was.
  std::optional<convert::Outcome> OutcomeOf(const std::string& name) const {
    for (const auto& [handled_name, outcome] : handled) {
      if (handled_name == name) {
        return outcome;
      }
    }
    return std::nullopt;
  }
};

// Keeps what the run tells; `on_handled`, when set, looks at every file as it is told, with
// the files as they are at that moment.
class Recorder : public RunObserver {
 public:
  Told told;
  std::function<void(const std::string&, const convert::Outcome&)> on_handled;

  void DirectoryUnusable(Unusable which, const platform::Result& error) override {
    told.problems.push_back(std::string(which == Unusable::kScanned   ? "scanned directory"
                                        : which == Unusable::kMovedTo ? "output directory"
                                                                      : "work directory") +
                            ": " + std::to_string(platform::NumberOf(error.Code())));
  }
  void RecoveryIncomplete(const convert::Place& place, const platform::Result& error) override {
    told.problems.push_back("recovering " + place.path + ": " +
                            std::to_string(platform::NumberOf(error.Code())));
  }
  void WaitingForAnotherOutput(const convert::Place& place, std::uint64_t count) override {
    told.problems.push_back(std::to_string(count) + " waiting in " + place.path +
                            " for another output");
  }
  void TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) override {
    told.problems.push_back("listing the names of " + place.path + ": " +
                            std::to_string(platform::NumberOf(error.Code())));
  }
  void EntryReached(const Counts& counts) override {
    told.entries.emplace_back(counts.found, told.handled.size() + told.previewed.size());
  }
  void FileHandled(const std::string& name, const convert::Outcome& outcome,
                   const Counts& /*counts*/) override {
    if (on_handled) {
      on_handled(name, outcome);
    }
    told.handled.emplace_back(name, outcome);
  }
  void FilePreviewed(const std::string& name, const convert::Preview& preview,
                     const Counts& /*counts*/) override {
    told.previewed.emplace_back(name, preview);
  }
  void BatchFinished(const Counts& /*counts*/) override {
    told.batch_ends.push_back(told.handled.size());
  }
  void ListingFailed(const platform::Result& error) override {
    told.problems.push_back("listing: " + std::to_string(platform::NumberOf(error.Code())));
  }
  void RunFinished(const RunEnding& ending) override { told.ending = ending; }
};

// A conversion run over `scanned` into `output`, or a strip run of `scanned`, with the
// batches of `batches`. The clock stands still, so only the counts end a batch.
inline RunRequest Conversion(std::string scanned, std::string output,
                             BatchPolicy batches = kShippedBatches) {
  RunRequest request;
  request.course = Course::kConversion;
  request.scanned = std::move(scanned);
  request.output = std::move(output);
  request.batches = batches;
  return request;
}
inline RunRequest Strip(std::string scanned, BatchPolicy batches = kShippedBatches) {
  RunRequest request;
  request.course = Course::kStrip;
  request.scanned = std::move(scanned);
  request.batches = batches;
  return request;
}

// Problems, one a line, indented, for a failure's message.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// Batches of at most `moves` moves.
inline BatchPolicy BatchesOf(std::size_t moves) {
  BatchPolicy policy = kShippedBatches;
  policy.moves = moves;
  return policy;
}

// Makes the run and returns what it told.
inline Told RunOnce(platform::FileSystem& files, platform::RandomSource& random,
                    const RunRequest& request, Recorder& recorder) {
  fakes::ManualClock clock;
  fakes::ManualStopSignal stop;
  MessageRun pass(RunDevices{.files = files, .random = random, .time = clock, .stop = stop},
                  request, recorder);
  pass.Run();  // what it returns is told to the recorder too
  return recorder.told;
}
inline Told RunOnce(platform::FileSystem& files, platform::RandomSource& random,
                    const RunRequest& request) {
  Recorder recorder;
  return RunOnce(files, random, request, recorder);
}

}  // namespace mailmend::run::testing
