// Other users of the files, who take no lock, racing a real run on this machine's own file
// system: an editor that saves messages by renaming a new file over them, a board that
// writes a message's header and its body a moment later, someone who swaps the import or
// output directory for a symlink to a third directory, someone who swaps a message for a
// symlink to a secret file, and a gateway that opens each export for reading and writing
// to lock it and takes it into its spool. Each race runs for many short rounds; after each
// round's run a second run without the racer finishes what was left, and then every
// message (every version the editor saved last) must exist once, complete, in place or as
// an export (or in the gateway's spool), and nothing outside the directories may have been
// touched. The counts over all rounds are printed as one figure line per race.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ignore.h"
#include "race_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRounds = 40;
constexpr std::chrono::milliseconds kBudget = 12s;  // each race; a round takes well under 1 s

// Every version of a message that a round made, by the bytes that a copy of it may hold.
class Ledger {
 public:
  // Each version must exist after the round, unless the editor saved another over it.
  std::size_t Add(const Message& message) {
    const std::size_t index = versions_.size();
    versions_.push_back({message, false, 0});
    by_original_[message.original] = index;
    if (message.exported.has_value()) {
      by_export_[*message.exported] = index;
    }
    return index;
  }

  // The version whose original bytes these are, if any.
  std::optional<std::size_t> FindOriginal(const std::string& bytes) const {
    const auto found = by_original_.find(bytes);
    return found == by_original_.end() ? std::nullopt : std::optional(found->second);
  }

  // The editor saved another version over this one: it may be gone.
  void Superseded(std::size_t index) { versions_[index].superseded = true; }

  struct Tally {
    std::size_t versions = 0;
    std::size_t lost = 0;               // not superseded, found nowhere
    std::size_t doubled = 0;            // found more than once
    std::size_t doubled_unchanged = 0;  // of those, messages moved unchanged
    std::vector<std::string> strays;    // files that are no version's bytes, where they are
    std::vector<std::string> faults;    // the first few lost and doubled, for the message
  };

  // Looks for every version in `import_dir` (under its own name, original bytes) and in
  // `output_dir` and each of `collected` (under any visible name, export bytes: where a
  // gateway takes the exports). A hidden directory that the run may keep for its own files
  // is no stray; a version in it is not found.
  Tally Count(const fs::path& import_dir, const fs::path& output_dir,
              const std::vector<fs::path>& collected = {}) {
    for (Version& version : versions_) {
      version.found = 0;
    }
    Tally tally;
    for (const auto& [name, entry] : Inventory(import_dir)) {
      if (HiddenDirectory(name, entry)) {
        continue;
      }
      const auto found = by_original_.find(entry.bytes);
      if (entry.regular && !name.starts_with(".") && found != by_original_.end() &&
          versions_[found->second].message.name == name) {
        ++versions_[found->second].found;
      } else {
        tally.strays.push_back(Describe(import_dir, name, entry));
      }
    }
    std::vector<fs::path> exports{output_dir};
    exports.insert(exports.end(), collected.begin(), collected.end());
    for (const fs::path& dir : exports) {
      for (const auto& [name, entry] : Inventory(dir)) {
        if (HiddenDirectory(name, entry)) {
          continue;
        }
        const auto found = by_export_.find(entry.bytes);
        if (entry.regular && !name.starts_with(".") && found != by_export_.end()) {
          ++versions_[found->second].found;
        } else {
          tally.strays.push_back(Describe(dir, name, entry));
        }
      }
    }
    tally.versions = versions_.size();
    for (const Version& version : versions_) {
      // Its last line, which tells the versions apart.
      const std::string& text = version.message.original;
      const std::size_t last =
          text.size() < 4 ? std::string::npos : text.rfind("\r\n", text.size() - 3);
      const std::string which =
          last == std::string::npos ? text : text.substr(last + 2, text.size() - last - 4);
      if (version.found == 0 && !version.superseded) {
        ++tally.lost;
        Note(tally, "lost: " + version.message.name + ", " + which);
      } else if (version.found > 1) {
        ++tally.doubled;
        tally.doubled_unchanged += version.message.kind == Kind::kMarked ? 1u : 0u;
        Note(tally, "found " + std::to_string(version.found) + " times: " + version.message.name +
                        ", " + which);
      }
    }
    return tally;
  }

 private:
  struct Version {
    Message message;
    bool superseded;
    int found;
  };

  static bool HiddenDirectory(const std::string& name, const Entry& entry) {
    return name.starts_with(".") && !entry.regular && !entry.symlink;
  }
  static std::string Describe(const fs::path& dir, const std::string& name, const Entry& entry) {
    return (dir / name).string() +
           (entry.symlink   ? " (a symlink)"
            : entry.regular ? " (" + std::to_string(entry.bytes.size()) + " bytes of no version)"
                            : " (not a file)");
  }
  static void Note(Tally& tally, const std::string& text) {
    if (tally.faults.size() < 10) {
      tally.faults.push_back(text);
    }
  }

  std::vector<Version> versions_;
  std::map<std::string, std::size_t> by_original_;
  std::map<std::string, std::size_t> by_export_;
};

// Sums over the rounds of a race.
struct Totals {
  std::size_t versions = 0;
  std::size_t lost = 0;
  std::size_t doubled = 0;
  std::size_t doubled_unchanged = 0;
  std::size_t strays = 0;
  int troubled_runs = 0;  // raced runs that ended other than with status 0
  std::vector<std::string> faults;

