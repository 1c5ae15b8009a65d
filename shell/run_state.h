// What the main procedure shares with its local routines and its view, for the life of the
// run.
#pragma once

#include <cstdint>

namespace mailmend::shell {

struct RunState {
  // The clock when the run was set up, before the options were read: the rate counts from it.
  std::int32_t StartClock = 0;
  // 1 while the run's line is to be appended to an audit file, 0 when there is none (or the
  // run is a preview).
  std::int32_t AuditOn = 1;
};

}  // namespace mailmend::shell
