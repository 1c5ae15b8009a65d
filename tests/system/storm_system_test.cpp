// Kill storms: several instances of the real program started at once on the same
// directories, each killed with SIGKILL at a moment of its own, for a few rounds, while a
// gateway collects the exports as a real one does; then complete runs until nothing is left
// to do. Every message to be moved must have reached the gateway (or still wait under a "-"
// name) exactly once, complete, and be gone from its directory; every other message must
// stay as it was; and nothing may be left in the work directories or outside the test's
// own. The program is known by its command line and its directories alone, so the verdict
// holds whatever way it keeps its moves safe. MAILMEND_STORM_TRIALS sets the trials of each
// configuration; MAILMEND_TEST_SEED repeats a seed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message_dir.h"
#include "platform/ignore.h"
#include "race_support.h"
#include "stops_support.h"
#include "test_seed.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

// Small enough that every configuration's default trials together take about a minute under
// the sanitizers; MAILMEND_STORM_TRIALS asks for more.
constexpr int kDefaultTrials = 5;
// Rounds of kills in a trial, before the complete runs.
constexpr int kRounds = 3;
// Messages of each import or strip directory; a few of those to be moved are large enough that
// a kill can land while they are copied.
constexpr int kMessages = 240;
constexpr std::size_t kLargeBody = 1'000'000;
bool Large(int number) {
  return number % 80 == 20 || number % 80 == 41;
}
// A kill comes at most this long after its instance's start: about twice what one instance
// alone takes over the corpus (under AddressSanitizer about as long, and the instances of a
// round share the work), so the kills fall anywhere from the start-up to the end of the work,
// and some after it.
constexpr std::chrono::microseconds kLongestWait = 150ms;
// Complete runs of every feed, one pass after another, until a pass in which no run moved
// anything: a program that finishes what killed runs left needs two.
constexpr int kMostCompletePasses = 4;
// A complete run that takes longer is stuck.
constexpr std::chrono::seconds kCompleteRunLimit = 120s;

int StormTrials() {
  const char* given = std::getenv("MAILMEND_STORM_TRIALS");
  if (given == nullptr || *given == '\0') {
    return kDefaultTrials;
  }
  const std::string_view text(given);
  int trials = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), trials);
  if (error != std::errc() || end != text.data() + text.size() || trials < 1) {
    ADD_FAILURE() << "MAILMEND_STORM_TRIALS=" << text
                  << " is not a number of trials (a whole number from 1); " << kDefaultTrials
                  << " are run";
    return kDefaultTrials;
  }
  return trials;
}

enum class Course { kConversion, kStrip };

struct Row {
  const char* name;   // of the test
  const char* shown;  // in the figure line
  Course course;
  int instances;  // started at once, per feed and wave
  int feeds;      // import directories that feed the one output directory
  bool output_on_tmpfs;
};

const Row kRows[] = {
    {"Conversion2", "conversion, 2 instances", Course::kConversion, 2, 1, false},
    {"Conversion4", "conversion, 4 instances", Course::kConversion, 4, 1, false},
    {"Conversion8", "conversion, 8 instances", Course::kConversion, 8, 1, false},
    {"Strip3", "strip, 3 instances", Course::kStrip, 3, 1, false},
    {"Strip8", "strip, 8 instances", Course::kStrip, 8, 1, false},
    {"TwoFeeds2", "two feeds into one output, 2 instances of each", Course::kConversion, 2, 2,
     false},
    {"TmpfsOutput4", "conversion, output on tmpfs, 4 instances", Course::kConversion, 4, 1, true},
};

// ---------------------------------------------------------------------------------------
// The messages

std::string StripBody(int number, std::size_t size) {
  std::string body = "\r\n";
  for (int line = 1; body.size() < size; ++line) {
    body += "Line " + std::to_string(line) + " of reply " + std::to_string(number) +
            "\tfrom outside, with blanks at its end  \r\n";
  }
  return body;
}