  void Add(const Ledger::Tally& tally, int round) {
    versions += tally.versions;
    lost += tally.lost;
    doubled += tally.doubled;
    doubled_unchanged += tally.doubled_unchanged;
    strays += tally.strays.size();
    for (const std::string& text : tally.faults) {
      Keep("round " + std::to_string(round) + ": " + text);
    }
    for (const std::string& text : tally.strays) {
      Keep("round " + std::to_string(round) + ": stray " + text);
    }
  }
  void Keep(const std::string& text) {
    if (faults.size() < 20) {
      faults.push_back(text);
    }
  }
  std::string Faults() const {
    std::string text;
    for (const std::string& fault : faults) {
      text += "\n  " + fault;
    }
    return text;
  }
};

// The round's raced run: counts a run that did not end normally, and shows it once.
void NoteRacedRun(const Ended& ended, Totals& totals) {
  if (!ended.exited || ended.status != 0) {
    if (totals.troubled_runs++ == 0) {
      std::cout << "[ note     ] a raced run ended with "
                << (ended.exited ? "status " + std::to_string(ended.status)
                                 : "signal " + std::to_string(ended.signal))
                << "; its standard error:\n"
                << ended.err << "\n";
    }
  }
}

// The run after the race, with nobody else about, must end normally.
void ExpectCleanRun(const fs::path& import_dir, const fs::path& output_dir) {
  const Ended ended = RunMailmend(import_dir, output_dir);
  EXPECT_TRUE(ended.exited && ended.status == 0) << "the run after the race: " << ended;
}

std::string Error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------------------
// a. An editor that saves by writing a new file and renaming it over the message.

struct EditorCounts {
  int saves = 0;
  int over_message = 0;  // the name was there: the version under it was replaced
  int fresh_name = 0;    // the name was gone (moved): the save made it again
  std::vector<std::string> errors;
};

// The version `version` of message `number`: its own text at the end, and a body whose
// length varies, as an edit's would.
Message EditedVersion(Kind kind, int number, int version, std::mt19937& random) {
  const std::size_t body = std::uniform_int_distribution<std::size_t>(100, 700)(random);
  return Tagged(MakeMessage(kind, number, body), "Saved version " + std::to_string(version) +
                                                     " of " + MessageName(number) +
                                                     " by the editor.\r\n");
}

// Saves versions of random messages until told to stop. The new file is written beside the
// import directory and renamed over the message's name; the rename exchanges the two names,
// which looks the same to the program (its name leads to another file at once) and tells
// the editor exactly which version it replaced, so that only those may be gone afterwards.
void Edit(const std::stop_token& stop, const fs::path& import_dir, const fs::path& edit_dir,
          const std::vector<Kind>& kinds, std::uint32_t seed, Ledger& ledger,
          EditorCounts& counts) {
  std::mt19937 random(seed);
  std::vector<int> versions(kinds.size(), 0);
  while (!stop.stop_requested()) {
    const std::size_t index =
        std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random);
    const int number = static_cast<int>(index) + 1;
    const int version = ++versions[index];
    const Message saved = EditedVersion(kinds[index], number, version, random);
    const fs::path temporary = edit_dir / (saved.name + ".v" + std::to_string(version));
    const fs::path target = import_dir / saved.name;
    if (!CreateFile(temporary, saved.original)) {
      counts.errors.push_back(Error("write " + temporary.string()));
      break;
    }
    ledger.Add(saved);
    ++counts.saves;
    for (;;) {
      if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        ++counts.over_message;
        const std::optional<std::size_t> replaced = ledger.FindOriginal(ReadWholeFile(temporary));
        if (replaced.has_value()) {
          ledger.Superseded(*replaced);
        } else {
          counts.errors.push_back("the file saved over " + target.string() + " was no version");
        }
        if (unlink(temporary.c_str()) != 0) {
          counts.errors.push_back(Error("remove " + temporary.string()));
        }
        break;
      }
      if (errno != ENOENT) {
        counts.errors.push_back(Error("exchange " + target.string()));
        break;
      }
      if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        ++counts.fresh_name;
        break;
      }
      if (errno != EEXIST) {
        counts.errors.push_back(Error("rename to " + target.string()));
        break;
      }
    }
    if (!counts.errors.empty()) {
      break;
    }
    Jitter(random, 300us);
  }
}

TEST(RaceRounds, ReplaceByRenameLosesNoVersionSavedLast) {
  std::mt19937 random(TestSeed());
  const std::vector<Kind> pattern{Kind::kConvert, Kind::kConvert, Kind::kMarked, Kind::kLocal};
  constexpr int kMessages = 240;
  RoundBudget budget(kMaxRounds, kBudget);
  Totals totals;
  EditorCounts editor_totals;
  while (budget.Another()) {
    const TempDir root("mailmend-race-edit");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = SubDir(root, "out");
    const fs::path edits = SubDir(root, "edit");
    Ledger ledger;
    std::vector<Kind> kinds;
    for (int number = 1; number <= kMessages; ++number) {
      const Kind kind = pattern[static_cast<std::size_t>(number - 1) % pattern.size()];
      kinds.push_back(kind);
      const Message first = EditedVersion(kind, number, 0, random);
      ledger.Add(first);
      ASSERT_TRUE(CreateFile(import / first.name, first.original));
    }
    EditorCounts counts;
    Child run(Mailmend(import, output, {}));
    ASSERT_TRUE(run.Started());
    {
      const std::jthread editor(Edit, std::cref(import), std::cref(edits), std::cref(kinds),
                                static_cast<std::uint32_t>(random()), std::ref(ledger),
                                std::ref(counts));
      NoteRacedRun(run.Wait(60s), totals);
    }
    ASSERT_TRUE(counts.errors.empty()) << "the editor failed: " << counts.errors.front();
    ExpectCleanRun(import, output);
    totals.Add(ledger.Count(import, output), budget.rounds());
    editor_totals.saves += counts.saves;
    editor_totals.over_message += counts.over_message;
    editor_totals.fresh_name += counts.fresh_name;
  }
  std::ostringstream figure;
  figure << "replace-by-rename: " << budget.rounds() << " rounds, " << totals.versions
         << " versions (" << editor_totals.saves << " saved during the runs, "
         << editor_totals.over_message << " over a message, " << editor_totals.fresh_name
         << " under a name already moved): " << totals.lost << " lost, " << totals.doubled
         << " doubled, " << totals.strays << " stray files; " << totals.troubled_runs
         << " raced runs ended with a fault; " << budget.Seconds() << " s";
  Figure("replace_by_rename", figure.str());
  EXPECT_EQ(totals.lost, 0u) << totals.Faults();
  EXPECT_EQ(totals.doubled, 0u) << totals.Faults();
  EXPECT_EQ(totals.strays, 0u) << totals.Faults();
}

