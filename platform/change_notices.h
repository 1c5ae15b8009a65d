// The system's own notice of changes in one directory, which a watching run waits on instead
// of looking again and again; and the flag file that tells a gateway that mail was delivered.
// Each has a real implementation in the system's adapters and a fake in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error_state.h"

namespace mailmend::platform {

// What one wait brought.
struct Notices {
  // Names in the directory that a writer closed after writing, that were moved in, or whose
  // attributes changed; each at most once per wait, in the order first noticed.
  std::vector<std::string> names;
  // Some notices were lost (the system's queue overflowed): only a full look at the
  // directory finds what they told.
  bool overflowed = false;
  // The directory itself was removed, moved away or unmounted: nothing more will come.
  bool directory_gone = false;
  // A key waits to be read on the terminal the source was told to wake for.
  bool key_waiting = false;
};

class ChangeNoticeSource {
 public:
  virtual ~ChangeNoticeSource() = default;
  // Starts noticing the changes in the directory `path`. A failure means that notices cannot
  // be had there (a network or FUSE file system, whose other writers send none, or a system
  // that refused them): whoever watches must then look at the whole directory itself.
  virtual Result Watch(const std::string& path) = 0;
  // Waits at most `hundredths` for notices and hands back those that came; returns early once
  // a stop signal is pending or a key is typed on the terminal (where the source wakes for
  // one), and at once with what is queued already. Without a Watch that succeeded, it only
  // waits.
  virtual Notices Wait(std::int32_t hundredths) = 0;
};

// The flag file a gateway or mailer waits for.
class FlagFile {
 public:
  virtual ~FlagFile() = default;
  // Creates the file `path` (empty), or sets its modification time to now where it exists.
  virtual Result Raise(const std::string& path) = 0;
};

}  // namespace mailmend::platform
