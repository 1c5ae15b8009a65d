// The watch's latency, idle cost and memory: mailmend --watch on a directory, a writer that
// writes messages as a board does (half, close, the rest, close) at a rate or in bursts, and
// a gateway that takes each export away as it appears, timing it from the writer's last close
// to its publication.
//
//   watch MAILMEND DIR rate COUNT PER_SECOND   latency p50/p99/max at a steady rate
//   watch MAILMEND DIR burst COUNT              latency p50/p99/max of COUNT at once
//   watch MAILMEND DIR memory SMALL BIG         VmRSS after SMALL messages and after BIG
//   watch MAILMEND DIR idle SECONDS             the watcher's pid, left idle for SECONDS
//                                               (bench/run counts its calls with strace -c)
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string Name(long n) {
  char name[32];
  std::snprintf(name, sizeof name, "%07ld.MSG", n);
  return name;
}

std::string Text(long n) {
  return "TO: Mary Jones mary" + std::to_string(n) +
         "@example.org\r\nFROM: SYSOP\r\nSUBJECT: hello\r\n\r\nA few lines of text, as a board "
         "writes them.\r\n";
}

void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void WriteAll(int fd, const std::string& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Fail("write");
  }
}

// Written as a board writes: the first half, a close, the rest, a close. Returns the instant
// of the last close.
Clock::time_point WriteMessage(const std::string& dir, long n) {
  const std::string text = Text(n);
  const std::string path = dir + "/" + Name(n);
  for (const std::string& part : {text.substr(0, text.size() / 2), text.substr(text.size() / 2)}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      Fail("open " + path);
    }
    WriteAll(fd, part);
    if (::close(fd) != 0) {
      Fail("close");
    }
  }
  return Clock::now();
}

struct Watcher {
  pid_t pid = -1;
};

Watcher StartWatcher(const std::string& mailmend, const std::string& in, const std::string& out,
                     const std::string& log) {
  int ready[2];
  if (::pipe(ready) != 0) {
    Fail("pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(ready[0]);
    ::close(ready[1]);
    ::execl(mailmend.c_str(), mailmend.c_str(), ("I=" + in).c_str(), ("O=" + out).c_str(),
            "--watch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  // Until the first pass's summary is in the log, the watch is not set up.
  for (;;) {
    std::ifstream file(log);
    std::string line;
    if (std::getline(file, line) && line.rfind("There Were", 0) == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Watcher{pid};
}

void Stop(const Watcher& watcher) {
  ::kill(watcher.pid, SIGTERM);
  int status = 0;
  ::waitpid(watcher.pid, &status, 0);
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// The gateway: waits for the exports of messages [first, last], takes each away, and records
// when it appeared.
class Gateway {
 public:
  explicit Gateway(std::string out) : out_(std::move(out)) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, out_.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      Fail("inotify " + out_);
    }
  }
  void Await(long count, std::map<std::string, Clock::time_point>& published) {
    alignas(inotify_event) char buffer[64 * 1024];
    while (static_cast<long>(published.size()) < count) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) {
        Fail("read inotify");
      }
      const Clock::time_point now = Clock::now();
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len != 0 ? std::string(event->name) : std::string();
        if (name.size() > 1 && name[0] == '-') {
          published.emplace(name.substr(1), now);
          ::unlink((out_ + "/" + name).c_str());
        }
      }
    }
  }

 private:
  std::string out_;
  int fd_ = -1;
};

void Report(const std::string& what, const std::map<std::string, Clock::time_point>& closed,
            const std::map<std::string, Clock::time_point>& published) {
  std::vector<double> seconds;
  for (const auto& [name, at] : published) {
    if (const auto it = closed.find(name); it != closed.end()) {
      seconds.push_back(std::chrono::duration<double>(at - it->second).count());
    }
  }
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double share) {
    return seconds[std::min(seconds.size() - 1,
                            static_cast<std::size_t>(share * static_cast<double>(seconds.size())))];
  };
  std::printf("%s: %zu messages, latency from the last close: p50 %.3f s, p99 %.3f s, max %.3f s\n",
              what.c_str(), seconds.size(), at(0.5), at(0.99), seconds.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: watch MAILMEND DIR rate|burst|memory|idle ...\n");
    return 2;
  }
  const std::string mailmend = argv[1];
  const std::string dir = argv[2];
  const std::string mode = argv[3];
  const std::string in = dir + "/in";
  const std::string out = dir + "/out";
  if ((::mkdir(in.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)) {
    Fail("mkdir");
  }
  Gateway gateway(out);
  const Watcher watcher = StartWatcher(mailmend, in, out, dir + "/watch.log");
  std::map<std::string, Clock::time_point> closed;
  std::map<std::string, Clock::time_point> published;
  if (mode == "rate" || mode == "burst") {
    const long count = std::atol(argv[4]);
    const double per_second = mode == "rate" && argc > 5 ? std::atof(argv[5]) : 0;
    // The writer writes while the gateway takes the exports: each close instant has its own
    // slot, read only once the writer is done.
    std::vector<Clock::time_point> closes(static_cast<std::size_t>(count) + 1);
    std::thread writer([&] {
      const Clock::time_point start = Clock::now();
      for (long n = 1; n <= count; ++n) {
        if (per_second > 0) {
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(n - 1) / per_second)));
        }
        closes[static_cast<std::size_t>(n)] = WriteMessage(in, n);
      }
    });
    gateway.Await(count, published);
    writer.join();
    for (long n = 1; n <= count; ++n) {
      closed.emplace(Name(n), closes[static_cast<std::size_t>(n)]);
    }
    Report(mode == "rate" ? "at " + std::string(argv[5]) + " messages a second"
                          : "a burst of " + std::string(argv[4]),
           closed, published);
  } else if (mode == "memory") {
    const long small = std::atol(argv[4]);
    const long big = argc > 5 ? std::atol(argv[5]) : small * 100;
    long written = 0;
    long rss_small = 0;
    while (written < big) {
      const long burst = std::min(1000L, big - written);
      for (long n = written + 1; n <= written + burst; ++n) {
        WriteMessage(in, n);
      }
      written += burst;
      gateway.Await(written, published);
      if (written == small) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        rss_small = RssKiB(watcher.pid);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long rss_big = RssKiB(watcher.pid);
    std::printf("VmRSS after %ld messages %ld KiB, after %ld messages %ld KiB: %+ld KiB\n", small,
                rss_small, big, rss_big, rss_big - rss_small);
  } else if (mode == "idle") {
    std::printf("%d\n", watcher.pid);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atol(argv[4])));
  }
  Stop(watcher);
  return 0;
}
