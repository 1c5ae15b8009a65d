// Holds a file open as another program does, until its standard input ends:
// "mailmend_hold_open FILE [ACCESS SHARING]" opens it, prints "holding" on standard output
// and keeps it open. ACCESS is "write" (a board still writing the message, the default) or
// "read" (a reader, such as a backup or a viewer); SHARING what it lets others do meanwhile:
// "read-write" (the default), "all" (deleting too), "read" or "none", as Windows' share
// modes go. "mailmend_hold_open FILE share-nothing" is a writer that shares nothing, as some
// editors are.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool ShareMode(const std::string& word, DWORD& out) {
  if (word == "all") {
    out = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if (word == "read-write") {
    out = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (word == "read") {
    out = FILE_SHARE_READ;
  } else if (word == "none") {
    out = 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  DWORD access = GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc == 3 && std::string(argv[2]) == "share-nothing") {
    share = 0;
  } else if (argc == 4) {
    const std::string how = argv[2];
    if (how != "read" && how != "write")
      return 2;
    access = how == "read" ? GENERIC_READ : GENERIC_WRITE;
    if (!ShareMode(argv[3], share))
      return 2;
  } else if (argc != 2) {
    return 2;
  }
  const std::string name = argv[1];
  const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  if (size <= 0 || MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size) == 0)
    return 2;
  HANDLE file = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s: error %lu\n", name.c_str(), GetLastError());
    return 1;
  }
  if (std::printf("holding\n") < 0 || std::fflush(stdout) != 0)
    return 1;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
  }
  return CloseHandle(file) != 0 ? 0 : 1;
}
