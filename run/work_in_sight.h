// Whether a full pass would find anything to do, learnt by looking only. A pass starts a
// journal and syncs it even when it finds nothing, so a watch that is idle would write and
// sync at every full scan; it looks first, and makes the pass only when this says so.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace mailmend::run {

// True when the directory `scanned` holds a message (a plain file whose name is no "-"
// export), or when runs that died left something in its work directory, in the work
// directory of `output` (empty for a strip run, or the scanned directory itself) or, from
// earlier versions, in `output` itself. Also true when a directory cannot be opened or
// listed: the pass then tells what it meets. Nothing is written, locked or synced.
bool WorkInSight(platform::FileSystem& files, const std::string& scanned,
                 const std::string& output);

}  // namespace mailmend::run
