// Moves finished together: their messages stay locked until the batch is finished, each
// directory is synced once for each step of the whole batch, and a failure while finishing
// touches only the moves it concerns: each is undone whole before its export is published,
// and after that its export stays, its message waits in the work directory, and the next run
// only removes it.
#include <gtest/gtest.h>

#include <stdexcept>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "convert/convert_file.h"
#include "convert/move.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "run/run_support.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::OpKind;
using testing::Contents;
using testing::IsDirectorySyncStep;
using testing::IsTemporary;
using testing::ScriptedRandom;
namespace err = platform::err;

// Three kinds of move in one batch: a rewrite, a message moved unchanged, and one whose own
// export name is taken by another message, so that it goes under random digits.
struct Message {
  std::string name;
  std::string bytes;
  std::string exported;
  std::string export_name;
};

const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
      {"1.MSG", "TO: Ann ann@example.com\r\nbody\r\n", "To: INTERNET: ann@example.com\r\nbody\r\n",
       "-1.MSG"},
      {"2.MSG", "TO: INTERNET: bob@example.com\r\nbody\r\n",
       "TO: INTERNET: bob@example.com\r\nbody\r\n", "-2.MSG"},
      {"3.MSG", "TO: Cy cy@example.com\r\nbody\r\n", "To: INTERNET: cy@example.com\r\nbody\r\n",
       "-3333333"},
  };
  return messages;
}

const std::string kTaken = "another message's export\r\n";

// The messages with every move handed to a batch, not yet finished.
struct PendingBatch {
  PendingBatch() {
    files.AddDirectory("/out");
    for (const Message& message : Messages()) {
      files.AddFile("/in/" + message.name, message.bytes);
    }
    files.AddFile("/out/-3.MSG", kTaken);
    random.ScriptNames({3333333});
    places.emplace(files, "/in", "/out");
    handles = files.OpenHandles();
    syncs = files.CountOf(OpKind::kSyncDirectory);
    batch.emplace(files);
    for (const Message& message : Messages()) {
      const Handling handling =
          ConvertFile(files, random, places->Source(), places->Output(), message.name, *batch);
      const auto* pending = std::get_if<PendingMove>(&handling);
      EXPECT_NE(pending, nullptr) << message.name << "\n" << files.TraceText();
      tickets.push_back(pending != nullptr ? pending->ticket : MoveTicket{});
    }
  }

  FakeFileSystem files;
  ScriptedRandom random;
  std::optional<testing::OpenPlaces> places;
  std::size_t handles = 0;  // the places' own
  std::uint64_t syncs = 0;  // the places' own
  std::optional<MoveBatch> batch;
  // The move of each message, in the order of Messages().
  std::vector<MoveTicket> tickets;
};

TEST(MoveBatch, MessagesStayLockedUntilTheBatchIsFinishedAndEachDirectoryIsSyncedOnce) {
  PendingBatch pending;
  FakeFileSystem& files = pending.files;
  MoveBatch& batch = *pending.batch;
  EXPECT_EQ(batch.Size(), 3u);
  const std::uint64_t syncs_before = files.CountOf(OpKind::kSyncDirectory);
  for (const Message& message : Messages()) {
    EXPECT_TRUE(files.IsLocked("/in/" + message.name)) << message.name;
    EXPECT_TRUE(files.Exists("/in/" + message.name)) << message.name;
  }
  EXPECT_EQ(syncs_before, pending.syncs) << "no directory is synced before the batch is finished";

  const FinishedMoves finished = batch.Finish();
  ASSERT_EQ(finished.Size(), 3u);
  for (const MoveTicket& ticket : pending.tickets) {
    EXPECT_TRUE(finished.Of(ticket).source_removed);
    EXPECT_EQ(finished.Of(ticket).error, err::kNone);
  }
  // Each export's data and the journal's, then the output's work directory, the messages'
  // directory and its work directory once they are aside, the output directory once the
  // exports are published, and the work directory once the messages are removed.
  EXPECT_EQ(files.CountOf(OpKind::kSyncFileSystem), 0u) << files.TraceText();
  EXPECT_EQ(files.CountOf(OpKind::kSyncData), 3u + 1u);
  EXPECT_EQ(files.CountOf(OpKind::kSyncDirectory) - syncs_before, 5u);
  EXPECT_TRUE(batch.Empty());
  EXPECT_EQ(files.OpenHandles(), pending.handles);
  EXPECT_TRUE(Contents(files, "/in").empty());
  for (const Message& message : Messages()) {
    EXPECT_EQ(files.ReadFile("/out/" + message.export_name), message.exported) << message.name;
  }
}

// How many messages wait in the work directory of /in.
std::size_t Waiting(const FakeFileSystem& files) {
  std::size_t waiting = 0;
  for (const std::string& name : files.List("/in/.mailmend")) {
    waiting += name.starts_with(".a") ? 1u : 0u;
  }
  return waiting;
}

