// The one place that knows how to give the terminal back: the display and the keyboard
// register what they changed here, so that a normal end, std::exit and a fatal signal all
// undo it the same way. Used only by the adapters of this folder.
#pragma once

#include <string_view>

namespace mailmend::posix::terminal_guard {

// Installs the exit and fatal-signal paths once per process. A fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) restores the terminal and is then raised again with the
// handler that was there before (the default action, or a sanitizer's report).
void InstallOnce();

// The display switched `fd` to its alternate screen; until ScreenGivenBack, every abnormal
// end writes the leave sequence to `fd`.
void ScreenTakenOver(int fd);
void ScreenGivenBack();

// Puts the terminal on `fd` into raw-ish input mode (no line editing, no echo, signals
// kept) after saving its modes. False when `fd` is not a terminal of the foreground.
bool EnterRawMode(int fd);
// Drops the keys typed and not read, then restores the saved modes; does nothing when raw
// mode was not entered.
void LeaveRawMode();

// Undoes whatever is still registered. Async-signal-safe.
void RestoreNow();

// Called at std::exit after the terminal has been restored (for lines held back from
// standard error); nullptr removes it.
void SetAfterExitRestore(void (*hook)());

// Writes all of `bytes` to `fd`, continuing short writes and interrupted ones. False when
// the descriptor fails (a closed terminal): there is nowhere left to say so.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace mailmend::posix::terminal_guard
