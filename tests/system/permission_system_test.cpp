// The exports' permissions with the real binary: messages of another user (the board's),
// readable by their owner only or by the group too, and read-only ones, moved by a run of
// root's and by a run of that user under a strict and an open umask. An export keeps its
// message's permission bits, never wider; a run of root's also keeps the message's owner
// and group; a read-only message in a writable directory is moved like any other.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "race_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kBoardUser = 65534;
// A group other than the user's own, so that a run that gives the group the owner's number
// is caught.
constexpr gid_t kBoardGroup = 65533;

struct PermissionCase {
  const char* name;
  bool as_root;  // else as the board's user
  mode_t umask;
};

void PrintTo(const PermissionCase& run_case, std::ostream* os) {
  *os << run_case.name;
}

// Runs the program on `import_dir` and `output_dir` under `mask`, as root or as the board's
// user; its output goes to `transcript`. The exit status, or -1 when it did not exit.
int RunAs(bool as_root, mode_t mask, const fs::path& import_dir, const fs::path& output_dir,
          const fs::path& transcript) {
  std::vector<std::string> words = Mailmend(import_dir, output_dir, {});
  // The board's user may not be able to reach the build tree.
  if (!as_root) {
    words.front() = BinaryForEveryone().string();
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      _exit(126);
    }
    if (!as_root &&
        (setgroups(0, nullptr) != 0 || setgid(kBoardUser) != 0 || setuid(kBoardUser) != 0)) {
      _exit(125);
    }
    umask(mask);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Octal(mode_t mode) {
  std::ostringstream text;
  text << std::setw(4) << std::setfill('0') << std::oct << mode;
  return text.str();
}

class ExportPermissions : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(ExportPermissions, KeepTheMessagesBitsAndUnderRootItsOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the messages to another user";
  }
  const PermissionCase& run_case = GetParam();
  ASSERT_FALSE(BinaryForEveryone().empty());
  const TempDir root("mailmend-permissions");
  ASSERT_FALSE(root.path().empty());
  // The board's user must reach its directories.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const fs::path import = SubDir(root, "in");
  const fs::path output = SubDir(root, "out");
  for (const fs::path& dir : {import, output}) {
    ASSERT_EQ(chown(dir.c_str(), kBoardUser, kBoardUser), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  const gid_t group = run_case.as_root ? kBoardGroup : kBoardUser;
  const std::vector<mode_t> modes{0600, 0640, 0444};
  std::vector<Message> messages;
  std::vector<mode_t> mode_of;
  int number = 1;
  for (const Kind kind : {Kind::kConvert, Kind::kMarked}) {
    for (const mode_t mode : modes) {
      const Message message = MakeMessage(kind, number++);
      ASSERT_TRUE(CreateFile(import / message.name, message.original, 0600));
      ASSERT_EQ(chown((import / message.name).c_str(), kBoardUser, group), 0);
      ASSERT_EQ(chmod((import / message.name).c_str(), mode), 0);
      messages.push_back(message);
      mode_of.push_back(mode);
    }
  }

  const fs::path transcript = root.path() / "transcript.txt";
  const int status = RunAs(run_case.as_root, run_case.umask, import, output, transcript);
  ASSERT_NE(status, 125) << "cannot become user " << kBoardUser;
  EXPECT_EQ(status, 0) << ReadWholeFile(transcript.string());

  SCOPED_TRACE("the run's output:\n" + ReadWholeFile(transcript.string()));
  const std::map<std::string, Entry> exports = Inventory(output);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    const std::string what = message.name +
                             (message.kind == Kind::kConvert ? " (rewritten)" : " (unchanged)") +
                             " of mode " + Octal(mode_of[i]);
    const auto found = exports.find("-" + message.name);
    if (found == exports.end()) {
      ADD_FAILURE() << what << " was not moved";
      continue;
    }
    const Entry& exported = found->second;
    EXPECT_EQ(exported.bytes, *message.exported) << what;
    EXPECT_EQ(Octal(exported.mode), Octal(mode_of[i])) << what << ": the export's mode";
    if (run_case.as_root) {
      EXPECT_EQ(exported.owner, kBoardUser) << what << ": the export's owner";
      EXPECT_EQ(exported.group, kBoardGroup) << what << ": the export's group";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ExportPermissions,
                         ::testing::Values(PermissionCase{"RootUmask022", true, 022},
                                           PermissionCase{"RootUmask000", true, 0},
                                           PermissionCase{"BoardUserUmask022", false, 022},
                                           PermissionCase{"BoardUserUmask000", false, 0},
                                           PermissionCase{"BoardUserUmask077", false, 077}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mailmend::system_test