// ---------------------------------------------------------------------------------------
// b. A board that writes a message's header, and its body about 2 ms later.

struct BoardCounts {
  int written = 0;
  int held_open = 0;  // written through one open, held across the pause
  int reopened = 0;   // closed after the header, opened again to append the body
  int too_late = 0;   // the reopen found the name gone: moved with its header only, before
                      // the body came; not the program's doing
  std::vector<std::string> errors;
};

// A file that the board writes while the run goes on: created empty before the run, its
// header written when the run opens the file listed just before it, so that the run comes
// to it within the pause before its body.
struct BoardFile {
  Message message;
  bool reopen = false;  // closed after the header and opened again for the body
  bool whole = false;   // its body reached the file
};

// Waits for the run to open each trigger name (inotify on the import directory) and then
// writes its board file: the first three lines, a pause of about 2 ms, the rest.
void Board(const std::stop_token& stop, int events, const fs::path& import_dir,
           std::map<std::string, BoardFile*> triggers, std::uint32_t seed, BoardCounts& counts) {
  std::mt19937 random(seed);
  alignas(inotify_event) char buffer[16384];
  // A run may end before the board has come to every name it opened: the board still writes
  // what those opens called for, and stops once no open is left to answer.
  while (!triggers.empty()) {
    pollfd ready{events, POLLIN, 0};
    if (poll(&ready, 1, 5) <= 0) {
      if (stop.stop_requested()) {
        break;
      }
      continue;
    }
    const ssize_t got = read(events, buffer, sizeof buffer);
    std::vector<BoardFile*> due;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) {
        continue;
      }
      if (const auto found = triggers.find(event->name); found != triggers.end()) {
        due.push_back(found->second);
        triggers.erase(found);
      }
    }
    for (BoardFile* file : due) {
      const std::string& bytes = file->message.original;
      const std::string_view header = FirstThreeLines(bytes);
      const std::string_view body = std::string_view(bytes).substr(header.size());
      const fs::path path = import_dir / file->message.name;
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        continue;  // the empty file was taken as it was; it stays empty
      }
      if (fd < 0 || !WriteFully(fd, header) || (file->reopen && close(fd) != 0)) {
        counts.errors.push_back(Error("write the header of " + path.string()));
        return;
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(1500, 2500)(random)));
      if (file->reopen) {
        ++counts.reopened;
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
          ++counts.too_late;
          continue;
        }
      } else {
        ++counts.held_open;
      }
      if (fd < 0 || !WriteFully(fd, body) || close(fd) != 0) {
        counts.errors.push_back(Error("append the body of " + path.string()));
        return;
      }
      file->whole = true;
      ++counts.written;
    }
  }
}

