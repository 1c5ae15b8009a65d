// Writes a directory of message files like a board's outgoing mail, for the benchmarks.
//
//   generate --dir D [--count N] [--first K] [--seed S] [--large-body BYTES] [--local-only]
//            [--waiting] [--mix C,U,L]
//
// Addressees: 60% Internet addresses without a mark (some with "!" paths), 10% already
// marked, 30% local users; --mix gives other shares (percent of converted, moved unchanged
// and local, adding up to 100: "70,0,30" holds no message that is moved unchanged), and
// --local-only makes every message local, so that a run leaves them all alone. Each message has a
// FROM: and a SUBJECT: line; the addressee line is usually the first line, sometimes the second.
// Bodies hold 10 to 60 lines, some longer than 80 characters, some with TABs, or about BYTES bytes
// with --large-body. Lines end in CR LF. Files are named 0000001.MSG, 0000002.MSG, ... from K (1
// unless told): seven digits, so that the "-" name of each is a name DOS holds as it stands. With
// --waiting they are exports waiting for the gateway instead: -0000001.MSG, ... The same seed gives
// the same files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A small generator with a fixed definition (splitmix64), so a seed gives the same data
// with every compiler and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A whole number in [low, high].
  std::size_t Between(std::size_t low, std::size_t high) {
    return low + static_cast<std::size_t>(Next() % (high - low + 1));
  }
  bool Percent(unsigned p) { return Next() % 100 < p; }
  template <std::size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Between(0, N - 1)];
  }

 private:
  std::uint64_t state_;
};

const char* const kFirst[] = {"Mary",  "John",  "Alice",  "Bob",    "Carol", "Dave",    "Erin",
                              "Frank", "Grace", "Heidi",  "Ivan",   "Judy",  "Mallory", "Oscar",
                              "Peggy", "Trent", "Victor", "Walter", "Wendy", "Zoe"};
const char* const kLast[] = {"Jones", "Smith",  "Miller", "Brown",  "Taylor", "Wilson", "Clark",
                             "Lewis", "Walker", "Young",  "Allen",  "King",   "Wright", "Scott",
                             "Green", "Baker",  "Adams",  "Nelson", "Hill",   "Ramirez"};
const char* const kHosts[] = {"example.com",      "example.org",      "example.net",
                              "mail.example.com", "host.example.edu", "relay.example.co.uk",
                              "bbs.example.net"};
