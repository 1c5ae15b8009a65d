#include "windows/change_notices.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/ignore.h"
#include "windows/win32.h"

namespace mailmend::windows {

using platform::Ignore;
using platform::Result;
namespace err = platform::err;

namespace {

// A network drive, by the root of the path's volume.
bool OnNetworkDrive(const std::wstring& path) {
  std::wstring full(MAX_PATH + 1, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length > full.size()) {
    return false;
  }
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) {
    return true;  // a UNC path
  }
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(full.c_str(), root, MAX_PATH)) {
    return false;
  }
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

constexpr DWORD kWatched = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES;

}  // namespace

DirectoryChangeNotices::DirectoryChangeNotices(const WindowsStopSignal& stop, FlushHook flush)
    : stop_(stop), flush_(std::move(flush)), overlapped_(sizeof(OVERLAPPED)), buffer_(16 * 1024) {}

DirectoryChangeNotices::~DirectoryChangeNotices() {
  Release();
}

void DirectoryChangeNotices::Release() {
  if (directory_ != nullptr) {
    if (asked_) {
      // The read in progress is taken back before its buffer goes.
      Ignore(CancelIoEx(directory_, reinterpret_cast<OVERLAPPED*>(overlapped_.data())),
             "the read may have ended already");
      DWORD bytes = 0;
      Ignore(GetOverlappedResult(directory_, reinterpret_cast<OVERLAPPED*>(overlapped_.data()),
                                 &bytes, TRUE),
             "only its end is waited for");
    }
    Ignore(CloseHandle(directory_), "the watch is only let go of");
    directory_ = nullptr;
  }
  if (event_ != nullptr) {
    Ignore(CloseHandle(event_), "the watch is only let go of");
    event_ = nullptr;
  }
  asked_ = false;
}

Result DirectoryChangeNotices::Watch(const std::string& path) {
  Release();
  std::wstring wide;
  if (!Wide(path, wide)) {
    return Win32Failure(ERROR_INVALID_NAME);
  }
  if (OnNetworkDrive(wide)) {
    return Result(err::kNotSupported);
  }
  // Others may still rename and remove the directory: the watch must not hold it in place.
  HANDLE directory = CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    return LastFailure();
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    const DWORD error = GetLastError();
    Ignore(CloseHandle(directory), "the failure of the watch is what is told");
    return Win32Failure(error);
  }
  directory_ = directory;
  event_ = event;
  if (!Ask()) {
    const DWORD error = GetLastError();
    Release();
    return Win32Failure(error);
  }
  return Result();
}

bool DirectoryChangeNotices::Ask() {
  auto* overlapped = reinterpret_cast<OVERLAPPED*>(overlapped_.data());
  std::memset(overlapped, 0, sizeof(OVERLAPPED));
  overlapped->hEvent = event_;
  asked_ = ReadDirectoryChangesW(directory_, buffer_.data(),
                                 static_cast<DWORD>(buffer_.size() * sizeof(unsigned long)), FALSE,
                                 kWatched, nullptr, overlapped, nullptr) != 0;
  return asked_;
}

platform::Notices DirectoryChangeNotices::Wait(std::int32_t hundredths) {
  if (flush_) {
    flush_();
  }
  platform::Notices notices;
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(std::max(hundredths, 0)) * 10;
  while (stop_.Pending() == 0) {
    HANDLE input = keys_ != nullptr ? keys_->Input() : nullptr;
    // A key typed while a pass went is told at once, as one typed during the wait.
    if (input != nullptr && KeyWaiting(input)) {
      notices.key_waiting = true;
      return notices;
    }
    input = keys_ != nullptr ? keys_->Input() : nullptr;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      return notices;
    }
    const auto timeout = static_cast<DWORD>(deadline - now);
    HANDLE watched[3] = {};
    DWORD count = 0;
    for (HANDLE handle : {stop_.WakeEvent(), asked_ ? event_ : nullptr, input}) {
      if (handle != nullptr) {
        watched[count++] = handle;
      }
    }
    if (count == 0) {
      Sleep(timeout);
      return notices;
    }
    const DWORD ready = WaitForMultipleObjects(count, watched, FALSE, timeout);
    if (ready == WAIT_FAILED && input != nullptr) {
      // The console's input cannot be waited on: the keys no longer wake the watch.
      keys_ = nullptr;
      continue;
    }
    if (ready >= WAIT_OBJECT_0 + count) {
      return notices;  // the time is over
    }
    const HANDLE which = watched[ready - WAIT_OBJECT_0];
    if (which == input) {
      continue;  // a key, or only input that is no key: looked at above
    }
    if (which == event_ && stop_.Pending() == 0) {
      Take(notices);
    }
    return notices;
  }
  return notices;
}

bool DirectoryChangeNotices::KeyWaiting(HANDLE input) {
  // The records before a key that went down are dropped, as the keyboard drops them (a key
  // let go, a shift alone, the mouse, the focus), so that they wake the wait no more.
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (PeekConsoleInputW(input, &record, 1, &got) == 0) {
      keys_ = nullptr;  // the console is gone: its keys no longer wake the watch
      return false;
    }
    if (got == 0) {
      return false;
    }
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0 &&
        KeyByte(record.Event.KeyEvent.wVirtualKeyCode,
                static_cast<char16_t>(record.Event.KeyEvent.uChar.UnicodeChar))) {
      return true;  // left for the keyboard to read
    }
    if (ReadConsoleInputW(input, &record, 1, &got) == 0) {
      keys_ = nullptr;
      return false;
    }
    if (got != 0 && record.EventType == WINDOW_BUFFER_SIZE_EVENT && flush_) {
      flush_();  // a resize may need drawing
    }
  }
}

void DirectoryChangeNotices::Take(platform::Notices& notices) {
  DWORD bytes = 0;
  asked_ = false;
  if (!GetOverlappedResult(directory_, reinterpret_cast<OVERLAPPED*>(overlapped_.data()), &bytes,
                           FALSE)) {
    // The directory removed meanwhile (access denied to what is being deleted), or the
    // watch otherwise ended.
    if (GetLastError() == ERROR_NOTIFY_ENUM_DIR) {
      notices.overflowed = true;
    } else {
      notices.directory_gone = true;
      return;
    }
  } else if (bytes == 0) {
    // More changes than the buffer holds: the system kept none of them.
    notices.overflowed = true;
  }
  const auto* bytes_at = reinterpret_cast<const unsigned char*>(buffer_.data());
  for (DWORD at = 0; bytes != 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes_at + at);
    if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
        info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
      std::string name =
          Utf8(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      if (!name.empty() &&
          std::find(notices.names.begin(), notices.names.end(), name) == notices.names.end()) {
        notices.names.push_back(std::move(name));
      }
    }
    if (info->NextEntryOffset == 0) {
      break;
    }
    at += info->NextEntryOffset;
  }
  ResetEvent(event_);
  if (!Ask()) {
    notices.directory_gone = true;
  }
}

Result WindowsFlagFile::Raise(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, wide)) {
    return Win32Failure(ERROR_INVALID_NAME);
  }
  HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return LastFailure();
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  Result result;
  if (!SetFileTime(file, nullptr, nullptr, &now)) {
    result = LastFailure();
  }
  if (!CloseHandle(file) && result.Ok()) {
    result = LastFailure();
  }
  return result;
}

}  // namespace mailmend::windows
