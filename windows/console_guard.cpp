/*
 * Remembers the console's original screen buffer and input mode, and puts them back on whichever
 * end of the process comes first. The exit, abort and crash handlers all go through RestoreNow. It
 * takes each registered handle out with an exchange, so a second call, even from another thread,
 * finds null and does nothing.
 */
#include "windows/console_guard.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/ignore.h"

namespace mailmend::windows::console_guard {

using platform::Ignore;

namespace {

std::atomic<HANDLE> original_screen{nullptr};
std::atomic<HANDLE> drawn_screen{nullptr};
std::atomic<HANDLE> input_handle{nullptr};
std::atomic<DWORD> input_mode{0};
std::atomic<void (*)()> after_exit{nullptr};
// Null when no filter was set before; OnCrash then lets the search for a handler go on.
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

void OnExit() {
  // The console comes back before the hook runs, or its lines would go to a screen about to
  // vanish.
  RestoreNow();
  if (auto hook = after_exit.load(); hook != nullptr)
    hook();
}

void OnAbort(int signal_number) {
  RestoreNow();
  // The default action now: the process ends as an abort ends it.
  Ignore(std::signal(signal_number, SIG_DFL) == SIG_ERR, "the raise below then comes back");
  Ignore(std::raise(signal_number), "an abort that cannot be raised again ends below");
  std::_Exit(3);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  RestoreNow();
  return previous_filter != nullptr ? previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallOnce() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  Ignore(std::atexit(OnExit), "without it the normal path (the destructors) still restores");
  Ignore(std::signal(SIGABRT, OnAbort) == SIG_ERR,
         "without it an abort leaves the console as the system leaves it");
  previous_filter = SetUnhandledExceptionFilter(OnCrash);
}

void ScreenTakenOver(void* original, void* drawn) {
  original_screen.store(original);
  drawn_screen.store(drawn);
}

void ScreenGivenBack() {
  original_screen.store(nullptr);
  drawn_screen.store(nullptr);
}

void InputTakenOver(void* input, std::uint32_t mode) {
  // The mode is stored before the handle: a non-null handle is the sign that the mode beside it is
  // valid.
  input_mode.store(mode);
  input_handle.store(input);
}

void InputGivenBack() {
  HANDLE input = input_handle.exchange(nullptr);
  if (input == nullptr)
    return;
  // Keys typed while the program had the console were meant for it: left there, the
  // command prompt would take them as a command.
  Ignore(FlushConsoleInputBuffer(input) != 0, "at worst the keys reach the prompt");
  Ignore(SetConsoleMode(input, input_mode.load()) != 0,
         "on the way out there is nothing else to try");
}

void RestoreNow() {
  if (HANDLE original = original_screen.exchange(nullptr); original != nullptr) {
    Ignore(SetConsoleActiveScreenBuffer(original) != 0,
           "on the way out there is nothing else to try");
    drawn_screen.store(nullptr);
  }
  InputGivenBack();
}

void SetAfterExitRestore(void (*hook)()) {
  after_exit.store(hook);
}

}  // namespace mailmend::windows::console_guard
