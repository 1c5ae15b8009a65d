// The change notices and the flag file, faked: the notices come as a test scripts them, each
// at its moment on the manual clock, with what happens to the files then.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/manual_clock.h"
#include "platform/change_notices.h"

namespace mailmend::fakes {

class FakeNoticeSource : public platform::ChangeNoticeSource {
 public:
  // Once the script is over, the next wait raises `end_signal`: the watch's end (0: none, and
  // the waits only pass the time).
  FakeNoticeSource(ManualClock& clock, ManualStopSignal& stop, int end_signal = 15)
      : clock_(clock), stop_(stop), end_signal_(end_signal) {}

  // `hundredths` after the moment before it (the watch's start for the first), `happen` is
  // done to the files and `notices` are handed to the wait in hand.
  void Then(std::int32_t hundredths, std::function<void()> happen, platform::Notices notices = {});
  // Watch fails with `error` from now on: notices cannot be had.
  void RefuseWatch(platform::Result error) { refusal_ = std::move(error); }

  platform::Result Watch(const std::string& path) override;
  // Lets the clock run for the wait, or up to the moment of the next step, which then
  // happens.
  platform::Notices Wait(std::int32_t hundredths) override;

  const std::vector<std::string>& Watched() const { return watched_; }
  const std::vector<std::int32_t>& Waits() const { return waits_; }
  bool ScriptOver() const { return steps_.empty(); }

 private:
  struct Step {
    std::int32_t hundredths;
    std::function<void()> happen;
    platform::Notices notices;
  };
  ManualClock& clock_;
  ManualStopSignal& stop_;
  const int end_signal_;
  std::deque<Step> steps_;
  // How long has been waited since the moment before the next step.
  std::int32_t waited_ = 0;
  platform::Result refusal_;
  std::vector<std::string> watched_;
  std::vector<std::int32_t> waits_;
};

// Records each flag raised, or fails them all.
class FakeFlagFile : public platform::FlagFile {
 public:
  platform::Result Raise(const std::string& path) override {
    raised_.push_back(path);
    return failure_;
  }
  void FailWith(platform::Result error) { failure_ = std::move(error); }
  const std::vector<std::string>& Raised() const { return raised_; }

 private:
  platform::Result failure_;
  std::vector<std::string> raised_;
};

}  // namespace mailmend::fakes
