// A DOS board and a DOS gateway under DOSBox beside the real binary, as sysops run them: the
// board's tree on the host, mounted as C: in two DOSBoxes. One runs the board, a batch file
// that writes messages into its outgoing directory (with COPY, or in steps with TYPE and
// >>); the other runs the gateway, a batch file that collects "-*.*" from the output
// directory in a loop: RESCAN (DOSBox caches listings), COPY to its spool, DEL. mailmend runs
// on the host, over and over, while both go on. At the end every message must be there
// exactly once, with exactly its bytes: collected by the gateway, in the output directory,
// or left in the import directory; no partial file collected, no work directory left.
//
// The rows are the cases that broke: names DOS cannot hold ("-10000001.MSG", which DOSBox
// shows as "-10000~1.MSG"), names taken in another letter case ("-00501.msg" beside a
// waiting "-00501.MSG"), in a conversion and in a strip run, and a board that appends in
// steps. DOSBox's DEL of "-*.*" leaves files behind when such names are among them, and the
// next pass collects those again.
//
// The waits are on events: the board's DOSBox ending (its process descriptor), and the
// gateway's, which ends once it has seen the stop marker; each DOSBox has one wall-clock
// limit as a safety net. The one timed wait is the settle time itself, which the program
// measures by the same clock.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dos_box.h"
#include "message_dir.h"
#include "stops_support.h"

namespace mailmend::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDosBoxLimit = std::chrono::seconds(240);
// The board waits this many ticks of DOS's clock (55 ms each) after each message, or each
// step of one, so that its writes spread over the runs.
constexpr int kBoardTicks = 1;

enum class Course { kConversion, kStrip };

struct Row {
  const char* name;
  Course course;
  const char* pattern;  // printf pattern of a message's name, from its number
  int first;            // the number of the first message
  int seeds;            // messages on the host before the first run (from `first`)
  bool lower_seeds;     // their names in lower case, as a host program writes them
  bool waiting;         // an earlier export waits, uncollected, for each seed's name
  int board;            // messages the DOS board writes while the runs go on
  bool steps;           // the board writes each message in four steps
  int settle;           // mailmend's --settle
  bool watch;           // one mailmend --watch beside the board, instead of runs over and over
};

const Row kRows[] = {
    {"PlainNames", Course::kConversion, "%05d.MSG", 1, 20, false, false, 40, false, 0, false},
    {"EightCharacterNames", Course::kConversion, "%08d.MSG", 10000001, 20, false, false, 40, false,
     0, false},
    {"CaseTwins", Course::kConversion, "%05d.MSG", 501, 20, true, true, 40, false, 0, false},
    {"CaseTwinsInAStripRun", Course::kStrip, "%05d.MSG", 10501, 20, true, true, 40, false, 0,
     false},
    {"BoardAppendingInSteps", Course::kConversion, "%05d.MSG", 1, 0, false, false, 30, true, 5,
     false},
    // The watch beside the board writing in steps and the gateway: its default settle time.
    {"WatchBesideTheBoard", Course::kConversion, "%05d.MSG", 1, 10, false, false, 30, true, 0,
     true},
};

// The row by its name in gtest's listing.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::string NameOf(const Row& row, int number, bool lower) {
  char name[32];
  std::snprintf(name, sizeof name, row.pattern, number);
  std::string text = name;
  if (lower) {
    for (char& c : text) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return text;
}

// One message: what the board (or the host) writes, and what its export holds; none for a
// message that stays where it is.
struct Message {
  int number = 0;
  std::string name;  // in the scanned directory; for a waiting export, its "-" name
  std::string original;
  std::optional<std::string> exported;
  bool waiting = false;  // an earlier export, in the output directory from the start
  bool seed = false;     // on the host before the first run
};