// A message of the strip directory: a sender line with "INTERNET:" among the first five
// lines is stripped under the "-" name; another sender, or one further down, stays.
Message StripMessage(int number, std::size_t body_size) {
  const std::string address = "sender" + std::to_string(number) + "@example.org";
  const std::string subject = "SUBJECT: Reply " + std::to_string(number) + "\r\n";
  const std::string body = StripBody(number, body_size);
  Message message;
  message.name = MessageName(number);
  switch (number % 4) {
    case 0:
      message.kind = Kind::kConvert;
      message.original = "FROM: INTERNET: " + address + "\r\nTO: SYSOP\r\n" + subject + body;
      message.exported = "FROM: " + address + "\r\nTO: SYSOP\r\n" + subject + body;
      break;
    case 1:
      message.kind = Kind::kConvert;
      message.original = "TO: SYSOP\r\n" + subject + "FROM: INTERNET: " + address + "\r\n" + body;
      message.exported = "TO: SYSOP\r\n" + subject + "FROM: " + address + "\r\n" + body;
      break;
    case 2:
      message.kind = Kind::kLocal;
      message.original = "FROM: SYSOP\r\nTO: Bob Smith\r\n" + subject + body;
      break;
    default:
      message.kind = Kind::kLocal;
      message.original = "TO: SYSOP\r\n" + subject +
                         "X-1: a\r\nX-2: b\r\nX-3: c\r\nFROM: INTERNET: " + address + "\r\n" + body;
      break;
  }
  return message;
}

// One feed's messages; with several feeds each one's are tagged with its label, so that no
// two feeds share an export's bytes while their names (and so their "-" names) clash.
std::vector<Message> Corpus(Course course, const std::string& tag) {
  static const Kind kPattern[] = {Kind::kConvert, Kind::kMarked, Kind::kLocal, Kind::kConvert,
                                  Kind::kConvert};
  std::vector<Message> messages;
  for (int number = 1; number <= kMessages; ++number) {
    const std::size_t body =
        Large(number) ? kLargeBody : 200 + static_cast<std::size_t>(number % 7) * 150;
    Message message = course == Course::kStrip ? StripMessage(number, body)
                                               : MakeMessage(kPattern[number % 5], number, body);
    messages.push_back(tag.empty() ? std::move(message) : Tagged(std::move(message), tag));
  }
  return messages;
}

// ---------------------------------------------------------------------------------------
// The program

// One start of the program; killed and reaped, at the latest, when the object goes.
class Instance {
 public:
  Instance(pid_t pid, fs::path log) : pid_(pid), log_(std::move(log)) {}
  ~Instance() {
    if (pid_ > 0 && !status_.has_value()) {
      Kill();
      int ignored = 0;
      platform::Ignore(waitpid(pid_, &ignored, 0), "the instance is only cleared away");
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Started() const { return pid_ > 0; }
  const fs::path& log() const { return log_; }

  // An instance that ended already is not reaped yet, so its pid is still its own.
  void Kill() { platform::Ignore(kill(pid_, SIGKILL), "one that has ended needs no signal"); }

  // The wait status, once the instance has ended; none when it still ran at the end of
  // `limit`, and was killed then.
  std::optional<int> Reap(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_.has_value()) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = status;
      } else if (got < 0 && errno != EINTR) {
        status_ = -1;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        Kill();
        platform::Ignore(waitpid(pid_, &status, 0), "it was stuck: killed and cleared away");
        status_ = status;
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_;
  fs::path log_;
  std::optional<int> status_;
};

// Starts the program as a sysop's script would, in a current directory and with a TMPDIR of
// the test's own, so that anything it left there would show; standard output and error go
// to a log.
class Launcher {
 public:
  Launcher(fs::path cwd, const fs::path& tmp) : cwd_(std::move(cwd)) {
    environment_.push_back("TMPDIR=" + tmp.string());
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("TMPDIR=")) {
        environment_.emplace_back(*variable);
      }
    }
  }