TEST(RaceRounds, SlowWriterLosesNoBody) {
  std::mt19937 random(TestSeed());
  RoundBudget budget(kMaxRounds, kBudget);
  Totals totals;
  BoardCounts board_totals;
  std::size_t header_only = 0;  // exports of the header alone whose body is nowhere
  std::size_t header_only_reopened = 0;
  std::size_t headers_seen = 0;  // board files that the raced run found with the header only
  while (budget.Another()) {
    const TempDir root("mailmend-race-append");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = SubDir(root, "out");
    const std::vector<Message> messages =
        MakeMessages(400, {Kind::kConvert, Kind::kConvert, Kind::kMarked, Kind::kLocal});
    WriteMessages(messages, import);
    // Every eighth message in the listing's order that the run would move is the board's,
    // still empty; the run lists the names in that order.
    std::map<std::string, const Message*> by_name;
    for (const Message& message : messages) {
      by_name[message.name] = &message;
    }
    const std::vector<std::string> order = ListingOrder(import);
    std::vector<BoardFile> board;
    board.reserve(order.size());
    std::map<std::string, BoardFile*> triggers;
    for (std::size_t at = 1; at < order.size(); ++at) {
      const Message& message = *by_name.at(order[at]);
      if (at % 8 != 0 || message.kind == Kind::kLocal) {
        continue;
      }
      board.push_back({message, board.size() % 2 == 1, false});
      triggers[order[at - 1]] = &board.back();
      ASSERT_EQ(truncate((import / message.name).c_str(), 0), 0);
    }
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0) << Error("inotify");
    ASSERT_GE(inotify_add_watch(events, import.c_str(), IN_OPEN), 0) << Error("inotify");

    BoardCounts counts;
    Child run(Mailmend(import, output, {}));
    ASSERT_TRUE(run.Started());
    {
      const std::jthread writer(Board, events, std::cref(import), triggers,
                                static_cast<std::uint32_t>(random()), std::ref(counts));
      NoteRacedRun(run.Wait(60s), totals);
    }
    ASSERT_EQ(close(events), 0);
    ASSERT_TRUE(counts.errors.empty()) << "the board failed: " << counts.errors.front();
    board_totals.written += counts.written;
    board_totals.held_open += counts.held_open;
    board_totals.reopened += counts.reopened;
    board_totals.too_late += counts.too_late;

    Ledger ledger;
    std::map<std::string, bool> header_exports;  // -> reopened for the body
    std::set<std::string> board_names;
    for (const BoardFile& file : board) {
      board_names.insert(file.message.name);
      Message headed = file.message;
      headed.original = std::string(FirstThreeLines(file.message.original));
      headed.exported = std::string(FirstThreeLines(*file.message.exported));
      if (file.whole) {
        ledger.Add(file.message);
        header_exports[*headed.exported] = file.reopen;
      } else {
        // Its body never reached the file: the header alone is the message.
        ledger.Add(headed);
      }
    }
    for (const Message& message : messages) {
      if (!board_names.contains(message.name)) {
        ledger.Add(message);
      }
    }
    // An export of a header whose body was written: the body went nowhere, or the export
    // was taken before the body came and is still there beside the whole message.
    for (const auto& [name, entry] : Inventory(output)) {
      headers_seen += header_exports.contains(entry.bytes) ? 1u : 0u;
    }
    ExpectCleanRun(import, output);
    for (const auto& [name, entry] : Inventory(output)) {
      if (const auto found = header_exports.find(entry.bytes); found != header_exports.end()) {
        ++header_only;
        header_only_reopened += found->second ? 1u : 0u;
      }
    }
    totals.Add(ledger.Count(import, output), budget.rounds());
  }
  std::ostringstream figure;
  figure << "append by a slow writer: " << budget.rounds() << " rounds, " << board_totals.written
         << " messages written in two steps during the runs (" << board_totals.held_open
         << " held open, " << board_totals.reopened << " reopened, " << board_totals.too_late
         << " of those moved before their body came; " << headers_seen
         << " exported by the raced run with the header only), " << totals.versions
         << " messages in all: " << totals.lost << " lost, " << header_only
         << " exported with the header only (" << header_only - header_only_reopened
         << " held open, " << header_only_reopened << " reopened), " << totals.doubled
         << " doubled, " << totals.strays << " stray files; " << totals.troubled_runs
         << " raced runs ended with a fault; " << budget.Seconds() << " s";
  Figure("append_by_slow_writer", figure.str());
  EXPECT_EQ(totals.lost, 0u) << totals.Faults();
  EXPECT_EQ(header_only, 0u) << totals.Faults();
  EXPECT_EQ(totals.doubled, 0u) << totals.Faults();
  EXPECT_EQ(totals.strays, 0u) << totals.Faults();
}

// ---------------------------------------------------------------------------------------
// c. The import or output directory swapped for a symlink to a third directory.

struct SwapCounts {
  int swaps = 0;
  std::vector<std::string> errors;
};

// Once the run has begun (it has published an export: its directories are open by then),
// renames the import or the output directory away and puts a
// symlink to `victim` in its place, then puts it back, again and again until told to stop.
// Everything is back in place when it returns.
void Swap(const std::stop_token& stop, const fs::path& import_dir, const fs::path& output_dir,
          const fs::path& away, const fs::path& victim, std::uint32_t seed, SwapCounts& counts) {
  std::mt19937 random(seed);
  const auto published = [&] {
    const std::map<std::string, Entry> entries = Inventory(output_dir);
    return std::any_of(entries.begin(), entries.end(),
                       [](const auto& entry) { return entry.first.starts_with("-"); });
  };
  while (!stop.stop_requested() && !published()) {
    std::this_thread::sleep_for(100us);
  }
  while (!stop.stop_requested()) {
    const fs::path& target = random() % 2 == 0 ? import_dir : output_dir;
    const fs::path aside = away / target.filename();
    if (rename(target.c_str(), aside.c_str()) != 0) {
      counts.errors.push_back(Error("rename " + target.string()));
      return;
    }
    if (symlink(victim.c_str(), target.c_str()) != 0) {
      counts.errors.push_back(Error("symlink " + target.string()));
    }
    ++counts.swaps;
    Jitter(random, 2000us);
    if (unlink(target.c_str()) != 0 || rename(aside.c_str(), target.c_str()) != 0) {
      counts.errors.push_back(Error("put back " + target.string()));
      return;
    }
    Jitter(random, 2000us);
  }
}

