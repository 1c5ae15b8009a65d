// A watching run after its first pass: it waits on the system's notices of changes in the
// scanned directory, gives each message noticed its own settle timer, and has a pass made
// over the messages whose timers ran out; a full pass every few seconds (and whenever notices
// were lost or cannot be had) finds what no notice told. Each pass is one more run beside
// any other (run/message_run.h): its own journal, the recovery of runs that died, its own
// batches. How a pass is made and shown is the caller's (Passes); this decides only when.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_notices.h"
#include "platform/devices.h"
#include "platform/time_source.h"

namespace mailmend::shell {

// The settle timer of each message noticed, in hundredths since the watch began.
class SettleTimers {
 public:
  // (Re)starts the timer of `name`: a message changed again waits its whole settle time anew.
  void Arm(const std::string& name, std::int64_t due);
  // Starts the timer of `name` unless one runs already: that one was started by the change
  // the message is waiting out.
  void ArmUnlessRunning(const std::string& name, std::int64_t due);
  bool Empty() const { return due_.empty(); }
  // The earliest instant a timer runs out.
  std::optional<std::int64_t> Earliest() const;
  // How many timers ran out by `now`.
  std::size_t CountDue(std::int64_t now) const;
  // Takes out the names whose timers ran out by `now`, the earliest first.
  std::vector<std::string> TakeDue(std::int64_t now);
  std::size_t Size() const { return due_.size(); }

 private:
  std::map<std::string, std::int64_t> due_;
};

// What one pass came to, as the watch needs it.
struct PassReport {
  // The messages to look at again once their settle time is over: still settling, changed
  // while being moved, or open for writing.
  std::vector<std::string> again;
  // The watch cannot go on: the scanned directory is gone (66), the output takes no files
  // (73), the disk is full (100). 0 when it can.
  int ending_status = 0;
};

// The passes, made and shown by the caller.
class Passes {
 public:
  virtual ~Passes() = default;
  // One pass over `names`, or over the whole directory when there are none given.
  virtual PassReport Pass(const std::optional<std::vector<std::string>>& names) = 0;
  // Whether a pass over the whole directory would find anything to do, learnt without
  // writing anything: a pass that finds nothing still starts and syncs a journal.
  virtual bool WorkInSight() = 0;
  // The watch waits: nothing is being handled.
  virtual void Idle() = 0;
  // The notices told that the scanned directory went away: the watch ends.
  virtual void DirectoryGone() = 0;
  // A key waits on the terminal: true when it ends the watch (Esc).
  virtual bool KeyEnds() = 0;
};

struct WatchTimes {
  // Between full passes.
  std::int64_t full_scan_seconds = 60;
  std::int64_t settle_seconds = 2;
};

// Gathers the messages whose timers run out close together into one pass, so that they
// share the batch's syncs: a message waits at most this long beyond its own settle time, and
// not at all once a whole batch is due.
inline constexpr std::int64_t kGatherHundredths = 50;
inline constexpr std::size_t kGatherMessages = 64;

class WatchLoop {
 public:
  // `notices` watches the scanned directory already; where it could not, its waits bring
  // nothing and the full passes alone find new messages.
  WatchLoop(platform::ChangeNoticeSource& notices, platform::TimeSource& time,
            platform::StopSignal& stop, Passes& passes, WatchTimes times);

  // Takes what the first pass left to look at again.
  void AfterFirstPass(const PassReport& first);
  // Watches until a stop signal (after the pass in hand), Esc on the terminal, or until a pass
  // or the notices say that it cannot go on; returns that pass's ending status (0 for a stop
  // signal or Esc).
  int Run();

 private:
  // Hundredths since the watch began, by the clock, across midnight too.
  std::int64_t Now();
  // Arms the timers of what a pass left, or takes its ending.
  void Take(const PassReport& report);

  platform::ChangeNoticeSource& notices_;
  platform::TimeSource& time_;
  platform::StopSignal& stop_;
  Passes& passes_;
  const WatchTimes times_;
  SettleTimers timers_;
  std::int32_t last_reading_ = 0;
  std::int64_t elapsed_ = 0;
  std::int64_t next_full_ = 0;
  bool full_due_ = false;
  int ending_status_ = 0;
  bool ended_by_key_ = false;
};

}  // namespace mailmend::shell
