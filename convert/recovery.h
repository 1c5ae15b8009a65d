// What an interrupted run leaves behind, recovered at the start of the next one: its
// temporary files and receipts in the output's work directory, and the messages it had taken
// out of their directory into the source's work directory.
#pragma once

#include "convert/move.h"
#include "platform/devices.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// A message found in `source`'s work directory was delivered when a receipt in `output`'s
// work directory proves its export published (see Receipts): it is then removed. Otherwise
// it goes back under its name (under a spare one when its name was taken meanwhile), and the
// scan handles it as new. The receipts of deliveries whose message is not found there stay
// in `output.receipts` for the moves of the scan: a message whose way into the work directory
// never reached the disk stands under its own name again. Then the temporary files that no
// live run holds (of the exact names this program makes, also the older names in the output
// directory itself) go. Returns 0 or the first error met.
platform::Result RecoverInterrupted(platform::FileSystem& files, platform::RandomSource& random,
                                    const Place& source, const Place& output);

// After a scan that reached every message of `source`: the receipts of deliveries from it
// that no message took are removed, their messages being gone for good.
void ForgetUnusedReceipts(platform::FileSystem& files, const Place& source, const Place& output);

}  // namespace mailmend::convert
