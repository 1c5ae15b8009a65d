// What a run does with each message it finds: the choice the command line makes for it.
#pragma once

namespace mailmend::run {

enum class Course {
  kConversion,  // the addressee rewrite, moving messages from the scanned directory to another
  kStrip,       // the sender strip, within the scanned directory
};

}  // namespace mailmend::run
