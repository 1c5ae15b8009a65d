// Holds a file open for writing, sharing reading and writing, as a board that is still
// writing a message does: "mailmend_hold_open FILE" opens it, prints "holding" on standard
// output and keeps it open until its standard input ends. "mailmend_hold_open FILE
// share-nothing" lets nobody else open it meanwhile, as some editors do.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const bool share_nothing = argc == 3 && std::string(argv[2]) == "share-nothing";
  if (argc != 2 && !share_nothing)
    return 2;
  const std::string name = argv[1];
  const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  if (size <= 0 || MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size) == 0)
    return 2;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                            share_nothing ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
