// The seed of a system test that draws random moments (kills, races).
#pragma once

#include <cstdint>

namespace mailmend::system_test {

// MAILMEND_TEST_SEED when it is set, else a fresh one; printed either way, so that a failed
// test can be run again with the same choices. A value that is not a whole number below 2^32
// fails the test.
std::uint32_t TestSeed();

}  // namespace mailmend::system_test
