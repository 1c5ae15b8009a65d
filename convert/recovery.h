// What runs that died left behind, recovered at the start of a run (step 0 of move_steps.h
// done, the run's own journal started):
//  - the journals in the output's work directory whose claims stand in the source's work
//    directory: those of runs over this very source and output. Each is recovered by one run
//    at a time, which holds the journal and its claim locked (locks that die with their
//    process) from its first look to its last removal; a journal or claim that somebody holds
//    is a live run's, or is being recovered, and is left alone. A journal whose claim is not
//    in this source is another feed's, and is never opened.
//  - the claims in the source's work directory whose journals are elsewhere (another output,
//    a strip run's own): one whose run is dead and that has nothing of its left is cleared;
//    messages aside under one are that journal's, and are counted in `waiting_elsewhere`.
//  - what earlier versions of this program left: their temporary files (".t" or ".r" and one
//    to nine digits in the output's work directory, ".mailmend-" names in the output
//    directory) and the messages they took aside under their own names, all that no live
//    run holds.
//
// Replaying a dead run's journal, for each move it recorded (journal.h tells what the files
// prove):
//  | its temporary file | its message aside | the recovery                               |
//  |--------------------|-------------------|--------------------------------------------|
//  | there              | there             | not published: the message goes back, and  |
//  |                    |                   | once that is on disk the temporary file    |
//  | there              | not there         | not published: the temporary file goes     |
//  | gone               | there             | published: the message goes if it is the   |
//  |                    |                   | version copied (size, time and hash), else |
//  |                    |                   | it goes back as a new message              |
//  | gone               | not there         | nothing is left                            |
// Temporary files that no record names go; messages aside that no record names go back. Once
// nothing of the journal's is left on disk, the journal goes, then its claim. What cannot be
// settled now (a failure, a message that cannot go back) stays as it is, with the journal,
// for the next run: every step can be taken again.
#pragma once

#include <cstdint>

#include "convert/journal.h"
#include "convert/places.h"
#include "convert/recovery_report.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// Returns 0 or the first error met; the run's own journal `own` is never touched.
platform::Result RecoverInterrupted(platform::FileSystem& files, platform::RandomSource& random,
                                    const Place& source, const Place& output, JournalId own,
                                    Recovered* recovered = nullptr);

}  // namespace mailmend::convert