  std::unique_ptr<Instance> Start(const std::vector<std::string>& words, const fs::path& log) {
    std::vector<std::string> argv_words{MAILMEND_BINARY};
    argv_words.insert(argv_words.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : argv_words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment_) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      return std::make_unique<Instance>(-1, log);
    }
    if (posix_spawnattr_init(&attributes) != 0) {
      platform::Ignore(posix_spawn_file_actions_destroy(&actions), "nothing was started");
      return std::make_unique<Instance>(-1, log);
    }
    // The stop signals at their defaults, none blocked: as from a terminal, whatever the
    // test itself inherited.
    sigset_t defaults;
    sigset_t none;
    const bool ready =
        sigemptyset(&defaults) == 0 && sigaddset(&defaults, SIGINT) == 0 &&
        sigaddset(&defaults, SIGTERM) == 0 && sigaddset(&defaults, SIGHUP) == 0 &&
        sigaddset(&defaults, SIGQUIT) == 0 && sigemptyset(&none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
            0 &&
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0 &&
        posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str()) == 0;
    if (ready && posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid = -1;
    }
    platform::Ignore(posix_spawnattr_destroy(&attributes), "the child has its own copy");
    platform::Ignore(posix_spawn_file_actions_destroy(&actions), "the child has its own copy");
    return std::make_unique<Instance>(ready ? pid : -1, log);
  }

 private:
  fs::path cwd_;
  std::vector<std::string> environment_;
};

// The first lines of what an instance wrote, for a report.
std::string LogStart(const fs::path& log) {
  std::string text = ReadWholeFile(log.string());
  if (text.size() > 400) {
    text = text.substr(0, 400) + "...";
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// The gateway

// Collects exports as a gateway does: lists the names that begin with "-", reads each file
// whole, removes it and keeps what it read. In a thread of its own while the storm goes on.
class Gateway {
 public:
  Gateway(fs::path dir, std::uint32_t seed)
      : dir_(std::move(dir)), random_(seed), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            CollectOnce();
            Jitter(random_, 2ms);
          }
        }) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Ends the collecting thread; what it collected can be read from then on.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void CollectOnce() {
    for (const std::string& name : ListingOrder(dir_)) {
      if (!name.starts_with("-")) {
        continue;
      }
      const fs::path path = dir_ / name;
      const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) {
          troubles_.insert(name + " cannot be opened: " + std::strerror(errno));
        }
        continue;
      }
      struct stat info {};
      std::string bytes;
      bool read_whole = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
      if (!read_whole) {
        troubles_.insert(name + " is not a regular file");
      }
      char buffer[65536];
      while (read_whole) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got < 0) {
          troubles_.insert(name + " cannot be read: " + std::strerror(errno));
          read_whole = false;
        }
        if (got <= 0) {
          break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      platform::Ignore(close(fd), "only read from; a failing close changes nothing read");
      if (!read_whole) {
        continue;
      }
      if (unlink(path.c_str()) != 0) {
        troubles_.insert(name + " cannot be removed: " + std::strerror(errno));
      }
      collected_.push_back({name, std::move(bytes)});
    }
  }

  struct Collected {
    std::string name;
    std::string bytes;
  };
  const std::vector<Collected>& collected() const { return collected_; }
  // What kept the gateway from taking an export: each such name is no complete export.
  const std::set<std::string>& troubles() const { return troubles_; }

 private:
  fs::path dir_;
  std::mt19937 random_;
  std::vector<Collected> collected_;
  std::set<std::string> troubles_;
  std::jthread thread_;  // last: it starts once the rest is there
};

// ---------------------------------------------------------------------------------------
// A trial

// One import (or strip) directory and the command line that runs it.
struct Feed {
  std::string label;
  fs::path scanned;
  fs::path output;  // the strip directory itself for a strip run
  std::vector<std::string> words;
  std::vector<Message> messages;
};