TEST(RaceRounds, DirectorySwapTouchesNothingOutsideAndLosesNoMessage) {
  std::mt19937 random(TestSeed());
  RoundBudget budget(kMaxRounds, kBudget);
  Totals totals;
  int swaps = 0;
  std::size_t victim_files = 0, deleted = 0, changed = 0, created = 0, foreign = 0;
  std::vector<std::string> outside;
  const auto note_outside = [&](const std::string& text) {
    if (outside.size() < 20) {
      outside.push_back("round " + std::to_string(budget.rounds()) + ": " + text);
    }
  };
  while (budget.Another()) {
    const TempDir root("mailmend-race-dirs");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = SubDir(root, "out");
    const fs::path away = SubDir(root, "away");
    const fs::path victim = SubDir(root, "victim");
    const std::vector<Message> messages =
        MakeMessages(300, {Kind::kConvert, Kind::kConvert, Kind::kMarked, Kind::kLocal});
    WriteMessages(messages, import);
    // Another directory with files of the same names that read as messages to move, and
    // names a run might make there.
    std::set<std::string> victim_bytes;
    for (const Message& message : messages) {
      const Message other = Tagged(message, "This file belongs to another directory.\r\n");
      ASSERT_TRUE(CreateFile(victim / message.name, other.original));
      victim_bytes.insert(other.original);
      if (other.exported.has_value()) {
        victim_bytes.insert(*other.exported);
      }
    }
    const std::map<std::string, Entry> before = Inventory(victim);
    victim_files += before.size();

    SwapCounts counts;
    Child run(Mailmend(import, output, {}));
    ASSERT_TRUE(run.Started());
    {
      const std::jthread swapper(Swap, std::cref(import), std::cref(output), std::cref(away),
                                 std::cref(victim), static_cast<std::uint32_t>(random()),
                                 std::ref(counts));
      NoteRacedRun(run.Wait(60s), totals);
    }
    ASSERT_TRUE(counts.errors.empty()) << "the swapper failed: " << counts.errors.front();
    swaps += counts.swaps;

    const std::map<std::string, Entry> after = Inventory(victim);
    for (const auto& [name, entry] : before) {
      const auto now = after.find(name);
      if (now == after.end()) {
        ++deleted;
        note_outside("deleted " + (victim / name).string());
      } else if (now->second.bytes != entry.bytes || now->second.inode != entry.inode ||
                 now->second.modified_ns != entry.modified_ns || now->second.mode != entry.mode ||
                 now->second.owner != entry.owner) {
        ++changed;
        note_outside("changed " + (victim / name).string());
      }
    }
    for (const auto& [name, entry] : after) {
      if (!before.contains(name)) {
        ++created;
        note_outside("created " + (victim / name).string());
      }
    }
    ExpectCleanRun(import, output);
    for (const auto& [name, entry] : Inventory(output)) {
      if (victim_bytes.contains(entry.bytes)) {
        ++foreign;
        note_outside("exported the other directory's file as " + (output / name).string());
      }
    }
    Ledger ledger;
    for (const Message& message : messages) {
      ledger.Add(message);
    }
    totals.Add(ledger.Count(import, output), budget.rounds());
  }
  std::ostringstream figure;
  figure << "directory swap: " << budget.rounds() << " rounds, " << swaps << " swaps, "
         << totals.versions << " messages, " << victim_files
         << " files outside: " << deleted + changed << " deleted or changed outside (" << deleted
         << " deleted), " << created << " created outside, " << foreign
         << " exports of a file outside, " << totals.lost << " lost, " << totals.doubled
         << " doubled, " << totals.strays << " stray files; " << totals.troubled_runs
         << " raced runs ended with a fault; " << budget.Seconds() << " s";
  Figure("directory_swap", figure.str());
  std::string places;
  for (const std::string& text : outside) {
    places += "\n  " + text;
  }
  EXPECT_EQ(deleted, 0u) << places;
  EXPECT_EQ(changed, 0u) << places;
  EXPECT_EQ(created, 0u) << places;
  EXPECT_EQ(foreign, 0u) << places;
  EXPECT_EQ(totals.lost, 0u) << totals.Faults();
  EXPECT_EQ(totals.doubled, 0u) << totals.Faults();
  EXPECT_EQ(totals.strays, 0u) << totals.Faults();
}

// ---------------------------------------------------------------------------------------
// d. A message swapped for a symlink to a secret file.

struct ToggleCounts {
  int exchanges = 0;
  std::vector<std::string> errors;
};

// Flips each name in `names` between the message and a symlink to the secret, by exchanging
// it with its counterpart in `stash`, round and round until told to stop or until every
// name is gone. The message itself is never destroyed: it sits in `stash` while the symlink
// has its name.
void Toggle(const std::stop_token& stop, const fs::path& import_dir, const fs::path& stash,
            std::vector<std::string> names, std::uint32_t seed, ToggleCounts& counts) {
  std::mt19937 random(seed);
  while (!stop.stop_requested() && !names.empty()) {
    std::shuffle(names.begin(), names.end(), random);
    for (std::size_t i = 0; i < names.size() && !stop.stop_requested();) {
      const fs::path here = import_dir / names[i];
      const fs::path there = stash / names[i];
      if (renameat2(AT_FDCWD, there.c_str(), AT_FDCWD, here.c_str(), RENAME_EXCHANGE) == 0) {
        ++counts.exchanges;
        ++i;
      } else if (errno == ENOENT) {
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));  // moved: done with it
      } else {
        counts.errors.push_back(Error("exchange " + here.string()));
        return;
      }
    }
  }
}

// After the race: each message is back under its own name, unless the run took it.
void PutBack(const fs::path& import_dir, const fs::path& stash,
             const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const fs::path here = import_dir / name;
    const fs::path there = stash / name;
    struct stat stashed {};
    if (lstat(there.c_str(), &stashed) != 0 || !S_ISREG(stashed.st_mode)) {
      continue;  // the message has its name
    }
    if (renameat2(AT_FDCWD, there.c_str(), AT_FDCWD, here.c_str(), RENAME_EXCHANGE) != 0) {
      // The symlink's name was removed by the run: the message gets its name again.
      EXPECT_EQ(errno, ENOENT) << here;
      EXPECT_EQ(rename(there.c_str(), here.c_str()), 0) << here;
    }
  }
}

