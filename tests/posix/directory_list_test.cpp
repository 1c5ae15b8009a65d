/*
 * Checks the directory listing, which hands out one plain file at a time through an entry that
 * also holds the open directory stream. ListFirst opens the stream and finds the first match,
 * ListNext goes on from there, and both give 0 for a file and -1 when there is none. The
 * parameterized tests run once for each file system the factories supply, so the same expectations
 * bind them all. A counting wrapper shows when streams are opened, read and closed.
 */
#include "platform/directory_list.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fakes/forwarding_file_system.h"
#include "fs_test_env.h"

namespace mailmend::platform {
namespace {

using fs_testing::FsEnv;
using fs_testing::FsFactory;
using fs_testing::WriteNewFile;

// Collects a whole listing into a set, because the order of the entries is not fixed. The failed
// insert is what reveals a name that is given twice.
std::set<std::string> ListAll(FileSystem& files, const std::string& directory) {
  std::set<std::string> names;
  DirEntry entry;
  for (int found = ListFirst(files, directory, entry); found == 0; found = ListNext(entry)) {
    EXPECT_EQ(entry.Attribute, 0);
    EXPECT_TRUE(names.insert(entry.FileName).second) << "twice: " << entry.FileName;
  }
  EXPECT_EQ(ListNext(entry), -1);  // stays at the end
  return names;
}

// env_ is declared before files_ because members are initialized in that order, and files_ refers
// to what env_ provides.
class DirectoryList : public ::testing::TestWithParam<FsFactory> {
 protected:
  DirectoryList() : env_(GetParam().make()), files_(env_->Files()) {}
  std::unique_ptr<FsEnv> env_;
  FileSystem& files_;
};

// Left out are the dot file, the directory and the symbolic links, even the one that leads to a
// plain file. INNER.MSG must not appear either: the listing does not descend.
TEST_P(DirectoryList, GivesPlainFilesOnly) {
  WriteNewFile(files_, env_->Path("12345.MSG"), "m");
  WriteNewFile(files_, env_->Path("a message file with a rather long name.msg"), "m");
  WriteNewFile(files_, env_->Path("-12344.MSG"), "m");
  WriteNewFile(files_, env_->Path(".hidden"), "h");
  env_->MakeDirectory(env_->Path("SUB"));
  WriteNewFile(files_, env_->Path("SUB/INNER.MSG"), "i");
  env_->MakeSymlink(env_->Path("12345.MSG"), env_->Path("LINK.MSG"));
  env_->MakeSymlink(env_->Path("SUB"), env_->Path("DIRLINK"));
  env_->MakeSymlink(env_->Path("nowhere"), env_->Path("DANGLING.MSG"));
  EXPECT_EQ(ListAll(files_, env_->Root()),
            (std::set<std::string>{"12345.MSG", "a message file with a rather long name.msg",
                                   "-12344.MSG"}));
}

TEST_P(DirectoryList, NothingToListGivesMinusOne) {
  DirEntry entry;
  EXPECT_EQ(ListFirst(files_, env_->Root(), entry), -1);
  EXPECT_EQ(ListFirst(files_, env_->Path("missing"), entry), -1);
  WriteNewFile(files_, env_->Path("FILE"), "f");
  EXPECT_EQ(ListFirst(files_, env_->Path("FILE"), entry), -1);
  env_->MakeDirectory(env_->Path("ONLYDIRS"));
  env_->MakeDirectory(env_->Path("ONLYDIRS/SUB"));
  WriteNewFile(files_, env_->Path("ONLYDIRS/.hidden"), "h");
  EXPECT_EQ(ListFirst(files_, env_->Path("ONLYDIRS"), entry), -1);
  // A listing that found nothing leaves no stream in the entry.
  EXPECT_FALSE(entry.dir.has_value());
}

// Keeps count of directory streams and of the entries taken from them.
class CountingDirectories : public fs_testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                         DirHandle& out) override {
    Result opened = inner_.OpenDirectoryAt(at, path, last, out);
    // Only a successful open counts, since a failed one leaves nothing to close.
    open += opened.Ok() ? 1 : 0;
    return opened;
  }
  Result ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) override {
    ++reads;
    return inner_.ReadDirectory(dir, out);
  }
  Result CloseDirectory(DirHandle dir) override {
    // Counted down for each call, so closing the same stream twice would take the balance below
    // zero and show up in the tests.
    --open;
    return inner_.CloseDirectory(dir);
  }
  int open = 0;
  int reads = 0;
};

TEST_P(DirectoryList, StreamsAndClosesEveryListing) {
  for (int i = 0; i < 50; ++i) {
    WriteNewFile(files_, env_->Path(std::to_string(i) + ".MSG"), "m");
  }
  CountingDirectories counting(files_);
  {
    DirEntry entry;
    ASSERT_EQ(ListFirst(counting, env_->Root(), entry), 0);
    EXPECT_EQ(counting.reads, 1);  // the listing is not read ahead
    EXPECT_EQ(counting.open, 1);
    // Starting again closes the first listing.
    ASSERT_EQ(ListFirst(counting, env_->Root(), entry), 0);
    // Two listings were started with one entry. A count of 2 would mean that the first stream was
    // leaked.
    EXPECT_EQ(counting.open, 1);
  }
  EXPECT_EQ(counting.open, 0);  // an unfinished listing is closed with its entry
  {
    DirEntry entry;
    int count = 0;
    for (int found = ListFirst(counting, env_->Root(), entry); found == 0;
         found = ListNext(entry)) {
      ++count;
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(counting.open, 0);  // closed at the end, and not again later
  }
  // The entry was destroyed after its listing had ended. A second close there would give -1.
  EXPECT_EQ(counting.open, 0);
  DirEntry entry;
  ASSERT_EQ(ListFirst(counting, env_->Root(), entry), 0);
  ListClose(entry);
  EXPECT_EQ(counting.open, 0);
  // Once closed by hand, the entry behaves like one at its end.
  EXPECT_EQ(ListNext(entry), -1);
}

INSTANTIATE_TEST_SUITE_P(AllFileSystems, DirectoryList,
                         ::testing::ValuesIn(fs_testing::FileSystemFactories()),
                         [](const ::testing::TestParamInfo<FsFactory>& param_info) {
                           return param_info.param.name;
                         });

// Runs on the real file system alone, because mkfifo needs a real path.
TEST(DirectoryListPosix, LeavesOutFifos) {
  auto env = fs_testing::MakePosixEnv();
  WriteNewFile(env->Files(), env->Path("REAL.MSG"), "m");
  ASSERT_EQ(::mkfifo(env->Path("PIPE.MSG").c_str(), 0644), 0);
  EXPECT_EQ(ListAll(env->Files(), env->Root()), (std::set<std::string>{"REAL.MSG"}));
}

}  // namespace
}  // namespace mailmend::platform
