#include "windows/devices.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/ignore.h"
#include "platform/system.h"
#include "windows/console_guard.h"

namespace mailmend::windows {

using platform::Ignore;
using platform::kHundredthsPerDay;

namespace {

// Zero means no stop. Atomic because the handler stores it on the system's thread while the run
// reads it.
std::atomic<int> stop_pending{0};
HANDLE wake_event = nullptr;
// Set once the run is over, so that the handler of a closing console lets the process end.
HANDLE finished_event = nullptr;
// The system ends a process this long after the close, logoff or shutdown event reached it
// (5 s for a close): the handler waits a little less.
constexpr DWORD kCloseGraceMs = 4500;

// Runs on a thread of its own beside the run, so it touches only the atomic, the two events and,
// after a close, the console guard.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int stop = 0;
  switch (event) {
    case CTRL_C_EVENT:
      stop = kStopCtrlC;
      break;
    case CTRL_BREAK_EVENT:
      stop = kStopCtrlBreak;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop = kStopClosed;
      break;
    default:
      // FALSE passes an event not known here on to the next handler.
      return FALSE;
  }
  // The exchange succeeds only from 0, so the first stop is kept: after Ctrl-C (2) a close leaves
  // 2 pending. The local `stop` is still 1 then, and the grace wait below is made all the same.
  int expected = 0;
  stop_pending.compare_exchange_strong(expected, stop);
  if (wake_event != nullptr)
    Ignore(SetEvent(wake_event) != 0, "a waiter also sees the stop on its next look");
  if (stop == kStopClosed) {
    // Returning ends the process: first let the run write its summary and audit line.
    if (finished_event != nullptr)
      Ignore(WaitForSingleObject(finished_event, kCloseGraceMs) == WAIT_OBJECT_0,
             "when the time is up the system ends the process all the same");
    console_guard::RestoreNow();
  }
  // TRUE marks the event as handled; for Ctrl-C and Ctrl-Break this keeps the default handler from
  // ending the process.
  return TRUE;
}

std::uint64_t TickMs() {
  return GetTickCount64();
}

}  // namespace

WindowsStopSignal::WindowsStopSignal() {
  stop_pending.store(0);
  // Both events are manual-reset and start unset: once set they stay set, so every later wait on
  // them returns at once. They are made before the handler is registered, which uses them.
  wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  finished_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without the handler Ctrl-C ends the process at once, as it would any console program.
  Ignore(SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0,
         "without a handler a stop ends the process as the system does it, files intact");
}

WindowsStopSignal::~WindowsStopSignal() {
  // Comes first so that a close handler still waiting is let go.
  Finished();
  Ignore(SetConsoleCtrlHandler(OnConsoleEvent, FALSE) != 0,
         "a handler that stays only notes a stop that nobody asks for");
  // The events stay: a handler running on the system's thread may still touch them, and
  // the process ends soon after.
}

int WindowsStopSignal::Pending() const {
  return stop_pending.load();
}

SystemHandle WindowsStopSignal::WakeEvent() const {
  return wake_event;
}

void WindowsStopSignal::Finished() {
  if (finished_event != nullptr)
    Ignore(SetEvent(finished_event) != 0, "the close handler then waits out its time");
}

// The added 1 means that 1 is never read: 00:00:00.00 gives 0 and 00:00:00.01 gives 2. The last
// instant, 23:59:59.99, is 8639999 + 1 = 8640000; the minimum caps the result at
// kHundredthsPerDay.
std::int32_t ClockReading(int hour, int minute, int second, int hundredth) {
  const std::int32_t since_midnight = ((hour * 60 + minute) * 60 + second) * 100 + hundredth;
  if (since_midnight == 0)
    return 0;
  return std::min(since_midnight + 1, kHundredthsPerDay);
}

std::int64_t UnixNsOfFileTime(std::uint64_t file_time) {
  // 100 ns intervals from 1601-01-01 to 1970-01-01.
  constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000;
  // Subtracted as signed numbers, so a time before 1970 comes out negative; one unit after the
  // epoch gives 100.
  return (static_cast<std::int64_t>(file_time) - kEpochDifference) * 100;
}

SystemClock::SystemClock(const WindowsStopSignal& stop, FlushHook flush)
    : stop_(stop), flush_(std::move(flush)) {}

std::int32_t SystemClock::Clock() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return ClockReading(local.wHour, local.wMinute, local.wSecond, local.wMilliseconds / 10);
}

