// What the Windows adapters share: names between UTF-8 and UTF-16, and the program's result
// for a Win32 error, mapped one way for every adapter.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/error_state.h"

namespace mailmend::windows {

// UTF-8 of `wide`; empty where it holds no text.
std::string Utf8(std::wstring_view wide);
// UTF-16 of `text`; false for bytes that are no UTF-8, which no Windows name can hold.
bool Wide(std::string_view text, std::wstring& out);

// The program's code for a Win32 error, by the one table of them.
platform::ErrorCode MapWin32Error(DWORD error);
// The failure `error` as the program tells it: `code` (else its mapped code) with the
// system's words.
platform::Result Win32Failure(DWORD error, platform::ErrorCode code);
platform::Result Win32Failure(DWORD error);
// The failure of the Win32 call that just failed.
platform::Result LastFailure();

}  // namespace mailmend::windows