TEST(MoveBatch, AFailureWhileFinishingUndoesOnlyTheMovesItConcerns) {
  // The clean finish: where its operations lie.
  PendingBatch clean;
  const std::uint64_t first = clean.files.OperationCount() + 1;
  clean.files.ClearTrace();
  ASSERT_EQ(clean.batch->Finish().Size(), 3u);
  const std::vector<fakes::TraceEntry> trace = clean.files.Trace();

  for (const fakes::TraceEntry& step : trace) {
    if (step.kind == OpKind::kClose) {
      continue;  // a failed close changes nothing
    }
    SCOPED_TRACE("failing operation " + std::to_string(step.number) + ": " +
                 std::string(fakes::OpKindName(step.kind)) + " " + step.path);
    PendingBatch pending;
    FakeFileSystem& files = pending.files;
    ASSERT_EQ(files.OperationCount() + 1, first);
    files.FailOperation(step.number, err::kGeneralFailure);
    const FinishedMoves finished = pending.batch->Finish();
    ASSERT_EQ(finished.Size(), 3u);
    EXPECT_EQ(files.OpenHandles(), pending.handles);
    for (std::size_t i = 0; i < Messages().size(); ++i) {
      const Message& message = Messages()[i];
      const MoveResult& result = finished.Of(pending.tickets[i]);
      SCOPED_TRACE(message.name);
      const std::optional<std::string> source = files.ReadFile("/in/" + message.name);
      const std::optional<std::string> exported = files.ReadFile("/out/" + message.export_name);
      if (result.source_removed) {
        EXPECT_FALSE(source.has_value());
        EXPECT_EQ(exported, message.exported);
        // Only the syncs after the removals can fail a move that is done.
        if (result.error != err::kNone) {
          EXPECT_EQ(step.kind, OpKind::kSyncDirectory);
          EXPECT_TRUE(step.path.starts_with("/in")) << step.path;
        }
      } else if (!result.export_name.empty()) {
        // Published before the failure: the export stays, and the message waits.
        EXPECT_EQ(result.error, err::kGeneralFailure);
        EXPECT_TRUE(result.waits);
        EXPECT_FALSE(source.has_value());
        EXPECT_EQ(exported, message.exported) << "a published export is never taken back";
      } else if (result.waits) {
        // A publication that no look could settle: everything stays as it is on disk.
        EXPECT_EQ(result.error, err::kGeneralFailure);
        EXPECT_FALSE(source.has_value());
      } else {
        // The message as it was; no export of this batch's making.
        EXPECT_EQ(result.error, err::kGeneralFailure);
        EXPECT_EQ(source, message.bytes);
        if (message.export_name == "-3333333") {
          EXPECT_EQ(files.ReadFile("/out/-3.MSG"), kTaken);
        }
        EXPECT_FALSE(exported.has_value() && message.export_name != "-3.MSG") << files.TraceText();
      }
    }
    // A failed removal concerns one message; a failed sync of the output directory all.
    if (step.kind == OpKind::kRemove && step.path.starts_with("/in/.mailmend/.a")) {
      EXPECT_EQ(Waiting(files), 1u) << files.Tree();
    }
    if (step.kind == OpKind::kSyncDirectory && step.path == "/out") {
      EXPECT_EQ(Waiting(files), 3u) << files.Tree();
    }
    // The next run finishes the work: every message delivered once.
    pending.batch.reset();
    pending.places.reset();
    const run::testing::Told next =
        run::testing::RunOnce(files, pending.random, run::testing::Conversion("/in", "/out"));
    EXPECT_TRUE(next.problems.empty());
    EXPECT_TRUE(Contents(files, "/in").empty());
    EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
    EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
    EXPECT_EQ(Contents(files, "/out").size(), 4u) << files.Tree();
  }
}

TEST(MoveBatch, EachResultComesBackUnderItsOwnTicketWithItsOwnReason) {
  // The second message's aside fails: only its result says so, with the system's reason
  // of that failure; the tickets of another batch name nothing here.
  PendingBatch pending;
  pending.files.FailNext(OpKind::kRename, err::kAccessDenied, /*skip=*/1);
  const FinishedMoves finished = pending.batch->Finish();
  const MoveResult& failed = finished.Of(pending.tickets[1]);
  EXPECT_EQ(failed.error, err::kAccessDenied);
  EXPECT_NE(failed.error.System().number, 0);
  EXPECT_FALSE(failed.source_removed);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(finished.Of(pending.tickets[i]).source_removed) << Messages()[i].name;
    EXPECT_EQ(finished.Of(pending.tickets[i]).error, err::kNone);
  }
  PendingBatch other;
  EXPECT_EQ(other.tickets, pending.tickets) << "each batch counts its own moves";
  EXPECT_THROW(static_cast<void>(finished.Of(MoveTicket{.number = 99})), std::out_of_range);
}

TEST(MoveBatch, ABatchLeftUnfinishedIsFinishedWhenItEnds) {
  PendingBatch pending;
  FakeFileSystem& files = pending.files;
  pending.batch.reset();
  EXPECT_EQ(files.OpenHandles(), pending.handles);
  EXPECT_TRUE(Contents(files, "/in").empty());
  EXPECT_EQ(Contents(files, "/out").size(), 4u);
}

}  // namespace
}  // namespace mailmend::convert
