#include "windows/file_system.h"

// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/error_state.h"
#include "platform/ignore.h"
#include "windows/win32.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

namespace mailmend::windows {

using platform::Access;
using platform::DirectoryItem;
using platform::FileId;
using platform::FileInfo;
using platform::FileKind;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using platform::Result;
namespace err = platform::err;

namespace {

// --- NT's vocabulary, as far as MinGW's headers lack it -------------------------------------

constexpr NTSTATUS Status(std::uint32_t value) {
  return static_cast<NTSTATUS>(value);
}
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kNoMoreFiles = Status(0x80000006);
constexpr NTSTATUS kNotImplemented = Status(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = Status(0xC0000003);
constexpr NTSTATUS kInvalidParameter = Status(0xC000000D);
constexpr NTSTATUS kInvalidDeviceRequest = Status(0xC0000010);
constexpr NTSTATUS kSharingViolation = Status(0xC0000043);
constexpr NTSTATUS kDeletePending = Status(0xC0000056);
constexpr NTSTATUS kNotSupported = Status(0xC00000BB);
constexpr NTSTATUS kFileDeleted = Status(0xC0000123);

constexpr ULONG kFileOpen = 1;    // FILE_OPEN
constexpr ULONG kFileCreate = 2;  // FILE_CREATE
constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileDispositionInformationEx = 64;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;

constexpr ULONG kFileRenameInformationEx = 65;
constexpr ULONG kRenameReplaceIfExists = 0x1;  // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosixSemantics = 0x2;   // FILE_RENAME_POSIX_SEMANTICS

// FILE_RENAME_INFORMATION; that of FILE_RENAME_INFORMATION_EX has flags in place of the
// BOOLEAN.
struct NameInformation {
  union {
    BOOLEAN replace_if_exists;
    ULONG flags;
  };
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};

struct DirectoryInformation {  // FILE_DIRECTORY_INFORMATION
  ULONG next_entry_offset;
  ULONG file_index;
  LARGE_INTEGER creation_time;
  LARGE_INTEGER last_access_time;
  LARGE_INTEGER last_write_time;
  LARGE_INTEGER change_time;
  LARGE_INTEGER end_of_file;
  LARGE_INTEGER allocation_size;
  ULONG file_attributes;
  ULONG file_name_length;
  WCHAR file_name[1];
};

constexpr auto kFileDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(1);

// NtSetInformationFile with the classes MinGW's enumeration does not reach: asked of ntdll by
// name, with the class as the plain number that the system takes.
using SetInformationCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

NTSTATUS SetInformation(HANDLE handle, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                        ULONG which) {
  static const SetInformationCall call = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    void* address = ntdll == nullptr
                        ? nullptr
                        : reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile"));
    return reinterpret_cast<SetInformationCall>(address);
  }();
  if (call == nullptr) {
    return kNotImplemented;
  }
  return call(handle, io, information, length, which);
}

// Where locks are taken: a byte no file reaches, so a lock keeps out other lockers only.
constexpr std::uint64_t kLockOffset = (std::uint64_t{1} << 62);
// Windows' longest name (of NTFS, FAT's long names and exFAT), where a volume does not say.
constexpr std::size_t kUsualNameMax = 255;
// The process's user, as the program sees owners here: Windows has no user numbers.
constexpr std::uint32_t kOwner = 0;
// 100 ns units from 1601 to 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;

HANDLE Native(void* handle) {
  return static_cast<HANDLE>(handle);
}

// A failed NT call: its status told as the Win32 code that stands for it.
Result NtFailure(NTSTATUS status) {
  const DWORD error = RtlNtStatusToDosError(status);
  // A name being removed is as good as gone (Windows says "Access is denied").
  if (status == kDeletePending || status == kFileDeleted) {
    return Win32Failure(error, err::kFileNotFound);
  }
  return Win32Failure(error);
}

Result Failure(int code) {
  return Result(code);
}

Result NotOpen() {
  return Win32Failure(ERROR_INVALID_HANDLE, err::kFileNotOpen);
}

// --- Names --------------------------------------------------------------------------------------

bool IsSeparator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

// A name for NtCreateFile: relative to `root`, or (root null) a whole NT path.
struct NtName {
  HANDLE root = nullptr;
  std::wstring text;
  // The last component ended in "/." or "/": a link there is a directory on the way, and
  // is followed.
  bool last_is_on_the_way = false;
};

// Whether any component of `name` is longer than `longest`: told as the system would
// (ERROR_FILENAME_EXCED_RANGE) before the system is asked, since NTFS answers a name
// too long as if it were missing.
bool HasTooLongComponent(std::wstring_view name, std::size_t longest) {
  std::size_t run = 0;
  for (const wchar_t c : name) {
    run = IsSeparator(c) ? 0 : run + 1;
    if (run > longest) {
      return true;
    }
  }
  return false;
}

// The whole NT path of `path` from the current directory: "\??\C:\...", "\??\UNC\host\...";
// a path already in the "\\?\" form is taken as it is.
Result FullNtPath(const std::wstring& path, std::wstring& out) {
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0) {
    out = L"\\??\\" + path.substr(4);
    return {};
  }
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    return LastFailure();
  }
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return length == 0 ? LastFailure() : Win32Failure(ERROR_BAD_PATHNAME);
  }
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) {
    out = L"\\??\\UNC\\" + full.substr(2);
  } else {
    out = L"\\??\\" + full;
  }
  return {};
}

