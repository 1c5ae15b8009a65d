// Start-up: builds the real platform and, until the run lands, prints the version.
#include <cstdio>

#include "platform/real_platform.h"

int main() {
  {
    mailmend::platform::RealPlatform platform;
    platform.Restore();
  }
  std::puts("mailmend " MAILMEND_VERSION);
  return 0;
}
