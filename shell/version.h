#pragma once

#include <string_view>

namespace mailmend::shell {

// "mailmend" and the version, as --version prints it.
std::string_view VersionLine();

}  // namespace mailmend::shell
