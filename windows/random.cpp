// rand_s, the fallback, is declared only when asked for.
#define _CRT_RAND_S
#include "windows/random.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdlib>
#include <limits>

namespace mailmend::windows {

namespace {

std::uint32_t NextWord() {
  std::uint32_t word = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&word), sizeof word,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return word;
  // The system's generator does not fail on a working system; rand_s draws from the same
  // source by another way.
  unsigned int fallback = 0;
  if (rand_s(&fallback) == 0)
    return fallback;
  std::abort();
}

}  // namespace

std::uint32_t SystemRandom::Between(std::uint32_t low, std::uint32_t high) {
  if (high <= low)
    return low;
  const std::uint64_t span = std::uint64_t{high} - low + 1;
  // Words at or above the largest multiple of the span are drawn again, so every number of
  // the range is equally likely.
  const std::uint64_t words = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const std::uint64_t limit = words - words % span;
  for (;;) {
    const std::uint64_t word = NextWord();
    if (word < limit)
      return static_cast<std::uint32_t>(low + word % span);
  }
}

}  // namespace mailmend::windows
