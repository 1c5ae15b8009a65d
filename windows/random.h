// Random whole numbers for export names, from the system's own generator.
#pragma once

#include <cstdint>

#include "platform/devices.h"

namespace mailmend::windows {

class SystemRandom : public platform::RandomSource {
 public:
  // A whole number from `low` to `high`, both included; `low` when the range is reversed.
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override;
};

}  // namespace mailmend::windows
