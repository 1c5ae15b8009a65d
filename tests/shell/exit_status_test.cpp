#include "shell/exit_status.h"

#include <gtest/gtest.h>

namespace mailmend::shell::exit_status {
namespace {

TEST(ExitStatus, TheMostSeriousEndingWins) {
  const struct {
    const char* what;
    Causes causes;
    int status;
  } cases[] = {
      {"finished run", {}, kNormal},
      {"transcript lost", {.transcript_lost = true}, kTranscriptLost},
      {"unreadable directory over a lost transcript",
       {.input_unreadable = true, .transcript_lost = true},
       kNoInput},
      {"nothing movable over a lost transcript",
       {.nothing_movable = true, .transcript_lost = true},
       kCannotCreate},
      {"messages failed over nothing movable",
       {.messages_failed = true,
        .nothing_movable = true,
        .input_unreadable = true,
        .transcript_lost = true},
       kMessagesFailed},
      {"messages failed", {.messages_failed = true}, kMessagesFailed},
      {"audit line lost over messages failed",
       {.audit_line_lost = true, .messages_failed = true},
       kAuditLineLost},
      {"disk full over a lost audit line",
       {.disk_full = true, .audit_line_lost = true, .messages_failed = true},
       kDiskFull},
      {"SIGTERM over everything",
       {.signal = 15,
        .disk_full = true,
        .audit_line_lost = true,
        .messages_failed = true,
        .nothing_movable = true,
        .input_unreadable = true,
        .transcript_lost = true},
       143},
      {"SIGINT", {.signal = 2}, 130},
      {"SIGHUP", {.signal = 1}, 129},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusOf(c.causes), c.status) << c.what;
  }
}

}  // namespace
}  // namespace mailmend::shell::exit_status
