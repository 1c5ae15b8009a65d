// A clock that moves only when told to, or when the program waits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/time_source.h"

namespace mailmend::fakes {

class ManualClock : public platform::TimeSource {
 public:
  // Starts at `ticks` hundredths (Clock() reading) on `today`.
  explicit ManualClock(std::int32_t ticks = 1, platform::Date today = {5, 12, 1995})
      : ticks_(ticks), today_(today) {}

  std::int32_t Clock() override;
  // Starts at the instant the fake file system's clock starts at, and moves on with Clock.
  std::int64_t FileClockNs() override { return file_clock_ns_; }
  platform::Date Today() override { return today_; }
  // Waiting moves the clock on, across midnight too, and is recorded.
  void Wait(std::int32_t hundredths) override {
    waits_.push_back(hundredths);
    Advance(hundredths);
  }

  void Set(std::int32_t ticks) { ticks_ = ticks; }
  void SetFileClock(std::int64_t ns) { file_clock_ns_ = ns; }
  void SetToday(platform::Date today) { today_ = today; }
  void Advance(std::int32_t hundredths);
  // Each reading from now on moves the clock on by `hundredths` once it is taken: a machine
  // on which time passes while the program works.
  void AdvanceOnEachReading(std::int32_t hundredths) { step_ = hundredths; }
  const std::vector<std::int32_t>& Waits() const { return waits_; }

 private:
  std::int32_t ticks_;
  std::int32_t step_ = 0;
  // 1 January 2024, in nanoseconds, as FakeFileSystem's.
  std::int64_t file_clock_ns_ = 1'704'067'200'000'000'000;
  platform::Date today_;
  std::vector<std::int32_t> waits_;
};

}  // namespace mailmend::fakes
