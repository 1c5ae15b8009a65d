#include "platform/std_console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mailmend::platform {
namespace {

// The streams of a system, each write recorded as one call; standard output refuses every
// write from `fail_out_from` on, as a pipe whose reader went away does.
class RecordedStreams : public StdStreams {
 public:
  std::string WriteOut(std::string_view bytes) override {
    if (out.size() >= fail_out_from)
      return "Broken pipe";
    out.emplace_back(bytes);
    return {};
  }
  bool WriteErr(std::string_view bytes) override {
    err.emplace_back(bytes);
    return true;
  }

  std::size_t fail_out_from = SIZE_MAX;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// What the screen held back goes out in one write a stream, standard output's first, in the
// system's line end; later lines at once, each in its own write.
TEST(StdConsole, HeldLinesGoOutInOneWriteAStreamInTheSystemsLineEnd) {
  RecordedStreams streams;
  StdConsole console(streams, /*interactive=*/true, /*utf8=*/true, "\r\n");
  console.Out("converted 1.MSG");
  console.Err("first");
  console.Out("converted 2.MSG");
  console.Err("second");
  EXPECT_TRUE(streams.out.empty());
  EXPECT_TRUE(streams.err.empty());
  console.ReleaseHeld();
  EXPECT_EQ(streams.out, std::vector<std::string>{"converted 1.MSG\r\nconverted 2.MSG\r\n"});
  EXPECT_EQ(streams.err, std::vector<std::string>{"mailmend: first\r\nmailmend: second\r\n"});
  console.Err("third\n");
  EXPECT_EQ(streams.err.back(), "mailmend: third\\n\r\n");
  console.ReleaseHeld();  // nothing held: nothing written
  EXPECT_EQ(streams.out.size(), 1u);
  EXPECT_EQ(streams.err.size(), 2u);
}

// Once standard output refused a line, the transcript is over: no later line is tried,
// held or not, and standard error still carries the errors.
TEST(StdConsole, AFailedLineEndsTheTranscriptAndOnlyIt) {
  struct Case {
    bool interactive;
    std::size_t fail_out_from;
    std::size_t written;
  };
  for (const Case& c : {Case{false, 1, 1}, Case{false, 0, 0}, Case{true, 0, 0}}) {
    SCOPED_TRACE(c.interactive);
    RecordedStreams streams;
    streams.fail_out_from = c.fail_out_from;
    {
      StdConsole console(streams, c.interactive, true, "\n");
      console.Out("read");
      console.Out("refused");
      console.ReleaseHeld();
      EXPECT_EQ(console.TranscriptLost(), "Broken pipe");
      streams.fail_out_from = SIZE_MAX;  // a write now would succeed: none is made
      console.Out("dropped");
      console.Err("errors still go out");
    }
    EXPECT_EQ(streams.out.size(), c.written);
    EXPECT_EQ(streams.err, std::vector<std::string>{"mailmend: errors still go out\n"});
  }
}

TEST(StdConsole, WhatIsStillHeldGoesOutWhenTheConsoleGoes) {
  RecordedStreams streams;
  {
    StdConsole console(streams, true, false, "\n");
    EXPECT_FALSE(console.Utf8());
    console.Out("kept");
    console.Err("kept too");
  }
  EXPECT_EQ(streams.out, std::vector<std::string>{"kept\n"});
  EXPECT_EQ(streams.err, std::vector<std::string>{"mailmend: kept too\n"});
}

}  // namespace
}  // namespace mailmend::platform
