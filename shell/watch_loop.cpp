#include "shell/watch_loop.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "shell/exit_status.h"

namespace mailmend::shell {

void SettleTimers::Arm(const std::string& name, std::int64_t due) {
  due_[name] = due;
}

void SettleTimers::ArmUnlessRunning(const std::string& name, std::int64_t due) {
  due_.emplace(name, due);
}

std::optional<std::int64_t> SettleTimers::Earliest() const {
  if (due_.empty()) {
    return std::nullopt;
  }
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const auto& [name, due] : due_) {
    earliest = std::min(earliest, due);
  }
  return earliest;
}

std::size_t SettleTimers::CountDue(std::int64_t now) const {
  return static_cast<std::size_t>(std::count_if(
      due_.begin(), due_.end(), [now](const auto& timer) { return timer.second <= now; }));
}

std::vector<std::string> SettleTimers::TakeDue(std::int64_t now) {
  std::vector<std::pair<std::int64_t, std::string>> due;
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second <= now) {
      due.emplace_back(it->second, it->first);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end());
  std::vector<std::string> names;
  names.reserve(due.size());
  for (auto& [when, name] : due) {
    names.push_back(std::move(name));
  }
  return names;
}

WatchLoop::WatchLoop(platform::ChangeNoticeSource& notices, platform::TimeSource& time,
                     platform::StopSignal& stop, Passes& passes, WatchTimes times)
    : notices_(notices),
      time_(time),
      stop_(stop),
      passes_(passes),
      times_(times),
      last_reading_(time.Clock()),
      next_full_(times.full_scan_seconds * 100) {}

std::int64_t WatchLoop::Now() {
  const std::int32_t reading = time_.Clock();
  elapsed_ += platform::HundredthsSince(last_reading_, reading);
  last_reading_ = reading;
  return elapsed_;
}

void WatchLoop::Take(const PassReport& report) {
  if (report.ending_status != 0) {
    ending_status_ = report.ending_status;
    return;
  }
  // A message left for now waits for its own timer: no further notice may come for it.
  const std::int64_t due = Now() + std::max<std::int64_t>(times_.settle_seconds, 1) * 100 + 1;
  for (const std::string& name : report.again) {
    timers_.ArmUnlessRunning(name, due);
  }
}

void WatchLoop::AfterFirstPass(const PassReport& first) {
  Take(first);
}

int WatchLoop::Run() {
  // One hundredth more than the settle time: the clock's reading is cut to its hundredth,
  // and a pass that came before the file's own time had settled would leave it for another
  // whole settle time.
  const std::int64_t settle = times_.settle_seconds * 100 + 1;
  const std::int64_t full_scan = times_.full_scan_seconds * 100;
  while (ending_status_ == 0 && !ended_by_key_ && stop_.Pending() == 0) {
    std::int64_t now = Now();
    if (full_due_ || now >= next_full_) {
      // The full pass meets every message the timers wait for: what is still settling is
      // left by it, its timer running on; a message it moved leaves a timer that finds it
      // gone.
      // An idle watch writes nothing: the full pass is made only when a look found
      // something for it.
      full_due_ = false;
      if (!passes_.WorkInSight()) {
        next_full_ = Now() + full_scan;
        continue;
      }
      const PassReport report = passes_.Pass(std::nullopt);
      next_full_ = Now() + full_scan;
      Take(report);
      continue;
    }
    const std::optional<std::int64_t> earliest = timers_.Earliest();
    if (earliest && (now >= *earliest + kGatherHundredths ||
                     (now >= *earliest && timers_.CountDue(now) >= kGatherMessages))) {
      Take(passes_.Pass(timers_.TakeDue(now)));
      continue;
    }
    passes_.Idle();
    std::int64_t until = next_full_;
    if (earliest) {
      until = std::min(until, now >= *earliest ? *earliest + kGatherHundredths : *earliest);
    }
    const std::int64_t wait = std::clamp<std::int64_t>(until - now, 1, platform::kHundredthsPerDay);
    const platform::Notices notices = notices_.Wait(static_cast<std::int32_t>(wait));
    now = Now();
    for (const std::string& name : notices.names) {
      // The exports this program writes (when the output is the watched directory itself)
      // and hidden files are no messages: no pass is made for them.
      if (!name.empty() && name.front() != '-' && name.front() != '.') {
        timers_.Arm(name, now + settle);
      }
    }
    if (notices.overflowed) {
      full_due_ = true;
    }
    if (notices.key_waiting && passes_.KeyEnds()) {
      ended_by_key_ = true;
    }
    if (notices.directory_gone) {
      // Removed, renamed or unmounted: what the path leads to now is no longer watched, so
      // the watch ends, and a service manager starts it again on whatever is there then.
      passes_.DirectoryGone();
      ending_status_ = exit_status::kNoInput;
    }
  }
  return ending_status_;
}

}  // namespace mailmend::shell
