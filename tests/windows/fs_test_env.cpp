// The Windows file system as an environment of the contract table: a fresh directory under
// the user's temporary directory, and other processes that are this test program started
// again in a role of its own (holding a file open for writing, or trying to open one).
#include "fs_test_env.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error_state.h"
#include "windows/file_system.h"

namespace mailmend::fs_testing {
namespace {

// The parent passes these words to StartChild and kRoleTaken compares them in the child, so both
// sides read one spelling.
constexpr char kHoldWriter[] = "--mailmend-hold-writer";
constexpr char kTryWriter[] = "--mailmend-try-writer";

// UTF-8 to UTF-16 in two calls: the first, given no buffer, only measures, and the second fills a
// string of that size. The length is passed instead of -1, so no terminator is counted in the
// result. Empty text returns early because the system call treats a length of 0 as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The way back from Wide, with the same measure-then-fill steps and the same early return for
// empty text.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// OPEN_EXISTING never creates the file, so a missing path fails too. All three kinds of sharing
// are granted, so a sharing violation comes from what another handle allows or holds, not from
// this open. On failure the result is INVALID_HANDLE_VALUE and the reason is left in GetLastError.
HANDLE OpenForWriting(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The roles of the other process, taken before the tests start when the program is started
// with one: it never returns to run the tests.
[[maybe_unused]] const bool kRoleTaken = [] {
  // A role start has three arguments: the program, the role and the path. Any other count goes on
  // to the tests. The runtime's globals are read because an initialiser of a namespace variable
  // has no argc and argv of its own.
  if (__argc != 3) {
    return false;
  }
  const std::string role = __argv[1];
  const std::string path = __argv[2];
  if (role == kTryWriter) {
    // Tells by its exit code what its open met: 0, or the system's error (32 for a sharing
    // violation, the same number as the program's "File Is Already Locked").
    HANDLE file = OpenForWriting(path);
    // Read before CloseHandle, which may set another error.
    const DWORD result = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
    // Ends the process while its variables are still being initialised, so main is not reached and
    // no test runs in the child.
    ExitProcess(result);
  }
  if (role == kHoldWriter) {
    // Says on its output whether it got in, then holds the file until its input ends.
    HANDLE file = OpenForWriting(path);
    const char opened = file != INVALID_HANDLE_VALUE ? '1' : '0';
    DWORD count = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &opened, 1, &count, nullptr);
    char byte = 0;
    // The read ends once the parent has closed its end of the pipe: ReadFile then fails, or gives
    // 0 bytes. Bytes that do arrive are dropped.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) && count != 0) {
    }
    // The file is not closed by hand; the system closes it with the process, which is the moment
    // the hold ends.
    ExitProcess(0);
  }
  return false;
}();

// Whether the tests run under wine rather than on Windows itself.
bool UnderWine() {
  // Wine's ntdll exports this function and that of Windows does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Plain handles without a destructor: a copy shares them, so StartChild's result must go to
// EndChild once, through one copy only.
struct Child {
  PROCESS_INFORMATION process{};
  HANDLE input = nullptr;   // its standard input: closed to let it go
  HANDLE output = nullptr;  // its standard output
};

// Starts this program again in `role` on `path`, its standard input and output on pipes.
bool StartChild(const char* role, const std::string& path, Child& child) {
  // TRUE makes both ends of each pipe inheritable, since CreatePipe takes one setting for the two.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input_read = nullptr;
  HANDLE output_write = nullptr;
  if (!CreatePipe(&input_read, &child.input, &inherit, 0) ||
      !CreatePipe(&child.output, &output_write, &inherit, 0)) {
    return false;
  }
  // The parent's ends are taken out of the inheritance again. A child holding a copy of the write
  // end of its own input would never see that input end, and EndChild would wait for good.
  SetHandleInformation(child.input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(child.output, HANDLE_FLAG_INHERIT, 0);
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, and the resize cuts the buffer to it.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // The quotes keep a path with blanks as one argument, so that the child counts exactly three.
  // The role has no blanks and needs none.
  std::wstring command = L"\"" + self + L"\" " + Wide(role) + L" \"" + Wide(path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = output_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may write into the command line, hence data() of a string that is not const.
  // The TRUE lets the child inherit the pipe ends named in `startup`.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child.process);
  // The child has its own copies by now. Were output_write left open here, a read of child.output
  // would block instead of ending when the child dies without a word.
  CloseHandle(input_read);
  CloseHandle(output_write);
  return started != 0;
}

// Waits for the child's end (it ends by itself, or once its input is closed): its exit code.
DWORD EndChild(Child& child) {
  // Must come before the wait, which has no time limit: a holding child leaves its loop only when
  // its input ends. A child that only tries the file does not read its input and is not affected.
  if (child.input != nullptr) {
    CloseHandle(child.input);
    child.input = nullptr;
  }
  WaitForSingleObject(child.process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process.hProcess, &code);
  CloseHandle(child.process.hProcess);
  CloseHandle(child.process.hThread);
  CloseHandle(child.output);
  return code;
}

class WindowsEnv : public FsEnv {
 public:
  WindowsEnv() : under_wine_(UnderWine()) {
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::wstring candidate = temp + L"mailmend-test-" +
                                     std::to_wstring(GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(++counter);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) {
        root_ = Narrow(candidate);
        return;
      }
    }
    ADD_FAILURE() << "no temporary directory could be made";
  }
  ~WindowsEnv() override {
    CloseWritersElsewhere();
    std::error_code ignored;
    // Windows removes no read-only file (MakeReadOnlyByOther).
    for (std::filesystem::recursive_directory_iterator
             entry(std::filesystem::path(Wide(root_)), ignored),
         end;
         !ignored && entry != end; entry.increment(ignored)) {
      SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(std::filesystem::path(Wide(root_)), ignored);
  }

  platform::FileSystem& Files() override { return files_; }
  const std::string& Root() const override { return root_; }
  void MakeDirectory(const std::string& path) override {
    ASSERT_TRUE(CreateDirectoryW(Wide(path).c_str(), nullptr)) << path << ": " << GetLastError();
  }
  void MakeSymlink(const std::string& target, const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(Wide(target).c_str());
    DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode)
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    }
    ASSERT_TRUE(CreateSymbolicLinkW(Wide(path).c_str(), Wide(target).c_str(), flags))
        << path << ": " << GetLastError();
  }
  void LinkByOther(const std::string& from, const std::string& to) override {
    ASSERT_TRUE(CreateHardLinkW(Wide(to).c_str(), Wide(from).c_str(), nullptr))
        << from << " -> " << to << ": " << GetLastError();
  }
  void RenameByOther(const std::string& from, const std::string& to) override {
    ASSERT_TRUE(MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        << from << " -> " << to << ": " << GetLastError();
  }
  void MakeReadOnlyByOther(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path << ": " << GetLastError();
    ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), attributes | FILE_ATTRIBUTE_READONLY))
        << path << ": " << GetLastError();
  }
  bool ReadOnlyRefusesRemoval() const override { return true; }
  void OpenForWritingElsewhere(const std::string& path) override {
    Child child;
    ASSERT_TRUE(StartChild(kHoldWriter, path, child)) << GetLastError();
    char opened = 0;
    DWORD count = 0;
    const BOOL read = ReadFile(child.output, &opened, 1, &count, nullptr);
    writers_.push_back(child);
    ASSERT_TRUE(read && count == 1 && opened == '1') << "the other process could not open " << path;
  }
  void CloseWritersElsewhere() override {
    for (Child& writer : writers_) {
      EndChild(writer);
    }
    writers_.clear();
  }
  std::optional<int> AsOtherUser(const std::function<int(platform::FileSystem&)>&) override {
    return std::nullopt;
  }
  std::optional<int> TryWritingElsewhere(const std::string& path) override {
    Child child;
    if (!StartChild(kTryWriter, path, child)) {
      ADD_FAILURE() << "the other process could not be started: " << GetLastError();
      return std::nullopt;
    }
    return static_cast<int>(EndChild(child));
  }