// The Win32 form of a path for the calls that take one: "\\?\" before a long absolute one.
std::wstring Win32Path(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, wide)) {
    return {};
  }
  for (wchar_t& c : wide) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  if (wide.size() >= MAX_PATH && wide.rfind(L"\\\\?\\", 0) != 0) {
    std::wstring full;
    if (FullNtPath(wide, full).Ok()) {
      return L"\\\\?\\" + full.substr(4);
    }
  }
  return wide;
}

// --- Opening ------------------------------------------------------------------------------------

NTSTATUS NtOpen(const NtName& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, ULONG attributes, HANDLE& out) {
  UNICODE_STRING unicode;
  unicode.Buffer = const_cast<wchar_t*>(name.text.c_str());
  unicode.Length = static_cast<USHORT>(name.text.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = name.root;
  object.ObjectName = &unicode;
  // Names compare without case, as Windows users and the board expect.
  object.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  out = nullptr;
  return NtCreateFile(&out, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &io, nullptr,
                      attributes, share, disposition, options | kSynchronousIo, nullptr, 0);
}

void CloseQuietly(HANDLE handle, platform::IgnoreReason why) {
  if (handle != nullptr) {
    Ignore(CloseHandle(handle), why);
  }
}

// A handle that is closed when it goes.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() { CloseQuietly(handle_, "a handle used for one call only"); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE& Ref() { return handle_; }
  HANDLE Get() const { return handle_; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// --- Facts --------------------------------------------------------------------------------------

std::int64_t Nanoseconds(LARGE_INTEGER time) {
  if (time.QuadPart == 0) {
    return 0;
  }
  return (time.QuadPart - kEpochDifference) * 100;
}

bool IsReparsePoint(ULONG attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

FileKind KindOf(ULONG attributes) {
  if (IsReparsePoint(attributes)) {
    return FileKind::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileKind::kDirectory;
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return FileKind::kOther;
  }
  return FileKind::kRegular;
}

// What identifies the open file: its volume's serial and its file index. A volume that cannot
// be told (wine loses it for a file opened in a directory renamed since) is taken to be
// `device`, the volume of the directory the file was opened in, or its own volume.
FileId IdOf(HANDLE handle, std::uint64_t device) {
  FileId id;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER index{};  // FILE_INTERNAL_INFORMATION
  if (NtQueryInformationFile(handle, &io, &index, sizeof index,
                             static_cast<FILE_INFORMATION_CLASS>(6)) == kSuccess) {
    id.inode = static_cast<std::uint64_t>(index.QuadPart);
  }
  DWORD serial = 0;
  id.device =
      GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)
          ? serial
          : device;
  return id;
}

Result FactsOf(HANDLE handle, FileInfo& out, std::uint64_t device) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return LastFailure();
  }
  FileInfo info;
  info.kind = KindOf(basic.FileAttributes);
  info.id = IdOf(handle, device);
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  if (info.kind == FileKind::kDirectory) {
    info.mode = 0700;
    info.size = 0;
  } else {
    info.mode = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
    // Windows removes no read-only file (Access Denied), though it renames it.
    info.removal_refused = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  }
  info.owner = kOwner;
  info.group = kOwner;
  // The name this handle was opened by counts no more once its removal is pending.
  info.links = standard.NumberOfLinks;
  if (standard.DeletePending && info.links > 0) {
    --info.links;
  }
  info.modified_ns = Nanoseconds(basic.LastWriteTime);
  info.changed_ns = std::max(Nanoseconds(basic.ChangeTime), info.modified_ns);
  info.born_ns = Nanoseconds(basic.CreationTime);
  out = info;
  return {};
}

ULONG AttributesOf(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return 0;
  }
  return basic.FileAttributes;
}

// The longest name of the volume that holds `handle`.
std::size_t NameMaxOf(HANDLE handle) {
  DWORD serial = 0;
  DWORD longest = 0;
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, &longest, nullptr, nullptr, 0) &&
      longest > 0) {
    return longest;
  }
  return kUsualNameMax;
}

// How a system or a file system refuses an information class, or flags of it, that it does
// not know: the older way is to be taken then.
bool UnknownToTheSystem(NTSTATUS status) {
  return status == kInvalidInfoClass || status == kNotImplemented || status == kInvalidParameter ||
         status == kNotSupported || status == kInvalidDeviceRequest;
}