Message MakeMessage(const Row& row, int number, const std::string& version) {
  Message m;
  m.number = number;
  const std::string subject =
      "SUBJECT: " + std::string(row.name) + " message " + std::to_string(number) + version;
  std::string body = "\r\n";
  for (int line = 1; line <= 8; ++line) {
    body += "Line " + std::to_string(line) + " of message " + std::to_string(number) +
            ": the board writes, the gateway collects, mailmend mends\r\n";
  }
  if (row.course == Course::kStrip) {
    const bool internet = number % 5 != 0;
    m.original = (internet ? "FROM: INTERNET: carol@example.com\r\n" : "FROM: SYSOP\r\n") +
                 std::string("TO: ALL\r\n") + subject + "\r\n" + body;
    if (internet) {
      m.exported = "FROM: carol@example.com\r\nTO: ALL\r\n" + subject + "\r\n" + body;
    }
    return m;
  }
  switch (number % 7) {
    case 3:  // to a user of the board: it stays
      m.original = "TO: SYSOP\r\nFROM: ALICE\r\n" + subject + "\r\n" + body;
      break;
    case 5:  // already marked: moved as it is
      m.original = "TO: INTERNET: bob@example.net\r\nFROM: SYSOP\r\n" + subject + "\r\n" + body;
      m.exported = m.original;
      break;
    default:
      m.original =
          "TO: Mary Jones mary.jones@example.org\r\nFROM: SYSOP\r\n" + subject + "\r\n" + body;
      m.exported =
          "To: INTERNET: mary.jones@example.org\r\nFROM: SYSOP\r\n" + subject + "\r\n" + body;
      break;
  }
  return m;
}

std::vector<Message> MakeMessages(const Row& row) {
  std::vector<Message> messages;
  for (int i = 0; i < row.seeds; ++i) {
    const int number = row.first + i;
    if (row.waiting) {
      // Delivered on an earlier night, not yet collected: its export, under the name the
      // message had. Tonight's message of the same name is another message.
      Message earlier = MakeMessage(row, number, " (earlier)");
      if (!earlier.exported) {
        earlier.exported = earlier.original;
      }
      earlier.name = "-" + NameOf(row, number, false);
      earlier.waiting = true;
      messages.push_back(earlier);
    }
    Message seed = MakeMessage(row, number, "");
    seed.name = NameOf(row, number, row.lower_seeds);
    seed.seed = true;
    messages.push_back(seed);
  }
  for (int i = 0; i < row.board; ++i) {
    const int number = row.first + row.seeds + i;
    Message m = MakeMessage(row, number, "");
    m.name = NameOf(row, number, false);
    messages.push_back(m);
  }
  return messages;
}

// The message's bytes cut at line ends into four steps.
std::vector<std::string> Steps(const std::string& text) {
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos;
       at = text.find("\r\n", at + 2)) {
    ends.push_back(at + 2);
  }
  const std::size_t cuts[] = {ends[2], ends[5], ends[8], text.size()};  // after the header
  std::vector<std::string> steps;
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    steps.push_back(text.substr(from, to - from));
    from = to;
  }
  return steps;
}

// The board: each message copied whole from a template (one open, as COPY writes), or
// appended in steps with TYPE (an open, a write and a close each), the clock waited on after
// each; then its end marker.
std::string BoardBatch(const Row& row, const std::vector<Message>& messages, const fs::path& c,
                       const std::string& dir) {
  std::string batch = "@echo off\r\n";
  int index = 0;
  for (const Message& m : messages) {
    if (m.seed || m.waiting) {
      continue;
    }
    ++index;
    char work[32];
    if (!row.steps) {
      std::snprintf(work, sizeof work, "T%04d.MSG", index);
      WriteBytes(c / "WORK" / work, m.original);
      batch += "copy C:\\WORK\\" + std::string(work) + " " + dir + "\\" + m.name + " >NUL\r\n";
      batch += "C:\\WAIT " + std::to_string(kBoardTicks) + "\r\n";
      continue;
    }
    char part = 'A';
    for (const std::string& step : Steps(m.original)) {
      std::snprintf(work, sizeof work, "P%04d%c.TXT", index, part++);
      WriteBytes(c / "WORK" / work, step);
      batch += "type C:\\WORK\\" + std::string(work) + ">>" + dir + "\\" + m.name + "\r\n";
      batch += "C:\\WAIT " + std::to_string(kBoardTicks) + "\r\n";
    }
  }
  batch += "echo done>C:\\CTL\\BOARD.END\r\n";
  return batch;
}

