// The scan as the benchmark programs make it: every plain, not hidden file whose name does
// not begin with "-", in the directory's order, as the program scans.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bench {

// Calls `handle(name)` for each message of the listing `listing` of directory `dir`.
// Returns 0, or 1 after telling on stderr (as `program`, about `shown`) that the listing
// failed.
template <typename Handle>
int EachMessage(DIR* listing, int dir, const char* program, const char* shown, Handle&& handle) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "%s: listing %s: %s\n", program, shown, std::strerror(errno));
        return 1;
      }
      return 0;
    }
    if (entry->d_name[0] == '-' || entry->d_name[0] == '.') {
      continue;
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      type = S_ISREG(info.st_mode) ? DT_REG : DT_DIR;
    }
    if (type == DT_REG) {
      handle(entry->d_name);
    }
  }
}

}  // namespace bench