// Removes the name `handle` was opened by: with POSIX semantics where the file system has
// them (the name goes at once, open handles keep the file), else when its last handle
// closes.
NTSTATUS MarkForRemoval(HANDLE handle) {
  IO_STATUS_BLOCK io{};
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
  NTSTATUS status =
      SetInformation(handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
  if (UnknownToTheSystem(status)) {
    BOOLEAN remove = TRUE;
    status = SetInformation(handle, &io, &remove, sizeof remove, kFileDispositionInformation);
  }
  return status;
}

// The information that names `name` (relative to its root), nothing replaced.
std::vector<unsigned char> NameBuffer(const NtName& name) {
  const std::size_t bytes = name.text.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(NameInformation, file_name) + bytes + sizeof(wchar_t));
  auto* information = reinterpret_cast<NameInformation*>(buffer.data());
  information->flags = 0;
  information->root_directory = name.root;
  information->file_name_length = static_cast<ULONG>(bytes);
  std::memcpy(information->file_name, name.text.data(), bytes);
  return buffer;
}

// Gives `handle` the name `name` (relative to its root), never replacing.
NTSTATUS SetName(HANDLE handle, const NtName& name) {
  std::vector<unsigned char> buffer = NameBuffer(name);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                              FileRenameInformation);
}

// Gives `handle` the name `name` (relative to its root), replacing what is there: with POSIX
// semantics where the file system has them (a replaced file stays readable through the
// handles open on it, as on POSIX systems), else as Windows always has, which refuses to
// replace a file that is open.
NTSTATUS SetNameReplacing(HANDLE handle, const NtName& name) {
  std::vector<unsigned char> buffer = NameBuffer(name);
  auto* information = reinterpret_cast<NameInformation*>(buffer.data());
  information->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = SetInformation(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   kFileRenameInformationEx);
  if (UnknownToTheSystem(status)) {
    information->flags = 0;
    information->replace_if_exists = TRUE;
    status = NtSetInformationFile(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  FileRenameInformation);
  }
  return status;
}

// A directory itself, not a reparse point that leads to one: what POSIX systems call a
// directory, and the only thing a directory may replace.
bool IsPlainDirectory(ULONG attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsReparsePoint(attributes);
}

bool StartsWithDot(const std::wstring& name) {
  const std::size_t slash = name.find_last_of(L"/\\");
  const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  return start < name.size() && name[start] == L'.';
}

}  // namespace

// --- The file system ----------------------------------------------------------------------------

WindowsFileSystem::WindowsFileSystem() = default;

WindowsFileSystem::~WindowsFileSystem() {
  for (auto& [number, file] : files_) {
    CloseQuietly(Native(file.guard), "nobody is left to report to");
    CloseQuietly(Native(file.handle), "nobody is left to report to");
  }
  for (auto& [number, dir] : directories_) {
    CloseQuietly(Native(dir->lock_handle), "nobody is left to report to");
    CloseQuietly(Native(dir->handle), "nobody is left to report to");
  }
}

const WindowsFileSystem::OpenFile* WindowsFileSystem::FileOf(Handle file) const {
  const auto found = files_.find(file);
  return found == files_.end() ? nullptr : &found->second;
}

WindowsFileSystem::OpenDirectory* WindowsFileSystem::DirectoryOf(DirHandle dir) {
  const auto found = directories_.find(dir);
  return found == directories_.end() ? nullptr : found->second.get();
}

void* WindowsFileSystem::DeletingHandleFor(const FileId& id) const {
  for (const auto& [number, file] : files_) {
    if (file.guard != nullptr && file.id == id) {
      return file.guard;
    }
  }
  for (const auto& [number, dir] : directories_) {
    if (dir->lock_handle != nullptr && dir->id == id) {
      return dir->lock_handle;
    }
  }
  return nullptr;
}

bool WindowsFileSystem::LockedByOtherHandle(const FileId& id, Lock lock, Handle self) const {
  for (const auto& [number, file] : files_) {
    if (number != self && file.id == id && file.lock != Lock::kNone &&
        (lock == Lock::kExclusive || file.lock == Lock::kExclusive)) {
      return true;
    }
  }
  return false;
}

namespace {

// The name of `path` relative to `at` as NtCreateFile takes it. "." components are
// dropped (NT knows none): an empty name is the directory itself. ".." is refused in a
// name relative to an open directory, which must not lead out of it.
Result NameFor(HANDLE root, bool from_current, const std::string& path, std::size_t name_max,
               NtName& out) {
  std::wstring wide;
  if (!Wide(path, wide)) {
    return Win32Failure(ERROR_NO_UNICODE_TRANSLATION, err::kFileNotFound);
  }
  if (HasTooLongComponent(wide, name_max)) {
    return Win32Failure(ERROR_FILENAME_EXCED_RANGE, err::kNameTooLong);
  }
  out = NtName{};
  if (from_current) {
    if (wide.empty()) {
      return Win32Failure(ERROR_PATH_NOT_FOUND, err::kFileNotFound);
    }
    std::wstring trimmed = wide;
    out.last_is_on_the_way =
        IsSeparator(trimmed.back()) ||
        (trimmed.size() >= 2 && trimmed.back() == L'.' && IsSeparator(trimmed[trimmed.size() - 2]));
    return FullNtPath(trimmed, out.text);
  }
  out.root = root;
  std::wstring component;
  auto flush = [&]() -> bool {
    if (component.empty() || component == L".") {
      component.clear();
      return true;
    }
    if (component == L"..") {
      return false;
    }
    if (!out.text.empty()) {
      out.text += L'\\';
    }
    out.text += component;
    component.clear();
    return true;
  };
  for (const wchar_t c : wide) {
    if (IsSeparator(c)) {
      if (!flush()) {
        return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
      }
    } else {
      component += c;
    }
  }
  const bool dot_last = component == L"." || component.empty();
  if (!flush()) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  out.last_is_on_the_way = dot_last && !out.text.empty();
  return {};
}

// The name of `path` relative to the open directory `base`, or to the current directory
// where `base` is null.
Result NameIn(const WindowsFileSystem::OpenDirectory* base, const std::string& path, NtName& out) {
  return NameFor(base != nullptr ? Native(base->handle) : nullptr, base == nullptr, path,
                 base != nullptr ? base->name_max : kUsualNameMax, out);
}

}  // namespace

