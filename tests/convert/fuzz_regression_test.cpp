// Cases the fuzz targets found (tests/fuzz), kept here so that they stay fixed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "convert/convert_file.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::MountOptions;
using fakes::OpKind;
using testing::Contents;
using testing::ConvertNow;
using testing::ScriptedRandom;
namespace err = platform::err;

// On a file system without a rename that keeps what exists (FAT), the export is created
// under its final name and written there. When closing it fails after
// its data was synced, the move is reported as failed and the message stays, so the
// complete "-" file must go too: otherwise the next run, finding its own name taken by a
// different file, publishes the message under another seven-digit name and it is delivered
// twice. (Found by fuzz_message: "an export left behind by a message that did not move".)
TEST(FuzzRegression, FailedCloseOfACreatedExportLeavesNoSecondCopy) {
  FakeFileSystem files;
  files.AddDirectory("/in");
  MountOptions fat;
  fat.rename_noreplace = false;
  files.Mount("/out", fat);
  const std::string message = "TO: Mary Jones mary@example.org\r\nFROM: SYSOP\r\n";
  const std::string exported = "To: INTERNET: mary@example.org\r\nFROM: SYSOP\r\n";
  const std::string other = "an earlier export of another message\r\n";
  files.AddFile("/in/1.MSG", message);
  files.AddFile("/out/-1.MSG", other);
  ScriptedRandom random;
  random.ScriptNames({2000001, 2000002});
  // The first Close compares the taken name; the second closes the created export.
  files.FailNext(OpKind::kClose, err::kGeneralFailure, /*skip=*/1);

  const Outcome first = ConvertNow(files, random, "/in", "/out", "1.MSG");
  const auto out = Contents(files, "/out");
  if (first.status == FileStatus::ExportFailed) {
    EXPECT_EQ(Contents(files, "/in"), (std::map<std::string, std::string>{{"1.MSG", message}}));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"-1.MSG", other}}))
        << "a failed move leaves no export behind";
  } else {
    EXPECT_EQ(first.status, FileStatus::Converted);
    EXPECT_TRUE(Contents(files, "/in").empty());
  }

  // The next night's run: the message ends up exactly once.
  files.ClearFaults();
  if (files.Exists("/in/1.MSG")) {
    EXPECT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  }
  int copies = 0;
  for (const auto& [name, bytes] : Contents(files, "/out")) {
    copies += bytes == exported ? 1 : 0;
  }
  EXPECT_EQ(copies, 1) << files.Tree();
  EXPECT_FALSE(files.Exists("/in/1.MSG"));
}

}  // namespace
}  // namespace mailmend::convert
