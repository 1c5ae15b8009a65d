#include "posix/random.h"

#include <array>

namespace mailmend::posix {

SystemRandom::SystemRandom() {
  // Several words of entropy, so two instances started at the same instant draw apart.
  std::random_device device;
  std::array<std::uint32_t, 8> words{};
  for (auto& word : words) {
    word = device();
  }
  std::seed_seq seed(words.begin(), words.end());
  engine_.seed(seed);
}

std::uint32_t SystemRandom::Between(std::uint32_t low, std::uint32_t high) {
  if (high <= low) {
    return low;
  }
  std::uniform_int_distribution<std::uint32_t> pick(low, high);
  return pick(engine_);
}

}  // namespace mailmend::posix