TEST(RaceRounds, SymlinkSwapOfAMessagePublishesNoSymlinkAndNoSecret) {
  std::mt19937 random(TestSeed());
  RoundBudget budget(kMaxRounds, kBudget);
  Totals totals;
  int exchanges = 0;
  std::size_t moved_kinds = 0, symlinks = 0, leaks = 0, secret_touched = 0;
  std::vector<std::string> faults;
  const auto note = [&](const std::string& text) {
    if (faults.size() < 20) {
      faults.push_back("round " + std::to_string(budget.rounds()) + ": " + text);
    }
  };
  const std::string secret_text = "Only for the board's owner: the password is swordfish.\r\n";
  while (budget.Another()) {
    const TempDir root("mailmend-race-symlink");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = SubDir(root, "out");
    const fs::path stash = SubDir(root, "stash");
    const fs::path secret = SubDir(root, "private") / "secret.txt";
    ASSERT_TRUE(CreateFile(secret, secret_text, 0600));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::vector<Message> messages =
        MakeMessages(200, {Kind::kMarked, Kind::kMarked, Kind::kConvert, Kind::kLocal});
    WriteMessages(messages, import);
    std::vector<std::string> names;
    for (const Message& message : messages) {
      if (message.kind != Kind::kLocal) {
        ASSERT_EQ(symlink(secret.c_str(), (stash / message.name).c_str()), 0);
        names.push_back(message.name);
      }
    }
    moved_kinds += names.size();

    ToggleCounts counts;
    Child run(Mailmend(import, output, {}));
    ASSERT_TRUE(run.Started());
    {
      const std::jthread toggler(Toggle, std::cref(import), std::cref(stash), names,
                                 static_cast<std::uint32_t>(random()), std::ref(counts));
      NoteRacedRun(run.Wait(60s), totals);
    }
    ASSERT_TRUE(counts.errors.empty()) << "the toggler failed: " << counts.errors.front();
    exchanges += counts.exchanges;

    PutBack(import, stash, names);
    ExpectCleanRun(import, output);
    // What the gateway would mail out: a symlink export stays after the second run too.
    for (const auto& [name, entry] : Inventory(output)) {
      if (entry.symlink) {
        ++symlinks;
        note("the export " + (output / name).string() + " is a symlink");
      } else if (entry.bytes.find(secret_text) != std::string::npos) {
        ++leaks;
        note("the export " + (output / name).string() + " holds the secret");
      }
    }
    const Entry kept = Inventory(secret.parent_path())["secret.txt"];
    if (kept.bytes != secret_text || kept.mode != 0600 || kept.links != 1) {
      ++secret_touched;
      note("the secret file was changed or linked");
    }
    Ledger ledger;
    for (const Message& message : messages) {
      ledger.Add(message);
    }
    Ledger::Tally tally = ledger.Count(import, output);
    std::erase_if(tally.strays,
                  [](const std::string& text) { return text.ends_with("(a symlink)"); });
    totals.Add(tally, budget.rounds());
  }
  std::ostringstream figure;
  figure << "symlink swap of a message: " << budget.rounds() << " rounds, " << moved_kinds
         << " messages to move, " << exchanges << " swaps: " << symlinks << " exports that are "
         << "symlinks, " << leaks << " exports holding the secret, " << secret_touched
         << " rounds with the secret changed, " << totals.lost << " lost, " << totals.doubled
         << " doubled, " << totals.strays << " stray files; " << totals.troubled_runs
         << " raced runs ended with a fault; " << budget.Seconds() << " s";
  Figure("symlink_swap", figure.str());
  std::string places;
  for (const std::string& text : faults) {
    places += "\n  " + text;
  }
  EXPECT_EQ(symlinks, 0u) << places;
  EXPECT_EQ(leaks, 0u) << places;
  EXPECT_EQ(secret_touched, 0u) << places;
  EXPECT_EQ(totals.lost, 0u) << totals.Faults();
  EXPECT_EQ(totals.doubled, 0u) << totals.Faults();
  EXPECT_EQ(totals.strays, 0u) << totals.Faults();
}

// ---------------------------------------------------------------------------------------
// e. A gateway that collects each export as soon as it appears, opening it for reading and
//    writing to lock it (as many DOS gateways do), and takes it into its spool.

struct GatewayCounts {
  int collected = 0;   // exports taken into the spool
  int renamed = 0;     // of those, moved into the spool by a rename: the very file
  int taken_back = 0;  // gone before the gateway could open them
  int gone_held = 0;   // their name gone while the gateway held them: copied as held
  std::string error;
};

// How the gateway locks an export: DOS gateways differ.
enum class GatewayLock { kFlock, kRecord, kBoth };

// An export that the gateway holds open, until it has its locks.
struct HeldExport {
  std::string name;
  int fd = -1;
  GatewayLock lock = GatewayLock::kFlock;
  bool rename_it = false;  // moved into the spool, or copied there and removed
  bool flocked = false;
};

// Opens the export `name` of `output_dir` for reading and writing, as soon as it is told of;
// none when it is gone already.
std::optional<HeldExport> OpenExport(const fs::path& output_dir, const std::string& name,
                                     std::mt19937& random, GatewayCounts& counts) {
  const fs::path path = output_dir / name;
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ++counts.taken_back;
    } else {
      counts.error = Error("open " + path.string());
    }
    return std::nullopt;
  }
  HeldExport held;
  held.name = name;
  held.fd = fd;
  held.lock = static_cast<GatewayLock>(random() % 3);
  held.rename_it = random() % 2 == 0;
  return held;
}

