// The instruments over any file system: what they refuse never reaches it, what they let
// through is its own, on the fake and on the real one alike.
#include "fakes/fault_injecting_file_system.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fs_test_env.h"
#include "platform/ignore.h"

namespace mailmend::fakes {
namespace {

using fs_testing::FsEnv;
using fs_testing::FsFactory;
using fs_testing::WriteNewFile;
using platform::FileInfo;
using platform::FileSystem;
namespace err = platform::err;

// Puts the instrument, files_, on top of the file system under it, inner_. The tests act through
// files_ and prepare or check through inner_, which is neither refused nor traced. The members are
// declared in the order in which they depend on each other.
class FaultInjecting : public ::testing::TestWithParam<FsFactory> {
 protected:
  FaultInjecting() : env_(GetParam().make()), inner_(env_->Files()), files_(inner_) {}
  bool Exists(const std::string& name) {
    FileInfo info;
    return inner_.StatAt(FileSystem::kCurrentDirectory, env_->Path(name), info).Ok();
  }

  std::unique_ptr<FsEnv> env_;
  FileSystem& inner_;
  FaultInjectingFileSystem files_;
};

TEST_P(FaultInjecting, ARefusedOperationNeverReachesTheFileSystem) {
  WriteNewFile(inner_, env_->Path("a"), "A");
  // The refusal holds for one operation only: the second removal succeeds. Both are counted, which
  // makes 2.
  files_.FailNext(OpKind::kRemove, err::kAccessDenied);
  const platform::Result refused = files_.Remove(env_->Path("a"));
  EXPECT_EQ(refused, err::kAccessDenied);
  EXPECT_EQ(refused.System().number, EACCES);
  EXPECT_TRUE(Exists("a"));
  ASSERT_EQ(files_.Trace().size(), 1u);
  EXPECT_EQ(files_.Trace()[0].path, env_->Path("a"));
  EXPECT_EQ(files_.Trace()[0].result, err::kAccessDenied);
  // The next one goes through.
  EXPECT_EQ(files_.Remove(env_->Path("a")), err::kNone);
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(files_.CountOf(OpKind::kRemove), 2u);
}

// Unlike a refusal, the error comes back although the file is gone, as when a reply is lost on its
// way.
TEST_P(FaultInjecting, ALostReplyComesAfterTheOperationTookEffect) {
  WriteNewFile(inner_, env_->Path("a"), "A");
  files_.ReportAfterDoing(OpKind::kRemove, err::kGeneralFailure);
  EXPECT_EQ(files_.Remove(env_->Path("a")), err::kGeneralFailure);
  EXPECT_FALSE(Exists("a"));
}

TEST_P(FaultInjecting, ARefusedCloseStillReleasesTheHandle) {
  WriteNewFile(inner_, env_->Path("a"), "A");
  FileSystem::Handle file;
  ASSERT_EQ(files_.Open(env_->Path("a"), platform::OpenOptions{}, file), err::kNone);
  files_.FailNext(OpKind::kClose, err::kGeneralFailure);
  EXPECT_EQ(files_.Close(file), err::kGeneralFailure);
  // The handle is closed underneath despite the reported error, so a second close finds it not
  // open. A caller must not try again.
  EXPECT_EQ(inner_.Close(file), err::kFileNotOpen);
  // Traced by the path the handle was opened with.
  EXPECT_EQ(files_.Trace().back().path, env_->Path("a"));
}

TEST_P(FaultInjecting, AfterTheCrashNothingReachesTheFileSystem) {
  // The limit equals the number of operations done so far, here 0, so the very next one meets the
  // crash.
  files_.CrashAfter(files_.OperationCount());
  FileSystem::Handle file;
  EXPECT_EQ(files_.Open(
                env_->Path("new"),
                platform::OpenOptions{.access = platform::Access::kWrite, .create_exclusive = true},
                file),
            err::kGeneralFailure);
  EXPECT_TRUE(files_.Crashed());
  EXPECT_FALSE(Exists("new"));
}

TEST_P(FaultInjecting, AHookRunsJustBeforeTheOperationAndMayNotCallTheInterface) {
  WriteNewFile(inner_, env_->Path("a"), "A");
  bool ran = false;
  // The hook may look at the files through Exists, which goes to inner_ directly. A call through
  // files_ throws instead of running inside the operation that is about to start.
  files_.BeforeNext(OpKind::kRemove, [&] {
    ran = true;
    // It runs before the removal: the file is still there.
    EXPECT_TRUE(Exists("a"));
    FileInfo info;
    EXPECT_THROW(
        platform::Ignore(files_.StatAt(FileSystem::kCurrentDirectory, env_->Path("a"), info),
                         "it throws"),
        std::logic_error);
  });
  EXPECT_EQ(files_.Remove(env_->Path("a")), err::kNone);
  EXPECT_TRUE(ran);
  // Only the removal counts; the call that threw inside the hook does not.
  EXPECT_EQ(files_.OperationCount(), 1u);
}

// Runs each test above once per file system, with the factory's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(AllFileSystems, FaultInjecting,
                         ::testing::ValuesIn(fs_testing::FileSystemFactories()),
                         [](const ::testing::TestParamInfo<FsFactory>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace mailmend::fakes
