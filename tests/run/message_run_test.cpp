// The run's own promises about what it tells, whatever the size of its batches: every file
// once, in the order of the scan, only once its move is done, with counts that are the
// outcomes told.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "convert/convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::Outcome;
using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;
using fakes::OpKind;

// Message n of a directory: every ninth stays, every third is marked, the rest are rewritten.
std::string Bytes(int n) {
  const std::string id = std::to_string(n);
  if (n % 9 == 0) {
    return "TO: SYSOP\r\n" + id + "\r\n";
  }
  return (n % 3 == 0 ? "TO: INTERNET: a" : "TO: A a") + id + "@example.com\r\n" + id + "\r\n";
}

bool Moved(const Outcome& outcome) {
  return outcome.status == FileStatus::Converted || outcome.status == FileStatus::MovedUnchanged;
}

TEST(MessageRun, TellsEveryFileOnceInTheOrderOfTheScanAndOnlyOnceItsMoveIsDone) {
  constexpr int kMessages = 150;
  for (const std::size_t moves : {std::size_t{1}, std::size_t{2}, kShippedBatches.moves}) {
    SCOPED_TRACE("batches of " + std::to_string(moves));
    FakeFileSystem files;
    files.AddDirectory("/out");
    for (int n = 1; n <= kMessages; ++n) {
      files.AddFile("/in/" + std::to_string(n) + ".MSG", Bytes(n));
    }
    // The order the scan meets them in is the listing's.
    std::vector<std::string> listed;
    for (const std::string& name : files.List("/in")) {
      listed.push_back(name);
    }

    ScriptedRandom random;
    testing::Recorder recorder;
    std::vector<std::string> not_done;
    recorder.on_handled = [&](const std::string& name, const Outcome& outcome) {
      if (Moved(outcome)) {
        const std::vector<std::string> work = files.List("/in/.mailmend");
        const bool aside = std::any_of(work.begin(), work.end(),
                                       [](const std::string& w) { return w.starts_with(".a"); });
        const bool gone = !files.Exists("/in/" + name) && !aside;
        if (!gone) {
          not_done.push_back(name);
        }
      }
    };
    const std::size_t syncs_before = files.CountOf(OpKind::kSyncDirectory);
    const testing::Told told = testing::RunOnce(
        files, random, testing::Conversion("/in", "/out", testing::BatchesOf(moves)), recorder);

    EXPECT_EQ(not_done, std::vector<std::string>{}) << "told before their moves were done";
    std::vector<std::string> told_names;
    std::uint64_t converted = 0;
    std::uint64_t moved = 0;
    for (const auto& [name, outcome] : told.handled) {
      told_names.push_back(name);
      converted += outcome.status == FileStatus::Converted ? 1u : 0u;
      moved += Moved(outcome) ? 1u : 0u;
      EXPECT_EQ(outcome.error.Code(), platform::err::kNone) << name;
    }
    EXPECT_EQ(told_names, listed);
    EXPECT_EQ(told.ending.counts.found, std::uint64_t{kMessages});
    // Each entry comes with the counts of the files told before it, whatever the batch
    // still holds.
    EXPECT_GE(told.entries.size(), std::size_t{kMessages});
    for (const auto& [found, told_before] : told.entries) {
      ASSERT_EQ(found, told_before);
    }
    EXPECT_EQ(told.ending.counts.converted, converted);
    // Each batch syncs each export's data and the journal's, and shares the syncs of the
    // directories: the output's work directory, the messages' and its work directory once
    // they are aside, the output directory once the exports are published, the work
    // directory once the messages are removed. Once a run: each directory, which holds its
    // work directory, the work directory that holds the journal's claim, and at the end the
    // one that held the journal.
    const std::uint64_t batches = (moved + moves - 1) / moves;
    EXPECT_EQ(files.CountOf(OpKind::kSyncDirectory) - syncs_before, 5 * batches + 4);
    EXPECT_EQ(files.CountOf(OpKind::kSyncFileSystem), 0u);
    EXPECT_FALSE(told.batch_ends.empty());
    EXPECT_EQ(told.batch_ends.back(), told.handled.size());
  }
}

}  // namespace
}  // namespace mailmend::run
