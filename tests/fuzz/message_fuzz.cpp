// The addressee rewrite and the sender strip over arbitrary message bytes, made by the
// program's own run (its scan, batch and settling) on the fake file system. The input's
// first byte chooses the run and the setting, its second a fault;
// the rest is the message.
//
//   byte 0, bit 0: a strip run (else a conversion run)
//           bit 1: the output directory on another file system
//           bit 2: unused
//           bit 3: no rename without replacing where the export is published
//           bit 4: the message's own export name is taken by a different file
//           bit 5: the message's own export name holds the message's bytes
//           bit 6: the output directory is the import directory
//           bit 7: one operation fails (byte 1: which one, and with what error)
//
// Without a fault the outcome must be the one a plain reading of the first lines gives,
// and then: a message left alone is untouched and nothing is written; a moved message is
// gone from its directory and exactly one new "-" file holds it, equal to the message with
// at most the qualifying line's text replaced by the new prefix and a piece of that line;
// no temporary file is left; a file that was there before is untouched. With a fault the
// message is untouched or moved whole, every new "-" file holds it whole, and a message
// that did not move leaves no new "-" file (the one fault cannot also hit the clean-up).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "convert/convert_file.h"
#include "convert/convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "fuzz_check.h"
#include "fuzz_lines.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "run/run_support.h"

namespace {

using mailmend::FileStatus;
using mailmend::convert::testing::Contents;
using mailmend::convert::testing::IsTemporary;
using mailmend::fuzz::Check;
using mailmend::fuzz::ExpectedLine;
using mailmend::fuzz::Line;
namespace platform = mailmend::platform;
namespace err = platform::err;

constexpr std::string_view kName = "MESSAGE.MSG";
constexpr std::string_view kTakenBytes = "an earlier export of another message\r\n";

class CountingRandom : public platform::RandomSource {
 public:
  explicit CountingRandom(std::uint32_t seed) : next_(seed) {}
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override {
    next_ = next_ * 1103515245u + 12345u;
    // The whole range of 32 bits is a span of 2^32.
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    return static_cast<std::uint32_t>(low + next_ % span);
  }

