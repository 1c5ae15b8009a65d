// A file system whose answer to a removal is lost, as a network file system's can be: every
// removal in the import directory (its work directory included) removes the name and then
// answers ENOENT. The real binary runs with a preloaded shim that does this
// (tests/shims/unlink_enoent.cpp). A removal that says the name was not there when it was
// removed must neither lose the message nor deliver it twice, and standard error may say
// that a message stays where it was only when it does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "race_support.h"
#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

// `argv` run through env(1) with the shim preloaded for removals under `dir`, each of which
// it tells as a line of `log`. The sanitizers' runtime must come first among the libraries
// unless told otherwise; the test's own options are kept.
std::vector<std::string> WithLostRemovals(const std::vector<std::string>& argv, const fs::path& dir,
                                          const fs::path& log) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  std::vector<std::string> wrapped{
      "env", "LD_PRELOAD=" + std::string(MAILMEND_UNLINK_ENOENT), "ASAN_OPTIONS=" + asan_options,
      "MAILMEND_ENOENT_DIR=" + dir.string(), "MAILMEND_ENOENT_LOG=" + log.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every line of standard error that says a message stays where it was names a message
// that is there, in the import directory, with its own bytes.
::testing::AssertionResult StaysOnlyWhereItIs(const std::string& err,
                                              const std::vector<Message>& messages,
                                              const fs::path& import_dir) {
  const std::string says = " stays where it was";
  std::ostringstream faults;
  int wrong = 0;
  for (const std::string& line : Lines(err)) {
    const std::size_t end = line.find(says);
    if (end == std::string::npos) {
      continue;
    }
    const std::string before = line.substr(0, end);
    const std::size_t start = before.rfind(": ");
    const fs::path path = start == std::string::npos ? before : before.substr(start + 2);
    bool there = false;
    for (const Message& message : messages) {
      if (path == import_dir / message.name) {
        there = fs::exists(path) && ReadWholeFile(path.string()) == message.original;
      }
    }
    if (!there && ++wrong <= 10) {
      faults << "\n  " << line;
    }
  }
  const std::string text = faults.str();
  if (!text.empty()) {
    return ::testing::AssertionFailure() << wrong
                                         << " times standard error says a message stays where "
                                            "it was, but it is not there:"
                                         << text;
  }
  return ::testing::AssertionSuccess();
}

// Messages found neither in place nor exported, and found both ways.
struct Faults {
  std::size_t lost = 0;
  std::size_t doubled = 0;
};

Faults CountFaults(const std::vector<Message>& messages, const fs::path& import_dir,
                   const fs::path& output_dir) {
  const std::map<std::string, std::string> sources = DirectoryContents(import_dir);
  const std::map<std::string, std::string> outputs = DirectoryContents(output_dir);
  Faults faults;
  for (const Message& message : messages) {
    const auto source = sources.find(message.name);
    const auto output = outputs.find("-" + message.name);
    const bool here = source != sources.end() && source->second == message.original;
    const bool there = output != outputs.end() && output->second == message.exported;
    faults.lost += !here && !there ? 1u : 0u;
    faults.doubled += here && there ? 1u : 0u;
  }
  return faults;
}

// How a run ended, with the first lines of its standard error: enough to see why.
std::string Briefly(const Ended& ended) {
  std::ostringstream text;
  text << (ended.exited ? "exit status " + std::to_string(ended.status)
                        : "killed by signal " + std::to_string(ended.signal));
  const std::vector<std::string> lines = Lines(ended.err);
  for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
    text << "\n  " << lines[i];
  }
  if (lines.size() > 5) {
    text << "\n  ... (" << lines.size() << " lines on standard error)";
  }
  return text.str();
}

struct Layout {
  const char* name;
  bool own_output;  // O= names a directory of its own; else the exports stand beside
};

TEST(LostReply, ARemovalAnsweredNotFoundLosesAndDoublesNoMessage) {
  const Layout layouts[] = {
      {"an output directory of its own", true},
      {"the exports beside the messages", false},
  };
  std::size_t unchanged = 0, rewritten = 0, lost = 0, doubled = 0, untrue = 0, troubled = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const TempDir root("mailmend-lost-reply");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = layout.own_output ? SubDir(root, "out") : import;
    const fs::path log = root.path() / "removals";
    // Moved unchanged and rewritten, and some that stay.
    const std::vector<Message> messages =
        MakeMessages(124, {Kind::kMarked, Kind::kConvert, Kind::kMarked, Kind::kLocal});
    WriteMessages(messages, import);
    std::size_t to_move = 0;
    for (const Message& message : messages) {
      to_move += message.exported.has_value() ? 1u : 0u;
    }

    const Ended ended =
        RunToEnd(WithLostRemovals(Mailmend(import, layout.own_output ? output : fs::path(), {}),
                                  import, log),
                 60s);
    EXPECT_TRUE(ended.exited && ended.status == 0) << Briefly(ended);
    troubled += ended.exited && ended.status == 0 ? 0u : 1u;
    // The shim was at work: each message that left the import directory was removed there.
    EXPECT_GE(Lines(ReadWholeFile(log.string())).size(), to_move)
        << "removals answered ENOENT, listed in " << log;
    Placement placement;
    EXPECT_TRUE(EveryMessageOnceComplete(messages, import, output, &placement));
    EXPECT_TRUE(TranscriptMatches(ParseTranscript(ended.out), placement));
    const ::testing::AssertionResult stays = StaysOnlyWhereItIs(ended.err, messages, import);
    EXPECT_TRUE(stays);
    const Faults faults = CountFaults(messages, import, output);
    lost += faults.lost;
    doubled += faults.doubled;
    untrue += stays ? 0u : 1u;
    for (const Message& message : messages) {
      unchanged += message.kind == Kind::kMarked ? 1u : 0u;
      rewritten += message.kind == Kind::kConvert ? 1u : 0u;
    }

    // The next run, with removals answered as usual, moves what stayed and nothing twice.
    const Ended next = RunToEnd(Mailmend(import, layout.own_output ? output : fs::path(), {}));
    EXPECT_TRUE(next.exited && next.status == 0) << Briefly(next);
    EXPECT_TRUE(EveryMessageOnceComplete(messages, import, output, &placement));
    EXPECT_EQ(placement.exported.size(), to_move);
  }
  std::ostringstream figure;
  figure << "removals answered ENOENT: " << std::size(layouts) << " layouts, " << unchanged
         << " messages moved unchanged and " << rewritten << " rewritten: " << lost << " lost, "
         << doubled << " doubled; " << untrue
         << " runs said a message stays where it was when it did not, " << troubled
         << " ended with a fault";
  Figure("removal_answered_enoent", figure.str());
}

}  // namespace
}  // namespace mailmend::system_test
