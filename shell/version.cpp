/*
 * Supplies the version text, joined from two literals at compile time.
 */
#include "shell/version.h"

namespace mailmend::shell {

std::string_view VersionLine() {
  return "mailmend " MAILMEND_VERSION;
}

}  // namespace mailmend::shell