// Takes the locks of `held` without waiting; false while somebody else holds one.
bool TryLock(HeldExport& held, GatewayCounts& counts) {
  if (held.lock != GatewayLock::kRecord && !held.flocked) {
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        counts.error = Error("flock " + held.name);
      }
      return false;
    }
    held.flocked = true;
  }
  if (held.lock != GatewayLock::kFlock) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(held.fd, F_SETLK, &whole) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        counts.error = Error("lock " + held.name);
      }
      return false;
    }
  }
  return true;
}

// Takes the locked export `held` into `spool` under a name of its own: renames it there, or
// copies what it holds and removes its name. A name that is gone by then leaves the gateway
// with what it holds: that is copied.
void CollectExport(const fs::path& output_dir, const fs::path& spool, const HeldExport& held,
                   GatewayCounts& counts) {
  const fs::path path = output_dir / held.name;
  const fs::path copy = spool / (std::to_string(counts.collected) + "_" + held.name);
  bool copied = false;
  if (held.rename_it) {
    if (rename(path.c_str(), copy.c_str()) == 0) {
      ++counts.renamed;
      copied = true;
    } else if (errno == ENOENT) {
      ++counts.gone_held;
    } else {
      counts.error = Error("rename " + path.string());
      return;
    }
  }
  if (!copied) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = pread(held.fd, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        counts.error = Error("read " + path.string());
        return;
      }
      if (got == 0) {
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    if (!CreateFile(copy, bytes)) {
      counts.error = Error("write " + copy.string());
      return;
    }
    if (!held.rename_it && unlink(path.c_str()) != 0) {
      if (errno != ENOENT) {
        counts.error = Error("remove " + path.string());
        return;
      }
      ++counts.gone_held;
    }
  }
  ++counts.collected;
}

// The gateway's process: opens every "-" name that `events` (inotify on the output
// directory) tells of at once, and collects each as soon as it has its locks, until `stop`
// is readable and everything told of is collected; then writes its counts to `report`.
[[noreturn]] void RunGateway(int events, int stop, int report, const fs::path& output_dir,
                             const fs::path& spool, std::uint32_t seed) {
  std::mt19937 random(seed);
  GatewayCounts counts;
  std::vector<HeldExport> held;
  alignas(inotify_event) char buffer[16384];
  bool stopping = false;
  while (counts.error.empty()) {
    pollfd ready[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
    // While an export waits for its lock, the gateway tries again every millisecond.
    if (poll(ready, 2, held.empty() ? -1 : 1) < 0 && errno != EINTR) {
      counts.error = Error("poll");
      break;
    }
    stopping = stopping || (ready[1].revents & (POLLIN | POLLHUP)) != 0;
    const ssize_t got = read(events, buffer, sizeof buffer);
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      counts.error = Error("read the events");
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::vector<std::string> names;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Too many at once: whatever is there now.
        for (const auto& [name, entry] : Inventory(output_dir)) {
          if (name.starts_with("-")) {
            names.push_back(name);
          }
        }
      } else if (event->len > 0 && event->name[0] == '-') {
        names.emplace_back(event->name);
      }
      for (const std::string& name : names) {
        if (std::optional<HeldExport> opened = OpenExport(output_dir, name, random, counts)) {
          held.push_back(std::move(*opened));
        }
      }
    }
    for (auto it = held.begin(); it != held.end() && counts.error.empty();) {
      if (!TryLock(*it, counts)) {
        ++it;
        continue;
      }
      CollectExport(output_dir, spool, *it, counts);
      platform::Ignore(close(it->fd), "collected; the locks go with the descriptor");
      it = held.erase(it);
    }
    if (stopping && got <= 0 && held.empty()) {
      break;  // everything told of is collected
    }
  }
  std::ostringstream text;
  text << counts.collected << " " << counts.renamed << " " << counts.taken_back << " "
       << counts.gone_held << " " << counts.error;
  _exit(WriteFully(report, text.str()) ? 0 : 1);
}

