/*
 * Plays prepared keys, signals and numbers to the program and records what it asked for. Queued
 * input is used up in order; waits without a key and tones move the shared clock, so time passes
 * without real delay.
 */
#include "fakes/fake_devices.h"

namespace mailmend::fakes {

std::optional<int> FakeKeyboard::WaitKey() {
  ++waits_;
  if (on_wait_)
    on_wait_();
  if (keys_.empty())
    return std::nullopt;
  const std::optional<int> key = keys_.front();
  keys_.pop_front();
  return key;
}

std::optional<int> FakeKeyboard::WaitFreshKey(std::int32_t hundredths) {
  const std::optional<int> key = WaitKey();
  if (!key && clock_ != nullptr)
    clock_->Wait(hundredths);
  return key;
}

void FakeKeyboard::Type(std::string_view text) {
  for (const char c : text)
    keys_.emplace_back(static_cast<unsigned char>(c));
}

// After RaiseAfter(2, 15) two checks give the old value and the third gives 15. A signal already
// pending is kept, and the late one is then dropped.
int ManualStopSignal::Pending() const {
  if (late_signal_ != 0) {
    if (quiet_checks_ > 0) {
      --quiet_checks_;
      return pending_;
    }
    if (pending_ == 0)
      pending_ = late_signal_;
    late_signal_ = 0;
  }
  return pending_;
}

void RecordingSpeaker::Beep(int frequency, int hundredths) {
  tones_.push_back(Tone{frequency, hundredths});
  if (hundredths > 0)
    clock_.Advance(hundredths);
}

std::uint32_t ScriptedRandom::Between(std::uint32_t low, std::uint32_t high) {
  std::uint32_t result = low;
  if (!script_.empty()) {
    const std::uint32_t value = script_.front();
    script_.pop_front();
    if (value >= low && value <= high) {
      result = value;
    } else if (high >= low) {
      // The span is 64 bits wide because the full range holds 2^32 values, which would become 0 in
      // 32 bits.
      const std::uint64_t span = std::uint64_t{high} - low + 1;
      result = static_cast<std::uint32_t>(low + value % span);
    }
  } else if (high >= low) {
    // The engine's output is fixed by the standard; the distributions' are not.
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    result = static_cast<std::uint32_t>(low + engine_() % span);
  }
  calls_.push_back(RandomCall{low, high, result});
  return result;
}

}  // namespace mailmend::fakes