const char* const kWords[] = {"the",     "parts",    "you",     "asked",  "about", "came",
                              "in",      "today",    "meeting", "friday", "board", "message",
                              "network", "run",      "modem",   "upload", "file",  "area",
                              "sysop",   "thanks",   "please",  "reply",  "soon",  "weekend",
                              "order",   "shipping", "price",   "list",   "new",   "version",
                              "program", "download", "door",    "game",   "echo"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string InternetAddress(Random& r, const std::string& first, const std::string& last) {
  const std::string host = r.Pick(kHosts);
  switch (r.Between(0, 9)) {
    case 0:  // a bang path through a gateway
      return "uucp" + std::to_string(r.Between(1, 9)) + "!" + Lower(last) + "@" + host;
    case 1:  // a bang path after the at sign
      return Lower(first) + "@gateway!" + Lower(last);
    case 2:
      return Lower(first.substr(0, 1) + last) + std::to_string(r.Between(1, 999)) + "@" + host;
    default:
      return Lower(first) + "." + Lower(last) + "@" + host;
  }
}

// The shares of the three kinds of message, in percent.
struct Mix {
  unsigned converted = 60;
  unsigned unchanged = 10;
  unsigned local = 30;
};

std::string AddresseeLine(Random& r, bool local_only, const Mix& mix) {
  const std::string first = r.Pick(kFirst);
  const std::string last = r.Pick(kLast);
  const unsigned kind = local_only ? 99 : static_cast<unsigned>(r.Between(0, 99));
  const char* prefix = r.Percent(90) ? "TO: " : (r.Percent(50) ? "To: " : "to: ");
  if (kind < mix.converted) {
    return prefix + first + " " + last + " " + InternetAddress(r, first, last);
  }
  if (kind < mix.converted + mix.unchanged) {
    const char* mark = r.Percent(80) ? "INTERNET: " : (r.Percent(50) ? "IN: " : "USENET: ");
    return std::string(prefix) + mark + InternetAddress(r, first, last);
  }
  return prefix + Upper(first) + " " + Upper(last);
}

std::string Words(Random& r, std::size_t length) {
  std::string line;
  while (line.size() < length) {
    if (!line.empty()) {
      line += ' ';
    }
    line += r.Pick(kWords);
  }
  return line;
}

std::string BodyLine(Random& r) {
  const unsigned kind = static_cast<unsigned>(r.Between(0, 99));
  if (kind < 10) {
    return "";
  }
  if (kind < 20) {  // longer than the 80-character record
    return Words(r, r.Between(81, 200));
  }
  if (kind < 30) {  // with TABs
    return Words(r, r.Between(5, 20)) + "\t" + Words(r, r.Between(5, 20)) + "\t" +
           std::to_string(r.Between(1, 9999));
  }
  return Words(r, r.Between(20, 76));
}

std::string Message(Random& r, bool local_only, const Mix& mix, std::size_t large_body) {
  const std::string to = AddresseeLine(r, local_only, mix);
  const std::string from =
      std::string("FROM: ") +
      (r.Percent(50) ? "SYSOP" : Upper(r.Pick(kFirst)) + " " + Upper(r.Pick(kLast)));
  const std::string subject = "SUBJECT: " + Words(r, r.Between(5, 40));
  std::string text;
  if (r.Percent(80)) {
    text = to + "\r\n" + from + "\r\n" + subject + "\r\n";
  } else {
    text = from + "\r\n" + to + "\r\n" + subject + "\r\n";
  }
  text += "\r\n";
  if (large_body > 0) {
    while (text.size() < large_body) {
      text += BodyLine(r) + "\r\n";
    }
  } else {
    const std::size_t lines = r.Between(10, 60);
    for (std::size_t i = 0; i < lines; ++i) {
      text += BodyLine(r) + "\r\n";
    }
  }
  return text;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: generate --dir D [--count N] [--first K] [--seed S] "
               "[--large-body BYTES] [--local-only] [--waiting] [--mix C,U,L]\n");
  std::exit(2);
}

std::uint64_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    Usage();
  }
  return value;
}

// "C,U,L": three shares in percent that add up to 100.
Mix ParseMix(const char* text) {
  unsigned values[3] = {};
  const char* at = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(at, &end, 10);
    if (end == at || value > 100 || *end != (i < 2 ? ',' : '\0')) {
      Usage();
    }
    values[i] = static_cast<unsigned>(value);
    at = end + 1;
  }
  if (values[0] + values[1] + values[2] != 100) {
    Usage();
  }
  return Mix{values[0], values[1], values[2]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::uint64_t count = 1000;
  std::uint64_t first = 1;
  bool waiting = false;
  std::uint64_t seed = 1;
  std::uint64_t large_body = 0;
  bool local_only = false;
  Mix mix;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--count" && has_value) {
      count = Number(argv[++i]);
    } else if (arg == "--first" && has_value) {
      first = Number(argv[++i]);
    } else if (arg == "--waiting") {
      waiting = true;
    } else if (arg == "--seed" && has_value) {
      seed = Number(argv[++i]);
    } else if (arg == "--large-body" && has_value) {
      large_body = Number(argv[++i]);
    } else if (arg == "--local-only") {
      local_only = true;
    } else if (arg == "--mix" && has_value) {
      mix = ParseMix(argv[++i]);
    } else {
      Usage();
    }
  }
  if (dir.empty() || first < 1 || count > 9999999 || first + count - 1 > 9999999) {
    Usage();
  }
  Random random(seed);
  for (std::uint64_t n = first; n < first + count; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, waiting ? "-%07llu.MSG" : "%07llu.MSG",
                  static_cast<unsigned long long>(n));
    const std::string path = dir + "/" + name;
    const std::string text = Message(random, local_only, mix, static_cast<std::size_t>(large_body));
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !ok) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
