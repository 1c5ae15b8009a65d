// Everything the program reaches outside itself, handed to the core as one bundle. The core
// never calls the operating system: main() builds the real bundle, tests build one of fakes.
#pragma once

#include "platform/devices.h"
#include "platform/file_system.h"
#include "platform/screen.h"
#include "platform/time_source.h"

namespace mailmend::platform {

struct Platform {
  FileSystem& files;
  TimeSource& time;
  ScreenBuffer& screen;
  Keyboard& keyboard;
  Speaker& speaker;
  Console& console;
  RandomSource& random;
  StopSignal& stop;
};

}  // namespace mailmend::platform