// What went wrong, over every trial of a configuration.
struct Findings {
  int moved = 0;  // messages that had to be moved
  std::vector<std::string> lost;
  std::vector<std::string> doubled;
  std::vector<std::string> partial;  // or unknown: "-" files that are no complete export
  std::vector<std::string> other;
};

// Starts the instances of a round: `instances` per feed at once, a second wave of as many
// half the time, each killed at a moment of its own; then reaps them all. An instance may end
// before its kill: it must then have ended well.
void StormRound(const std::vector<Feed>& feeds, int instances, const std::string& trial, int number,
                const fs::path& logs, Launcher& launcher, std::mt19937& random,
                std::vector<std::string>& problems) {
  const std::string round = trial + ", round " + std::to_string(number);
  struct Planned {
    const Feed* feed;
    std::chrono::microseconds start;
    std::chrono::microseconds kill;
    std::string log;
  };
  const auto moment = [&random](std::chrono::microseconds limit) {
    return std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, limit.count() - 1)(random));
  };
  std::vector<Planned> planned;
  const int waves = random() % 2 == 0 ? 1 : 2;
  for (int wave = 0; wave < waves; ++wave) {
    const std::chrono::microseconds start = wave == 0 ? 0us : moment(kLongestWait);
    for (const Feed& feed : feeds) {
      for (int k = 0; k < instances; ++k) {
        planned.push_back({&feed, start, start + moment(kLongestWait),
                           "round" + std::to_string(number) + "-wave" + std::to_string(wave + 1) +
                               "-" + feed.label + std::to_string(k + 1)});
      }
    }
  }
  // Starts before kills at the same moment, so every kill finds its instance started.
  struct Event {
    std::chrono::microseconds at;
    bool start;
    std::size_t instance;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    events.push_back({planned[i].start, true, i});
    events.push_back({planned[i].kill, false, i});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.at < b.at || (a.at == b.at && a.start && !b.start);
  });
  std::vector<std::unique_ptr<Instance>> running(planned.size());
  const auto begin = std::chrono::steady_clock::now();
  for (const Event& event : events) {
    std::this_thread::sleep_until(begin + event.at);
    if (event.start) {
      running[event.instance] =
          launcher.Start(planned[event.instance].feed->words, logs / planned[event.instance].log);
      if (!running[event.instance]->Started()) {
        problems.push_back(round + ": an instance could not be started");
      }
    } else if (running[event.instance]->Started()) {
      running[event.instance]->Kill();
    }
  }
  for (std::unique_ptr<Instance>& instance : running) {
    if (!instance->Started()) {
      continue;
    }
    const std::optional<int> status = instance->Reap(kCompleteRunLimit);
    if (!status.has_value()) {
      problems.push_back(round + ": an instance did not end after its SIGKILL");
    } else if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) {
      continue;
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      problems.push_back(round + ": an instance that ended before its kill ended with " +
                         (WIFEXITED(*status) ? "status " + std::to_string(WEXITSTATUS(*status))
                                             : "signal " + std::to_string(WTERMSIG(*status))) +
                         ": " + LogStart(instance->log()));
    }
  }
}

