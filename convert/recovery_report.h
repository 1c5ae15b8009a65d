// What a recovery found that only a later run can settle (recovery.h).
#pragma once

#include <cstdint>

namespace mailmend::convert {

struct Recovered {
  // Messages of dead runs that wait in the source's work directory for a run into the output
  // directory their journals are in.
  std::uint64_t waiting_elsewhere = 0;
};

}  // namespace mailmend::convert