std::int64_t SystemClock::FileClockNs() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return UnixNsOfFileTime((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

platform::Date SystemClock::Today() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return platform::Date{local.wDay, local.wMonth, local.wYear};
}

// The flush comes before the test for an empty wait, so even Wait(0) brings the screen up to date.
// 150 hundredths set the deadline 1500 ms ahead.
void SystemClock::Wait(std::int32_t hundredths) {
  if (flush_)
    flush_();
  if (hundredths <= 0)
    return;
  const std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(hundredths) * 10;
  // A wait that times out comes back here and is measured against the deadline again, so one that
  // ended a little early is continued.
  while (stop_.Pending() == 0) {
    const std::uint64_t now = TickMs();
    if (now >= deadline)
      return;
    const auto left = static_cast<DWORD>(deadline - now);
    if (stop_.WakeEvent() == nullptr) {
      // With no event to watch, short sleeps let a stop be noticed within about 50 ms.
      Sleep(std::min<DWORD>(left, 50));
      continue;
    }
    if (WaitForSingleObject(stop_.WakeEvent(), left) == WAIT_OBJECT_0)
      return;
  }
}

std::optional<int> KeyByte(std::uint16_t virtual_key, char16_t character) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
      return std::nullopt;
    case VK_ESCAPE:
      // Some consoles (wine's on a terminal) give the key without its character.
      return 27;
    default:
      break;
  }
  if (character != 0 && character < 0x100)
    return static_cast<int>(character);
  return 0;
}

namespace {

// The console input's own modes before the keyboard changed them.
DWORD saved_input_mode = 0;

}  // namespace

// Any failure leaves input_ null, which the other methods take as having no keyboard.
ConsoleKeyboard::ConsoleKeyboard(bool use_console, const WindowsStopSignal& stop, FlushHook flush)
    : stop_(stop), flush_(std::move(flush)) {
  if (!use_console)
    return;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &mode) == 0)
    return;
  saved_input_mode = mode;
  // Keys one at a time without echo; Ctrl-C stays a stop (processed input), and a mouse
  // click does not start a selection that would halt the program's output.
  const DWORD raw = (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                ENABLE_QUICK_EDIT_MODE | ENABLE_MOUSE_INPUT)) |
                    ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
  if (SetConsoleMode(input, raw) == 0)
    return;
  input_ = input;
  // Told only after the mode was really changed, together with the mode to go back to.
  console_guard::InputTakenOver(input_, saved_input_mode);
}

ConsoleKeyboard::~ConsoleKeyboard() {
  Restore();
}

// Clearing input_ first makes a second call, such as the destructor's, do nothing.
void ConsoleKeyboard::Restore() {
  if (input_ == nullptr)
    return;
  input_ = nullptr;
  console_guard::InputGivenBack();
}

// Without a deadline the wait lasts until a key, a stop or the loss of the input.
std::optional<int> ConsoleKeyboard::NextKey(std::optional<std::uint64_t> deadline_ms) {
  while (stop_.Pending() == 0) {
    DWORD timeout = INFINITE;
    if (deadline_ms) {
      const std::uint64_t now = TickMs();
      if (now >= *deadline_ms)
        return std::nullopt;
      timeout = static_cast<DWORD>(*deadline_ms - now);
    }
    // The handles passed on must be adjacent and not null. When the stop event is missing, `first`
    // skips its slot and the input alone is watched; when the input is null, the count of 1 leaves
    // it out.
    HANDLE watched[2] = {stop_.WakeEvent(), input_};
    DWORD count = 0;
    HANDLE* first = watched;
    if (watched[0] == nullptr)
      ++first;
    else
      ++count;
    if (input_ != nullptr)
      ++count;
    if (count == 0) {
      // Neither a stop event nor a console: the time alone ends the wait.
      if (!deadline_ms)
        return std::nullopt;
      Sleep(std::min<DWORD>(timeout, 50));
      continue;
    }
    // If both handles are set, the lower index is reported, so a stop goes before waiting keys.
    const DWORD ready = WaitForMultipleObjects(count, first, FALSE, timeout);
    if (ready == WAIT_TIMEOUT)
      continue;
    if (ready == WAIT_FAILED) {
      // The next pass then watches the stop event alone rather than failing again on the same
      // handle.
      Restore();
      continue;
    }
    const HANDLE which = first[ready - WAIT_OBJECT_0];
    if (which == stop_.WakeEvent())
      return std::nullopt;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (ReadConsoleInputW(input_, &record, 1, &got) == 0) {
      // The console is gone: the rest of the time is waited without it.
      Restore();
      continue;
    }
    if (got == 0)
      continue;
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT && flush_) {
      flush_();  // a resize may need drawing
      continue;
    }
    // Key releases and other records are used up here, and the wait goes on.
    if (record.EventType != KEY_EVENT || record.Event.KeyEvent.bKeyDown == 0)
      continue;
    // Tests whether there is a value, not what it is: a key of byte 0 still ends the wait.
    if (const std::optional<int> key =
            KeyByte(record.Event.KeyEvent.wVirtualKeyCode,
                    static_cast<char16_t>(record.Event.KeyEvent.uChar.UnicodeChar)))
      return key;
  }
  return std::nullopt;
}

