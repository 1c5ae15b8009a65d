/*
 * Takes a seed from the environment or else from the system's random source, then prints it and
 * records it as a test property before the caller draws from it.
 */
#include "test_seed.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace mailmend::system_test {

std::uint32_t TestSeed() {
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("MAILMEND_TEST_SEED"); given != nullptr && *given != '\0') {
    const std::string_view text(given);
    std::uint32_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Both checks are needed: "12x" parses as 12 without an error but stops before the end, while
    // 4294967296 is out of range.
    if (error == std::errc() && end == text.data() + text.size()) {
      seed = parsed;
    } else {
      ADD_FAILURE() << "MAILMEND_TEST_SEED=" << text
                    << " is not a seed (a whole number below 2^32); a fresh one is used";
    }
  }
  std::cout << "[ seed     ] " << seed << " (MAILMEND_TEST_SEED=" << seed
            << " repeats the random choices; the timing they meet is the machine's)\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace mailmend::system_test
