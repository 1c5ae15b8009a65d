// Random whole numbers for export names, seeded from the system's entropy source.
#pragma once

#include <cstdint>
#include <random>

#include "platform/devices.h"

namespace mailmend::posix {

class SystemRandom : public platform::RandomSource {
 public:
  SystemRandom();
  // A whole number from `low` to `high`, both included; `low` when the range is reversed.
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override;

 private:
  std::mt19937 engine_;
};

}  // namespace mailmend::posix