  int SystemNumber(int posix_errno) const override {
    switch (posix_errno) {
      case ENOENT:
        return ERROR_FILE_NOT_FOUND;
      case EEXIST:
        return ERROR_ALREADY_EXISTS;
      case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
      default:
        return posix_errno;
    }
  }
  std::string CannotShow(Shows what) const override {
    if (!under_wine_) {
      return {};
    }
    switch (what) {
      case Shows::kReparsePoints:
        return "wine makes no symbolic links (CreateSymbolicLinkW does nothing), shows a unix "
               "one to a file as that file and opens none as a reparse point: Windows gives "
               "FILE_ATTRIBUTE_REPARSE_POINT, which is refused as a link";
      case Shows::kRemovalWhileOpen:
        return "wine keeps a removed name until the file's last handle is closed, and a file "
               "pending deletion can still be opened: Windows (NTFS, POSIX semantics) takes "
               "the name away at once";
      case Shows::kNamesInRenamedDirectories:
        return "wine keeps the path that a directory was opened by: once it is renamed, renames "
               "relative to its handle fail and removals miss; Windows works on the open "
               "directory itself";
      case Shows::kReplacingAnOpenFile:
        return "wine refuses to rename over a file that is open (Access denied), with POSIX "
               "semantics or without: Windows (NTFS, FILE_RENAME_POSIX_SEMANTICS) replaces it, "
               "and its open handles read the old file on";
      case Shows::kBirthTimes:
        return "wine takes a file's creation time from its last status change, which a write "
               "moves: Windows keeps the creation time";
    }
    return {};
  }

 private:
  const bool under_wine_;
  windows::WindowsFileSystem files_;
  std::string root_;
  std::vector<Child> writers_;
};

}  // namespace

// The table holds functions, not environments: a directory is made only when an entry is called,
// and each call gives a new one.
std::vector<FsFactory> FileSystemFactories() {
  return {
      {"Windows", [] { return std::make_unique<WindowsEnv>(); }},
      {"Fake", [] { return MakeFakeEnv(); }},
  };
}

}  // namespace mailmend::fs_testing