// --- Open files ---------------------------------------------------------------------------------

Result WindowsFileSystem::OpenAt(DirHandle at, const std::string& path, OpenOptions options,
                                 Handle& out, FileInfo* facts) {
  NtName name;
  const bool from_current = at == kCurrentDirectory;
  OpenDirectory* base = from_current ? nullptr : DirectoryOf(at);
  if (!from_current && base == nullptr) {
    return NotOpen();
  }
  if (Result error = NameIn(base, path, name); error.Failed()) {
    return error;
  }
  ACCESS_MASK access = 0;
  switch (options.access) {
    case Access::kRead:
      access = FILE_READ_DATA;
      break;
    case Access::kWrite:
      access = FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
      break;
    case Access::kReadWrite:
      access = FILE_READ_DATA | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
      break;
  }
  // A new file is never hidden, whatever its name: a rename keeps a file's attributes, and
  // a file made under a work directory's dot-name is published under its "-" name, which
  // dir, Explorer and copy without /H must see. The work directory itself is hidden
  // (MakeDirectoryAt), and what it holds with it.
  const ULONG attributes = FILE_ATTRIBUTE_NORMAL;
  Owned handle;
  const NTSTATUS status =
      NtOpen(name, access, kShareAll, options.create_exclusive ? kFileCreate : kFileOpen,
             kOpenReparsePoint | (options.create_exclusive ? kNonDirectoryFile : 0), attributes,
             handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  FileInfo opened;
  if (Result error = FactsOf(handle.Get(), opened, base != nullptr ? base->id.device : 0);
      error.Failed()) {
    return error;
  }
  // A reparse point (a symbolic link, a junction) could send a file from elsewhere out as
  // mail; a directory or a device is no file to read.
  if (opened.kind == FileKind::kSymlink) {
    return Win32Failure(ERROR_CANT_ACCESS_FILE, err::kAccessDenied);
  }
  if (opened.kind != FileKind::kRegular) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  OpenFile file;
  file.access = options.access;
  file.id = opened.id;
  if (options.lock != Lock::kNone) {
    // A lock of another process is refused by the system; one of this process, whatever
    // handle holds it, by the table (wine lets a process's locks overlap).
    if (LockedByOtherHandle(opened.id, options.lock, Handle())) {
      return Failure(err::kLocked);
    }
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(kLockOffset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                        (options.lock == Lock::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle.Get(), flags, 0, 1, 0, &where)) {
      const DWORD error = GetLastError();
      return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION
                 ? Failure(err::kLocked)
                 : Win32Failure(error);
    }
    file.lock = options.lock;
  }
  if (facts != nullptr) {
    *facts = opened;
  }
  file.handle = handle.Release();
  out = Handle(next_number_++);
  files_[out] = file;
  return {};
}

Result WindowsFileSystem::Close(Handle file) {
  const auto found = files_.find(file);
  if (found == files_.end()) {
    return NotOpen();
  }
  const OpenFile open = found->second;
  files_.erase(found);
  Result closed;
  if (open.guard != nullptr && !CloseHandle(Native(open.guard))) {
    closed = LastFailure();
  }
  // The lock ends with the handle.
  if (!CloseHandle(Native(open.handle)) && closed.Ok()) {
    closed = LastFailure();
  }
  return closed;
}

void WindowsFileSystem::CloseEach(std::span<const Handle> files, std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  // The table is the program's thread's: the handles are taken out of it first.
  std::vector<OpenFile> open(count);
  std::vector<bool> found(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto entry = files_.find(files[i]); entry != files_.end()) {
      open[i] = entry->second;
      found[i] = true;
      files_.erase(entry);
    }
  }
  std::vector<DWORD> errors(count, ERROR_SUCCESS);
  workers_.ForEach(count, [&](std::size_t i) {
    if (!found[i]) {
      return;
    }
    if (open[i].guard != nullptr && !CloseHandle(Native(open[i].guard))) {
      errors[i] = GetLastError();
    }
    if (!CloseHandle(Native(open[i].handle)) && errors[i] == ERROR_SUCCESS) {
      errors[i] = GetLastError();
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    results[i] = !found[i]                    ? NotOpen()
                 : errors[i] == ERROR_SUCCESS ? Result()
                                              : Win32Failure(errors[i]);
  }
}

Result WindowsFileSystem::ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                                 std::size_t& got) {
  got = 0;
  const OpenFile* open = FileOf(file);
  if (open == nullptr) {
    return NotOpen();
  }
  if (open->access == Access::kWrite) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  if (buffer.empty() || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return {};
  }
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const auto count = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD read = 0;
  if (!ReadFile(Native(open->handle), buffer.data(), count, &read, &where)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return {};
    }
    return Win32Failure(error);
  }
  got = read;
  return {};
}

