#include "platform/system.h"

#include <cstdlib>

#include "platform/std_console.h"

namespace mailmend::platform {

namespace {

// The console whose held lines std::exit must still write out.
StdConsole* exit_console = nullptr;

void ReleaseHeldAtExit() {
  if (exit_console != nullptr)
    exit_console->ReleaseHeld();
}

}  // namespace

RealPlatform::RealPlatform(std::unique_ptr<SystemDevices> devices) : devices_(std::move(devices)) {
  if (devices_->Transcript().Interactive()) {
    exit_console = &devices_->Transcript();
    devices_->SetAfterExitRestore(ReleaseHeldAtExit);
  }
}

RealPlatform::~RealPlatform() {
  Restore();
}

void RealPlatform::Restore() {
  devices_->RestoreTerminal();
  devices_->Transcript().ReleaseHeld();
  if (exit_console == &devices_->Transcript()) {
    devices_->SetAfterExitRestore(nullptr);
    exit_console = nullptr;
  }
  devices_->Finished();
}

bool ColourWanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

}  // namespace mailmend::platform