 private:
  std::uint32_t next_;
};

struct Expected {
  FileStatus status = FileStatus::LeftAlone;
  std::optional<Line> line;  // the qualifying line
};

// What the first lines decide, from the records a plain reading gives.
Expected Decide(std::string_view bytes, bool strip) {
  const int lines_searched = strip ? 5 : 3;
  std::uint64_t start = 0;
  for (int n = 0; n < lines_searched; ++n) {
    if (start >= bytes.size() || bytes[static_cast<std::size_t>(start)] == platform::kCtrlZ) {
      break;
    }
    const Line line = ExpectedLine(bytes, start);
    const std::string upper = platform::Upper(line.record);
    if (strip) {
      if (upper.starts_with("FROM:") && upper.find("INTERNET:") != std::string::npos) {
        return {FileStatus::Converted, line};
      }
    } else if (upper.starts_with("TO:")) {
      const std::size_t at = line.record.find('@');
      if (at != std::string::npos && line.record.find_first_of(".!", at) != std::string::npos) {
        const bool marked = upper.find("IN:") != std::string::npos ||
                            upper.find("INTERNET:") != std::string::npos ||
                            upper.find("USENET:") != std::string::npos;
        return {marked ? FileStatus::MovedUnchanged : FileStatus::Converted, line};
      }
    }
    start = line.end;
  }
  return {};
}

// The export is the message with the qualifying line's text replaced by the prefix and a
// piece of that text (the address, never empty in an addressee line), everything else byte
// for byte.
bool IsRewriteOf(std::string_view source, std::string_view out, const Line& line, bool strip) {
  const auto start = static_cast<std::size_t>(line.start);
  const auto text_end = static_cast<std::size_t>(line.text_end);
  if (out.size() < start + (source.size() - text_end) ||
      out.substr(0, start) != source.substr(0, start) ||
      out.substr(out.size() - (source.size() - text_end)) != source.substr(text_end)) {
    return false;
  }
  const std::string_view replaced =
      out.substr(start, out.size() - start - (source.size() - text_end));
  const std::string_view prefix = strip ? "FROM: " : "To: INTERNET: ";
  // With no address left, the line loses the prefix's blank, as written lines lose theirs.
  if (strip && replaced == prefix.substr(0, prefix.size() - 1)) {
    return true;
  }
  if (!replaced.starts_with(prefix)) {
    return false;
  }
  const std::string_view address = replaced.substr(prefix.size());
  const std::string_view old_text = source.substr(start, text_end - start);
  if (old_text.find(address) == std::string_view::npos) {
    return false;
  }
  return strip || address.find('@') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const unsigned setting = data[0];
  const unsigned fault = data[1];
  const std::string source(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool strip = (setting & 0x01) != 0;
  const bool same_dir = strip || (setting & 0x40) != 0;
  const bool other_mount = !same_dir && (setting & 0x02) != 0;

  mailmend::fakes::FakeFileSystem files;
  const std::string import_dir = "/in";
  const std::string output_dir = same_dir ? import_dir : std::string("/out");
  files.AddDirectory(import_dir);
  mailmend::fakes::MountOptions mount;
  mount.rename_noreplace = (setting & 0x08) == 0;
  if (other_mount) {
    files.Mount(output_dir, mount);
  } else {
    files.Mount("/", mount);
    files.AddDirectory(import_dir);
    files.AddDirectory(output_dir);
  }
  std::string source_path = import_dir + "/" + std::string(kName);
  std::string source_name(kName);
  files.AddFile(source_path, source);
  const std::string own_export = output_dir + "/-" + std::string(kName);
  if ((setting & 0x20) != 0) {
    files.AddFile(own_export, source);
  } else if ((setting & 0x10) != 0) {
    files.AddFile(own_export, kTakenBytes);
  }
  const std::map<std::string, std::string> before = Contents(files, output_dir);
  const bool faulty = (setting & 0x80) != 0;
  if (faulty) {
    static constexpr platform::ErrorCode kCodes[] = {err::kGeneralFailure, err::kDiskFull,
                                                     err::kAccessDenied, err::kLocked};
    files.FailOperation((fault & 0x3F) + 1, kCodes[fault >> 6]);
  }

  CountingRandom random(fault * 2654435761u);
  // The program's own run over the directory; a fault may keep it from the message.
  namespace run_testing = mailmend::run::testing;
  const run_testing::Told told = run_testing::RunOnce(
      files, random,
      strip ? run_testing::Strip(import_dir) : run_testing::Conversion(import_dir, output_dir));
  const std::optional<mailmend::convert::Outcome> handled = told.OutcomeOf(std::string(kName));
  Check(handled.has_value() || (faulty && !told.problems.empty()),
        "the message was passed over without a fault that the run told");
  const mailmend::convert::Outcome outcome = handled.value_or(mailmend::convert::Outcome{});

  if (std::getenv("MAILMEND_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "status %d, error %s\n%s\n%s", static_cast<int>(outcome.status),
                 mailmend::platform::Describe(outcome.error).c_str(), files.TraceText().c_str(),
                 files.Tree().c_str());
  }
  Check(files.OpenHandles() == 0, "a handle was left open");
  const Expected expected = Decide(source, strip);
  std::optional<std::string> left = files.ReadFile(source_path);
  Check(!left || *left == source, "the message was changed in place");
  // Where the file system cannot rename without replacing, a message put back goes under
  // seven random digits and its extension.
  if (!left && !mount.rename_noreplace) {
    for (const auto& [name, bytes] : Contents(files, import_dir)) {
      const bool spare =
          name.size() == 11 && name.ends_with(".MSG") && name.find_first_not_of("0123456789") == 7;
      if (spare && bytes == source) {
        left = bytes;
        source_path = import_dir + "/" + name;
        source_name = name;
      }
    }
  }
  const bool moved =
      outcome.status == FileStatus::Converted || outcome.status == FileStatus::MovedUnchanged;
  // A message that failed after leaving its directory waits in the work directory beside it.
  Check(moved == !left || (outcome.waits && !left),
        "the outcome does not say whether the message moved");
  if (outcome.waits) {
    bool aside = false;
    for (const auto& [name, bytes] : Contents(files, import_dir + "/.mailmend")) {
      aside = aside || (name.starts_with(".a") && bytes == source);
    }
    Check(aside, "a message told as waiting is not in the work directory");
  }
  if (!faulty) {
    Check(outcome.status == expected.status, "the outcome differs from the first lines' test");
  } else if (handled) {
    // A lock that is refused, or a name that is gone, tells that somebody else has the
    // message (another run): it is left to them.
    const bool somebody_elses = outcome.status == FileStatus::LeftAlone &&
                                outcome.not_taken != mailmend::convert::NotTaken::kNo;
    Check(outcome.status == expected.status || outcome.status == FileStatus::OpenFailed ||
              outcome.status == FileStatus::ExportFailed || somebody_elses,
          "a fault gave an outcome other than the expected one, a failure or a message left to "
          "somebody else");
  }

  // What is new or changed in the output directory.
  const std::map<std::string, std::string> after = Contents(files, output_dir);
  int new_exports = 0;
  bool holds_message = false;
  for (const auto& [name, bytes] : after) {
    const bool is_source = same_dir && name == source_name;
    if (is_source) {
      continue;
    }
    const auto old = before.find(name);
    if (old != before.end()) {
      Check(bytes == old->second, "a file that was there before was changed");
      holds_message =
          holds_message || (expected.status == FileStatus::MovedUnchanged && bytes == source);
      continue;
    }
    if (IsTemporary(name)) {
      Check(faulty, "a temporary file was left without a fault");
      continue;
    }
    Check(!name.empty() && name[0] == '-', "a new file without a \"-\" name");
    const std::string_view digits = std::string_view(name).substr(1);
    Check(name == "-" + std::string(kName) ||
              (digits.size() == 7 &&
               digits.find_first_not_of("0123456789") == std::string_view::npos),
          "an export name that is neither \"-\" and the name nor \"-\" and seven digits");
    Check(expected.status != FileStatus::LeftAlone, "a message left alone was exported");
    const bool whole = expected.status == FileStatus::MovedUnchanged
                           ? bytes == source
                           : IsRewriteOf(source, bytes, *expected.line, strip);
    Check(whole, "an export that is not the message with its one line rewritten");
    ++new_exports;
    holds_message = true;
  }
  Check(new_exports <= 1, "more than one export of one message");
  if (moved) {
    Check(holds_message, "the message was removed without a whole export");
  }
  // A failed move leaves no "-" name of its own, unless it had published its export before
  // the failure: an export is never taken back. The outcome then names it, and the next run
  // removes the message, which its journal proves delivered.
  if (!moved && (new_exports > 0 || outcome.waits)) {
    Check(new_exports == 0 || (!outcome.export_name.empty() &&
                               files.Exists(output_dir + "/" + outcome.export_name)),
          "an export left behind by a message that did not move, and not named by its outcome");
    files.ClearFaults();
    const run_testing::Told next = run_testing::RunOnce(
        files, random,
        strip ? run_testing::Strip(import_dir) : run_testing::Conversion(import_dir, output_dir));
    Check(next.problems.empty(), "the run after a published export's failure met problems");
    Check(!files.Exists(source_path), "the next run did not finish the message's move");
    std::size_t exports_after = 0;
    for (const auto& [name, bytes] : Contents(files, output_dir)) {
      exports_after +=
          !before.contains(name) && !IsTemporary(name) && name != source_name ? 1u : 0u;
    }
    // The journal proves the delivery on every file system.
    Check(exports_after == 1, "the next run delivered a message a second time");
  }
  return 0;
}