Result WindowsFileSystem::WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) {
  const OpenFile* open = FileOf(file);
  if (open == nullptr) {
    return NotOpen();
  }
  if (open->access == Access::kRead) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
      return Failure(err::kDiskFull);
    }
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(Native(open->handle), bytes.data(), count, &written, &where)) {
      return LastFailure();
    }
    if (written == 0) {
      // No progress and no error: a failure rather than a loop for ever.
      return Failure(err::kGeneralFailure);
    }
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

Result WindowsFileSystem::Truncate(Handle file, std::uint64_t size) {
  const OpenFile* open = FileOf(file);
  if (open == nullptr) {
    return NotOpen();
  }
  if (open->access == Access::kRead) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return Failure(err::kDiskFull);
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(Native(open->handle), FileEndOfFileInfo, &end, sizeof end)) {
    return LastFailure();
  }
  return {};
}

Result WindowsFileSystem::Stat(Handle file, FileInfo& out) {
  const OpenFile* open = FileOf(file);
  if (open == nullptr) {
    return NotOpen();
  }
  return FactsOf(Native(open->handle), out, open->id.device);
}

Result WindowsFileSystem::SyncData(Handle file) {
  const OpenFile* open = FileOf(file);
  if (open == nullptr) {
    return NotOpen();
  }
  if (open->access == Access::kRead) {
    // Nothing was written through it; FlushFileBuffers takes only handles that may write.
    return {};
  }
  if (!FlushFileBuffers(Native(open->handle))) {
    return LastFailure();
  }
  return {};
}