// Runs every feed to its end, pass after pass, until a pass in which no run moved anything.
void CompleteRuns(const std::vector<Feed>& feeds, const std::string& trial, const fs::path& logs,
                  Launcher& launcher, std::vector<std::string>& problems) {
  for (int pass = 1; pass <= kMostCompletePasses; ++pass) {
    bool moved = false;
    for (const Feed& feed : feeds) {
      const fs::path log = logs / ("complete" + std::to_string(pass) + "-" + feed.label);
      const std::unique_ptr<Instance> run = launcher.Start(feed.words, log);
      if (!run->Started()) {
        problems.push_back(trial + ": a complete run could not be started");
        return;
      }
      const std::optional<int> status = run->Reap(kCompleteRunLimit);
      if (!status.has_value()) {
        problems.push_back(trial + ": complete run " + std::to_string(pass) + " of feed " +
                           feed.label + " had not ended after " +
                           std::to_string(kCompleteRunLimit.count()) + " s");
        return;
      }
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        problems.push_back(trial + ": complete run " + std::to_string(pass) + " of feed " +
                           feed.label + " ended with wait status " + std::to_string(*status) +
                           ": " + LogStart(log));
      }
      for (const std::string& line : SplitLines(ReadWholeFile(log.string()))) {
        moved = moved || line.starts_with("converted ") || line.starts_with("moved ");
      }
    }
    if (!moved) {
      return;
    }
  }
  problems.push_back(trial + ": the complete runs still moved messages after " +
                     std::to_string(kMostCompletePasses) + " passes");
}

// Every file (hidden ones and those in subdirectories too) under `dir`, as paths relative to
// it.
std::vector<std::string> EverythingUnder(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(dir, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    found.push_back(fs::relative(entry->path(), dir).string());
  }
  if (error) {
    found.push_back("(cannot be listed: " + error.message() + ")");
  }
  return found;
}

// The names directly in `dir`.
std::set<std::string> NamesIn(const fs::path& dir) {
  const std::vector<std::string> names = ListingOrder(dir);
  return {names.begin(), names.end()};
}

// Counts what the gateway collected and what is left in the directories after the complete
// runs, against what each message must have become.
void Check(const std::vector<Feed>& feeds, const Gateway& gateway, const std::string& trial,
           Findings& findings) {
  struct Wanted {
    const Feed* feed;
    const Message* message;
    std::vector<std::string> copies;  // where each was found
  };
  std::vector<Wanted> wanted;
  std::unordered_map<std::string_view, std::size_t> by_export;
  std::unordered_map<std::string_view, std::size_t> by_original;
  for (const Feed& feed : feeds) {
    for (const Message& message : feed.messages) {
      if (message.exported.has_value()) {
        by_export[*message.exported] = wanted.size();
        by_original[message.original] = wanted.size();
        wanted.push_back({&feed, &message, {}});
      }
    }
  }
  const auto named = [&](const Wanted& item) {
    return item.message->name + (feeds.size() > 1 ? " of " + item.feed->label : "");
  };
  const auto count = [&](const std::string& where, const std::string& bytes) {
    if (const auto hit = by_export.find(bytes); hit != by_export.end()) {
      wanted[hit->second].copies.push_back(where);
      return;
    }
    std::string what = "no export's bytes";
    for (const Wanted& item : wanted) {
      if (!bytes.empty() && item.message->exported->starts_with(bytes)) {
        what = "the start of the export of " + named(item);
        break;
      }
    }
    findings.partial.push_back(trial + ": " + where + " (" + std::to_string(bytes.size()) +
                               " bytes): " + what);
  };
  for (const Gateway::Collected& item : gateway.collected()) {
    count("collected " + item.name, item.bytes);
  }
  for (const std::string& trouble : gateway.troubles()) {
    findings.partial.push_back(trial + ": the gateway could not take " + trouble);
  }

  std::set<fs::path> outputs;
  std::set<fs::path> directories;
  for (const Feed& feed : feeds) {
    outputs.insert(feed.output);
    directories.insert(feed.output);
    directories.insert(feed.scanned);
  }
  for (const fs::path& dir : directories) {
    std::map<std::string, const Message*> staying;
    for (const Feed& feed : feeds) {
      for (const Message& message : feed.messages) {
        if (feed.scanned == dir && !message.exported.has_value()) {
          staying[message.name] = &message;
        }
      }
    }
    for (const auto& [name, entry] : Inventory(dir)) {
      const std::string where = trial + ": " + name + " in " + dir.filename().string();
      if (name == ".mailmend" && !entry.regular && !entry.symlink) {
        for (const std::string& left : EverythingUnder(dir / name)) {
          findings.other.push_back(where + " still holds " + left);
        }
      } else if (!entry.regular) {
        findings.other.push_back(where + " is not a regular file");
      } else if (name.starts_with("-") && outputs.contains(dir)) {
        count("left as " + name + " in " + dir.filename().string(), entry.bytes);
      } else if (const auto stays = staying.find(name); stays != staying.end()) {
        if (entry.bytes != stays->second->original) {
          findings.other.push_back(where + ", a message to stay, was changed (" +
                                   std::to_string(entry.bytes.size()) + " of " +
                                   std::to_string(stays->second->original.size()) + " bytes)");
        }
        staying.erase(stays);
      } else if (const auto source = by_original.find(entry.bytes); source != by_original.end()) {
        findings.other.push_back(where + " is " + named(wanted[source->second]) +
                                 ", still not moved");
      } else {
        findings.other.push_back(where + " is a stray file (" + std::to_string(entry.bytes.size()) +
                                 " bytes)");
      }
    }
    for (const auto& [name, message] : staying) {
      findings.other.push_back(trial + ": " + name + ", a message to stay, is gone from " +
                               dir.filename().string());
    }
  }
  for (const Wanted& item : wanted) {
    if (item.copies.empty()) {
      findings.lost.push_back(trial + ": " + named(item) + " was never delivered");
    } else if (item.copies.size() > 1) {
      std::string copies;
      for (const std::string& copy : item.copies) {
        copies += (copies.empty() ? "" : ", ") + copy;
      }
      findings.doubled.push_back(trial + ": " + named(item) + " was delivered " +
                                 std::to_string(item.copies.size()) + " times: " + copies);
    }
  }
  findings.moved += static_cast<int>(wanted.size());
}

