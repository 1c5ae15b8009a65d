#include "platform/directory_list.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fakes/forwarding_file_system.h"
#include "fs_test_env.h"

namespace mailmend::platform {
namespace {

namespace err = platform::err;
using fs_testing::FsEnv;
using fs_testing::FsFactory;
using fs_testing::WriteNewFile;

std::set<std::string> ListAll(FileSystem& files, const std::string& directory) {
  std::set<std::string> names;
  DirectoryListing listing;
  EXPECT_EQ(listing.Open(files, directory), err::kNone);
  std::optional<DirEntry> entry;
  for (Result next = listing.Next(entry); entry.has_value(); next = listing.Next(entry)) {
    EXPECT_EQ(next, err::kNone);
    EXPECT_EQ(entry->attribute, 0);
    EXPECT_TRUE(names.insert(entry->file_name).second) << "twice: " << entry->file_name;
  }
  EXPECT_EQ(listing.Next(entry), err::kNone);  // stays at the end
  EXPECT_FALSE(entry.has_value());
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

// An empty listing is no failure; a directory that cannot be listed is one, said of its
// path.
TEST_P(DirectoryList, NothingToListIsNoFailureAndNoDirectoryIsOne) {
  EXPECT_TRUE(ListAll(files_, env_->Root()).empty());
  env_->MakeDirectory(env_->Path("ONLYDIRS"));
  env_->MakeDirectory(env_->Path("ONLYDIRS/SUB"));
  WriteNewFile(files_, env_->Path("ONLYDIRS/.hidden"), "h");
  EXPECT_TRUE(ListAll(files_, env_->Path("ONLYDIRS")).empty());

  WriteNewFile(files_, env_->Path("FILE"), "f");
  DirectoryListing listing;
  const Result not_directory = listing.Open(files_, env_->Path("FILE"));
  EXPECT_EQ(not_directory, err::kPathNotFound);
  EXPECT_EQ(not_directory.Operation(), "open directory");
  EXPECT_EQ(not_directory.Name(), env_->Path("FILE"));
  const Result missing = listing.Open(files_, env_->Path("missing"));
  EXPECT_TRUE(missing.Failed());
  EXPECT_EQ(missing.Name(), env_->Path("missing"));
  std::optional<DirEntry> entry;
  EXPECT_EQ(listing.Next(entry), err::kNone);  // nothing is open: nothing to give
  EXPECT_FALSE(entry.has_value());
}

// Keeps count of directory streams and of the entries taken from them.
class CountingDirectories : public fs_testing::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                         DirHandle& out) override {
    Result opened = inner_.OpenDirectoryAt(at, path, last, out);
    open += opened.Ok() ? 1 : 0;
    return opened;
  }
  Result ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) override {
    ++reads;
    if (reads == failing_read) {
      out.reset();
      return Result(err::kGeneralFailure, SystemError{5, "Input/output error"});
    }
    return inner_.ReadDirectory(dir, out);
  }
  Result CloseDirectory(DirHandle dir) override {
    --open;
    return inner_.CloseDirectory(dir);
  }
  int open = 0;
  int reads = 0;
  // The read that fails; none when 0.
  int failing_read = 0;
};

TEST_P(DirectoryList, StreamsAndClosesEveryListing) {
  for (int i = 0; i < 50; ++i) {
    WriteNewFile(files_, env_->Path(std::to_string(i) + ".MSG"), "m");
  }
  CountingDirectories counting(files_);
  std::optional<DirEntry> entry;
  {
    DirectoryListing listing;
    ASSERT_EQ(listing.Open(counting, env_->Root()), err::kNone);
    ASSERT_EQ(listing.Next(entry), err::kNone);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(counting.reads, 1);  // the listing is not read ahead
    EXPECT_EQ(counting.open, 1);
    // Starting again closes the first listing.
    ASSERT_EQ(listing.Open(counting, env_->Root()), err::kNone);
    EXPECT_EQ(counting.open, 1);
  }
  EXPECT_EQ(counting.open, 0);  // an unfinished listing is closed with the listing
  {
    DirectoryListing listing;
    ASSERT_EQ(listing.Open(counting, env_->Root()), err::kNone);
    int count = 0;
    for (Result next = listing.Next(entry); entry.has_value(); next = listing.Next(entry)) {
      ++count;
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(counting.open, 0);  // closed at the end, and not again later
  }
  EXPECT_EQ(counting.open, 0);
  DirectoryListing listing;
  ASSERT_EQ(listing.Open(counting, env_->Root()), err::kNone);
  listing.Close();
  EXPECT_EQ(counting.open, 0);
  EXPECT_EQ(listing.Next(entry), err::kNone);
  EXPECT_FALSE(entry.has_value());
}

// A read that fails ends the listing with the failure, said of the directory's path: that
// end is no end of the directory.
TEST_P(DirectoryList, AFailedReadEndsTheListingWithItsFailure) {
  WriteNewFile(files_, env_->Path("1.MSG"), "m");
  WriteNewFile(files_, env_->Path("2.MSG"), "m");
  CountingDirectories counting(files_);
  counting.failing_read = 2;
  DirectoryListing listing;
  ASSERT_EQ(listing.Open(counting, env_->Root()), err::kNone);
  std::optional<DirEntry> entry;
  ASSERT_EQ(listing.Next(entry), err::kNone);
  ASSERT_TRUE(entry.has_value());
  const Result failed = listing.Next(entry);
  EXPECT_EQ(failed, err::kGeneralFailure);
  EXPECT_FALSE(entry.has_value());
  EXPECT_EQ(failed.Operation(), "list");
  EXPECT_EQ(failed.Name(), env_->Root());
  EXPECT_EQ(failed.System().words, "Input/output error");
  EXPECT_EQ(counting.open, 0);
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
