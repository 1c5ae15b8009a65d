// Prints the attributes of files as Windows keeps them, one line each: "mailmend_attributes
// FILE..." prints "RHS NAME", with "-" for an attribute not set (read-only, hidden, system),
// as attrib shows them; "?" for a file whose attributes cannot be read. Ends with 1 when
// one could not be read.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (size > 0 && MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size) != 0)
      attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      std::printf("??? %s\n", name.c_str());
      status = 1;
      continue;
    }
    std::printf("%c%c%c %s\n", (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 'R' : '-',
                (attributes & FILE_ATTRIBUTE_HIDDEN) != 0 ? 'H' : '-',
                (attributes & FILE_ATTRIBUTE_SYSTEM) != 0 ? 'S' : '-', name.c_str());
  }
  return std::fflush(stdout) == 0 ? status : 1;
}
