// The names a run gives its exports, as a DOS gateway (or a DOS board reading its inbound
// mail) lists them: a name DOS can hold, never a second spelling of a name that is taken,
// in the output directory as the run found it and as its own exports fill it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "convert/convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::testing::Contents;
using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;
using fakes::OpKind;

const std::string kConvert = "TO: Ann ann@example.com\r\nhello\r\n";
const std::string kConverted = "To: INTERNET: ann@example.com\r\nhello\r\n";
const std::string kStrip = "FROM: INTERNET: carol@example.com\r\nhi\r\n";
const std::string kStripped = "FROM: carol@example.com\r\nhi\r\n";
const std::string kWaiting = "an earlier message, not yet collected\r\n";

TEST(ExportNames, ANameDosCannotHoldOrOneTakenInAnotherCaseIsNeverPublished) {
  const struct {
    const char* what;
    bool strip;
    std::vector<std::string> messages;           // in the scanned directory, in this order
    std::vector<std::string> waiting;            // "-" names in the output directory before the run
    std::map<std::string, std::string> exports;  // what the output's "-" names hold after
  } cases[] = {
      {"an 8-character name gets the name DOS would store",
       false,
       {"10000001.MSG"},
       {},
       {{"-1000000.MSG", kConverted}}},
      {"two 8-character names that DOS would store alike: the second gets random digits",
       false,
       {"10000001.MSG", "10000002.MSG"},
       {},
       {{"-1000000.MSG", kConverted}, {"-7000001", kConverted}}},
      {"the run's own export holds a name in another case: random digits",
       false,
       {"10000001.MSG", "10000002.msg"},
       {},
       {{"-1000000.MSG", kConverted}, {"-7000001", kConverted}}},
      {"a waiting export holds the name in another case: random digits",
       false,
       {"00501.msg"},
       {"-00501.MSG"},
       {{"-00501.MSG", kWaiting}, {"-7000001", kConverted}}},
      {"a waiting export with random digits is not drawn again",
       false,
       {"00501.MSG"},
       {"-00501.msg", "-7000001"},
       {{"-00501.msg", kWaiting}, {"-7000001", kWaiting}, {"-7000002", kConverted}}},
      {"a name free in every case is the message's own",
       false,
       {"00501.msg"},
       {"-00502.MSG"},
       {{"-00502.MSG", kWaiting}, {"-00501.msg", kConverted}}},
      {"a name that is no DOS name keeps the plain rule",
       false,
       {"message-10000001.txt"},
       {},
       {{"-message-10000001.txt", kConverted}}},
      {"a strip run: an 8-character name",
       true,
       {"20000001.MSG"},
       {},
       {{"-2000000.MSG", kStripped}}},
      {"a strip run: a waiting export in another case",
       true,
       {"10001.msg"},
       {"-10001.MSG"},
       {{"-10001.MSG", kWaiting}, {"-7000001", kStripped}}},
      // Twins in one letter case and another, as a case-sensitive directory holds them (wine
      // on ext4): each is taken aside under a name of its own in the one batch.
      {"case twins",
       false,
       {"CASE.MSG", "case.msg"},
       {},
       {{"-CASE.MSG", kConverted}, {"-7000001", kConverted}}},
      {"a strip run: case twins",
       true,
       {"CASE.MSG", "case.msg"},
       {},
       {{"-CASE.MSG", kStripped}, {"-7000001", kStripped}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    const std::string scanned = c.strip ? "/inmsg" : "/outmsg";
    const std::string output = c.strip ? "/inmsg" : "/net";
    files.AddDirectory(output);
    for (const std::string& name : c.waiting) {
      files.AddFile(output + "/" + name, kWaiting);
    }
    for (const std::string& name : c.messages) {
      files.AddFile(scanned + "/" + name, c.strip ? kStrip : kConvert);
    }
    ScriptedRandom random;
    random.ScriptNames({7000001, 7000002, 7000003});
    const RunRequest request =
        c.strip ? testing::Strip(scanned) : testing::Conversion(scanned, output);
    RunRequest preview_request = request;
    preview_request.preview = true;
    const testing::Told previewed = testing::RunOnce(files, random, preview_request);
    const testing::Told told = testing::RunOnce(files, random, request);
    EXPECT_EQ(told.problems, std::vector<std::string>{});
    // The preview names each export as the run then names it; where the run draws random
    // digits, it says no name.
    ASSERT_EQ(previewed.previewed.size(), told.handled.size());
    for (std::size_t i = 0; i < told.handled.size(); ++i) {
      const auto& [name, outcome] = told.handled[i];
      EXPECT_EQ(previewed.previewed[i].first, name);
      const bool random_name =
          outcome.export_name.size() == 8 &&
          outcome.export_name.find_first_not_of("-0123456789") == std::string::npos;
      EXPECT_EQ(previewed.previewed[i].second.export_name,
                random_name ? std::string() : outcome.export_name)
          << name;
    }
    std::map<std::string, std::string> exports;
    for (const auto& [name, bytes] : Contents(files, output)) {
      if (name.starts_with('-')) {
        exports.emplace(name, bytes);
      }
    }
    EXPECT_EQ(exports, c.exports);
    for (const auto& [name, outcome] : told.handled) {
      EXPECT_TRUE(c.exports.contains(outcome.export_name)) << name << ": " << outcome.export_name;
      EXPECT_FALSE(convert::FailedForGood(outcome)) << name << ": " << outcome.error;
    }
    for (const auto& [name, bytes] : Contents(files, scanned)) {
      EXPECT_TRUE(name.starts_with('-')) << name << " was not moved";
    }
  }
}

TEST(ExportNames, AnEarlierDeliveryOfThisVeryMessageStillCountsAsDelivered) {
  // An interrupted run published the export and was killed before the message went: the
  // name is taken, in its own spelling, by this message's own export, and the next run only
  // removes the message.
  FakeFileSystem files;
  files.AddFile("/outmsg/00501.MSG", kConvert);
  files.AddDirectory("/net");
  convert::testing::CrashAfterPublishing(files, "/net");
  ScriptedRandom random;
  testing::RunOnce(files, random, testing::Conversion("/outmsg", "/net"));
  files.Kill();
  const int draws = random.NameDraws();
  const testing::Told told =
      testing::RunOnce(files, random, testing::Conversion("/outmsg", "/net"));
  EXPECT_TRUE(told.handled.empty()) << "no scan finds it";
  EXPECT_TRUE(told.problems.empty());
  EXPECT_EQ(Contents(files, "/net"),
            (std::map<std::string, std::string>{{"-00501.MSG", kConverted}}))
      << "no second copy";
  EXPECT_FALSE(files.Exists("/outmsg/00501.MSG"));
  EXPECT_EQ(random.NameDraws(), draws);
}

TEST(ExportNames, TheOutputIsListedOnceForItsNamesWhateverTheNumberOfMessages) {
  for (const int count : {1, 150}) {
    SCOPED_TRACE(std::to_string(count) + " messages");
    FakeFileSystem files;
    for (int n = 0; n < 300; ++n) {
      files.AddFile("/net/-" + std::to_string(1000000 + n), kWaiting);
    }
    for (int n = 1; n <= count; ++n) {
      files.AddFile("/outmsg/" + std::to_string(n) + ".MSG", kConvert);
    }
    ScriptedRandom random;
    const testing::Told told =
        testing::RunOnce(files, random, testing::Conversion("/outmsg", "/net"));
    EXPECT_EQ(told.ending.counts.converted, static_cast<std::uint64_t>(count));
    int listings = 0;
    const std::vector<fakes::TraceEntry>& trace = files.Trace();
    for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
      listings += trace[i].kind == OpKind::kOpenDirectory && trace[i].path == "/net" &&
                          trace[i + 1].kind == OpKind::kReadDirectory
                      ? 1
                      : 0;
    }
    // Once for the leftovers of an interrupted run, once for the names.
    EXPECT_EQ(listings, 2);
  }
}

TEST(ExportNames, AListingOfTheOutputThatFailsIsToldAndTheRunGoesOn) {
  FakeFileSystem files;
  files.AddFile("/net/-00501.MSG", kWaiting);
  files.AddFile("/outmsg/00501.msg", kConvert);
  // The recovery reads seven entries (the output's work directory with the run's journal, the
  // import directory's with its claim, the output with its two names); the listing of the
  // output's names then fails at its first read.
  files.FailNext(OpKind::kReadDirectory, platform::err::kGeneralFailure, 7);
  ScriptedRandom random;
  random.ScriptNames({7000001});
  const testing::Told told =
      testing::RunOnce(files, random, testing::Conversion("/outmsg", "/net"));
  EXPECT_EQ(told.problems, std::vector<std::string>{"listing the names of /net: 31"});
  EXPECT_EQ(told.ending.counts.converted, 1u);
  EXPECT_FALSE(files.Exists("/outmsg/00501.msg"));
}

}  // namespace
}  // namespace mailmend::run