// The gateway: a pass collects "-*.*" into its spool (COPY, DEL, and the copies appended to
// C:\SPOOL\ALL.DAT, so that a name collected twice keeps both copies), after a RESCAN;
// passes go on until the stop marker shows, and one more follows it.
void WriteGateway(const fs::path& c, const std::string& dir) {
  WriteBytes(c / "GATE.BAT",
             "@echo off\r\n"
             ":loop\r\n"
             "rescan >NUL\r\n"
             "if exist C:\\CTL\\STOP.TXT goto last\r\n"
             "call C:\\PASS.BAT\r\n"
             "goto loop\r\n"
             ":last\r\n"
             "call C:\\PASS.BAT\r\n"
             "echo done>C:\\CTL\\GATE.END\r\n");
  WriteBytes(c / "PASS.BAT",
             "if not exist " + dir + "\\-*.* goto end\r\n" + "copy " + dir +
                 "\\-*.* C:\\GATE >NUL\r\n" + "del " + dir + "\\-*.*\r\n" +
                 "copy /b C:\\SPOOL\\ALL.DAT+C:\\GATE\\*.* C:\\SPOOL\\NEW.DAT >NUL\r\n"
                 "del C:\\SPOOL\\ALL.DAT\r\n"
                 "ren C:\\SPOOL\\NEW.DAT ALL.DAT\r\n"
                 "del C:\\GATE\\*.*\r\n"
                 ":end\r\n");
}