void WindowsFileSystem::SyncDataOfEach(std::span<const Handle> files, std::span<Result> results) {
  const std::size_t count = std::min(files.size(), results.size());
  std::vector<void*> handles(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const OpenFile* open = FileOf(files[i]);
    if (open == nullptr) {
      results[i] = NotOpen();
    } else {
      results[i] = Result();
      // Nothing was written through a handle for reading alone (as SyncData).
      handles[i] = open->access == Access::kRead ? nullptr : open->handle;
    }
  }
  std::vector<DWORD> errors(count, ERROR_SUCCESS);
  workers_.ForEach(count, [&](std::size_t i) {
    if (handles[i] != nullptr && !FlushFileBuffers(Native(handles[i]))) {
      errors[i] = GetLastError();
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (errors[i] != ERROR_SUCCESS) {
      results[i] = Win32Failure(errors[i]);
    }
  }
}

Result WindowsFileSystem::StartWriteback(Handle file) {
  // Windows takes no such hint: the sync does the work.
  return FileOf(file) == nullptr ? NotOpen() : Result();
}

Result WindowsFileSystem::SetMode(Handle file, std::uint32_t /*mode*/) {
  // The file keeps the ACL its directory gave it: there are no permission bits to set.
  return FileOf(file) == nullptr ? NotOpen() : Result();
}

Result WindowsFileSystem::SetOwner(Handle file, std::uint32_t /*owner*/, std::uint32_t /*group*/) {
  if (FileOf(file) == nullptr) {
    return NotOpen();
  }
  return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
}

bool WindowsFileSystem::CanChangeOwner() const {
  return false;
}

std::uint32_t WindowsFileSystem::ProcessUser() const {
  return kOwner;
}

Result WindowsFileSystem::TakeLease(Handle file) {
  const auto found = files_.find(file);
  if (found == files_.end()) {
    return NotOpen();
  }
  OpenFile& open = found->second;
  if (open.access != Access::kRead) {
    return Failure(err::kLocked);  // this handle is a writer itself
  }
  if (open.guard != nullptr) {
    return {};
  }
  // Reading is shared, writing and deleting are not: refused while anybody has the file open
  // for writing (or deleting, or renaming), and keeping everybody out who would.
  HANDLE guard = ReOpenFile(Native(open.handle), GENERIC_READ | DELETE, FILE_SHARE_READ, 0);
  if (guard == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return Failure(err::kLocked);
    }
    return error == ERROR_ACCESS_DENIED ? Win32Failure(error, err::kNotSupported)
                                        : Win32Failure(error);
  }
  open.guard = guard;
  return {};
}

bool WindowsFileSystem::LeaseBroken(Handle /*file*/) {
  // While the lease is held nobody can open the file for writing: it is never broken.
  return false;
}

// --- Names in directories -----------------------------------------------------------------------

Result WindowsFileSystem::StatAt(DirHandle at, const std::string& path, FileInfo& out) {
  const bool from_current = at == kCurrentDirectory;
  OpenDirectory* base = from_current ? nullptr : DirectoryOf(at);
  if (!from_current && base == nullptr) {
    return NotOpen();
  }
  if (path.empty()) {
    return Win32Failure(ERROR_FILE_NOT_FOUND, err::kFileNotFound);
  }
  NtName name;
  if (Result error = NameIn(base, path, name); error.Failed()) {
    return error;
  }
  // Asking for the attributes alone shares with everybody, a lease's guard too.
  Owned handle;
  const NTSTATUS status = NtOpen(name, 0, kShareAll, kFileOpen, kOpenReparsePoint, 0, handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  return FactsOf(handle.Get(), out, base != nullptr ? base->id.device : 0);
}

Result WindowsFileSystem::RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                   const std::string& to) {
  return Rename(from_dir, from, to_dir, to, false);
}

Result WindowsFileSystem::RenameReplacingAt(DirHandle from_dir, const std::string& from,
                                            DirHandle to_dir, const std::string& to) {
  return Rename(from_dir, from, to_dir, to, true);
}

Result WindowsFileSystem::Rename(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                 const std::string& to, bool replacing) {
  OpenDirectory* source = from_dir == kCurrentDirectory ? nullptr : DirectoryOf(from_dir);
  OpenDirectory* target = to_dir == kCurrentDirectory ? nullptr : DirectoryOf(to_dir);
  if ((from_dir != kCurrentDirectory && source == nullptr) ||
      (to_dir != kCurrentDirectory && target == nullptr)) {
    return NotOpen();
  }
  NtName from_name;
  NtName to_name;
  if (Result error = NameIn(source, from, from_name); error.Failed()) {
    return error;
  }
  if (Result error = NameIn(target, to, to_name); error.Failed()) {
    return error;
  }
  Owned handle;
  NTSTATUS status =
      NtOpen(from_name, DELETE, kShareAll, kFileOpen, kOpenReparsePoint, 0, handle.Ref());
  HANDLE renamer = handle.Get();
  if (status == kSharingViolation) {
    // Perhaps a file this process keeps others from renaming: then its own handle may.
    Owned look;
    if (NtOpen(from_name, 0, kShareAll, kFileOpen, kOpenReparsePoint, 0, look.Ref()) == kSuccess) {
      renamer = Native(DeletingHandleFor(
          IdOf(look.Get(), source != nullptr ? source->id.device : std::uint64_t{0})));
    }
    if (renamer == nullptr) {
      return NtFailure(status);
    }
  } else if (status != kSuccess) {
    return NtFailure(status);
  }
  if (!replacing) {
    status = SetName(renamer, to_name);
    return status == kSuccess ? Result() : NtFailure(status);
  }
  // Windows itself never replaces a directory; a directory over a file is refused here as
  // rename(2) refuses it, whatever the system would do (wine replaces the file). The program
  // renames no directory over anything, so this look before the rename races with nothing.
  if (IsPlainDirectory(AttributesOf(renamer))) {
    Owned there;
    if (NtOpen(to_name, 0, kShareAll, kFileOpen, kOpenReparsePoint, 0, there.Ref()) == kSuccess &&
        !IsPlainDirectory(AttributesOf(there.Get()))) {
      return Win32Failure(ERROR_DIRECTORY, err::kPathNotFound);
    }
  }
  status = SetNameReplacing(renamer, to_name);
  return status == kSuccess ? Result() : NtFailure(status);
}

namespace {

// Removes the entry `name` (a file with `options` kNonDirectoryFile, a directory with
// kDirectoryFile), through `held` when this process's own handle keeps others from it.
Result RemoveEntry(const NtName& name, ULONG options, std::uint64_t device,
                   const std::function<void*(const FileId&)>& held) {
  Owned handle;
  NTSTATUS status =
      NtOpen(name, DELETE, kShareAll, kFileOpen, options | kOpenReparsePoint, 0, handle.Ref());
  HANDLE remover = handle.Get();
  if (status == kSharingViolation) {
    Owned look;
    if (NtOpen(name, 0, kShareAll, kFileOpen, options | kOpenReparsePoint, 0, look.Ref()) ==
        kSuccess) {
      remover = Native(held(IdOf(look.Get(), device)));
    }
    if (remover == nullptr) {
      return NtFailure(status);
    }
  } else if (status != kSuccess) {
    return NtFailure(status);
  }
  status = MarkForRemoval(remover);
  if (status != kSuccess) {
    return NtFailure(status);
  }
  return {};
}

}  // namespace

Result WindowsFileSystem::RemoveAt(DirHandle at, const std::string& path) {
  OpenDirectory* base = at == kCurrentDirectory ? nullptr : DirectoryOf(at);
  if (at != kCurrentDirectory && base == nullptr) {
    return NotOpen();
  }
  NtName name;
  if (Result error = NameIn(base, path, name); error.Failed()) {
    return error;
  }
  if (name.text.empty()) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  return RemoveEntry(name, kNonDirectoryFile, base != nullptr ? base->id.device : 0,
                     [this](const FileId& id) { return DeletingHandleFor(id); });
}

std::size_t WindowsFileSystem::NameMax(DirHandle dir) {
  OpenDirectory* open = DirectoryOf(dir);
  return open != nullptr ? open->name_max : kUsualNameMax;
}

// --- Directories --------------------------------------------------------------------------------

Result WindowsFileSystem::OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                                          DirHandle& out) {
  OpenDirectory* base = at == kCurrentDirectory ? nullptr : DirectoryOf(at);
  if (at != kCurrentDirectory && base == nullptr) {
    return NotOpen();
  }
  NtName name;
  if (Result error = NameIn(base, path, name); error.Failed()) {
    return error;
  }
  const bool refuse = last == LastLink::kRefuse && !name.last_is_on_the_way;
  Owned handle;
  const NTSTATUS status =
      NtOpen(name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll, kFileOpen,
             kDirectoryFile | (refuse ? kOpenReparsePoint : 0), 0, handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  if (refuse && IsReparsePoint(AttributesOf(handle.Get()))) {
    return Win32Failure(ERROR_CANT_ACCESS_FILE, err::kAccessDenied);
  }
  auto open = std::make_unique<OpenDirectory>();
  open->id = IdOf(handle.Get(), base != nullptr ? base->id.device : 0);
  open->name_max = NameMaxOf(handle.Get());
  open->handle = handle.Release();
  out = DirHandle(next_number_++);
  directories_[out] = std::move(open);
  return {};
}

Result WindowsFileSystem::CloseDirectory(DirHandle dir) {
  const auto found = directories_.find(dir);
  if (found == directories_.end()) {
    return NotOpen();
  }
  std::unique_ptr<OpenDirectory> open = std::move(found->second);
  directories_.erase(found);
  Result closed;
  if (open->lock_handle != nullptr && !CloseHandle(Native(open->lock_handle))) {
    closed = LastFailure();
  }
  if (!CloseHandle(Native(open->handle)) && closed.Ok()) {
    closed = LastFailure();
  }
  return closed;
}

Result WindowsFileSystem::ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) {
  out.reset();
  OpenDirectory* open = DirectoryOf(dir);
  if (open == nullptr) {
    return NotOpen();
  }
  while (open->pending.empty()) {
    if (open->listing_done) {
      return {};
    }
    alignas(8) unsigned char buffer[16384];
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        Native(open->handle), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
        kFileDirectoryInformation, FALSE, nullptr, open->listing_started ? FALSE : TRUE);
    open->listing_started = true;
    if (status == kNoMoreFiles) {
      open->listing_done = true;
      return {};
    }
    if (status != kSuccess) {
      return NtFailure(status);
    }
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const DirectoryInformation*>(buffer + at);
      const std::wstring_view wide(entry->file_name, entry->file_name_length / sizeof(wchar_t));
      if (wide != L"." && wide != L"..") {
        open->pending.push_back(DirectoryItem{Utf8(wide), KindOf(entry->file_attributes)});
      }
      if (entry->next_entry_offset == 0) {
        break;
      }
      at += entry->next_entry_offset;
    }
    // Handed out in the order the file system gave them.
    std::reverse(open->pending.begin(), open->pending.end());
  }
  out = std::move(open->pending.back());
  open->pending.pop_back();
  return {};
}

