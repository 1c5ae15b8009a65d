// Placeholder start-up until the real platform and the run land.
#include <cstdio>

int main() {
  std::puts("mailmend " MAILMEND_VERSION);
  return 0;
}
