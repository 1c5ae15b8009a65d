/*
 * Checks how the causes of a run's ending become one exit status: where a row sets several causes
 * at once, the status of the gravest one is expected.
 */
#include "shell/exit_status.h"

#include <gtest/gtest.h>

namespace mailmend::shell::exit_status {
namespace {

TEST(ExitStatus, TheMostSeriousEndingWins) {
  const struct {
    const char* what;
    // Filled by position, so swapping two bool members of Causes would still compile but change
    // what the rows mean; members a row leaves off at the end take their defaults.
    Causes causes;
    // A signal gives 128 plus its number: 15 gives 143, even with every other cause set.
    int status;
  } cases[] = {
      // signal, disk full, audit line lost, messages failed, nothing movable, input
      // unreadable, transcript lost
      {"finished run", {}, 0},
      {"transcript lost", {0, false, false, false, false, false, true}, kTranscriptLost},
      {"unreadable directory over a lost transcript",
       {0, false, false, false, false, true, true},
       66},
      {"nothing movable over a lost transcript", {0, false, false, false, true, false, true}, 73},
      {"messages failed over nothing movable",
       {0, false, false, true, true, true, true},
       kMessagesFailed},
      {"messages failed", {0, false, false, true}, kMessagesFailed},
      {"audit line lost over messages failed", {0, false, true, true}, kAuditLineLost},
      {"disk full over a lost audit line", {0, true, true, true}, kDiskFull},
      {"SIGTERM over everything", {15, true, true, true, true, true, true}, 143},
      {"SIGINT", {2, false, false, false}, 130},
      {"SIGHUP", {1, false, false, false}, 129},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusOf(c.causes), c.status) << c.what;
  }
}

}  // namespace
}  // namespace mailmend::shell::exit_status