// The directories of one trial: the feeds' on the test's temporary directory, the output on
// a tmpfs where the row asks for it; and a current directory, a TMPDIR and the logs of the
// program's own, beside them.
void RunTrial(const Row& row, std::mt19937& random, const std::string& trial, Findings& findings) {
  const TempDir root("mailmend-storm");
  ASSERT_FALSE(root.path().empty());
  std::optional<TempDir> tmpfs;
  if (row.output_on_tmpfs) {
    tmpfs.emplace("mailmend-storm", "/dev/shm");
    ASSERT_FALSE(tmpfs->path().empty());
  }
  const fs::path cwd = SubDir(root, "cwd");
  const fs::path tmp = SubDir(root, "tmp");
  const fs::path logs = SubDir(root, "logs");
  std::set<std::string> ours{"cwd", "tmp", "logs"};

  std::vector<Feed> feeds;
  if (row.course == Course::kStrip) {
    const fs::path dir = SubDir(root, "inmsg");
    feeds.push_back({"S", dir, dir, {"S=" + dir.string()}, Corpus(row.course, "")});
    ours.insert("inmsg");
  } else {
    const fs::path out =
        row.output_on_tmpfs ? SubDir(*tmpfs, "out") : SubDir(root, row.feeds > 1 ? "NET" : "out");
    if (!row.output_on_tmpfs) {
      ours.insert(out.filename().string());
    }
    for (int f = 0; f < row.feeds; ++f) {
      const std::string label = row.feeds > 1 ? std::string(1, static_cast<char>('A' + f)) : "I";
      const std::string dir_name = row.feeds > 1 ? label : "in";
      const fs::path in = SubDir(root, dir_name);
      ours.insert(dir_name);
      const std::string tag = row.feeds > 1 ? "Sent through feed " + label + "\r\n" : "";
      feeds.push_back(
          {label, in, out, {"I=" + in.string(), "O=" + out.string()}, Corpus(row.course, tag)});
    }
  }
  for (const fs::path& dir : {cwd, tmp, logs, feeds.front().output}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
  }
  for (const Feed& feed : feeds) {
    ASSERT_TRUE(fs::is_directory(feed.scanned)) << feed.scanned;
    WriteMessages(feed.messages, feed.scanned);
    ASSERT_EQ(NamesIn(feed.scanned).size(), feed.messages.size()) << feed.scanned;
  }

  Launcher launcher(cwd, tmp);
  Gateway gateway(feeds.front().output, static_cast<std::uint32_t>(random()));
  for (int round = 1; round <= kRounds; ++round) {
    StormRound(feeds, row.instances, trial, round, logs, launcher, random, findings.other);
  }
  CompleteRuns(feeds, trial, logs, launcher, findings.other);
  gateway.Stop();
  gateway.CollectOnce();
  Check(feeds, gateway, trial, findings);

  // Nothing outside the directories the program was given, its current one and its TMPDIR.
  if (const std::set<std::string> names = NamesIn(root.path()); names != ours) {
    for (const std::string& name : names) {
      if (!ours.contains(name)) {
        findings.other.push_back(trial + ": " + name + " was made beside the directories");
      }
    }
  }
  for (const fs::path& own : {cwd, tmp}) {
    for (const std::string& left : EverythingUnder(own)) {
      findings.other.push_back(trial + ": " + left + " was made in " + own.filename().string());
    }
  }
  if (tmpfs.has_value()) {
    for (const std::string& name : NamesIn(tmpfs->path())) {
      if (name != "out") {
        findings.other.push_back(trial + ": " + name + " was made beside the output on tmpfs");
      }
    }
  }
  for (const fs::path& base : {root.path().parent_path(), fs::path("/dev/shm")}) {
    for (const std::string& name : NamesIn(base)) {
      if (name.starts_with(".mailmend")) {
        findings.other.push_back(trial + ": " + (base / name).string() + " was made");
      }
    }
  }
}

