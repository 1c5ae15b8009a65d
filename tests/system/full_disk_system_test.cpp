// A real full disk: the output directory is a small tmpfs in a private mount namespace and
// the messages together are larger than it. The run must stop at the first export that
// does not fit, lose and double nothing, and record what it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 40;
constexpr std::size_t kBodySize = 12 * 1024;  // about 480 KiB in all
constexpr const char* kTmpfsSize = "256k";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct FullDiskCase {
  const char* name;
  std::vector<Kind> pattern;
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, StopsWithEveryMessageIntactAndTheAuditLineOfWhatWasDone) {
  std::string why;
  const std::vector<std::string> mount_namespace = PrivateMountNamespace(why);
  if (mount_namespace.empty()) {
    GTEST_SKIP() << why;
  }
  const TempDir root("mailmend-full-disk");
  ASSERT_FALSE(root.path().empty());
  const fs::path import = SubDir(root, "in");
  const fs::path output = SubDir(root, "out");     // the tmpfs goes over it
  const fs::path snapshot = SubDir(root, "seen");  // what the tmpfs held when the run ended
  const fs::path audit = root.path() / "audit.txt";
  const std::vector<Message> messages = MakeMessages(kMessages, GetParam().pattern, kBodySize);
  WriteMessages(messages, import);

  // The tmpfs lives as long as the namespace, so its files are copied out before it goes;
  // the program's exit status is the script's.
  std::vector<std::string> argv = mount_namespace;
  argv.insert(argv.end(), {"sh", "-c",
                           std::string("mount -t tmpfs -o size=") + kTmpfsSize +
                               " tmpfs \"$1\" || exit 200; "
                               "\"$2\" \"I=$3\" \"O=$1\" \"A=$4\"; status=$?; "
                               "cp -a \"$1\"/. \"$5\"/ || exit 201; exit $status",
                           "sh", output.string(), MAILMEND_BINARY, import.string(), audit.string(),
                           snapshot.string()});
  const Ended ended = RunToEnd(argv);
  EXPECT_FALSE(MountedUnder(root.path()));
  ASSERT_TRUE(ended.exited) << ended;
  ASSERT_NE(ended.status, 200) << "the tmpfs could not be mounted: " << ended;
  ASSERT_NE(ended.status, 201) << "the tmpfs could not be copied out: " << ended;
  EXPECT_EQ(ended.status, 100) << ended;
  EXPECT_NE(Lower(ended.err).find("due to insufficient drive storage"), std::string::npos) << ended;

  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import, snapshot, &placement));
  // The disk filled after some messages, before the last.
  EXPECT_GT(placement.exported.size(), 0u);
  EXPECT_LT(placement.exported.size(), static_cast<std::size_t>(kMessages));

  const Transcript transcript = ParseTranscript(ended.out);
  EXPECT_TRUE(TranscriptMatches(transcript, placement)) << ended;
  // The message that met the full disk is the last one started, and it stayed.
  ASSERT_FALSE(transcript.order.empty()) << ended;
  const std::string& last = transcript.order.back();
  EXPECT_EQ(transcript.outcome.at(last), "failed") << ended;
  EXPECT_TRUE(placement.in_place.contains(last));
  EXPECT_LT(transcript.order.size(), static_cast<std::size_t>(kMessages))
      << "no further file is started after the stop";

  const std::vector<std::string> lines = AuditLines(audit);
  ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(audit.string());
  EXPECT_TRUE(IsAuditLine(lines[0], transcript.order.size(),
                          static_cast<std::uint64_t>(placement.converted)));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FullDisk,
    ::testing::Values(FullDiskCase{"Rewritten", {Kind::kConvert}},
                      FullDiskCase{"MovedUnchanged", {Kind::kMarked}},
                      FullDiskCase{"Mixed", {Kind::kConvert, Kind::kLocal, Kind::kMarked}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mailmend::system_test
