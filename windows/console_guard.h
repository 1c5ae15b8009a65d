// The one place that knows how to give the console back: the view and the keyboard register
// what they changed here, so that a normal end, std::exit, an abort, a crash and a closing
// console all undo it the same way. Used only by the adapters of this folder.
#pragma once

#include <cstdint>

namespace mailmend::windows::console_guard {

// Installs the exit, abort and crash paths once per process. A crash restores the console
// and then goes on to the system's own report, ending the process as before.
void InstallOnce();

// The view made `drawn` the active screen buffer in place of `original`; until
// ScreenGivenBack, every end makes `original` active again.
void ScreenTakenOver(void* original, void* drawn);
void ScreenGivenBack();

// The keyboard set the console input's modes; every end puts `mode` back, after dropping
// the keys typed and not read.
void InputTakenOver(void* input, std::uint32_t mode);
void InputGivenBack();

// Undoes whatever is still registered; safe to call from any thread, more than once.
void RestoreNow();

// Called at std::exit after the console has been restored (for lines held back from
// standard error); nullptr removes it.
void SetAfterExitRestore(void (*hook)());

}  // namespace mailmend::windows::console_guard