std::string Few(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
    text += "\n  " + lines[i];
  }
  if (lines.size() > 8) {
    text += "\n  ... and " + std::to_string(lines.size() - 8) + " more";
  }
  return text;
}

// A row by its name, in the names ctest gives the cases.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class Storm : public ::testing::TestWithParam<Row> {};

TEST_P(Storm, EveryMessageDeliveredExactlyOnce) {
  const Row& row = GetParam();
  if (row.output_on_tmpfs) {
    struct stat shm {};
    struct stat tmp {};
    if (stat("/dev/shm", &shm) != 0 || stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
      GTEST_SKIP() << "/dev/shm is missing or on the same file system as "
                   << fs::temp_directory_path() << ": no output on another file system here";
    }
  }
  std::mt19937 random(TestSeed());
  const int trials = StormTrials();
  Findings findings;
  for (int trial = 1; trial <= trials; ++trial) {
    RunTrial(row, random, "trial " + std::to_string(trial), findings);
    if (HasFatalFailure()) {
      return;
    }
  }
  std::ostringstream line;
  line << row.shown << ": " << trials << " trials, " << findings.moved
       << " messages: " << findings.lost.size() << " lost, " << findings.doubled.size()
       << " doubled, " << findings.partial.size() << " partial";
  std::cout << "[ storm    ] " << line.str() << "\n" << std::flush;
  RecordProperty("storm", line.str());
  EXPECT_TRUE(findings.lost.empty()) << findings.lost.size() << " lost:" << Few(findings.lost);
  EXPECT_TRUE(findings.doubled.empty())
      << findings.doubled.size() << " doubled:" << Few(findings.doubled);
  EXPECT_TRUE(findings.partial.empty())
      << findings.partial.size() << " partial or unknown exports:" << Few(findings.partial);
  EXPECT_TRUE(findings.other.empty())
      << findings.other.size() << " other faults:" << Few(findings.other);
}

INSTANTIATE_TEST_SUITE_P(KillStorm, Storm, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace mailmend::system_test