// Without a console input the time is still waited out, unless a stop comes. A negative time
// counts as 0 and ends at once.
std::optional<int> ConsoleKeyboard::WaitFreshKey(std::int32_t hundredths) {
  if (flush_)
    flush_();
  if (input_ != nullptr)
    Ignore(FlushConsoleInputBuffer(input_) != 0, "keys typed ahead then only end the wait early");
  return NextKey(TickMs() + static_cast<std::uint64_t>(std::max(hundredths, 0)) * 10);
}

std::optional<int> ConsoleKeyboard::WaitKey() {
  if (flush_)
    flush_();
  // With no input and no deadline, only a stop could end the wait.
  if (input_ == nullptr)
    return std::nullopt;
  return NextKey(std::nullopt);
}

void BeepSpeaker::Beep(int frequency, int hundredths) {
  if (frequency == 0 && hundredths == 0)
    return;
  if (!audible_ || frequency <= 18 || hundredths <= 0) {
    time_.Wait(hundredths);
    return;
  }
  // Beep takes 37 Hz to 32767 Hz and plays the whole tone before it returns; where it
  // cannot play (no speaker, a remote session) the tone's time is waited all the same.
  const auto tone = static_cast<DWORD>(std::clamp(frequency, 37, 32767));
  const auto millis = static_cast<DWORD>(hundredths) * 10;
  const std::uint64_t start = TickMs();
  // A tone cut short is made up for: 50 hundredths are 500 ms, and if Beep returns after 20 ms,
  // less than the 250 ms limit, 50 - 2 = 48 hundredths are waited.
  if (::Beep(tone, millis) == 0 || TickMs() - start < millis / 2)
    time_.Wait(hundredths - static_cast<std::int32_t>((TickMs() - start) / 10));
}

bool IsConsole(SystemHandle handle) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on console handles, so it tells them from pipes and files.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::string SystemMessage(std::uint32_t error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (length > 0 && text != nullptr) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
      words.resize(static_cast<std::size_t>(size));
      Ignore(WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), words.data(), size,
                                 nullptr, nullptr),
             "the size was measured by the same call");
    }
  }
  if (text != nullptr)
    Ignore(LocalFree(text) == nullptr, "only the message's memory, released");
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.'))
    words.pop_back();
  // The result is never empty; StdConsole::WriteOut relies on this, as an empty lost_ means that
  // nothing failed.
  if (words.empty())
    words = "error " + std::to_string(error);
  return words;
}

namespace {

std::wstring Utf16Of(std::string_view text) {
  // MultiByteToWideChar takes a length of 0 as an error.
  if (text.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0)
    Ignore(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                               size),
           "the size was measured by the same call");
  return wide;
}

}  // namespace

bool WriteAll(SystemHandle handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (IsConsole(handle)) {
    const std::wstring wide = Utf16Of(bytes);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      // A call that succeeds but writes nothing would repeat for ever, so it counts as a failure.
      if (WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) == 0 || written == 0)
        return false;
      done += written;
    }
    return true;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0)
      return false;
    if (written == 0) {
      // The call itself succeeded, so the error that callers read has to be set here.
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

StdConsole::StdConsole(bool may_draw)
    : platform::StdConsole(*this, may_draw && IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)),
                           /*utf8=*/true, "\r\n") {}

std::string StdHandles::WriteOut(std::string_view bytes) {
  if (WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes))
    return {};
  return SystemMessage(GetLastError());
}

bool StdHandles::WriteErr(std::string_view bytes) {
  return WriteAll(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

}  // namespace mailmend::windows

namespace mailmend::platform {

// Windows sends a writer to a closed pipe no signal: the write fails, and the run decides.
void IgnoreWriteSignals() {}

// As a stop ends a program on Windows, with STATUS_CONTROL_C_EXIT.
void DieOf(int /*signal*/) {
  ExitProcess(windows::kStoppedExitCode);
}

// A console shows every text through UTF-16; to a pipe UTF-8 is written.
bool UserLocaleIsUtf8() {
  if (windows::IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)))
    return GetConsoleOutputCP() == CP_UTF8;
  return true;
}

}  // namespace mailmend::platform