Result WindowsFileSystem::SyncDirectoryAt(DirHandle dir) {
  OpenDirectory* open = DirectoryOf(dir);
  if (open == nullptr) {
    return NotOpen();
  }
  // FlushFileBuffers takes a directory only through a handle that may write to it.
  Owned writer;
  const NTSTATUS status = NtOpen(NtName{Native(open->handle), L"", false}, FILE_ADD_FILE, kShareAll,
                                 kFileOpen, kDirectoryFile, 0, writer.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  if (!FlushFileBuffers(writer.Get())) {
    return LastFailure();
  }
  return {};
}

Result WindowsFileSystem::SyncFileSystem(DirHandle dir) {
  // Flushing a whole volume takes the administrator; each export is synced instead.
  return DirectoryOf(dir) == nullptr ? NotOpen() : Failure(err::kNotSupported);
}

Result WindowsFileSystem::MakeDirectoryAt(DirHandle at, const std::string& name) {
  OpenDirectory* base = at == kCurrentDirectory ? nullptr : DirectoryOf(at);
  if (at != kCurrentDirectory && base == nullptr) {
    return NotOpen();
  }
  NtName nt_name;
  if (Result error = NameIn(base, name, nt_name); error.Failed()) {
    return error;
  }
  Owned handle;
  // A directory of a dot-name (the work directory) is hidden, as such names are on POSIX
  // systems.
  const ULONG attributes =
      FILE_ATTRIBUTE_NORMAL | (StartsWithDot(nt_name.text) ? FILE_ATTRIBUTE_HIDDEN : 0);
  const NTSTATUS status = NtOpen(nt_name, FILE_LIST_DIRECTORY, kShareAll, kFileCreate,
                                 kDirectoryFile, attributes, handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  return {};
}

Result WindowsFileSystem::RemoveDirectoryAt(DirHandle at, const std::string& name) {
  OpenDirectory* base = at == kCurrentDirectory ? nullptr : DirectoryOf(at);
  if (at != kCurrentDirectory && base == nullptr) {
    return NotOpen();
  }
  NtName nt_name;
  if (Result error = NameIn(base, name, nt_name); error.Failed()) {
    return error;
  }
  if (nt_name.text.empty()) {
    return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  // Refused while it holds entries: Windows says so when the removal is asked for, and a
  // removal that would only be pending must not wait for it either.
  {
    Owned lister;
    NTSTATUS status = NtOpen(nt_name, FILE_LIST_DIRECTORY, kShareAll, kFileOpen,
                             kDirectoryFile | kOpenReparsePoint, 0, lister.Ref());
    if (status != kSuccess) {
      return NtFailure(status);
    }
    alignas(8) unsigned char buffer[4096];
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
      IO_STATUS_BLOCK io{};
      status =
          NtQueryDirectoryFile(lister.Get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                               kFileDirectoryInformation, FALSE, nullptr, restart);
      if (status == kNoMoreFiles) {
        break;
      }
      if (status != kSuccess) {
        return NtFailure(status);
      }
      for (std::size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const DirectoryInformation*>(buffer + offset);
        const std::wstring_view wide(entry->file_name, entry->file_name_length / sizeof(wchar_t));
        if (wide != L"." && wide != L"..") {
          return Win32Failure(ERROR_DIR_NOT_EMPTY, err::kAccessDenied);
        }
        if (entry->next_entry_offset == 0) {
          break;
        }
        offset += entry->next_entry_offset;
      }
    }
  }
  return RemoveEntry(nt_name, kDirectoryFile, base != nullptr ? base->id.device : 0,
                     [this](const FileId& id) { return DeletingHandleFor(id); });
}

Result WindowsFileSystem::LockDirectory(DirHandle dir, Lock lock) {
  OpenDirectory* open = DirectoryOf(dir);
  if (open == nullptr) {
    return NotOpen();
  }
  if (lock == open->lock) {
    return {};
  }
  // Directories take no range locks: a second handle that asks for DELETE is the lock. A
  // shared one lets other such handles in; an exclusive one, which shares no deleting, none.
  Owned handle;
  const ULONG share = lock == Lock::kShared ? kShareAll : (FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (lock != Lock::kNone) {
    // Another handle of this process locking the same directory counts as another holder.
    if (open->lock_handle != nullptr) {
      CloseQuietly(Native(open->lock_handle), "the lock is taken anew right below");
      open->lock_handle = nullptr;
      open->lock = Lock::kNone;
    }
    const NTSTATUS status = NtOpen(NtName{Native(open->handle), L"", false}, DELETE, share,
                                   kFileOpen, kDirectoryFile, 0, handle.Ref());
    if (status == kSharingViolation) {
      return Failure(err::kLocked);
    }
    if (status != kSuccess) {
      return NtFailure(status);
    }
  }
  if (open->lock_handle != nullptr && !CloseHandle(Native(open->lock_handle))) {
    open->lock_handle = nullptr;
    open->lock = Lock::kNone;
    return LastFailure();
  }
  open->lock_handle = handle.Release();
  open->lock = lock;
  return {};
}

Result WindowsFileSystem::MayCreateIn(DirHandle dir) {
  OpenDirectory* open = DirectoryOf(dir);
  if (open == nullptr) {
    return NotOpen();
  }
  // Asking for the rights to add and remove entries changes nothing; a read-only volume or
  // the directory's ACL refuses them.
  Owned handle;
  const NTSTATUS status = NtOpen(NtName{Native(open->handle), L"", false},
                                 FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD,
                                 kShareAll, kFileOpen, kDirectoryFile, 0, handle.Ref());
  if (status != kSuccess) {
    const Result failure = NtFailure(status);
    return failure == err::kAccessDenied ? failure
                                         : Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
  }
  return {};
}

// --- The process --------------------------------------------------------------------------------

std::uint64_t WindowsFileSystem::FreeSpace(const std::string& path) {
  std::wstring wide = Win32Path(path);
  if (wide.empty()) {
    return 0;
  }
  // GetDiskFreeSpaceExW wants a directory; a file's free space is its directory's.
  if (!wide.empty() && wide.back() != L'\\') {
    wide += L'\\';
  }
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
    return 0;
  }
  return available.QuadPart == 0 ? 1 : available.QuadPart;
}

std::string WindowsFileSystem::CurrentDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) {
    return {};
  }
  std::wstring wide(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, wide.data());
  if (length == 0 || length >= needed) {
    return {};
  }
  wide.resize(length);
  return Utf8(wide);
}

}  // namespace mailmend::windows
