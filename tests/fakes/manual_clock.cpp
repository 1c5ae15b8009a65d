#include "fakes/manual_clock.h"

namespace mailmend::fakes {

std::int32_t ManualClock::Clock() {
  const std::int32_t reading = ticks_;
  Advance(step_);
  return reading;
}

void ManualClock::Advance(std::int32_t hundredths) {
  ticks_ += hundredths;
  file_clock_ns_ += std::int64_t{hundredths} * 10'000'000;
  // The reading after midnight starts again from 1.
  while (ticks_ > platform::kHundredthsPerDay)
    ticks_ -= platform::kHundredthsPerDay;
}

}  // namespace mailmend::fakes
