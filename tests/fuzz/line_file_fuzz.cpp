// The line reader over arbitrary bytes, through the fake file system. The input's first two
// bytes give a count of filler bytes put in front of the rest, so that lines, CR LF pairs
// and Ctrl-Z bytes also fall on the reader's window boundaries. Checked:
//  - reading ends: each Next that succeeds moves on, and the file runs out;
//  - the spans tile the file: each line starts where the previous one ended, its text ends
//    within it, and reading stops at the end of the file or before a Ctrl-Z;
//  - the record and the line's own bytes agree with a plain reading of the whole file;
//  - AtEnd says beforehand whether Next will find a line;
//  - reading again from a given position gives the same lines as the first pass from
//    there, when that position is a line start;
//  - the first line added replaces the trailing Ctrl-Z bytes, the next one is appended.
// Out-of-bounds reads are AddressSanitizer's to catch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_file_system.h"
#include "fuzz_check.h"
#include "fuzz_lines.h"
#include "platform/error_state.h"
#include "platform/line_file.h"

namespace {

using mailmend::fuzz::Check;
using mailmend::fuzz::ExpectedLine;
using mailmend::fuzz::Line;
namespace platform = mailmend::platform;
namespace err = platform::err;

constexpr char kCtrlZ = platform::kCtrlZ;

// Reads every line from where the file stands now; checks each against the plain reading.
std::vector<Line> ReadAll(platform::LineFile& file, std::string_view bytes,
                          std::uint64_t first_start) {
  std::vector<Line> lines;
  std::uint64_t expected_start = first_start;
  for (;;) {
    Check(lines.size() <= bytes.size() + 1, "more lines than bytes: reading does not end");
    bool at_end = true;
    Check(file.AtEnd(at_end) == err::kNone, "AtEnd failed");
    if (const platform::Result read = file.Next(); read.Failed()) {
      Check(read == err::kRecordNotAvailable, "Next failed with another error");
      Check(at_end, "Next found no line although AtEnd said there was one");
      Check(expected_start >= bytes.size() ||
                bytes[static_cast<std::size_t>(expected_start)] == kCtrlZ,
            "reading stopped before the end of the file and not at a Ctrl-Z");
      return lines;
    }
    Check(!at_end, "Next read a line although AtEnd said there was none");
    const platform::LineFile::Span span = file.CurrentSpan();
    const Line expected = ExpectedLine(bytes, expected_start);
    Check(span.start == expected_start, "a line does not start where the previous one ended");
    Check(span.start <= span.text_end && span.text_end <= span.end && span.end <= bytes.size(),
          "a span out of order or past the end of the file");
    Check(span.end > span.start, "a line of no bytes: reading does not move on");
    Check(span.text_end == expected.text_end && span.end == expected.end,
          "the line's span differs from the plain reading");
    Check(file.record.Full() == expected.record, "the record differs from the plain reading");
    std::string own;
    Check(file.CurrentLineText(own) == err::kNone, "CurrentLineText failed");
    Check(own == bytes.substr(static_cast<std::size_t>(span.start),
                              static_cast<std::size_t>(span.text_end - span.start)),
          "CurrentLineText is not the line's bytes");
    lines.push_back(expected);
    expected_start = span.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t filler = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 20000;
  std::string bytes(filler, 'x');
  bytes.append(reinterpret_cast<const char*>(data) + 2, size - 2);

  mailmend::fakes::FakeFileSystem files;
  const std::string path = "/in/MESSAGE.MSG";
  files.AddFile(path, bytes);
  platform::LineFile file(files, path, false);
  Check(file.Open(platform::Access::kReadWrite, platform::Lock::kExclusive) == err::kNone,
        "Open failed");

  Check(file.SetToStart() == err::kNone, "SetToStart failed");
  const std::vector<Line> lines = ReadAll(file, bytes, 0);

  // From a line start in the middle (1-based position), the same lines again.
  if (!lines.empty()) {
    const std::size_t from = static_cast<std::size_t>(data[size - 1]) % lines.size();
    Check(file.SetToPosition(static_cast<std::uint32_t>(lines[from].start + 1)) == err::kNone,
          "SetToPosition failed");
    const std::vector<Line> again = ReadAll(file, bytes, lines[from].start);
    Check(again.size() == lines.size() - from, "reading again from a line start differs");
  }

  // Adding: the first line goes over the trailing Ctrl-Z bytes, the second after it.
  file.record = "ADDED";
  Check(file.Add() == err::kNone, "Add failed");
  file.record = "";
  Check(file.Add() == err::kNone, "the second Add failed");
  Check(file.Close() == err::kNone, "Close failed");
  std::string expected = bytes;
  while (!expected.empty() && expected.back() == kCtrlZ) {
    expected.pop_back();
  }
  expected += "ADDED\r\n\r\n";
  Check(files.ReadFile(path) == expected, "Add did not write over the Ctrl-Z padding only");
  return 0;
}