// The spool cut into the files it was made of: each begins with the message's first line,
// an addressee line in a conversion, a sender line in a strip; no other line begins so.
std::vector<std::string> SpoolFiles(const std::string& spool, Course course) {
  const std::vector<std::string> starts = course == Course::kStrip
                                              ? std::vector<std::string>{"FROM: "}
                                              : std::vector<std::string>{"TO: ", "To: "};
  auto starts_here = [&](std::size_t at) {
    for (const std::string& start : starts) {
      if (spool.compare(at, start.size(), start) == 0) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> files;
  std::size_t from = 0;
  for (std::size_t at = spool.find("\r\n"); at != std::string::npos;
       at = spool.find("\r\n", at + 2)) {
    if (at + 2 < spool.size() && starts_here(at + 2)) {
      files.push_back(spool.substr(from, at + 2 - from));
      from = at + 2;
    }
  }
  if (from < spool.size()) {
    files.push_back(spool.substr(from));
  }
  return files;
}

class DosGateway : public ::testing::TestWithParam<Row> {};

TEST_P(DosGateway, EveryMessageExactlyOnceWhileTheBoardTheGatewayAndTheRunsGoOn) {
  if (const std::string why = DosBox::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Row& row = GetParam();
  TempDir root("mailmend-dosbox");
  ASSERT_FALSE(root.path().empty());
  const fs::path c = root.path() / "C";
  for (const char* dir : {"BBS/OUTMSG", "BBS/NET", "BBS/INMSG", "WORK", "GATE", "SPOOL", "CTL"}) {
    fs::create_directories(c / dir);
  }
  WriteBytes(c / "SPOOL" / "ALL.DAT", "");
  ASSERT_TRUE(Assemble("wait.asm", c / "WAIT.COM"));

  const bool strip = row.course == Course::kStrip;
  const fs::path scanned = c / "BBS" / (strip ? "INMSG" : "OUTMSG");
  const fs::path output = strip ? scanned : c / "BBS" / "NET";
  const std::string dos_scanned = strip ? "C:\\BBS\\INMSG" : "C:\\BBS\\OUTMSG";
  const std::string dos_output = strip ? dos_scanned : "C:\\BBS\\NET";
  const std::vector<Message> messages = MakeMessages(row);
  for (const Message& m : messages) {
    if (m.waiting) {
      WriteBytes(output / m.name, *m.exported);
    } else if (m.seed) {
      WriteBytes(scanned / m.name, m.original);
    }
  }
  WriteBytes(c / "BOARD.BAT", BoardBatch(row, messages, c, dos_scanned));
  WriteGateway(c, dos_output);

  std::vector<std::string> argv = {MAILMEND_BINARY};
  if (row.settle > 0) {
    argv.push_back("--settle=" + std::to_string(row.settle));
  }
  argv.push_back((strip ? "S=" : "I=") + scanned.string());
  if (!strip) {
    argv.push_back("O=" + output.string());
  }
  int runs = 0;
  std::string transcript;  // of the last run
  auto run = [&]() -> ::testing::AssertionResult {
    const Ended ended = RunToEnd(argv, 60s);
    ++runs;
    transcript = ended.out;
    if (!ended.exited || ended.status != 0 || !ended.err.empty()) {
      return ::testing::AssertionFailure() << "run " << runs << ": " << ended;
    }
    return ::testing::AssertionSuccess();
  };

  std::optional<Child> watcher;
  if (row.watch) {
    std::vector<std::string> watch_argv = argv;
    watch_argv.insert(watch_argv.begin() + 1, "--watch");
    watcher.emplace(watch_argv);
    ASSERT_TRUE(watcher->ReadUntil(
        [](const std::string& so_far) { return so_far.find("There Were") != std::string::npos; },
        60s));
  } else {
    // Tonight's first run, before the gateway has collected what waits from the last one.
    ASSERT_TRUE(run());
  }
  DosBox gateway(root.path(), "gateway", c, "GATE.BAT", kDosBoxLimit);
  DosBox board(root.path(), "board", c, "BOARD.BAT", kDosBoxLimit);
  ASSERT_TRUE(gateway.Started() && board.Started());
  while (!watcher && !board.Ended()) {
    ASSERT_TRUE(run());
    ASSERT_LT(runs, 100000) << "the board never ended";
  }
  ASSERT_TRUE(board.WaitForEnd());
  ASSERT_TRUE(fs::exists(c / "CTL" / "BOARD.END")) << board.LogTail();
  const int runs_beside_board = watcher ? 0 : runs - 1;
  // For the watch: how long after the board's end its last message was moved.
  std::string watch_figure;
  if (watcher) {
    const auto board_end = std::chrono::steady_clock::now();
    // Every message the board wrote, and the seeds, moved by the watch as each settled.
    std::size_t expected = 0;
    for (const Message& m : messages) {
      if (m.exported && !m.waiting) {
        ++expected;
      }
    }
    ASSERT_TRUE(watcher->ReadUntil(
        [&](const std::string& so_far) {
          std::size_t moved = 0;
          for (const std::string line : {"\nconverted ", "\nmoved "}) {
            for (std::size_t at = so_far.find(line); at != std::string::npos;
                 at = so_far.find(line, at + 1)) {
              ++moved;
            }
          }
          return moved >= expected;
        },
        120s))
        << watcher->OutSoFar();
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - board_end).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", after);
    watch_figure = std::string("; a watch beside the board, its last message moved ") + seconds +
                   " s after the board ended";
    ASSERT_EQ(kill(watcher->pid(), SIGTERM), 0);
    const Ended ended = watcher->Wait(60s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended;
  }

  // The last runs: once every message has settled, by the file times that the program reads.
  for (int last = 0; last < 5; ++last) {
    if (row.settle > 0) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(scanned, error)) {
        struct stat facts {};
        if (lstat(entry.path().c_str(), &facts) == 0) {
          const auto changed = std::chrono::system_clock::time_point(
              std::chrono::seconds(facts.st_ctim.tv_sec) +
              std::chrono::nanoseconds(facts.st_ctim.tv_nsec));
          std::this_thread::sleep_until(changed + std::chrono::seconds(row.settle) + 1ms);
        }
      }
    }
    ASSERT_TRUE(run());
    if (transcript.find("Changed Within") == std::string::npos) {
      break;
    }
  }
  WriteBytes(c / "CTL" / "STOP.TXT", "stop\r\n");
  ASSERT_TRUE(gateway.WaitForEnd());
  ASSERT_TRUE(fs::exists(c / "CTL" / "GATE.END")) << gateway.LogTail();

  // Every message, by its bytes: collected, waiting in the output directory, or in place.
  std::map<std::string, int> export_of;    // export bytes -> message index
  std::map<std::string, int> original_of;  // original bytes -> message index
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].exported) {
      export_of.emplace(*messages[i].exported, static_cast<int>(i));
    }
    if (!messages[i].waiting) {
      original_of.emplace(messages[i].original, static_cast<int>(i));
    }
  }
  std::vector<int> copies(messages.size(), 0);
  std::vector<std::string> strays;
  int collected = 0;
  const std::vector<std::string> spool =
      SpoolFiles(ReadWholeFile((c / "SPOOL" / "ALL.DAT").string()), row.course);
  for (const std::string& file : spool) {
    if (const auto found = export_of.find(file); found != export_of.end()) {
      ++copies[static_cast<std::size_t>(found->second)];
      ++collected;
    } else {
      strays.push_back("collected, not a whole message: \"" + file.substr(0, 60) + "\"");
    }
  }
  int in_output = 0;
  int in_place = 0;
  auto look = [&](const fs::path& dir, bool exports) {
    for (const auto& [name, bytes] : DirectoryContents(dir)) {
      if (name.starts_with('.')) {
        strays.push_back("left in " + dir.string() + ": " + name);
        continue;
      }
      if (name.starts_with('-') != exports) {
        continue;
      }
      const std::map<std::string, int>& known = exports ? export_of : original_of;
      if (const auto found = known.find(bytes); found != known.end()) {
        ++copies[static_cast<std::size_t>(found->second)];
        ++(exports ? in_output : in_place);
      } else {
        strays.push_back("not a whole message in " + dir.string() + ": " + name);
      }
    }
  };
  look(output, true);
  look(scanned, false);
  int doubled = 0;
  int lost = 0;
  std::string faults;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (copies[i] != 1) {
      (copies[i] == 0 ? lost : doubled) += 1;
      faults += "\n  " + messages[i].name + (messages[i].waiting ? " (waiting)" : "") + ": " +
                std::to_string(copies[i]) + " copies";
    }
  }
  for (const std::string& stray : strays) {
    faults += "\n  " + stray;
  }
  const std::string figure =
      std::string(row.name) + ": " + std::to_string(messages.size()) + " messages, " +
      std::to_string(collected) + " collected, " + std::to_string(in_output) +
      " waiting in the output, " + std::to_string(in_place) + " in place; " +
      std::to_string(doubled) + " doubled, " + std::to_string(lost) + " lost, " +
      std::to_string(strays.size()) + " partial or stray; " + std::to_string(runs) + " runs, " +
      std::to_string(runs_beside_board) + " while the board wrote" + watch_figure;
  std::cout << "[ figure   ] " << figure << "\n" << std::flush;
  ::testing::Test::RecordProperty("dosbox", figure);
  EXPECT_TRUE(faults.empty()) << figure << faults;
  EXPECT_GT(collected, 0) << "the gateway collected nothing\n" << gateway.LogTail();
}

INSTANTIATE_TEST_SUITE_P(Rows, DosGateway, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace mailmend::system_test
