// The time of day, today's date, and waiting.
#pragma once

#include <cstdint>

namespace mailmend::platform {

struct Date {
  int day = 1;    // 1-31
  int month = 1;  // 1-12
  int year = 1970;
};

inline constexpr std::int32_t kHundredthsPerDay = 8'640'000;

// Hundredths from the Clock reading `start` to the later reading `now`. The clock starts
// again at midnight; a span that passes it is shorter than a day, so a day's worth of
// hundredths puts the difference right.
inline std::int32_t HundredthsSince(std::int32_t start, std::int32_t now) {
  const std::int32_t elapsed = now - start;
  return elapsed < 0 ? elapsed + kHundredthsPerDay : elapsed;
}

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Hundredths of a second since local midnight, plus 1; the instant 00:00:00.00 gives 0.
  virtual std::int32_t Clock() = 0;
  // Nanoseconds since the epoch, by the clock that stamps the times of files (FileInfo's
  // modified_ns and changed_ns): how long ago a file changed.
  virtual std::int64_t FileClockNs() = 0;
  virtual Date Today() = 0;
  // Waits the given hundredths of a second; ends early when a stop signal arrives.
  virtual void Wait(std::int32_t hundredths) = 0;
};

}  // namespace mailmend::platform
