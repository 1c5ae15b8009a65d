// Stand-in until the header rewrite lands: every message is left alone.
#include "convert/convert_file.h"

namespace mailmend::convert {

Outcome ConvertFile(platform::FileSystem&, platform::RandomSource&, const std::string&,
                    const std::string&, const std::string&) {
  return {};
}

Outcome StripFile(platform::FileSystem&, platform::RandomSource&, const std::string&,
                  const std::string&) {
  return {};
}

int ClearStaleTemporaries(platform::FileSystem&, const std::string&) { return 0; }

}  // namespace mailmend::convert