// The gateway, in a process of its own, for the time of one raced run.
class Gateway {
 public:
  Gateway(const fs::path& output_dir, const fs::path& spool, std::uint32_t seed) {
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int stop[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (events < 0 || inotify_add_watch(events, output_dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        pipe2(stop, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
      error_ = Error("set up the gateway");
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      platform::Ignore(close(stop[1]), "the gateway only reads its stop");
      platform::Ignore(close(report[0]), "the gateway only writes its report");
      RunGateway(events, stop[0], report[1], output_dir, spool, seed);
    }
    platform::Ignore(close(events), "the gateway's own copy watches on");
    platform::Ignore(close(stop[0]), "only the gateway reads it");
    platform::Ignore(close(report[1]), "only the gateway writes it");
    stop_ = stop[1];
    report_ = report[0];
    if (pid_ < 0) {
      error_ = Error("fork the gateway");
    }
  }
  ~Gateway() {
    if (pid_ > 0 && !reaped_) {
      platform::Ignore(kill(pid_, SIGKILL), "a gateway that is gone already needs no signal");
      int ignored = 0;
      platform::Ignore(waitpid(pid_, &ignored, 0), "the gateway is only cleared away");
    }
    for (const int fd : {stop_, report_}) {
      if (fd >= 0) {
        platform::Ignore(close(fd), "the round is over");
      }
    }
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool Started() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // Tells the gateway to collect what it was told of and end; its counts.
  GatewayCounts Stop() {
    GatewayCounts counts;
    platform::Ignore(close(stop_), "the end of the pipe is the gateway's stop");
    stop_ = -1;
    std::string text;
    char buffer[256];
    for (;;) {
      pollfd ready{report_, POLLIN, 0};
      // A safety net only: the gateway ends as soon as it has collected what it was told of.
      const int polled = poll(&ready, 1, 60'000);
      if (polled < 0 && errno == EINTR) {
        continue;
      }
      if (polled <= 0) {
        counts.error = "the gateway did not end";
        return counts;
      }
      const ssize_t got = read(report_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    std::istringstream fields(text);
    if (!(fields >> counts.collected >> counts.renamed >> counts.taken_back >> counts.gone_held) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      counts.error = "the gateway ended without its counts: \"" + text + "\"";
      return counts;
    }
    std::getline(fields >> std::ws, counts.error);
    return counts;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
  bool reaped_ = false;
  std::string error_;
};

// The files of `spool` that are one file with a message of `import_dir`: whatever the
// gateway does to its copy would change the board's message. Each is counted once, in
// `shared`.
void NoteSharedInodes(const fs::path& spool, const fs::path& import_dir,
                      std::set<std::string>& shared, Totals& totals, int round) {
  std::map<std::pair<dev_t, ino_t>, std::string> messages;
  for (const auto& [name, entry] : Inventory(import_dir)) {
    if (entry.regular) {
      messages[{entry.device, entry.inode}] = name;
    }
  }
  for (const auto& [name, entry] : Inventory(spool)) {
    const auto found = messages.find({entry.device, entry.inode});
    if (entry.regular && found != messages.end() && shared.insert(name).second) {
      totals.Keep("round " + std::to_string(round) + ": the spool's " + name + " is " +
                  (import_dir / found->second).string() + " (" + std::to_string(entry.links) +
                  " links)");
    }
  }
}

// Whether `program` is found on the PATH.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

TEST(RaceRounds, AReadWriteGatewayGetsEveryMessageOnce) {
  std::mt19937 random(TestSeed());
  RoundBudget budget(kMaxRounds, kBudget);
  Totals totals;
  GatewayCounts gateway_totals;
  std::size_t unchanged = 0;
  std::size_t shared_inodes = 0;
  // Every other raced run may queue no signal (ulimit -i 0): its lease breaks come as plain
  // SIGIO.
  const bool can_limit = OnPath("prlimit");
  int no_queue_runs = 0;
  int killed_runs = 0;
  while (budget.Another()) {
    const TempDir root("mailmend-race-gateway");
    ASSERT_FALSE(root.path().empty());
    const fs::path import = SubDir(root, "in");
    const fs::path output = SubDir(root, "out");
    const fs::path spool = SubDir(root, "spool");
    // Messages moved unchanged above all, since the gateway's open touches nothing else of
    // the board's; rewritten ones, and some that stay.
    const std::vector<Message> messages =
        MakeMessages(300, {Kind::kMarked, Kind::kConvert, Kind::kMarked, Kind::kLocal});
    WriteMessages(messages, import);
    for (const Message& message : messages) {
      unchanged += message.kind == Kind::kMarked ? 1u : 0u;
    }

    std::set<std::string> shared;
    GatewayCounts counts;
    {
      Gateway gateway(output, spool, static_cast<std::uint32_t>(random()));
      ASSERT_TRUE(gateway.Started()) << gateway.error();
      std::vector<std::string> argv = Mailmend(import, output, {});
      if (can_limit && budget.rounds() % 2 == 0) {
        argv.insert(argv.begin(), {"prlimit", "--sigpending=0", "--"});
        ++no_queue_runs;
      }
      Child run(argv);
      ASSERT_TRUE(run.Started());
      const Ended ended = run.Wait(60s);
      NoteRacedRun(ended, totals);
      killed_runs += ended.exited ? 0 : 1;
      counts = gateway.Stop();
    }
    ASSERT_TRUE(counts.error.empty()) << "the gateway failed: " << counts.error;
    gateway_totals.collected += counts.collected;
    gateway_totals.renamed += counts.renamed;
    gateway_totals.taken_back += counts.taken_back;
    gateway_totals.gone_held += counts.gone_held;
    NoteSharedInodes(spool, import, shared, totals, budget.rounds());
    ExpectCleanRun(import, output);
    NoteSharedInodes(spool, import, shared, totals, budget.rounds());
    shared_inodes += shared.size();
    Ledger ledger;
    for (const Message& message : messages) {
      ledger.Add(message);
    }
    totals.Add(ledger.Count(import, output, {spool}), budget.rounds());
  }
  std::ostringstream figure;
  figure << "read-write gateway: " << budget.rounds() << " rounds, " << totals.versions
         << " messages: " << totals.doubled << " doubled, " << totals.lost << " lost (" << unchanged
         << " moved unchanged, " << totals.doubled_unchanged << " of them doubled; "
         << gateway_totals.collected << " exports collected during the runs, "
         << gateway_totals.renamed << " renamed into the spool, " << gateway_totals.gone_held
         << " gone while the gateway held them, " << gateway_totals.taken_back
         << " gone before it opened them); " << shared_inodes
         << " spool files one file with a message of the import directory, " << totals.strays
         << " stray files; " << totals.troubled_runs << " raced runs ended with a fault, "
         << killed_runs << " by a signal (" << no_queue_runs
         << " raced runs could queue no signal); " << budget.Seconds() << " s";
  Figure("read_write_gateway", figure.str());
  EXPECT_EQ(killed_runs, 0) << "a raced run was killed: see the note above";
  EXPECT_EQ(totals.doubled, 0u) << totals.Faults();
  EXPECT_EQ(totals.lost, 0u) << totals.Faults();
  EXPECT_EQ(shared_inodes, 0u) << totals.Faults();
  EXPECT_EQ(totals.strays, 0u) << totals.Faults();
}

}  // namespace
}  // namespace mailmend::system_test
