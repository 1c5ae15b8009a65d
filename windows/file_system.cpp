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

// NtQueryDirectoryFile lists a directory through a handle already open, as readdir does on
// POSIX systems; FindFirstFileW would look the directory up by its path again, and a path
// may by then lead elsewhere. MinGW's headers do not declare it; ntdll exports it.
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

// The classes of NtSetInformationFile that remove and rename: the Ex ones take flags, among
// them POSIX semantics; older Windows, and file systems without them, know only the first.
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
// name, with the class as the plain number that the system takes. A system without the call
// answers as one without the class.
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

// Where a read, a write or a lock of a synchronous handle is made: with an OVERLAPPED's offset
// ReadFile and WriteFile read and write there, as pread and pwrite do, and LockFileEx locks
// from there.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// A failed NT call: its status told as the Win32 code that stands for it
// (RtlNtStatusToDosError is the table Win32's own calls use).
Result NtFailure(NTSTATUS status) {
  const DWORD error = RtlNtStatusToDosError(status);
  // A name being removed is as good as gone (Windows says "Access is denied").
  if (status == kDeletePending || status == kFileDeleted) {
    return Win32Failure(error, err::kFileNotFound);
  }
  return Win32Failure(error);
}

Result Failure(platform::ErrorCode code) {
  return Result(code);
}

// A handle the program never opened, or closed: told as the system tells a closed handle.
Result NotOpen() {
  return Win32Failure(ERROR_INVALID_HANDLE, err::kFileNotOpen);
}

// What the file, the handle or the name does not allow, as the system tells it.
Result AccessDenied() {
  return Win32Failure(ERROR_ACCESS_DENIED, err::kAccessDenied);
}

// The result of an NT call that returns nothing else.
Result NtResult(NTSTATUS status) {
  return status == kSuccess ? Result() : NtFailure(status);
}

// A failed rename said of the name it failed on: the new one where that is taken or its
// directory missing, else the old one.
Result Said(const char* operation, const std::string& from, const std::string& to, Result failure) {
  const bool at_target = failure == err::kFileExists || failure == err::kPathNotFound;
  return std::move(failure).At(operation, at_target ? to : from);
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

// Opens `name` with NtCreateFile, the call beneath CreateFileW: only it opens a name relative
// to an open directory (its root), as openat does, so that a directory renamed or replaced
// meanwhile cannot send the program elsewhere. Every handle is for synchronous I/O
// (SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT, as CreateFileW makes them) and may read
// the attributes that FactsOf asks for.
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
  // FileInternalInformation (class 6, which MinGW's enumeration lacks): the file's index on
  // its volume, NTFS's file reference, as an inode number; without it the file index stays 0.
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
  // The attributes and times (FileBasicInfo), the size, the links and a pending removal
  // (FileStandardInfo): what fstat tells on POSIX systems, from the open handle.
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

// What the volume that holds `handle` can do, from the one query of its facts that the
// longest name is read by: renames without replacing, and leases that keep writers out
// (TakeLease), on every volume; second names where its flags or its type say so (NTFS, not
// FAT); no
// permission bits or owners (files keep the ACL their directory gives them), and no sync of a
// whole volume (it takes the administrator).
platform::Capabilities CapabilitiesOfVolume(HANDLE handle) {
  platform::Capabilities can;
  can.renames_without_replacing = true;
  can.leases = platform::LeaseKind::kKeepsWritersOut;
  DWORD serial = 0;
  DWORD longest = 0;
  DWORD flags = 0;
  wchar_t type[MAX_PATH + 1] = {};
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, &longest, &flags, type,
                                    MAX_PATH + 1)) {
    // Wine calls its drives NTFS and makes second names there, but sets no flag for them.
    can.hard_links = (flags & FILE_SUPPORTS_HARD_LINKS) != 0 || std::wstring_view(type) == L"NTFS";
    can.name_max = longest > 0 ? longest : kUsualNameMax;
  }
  return can;
}

// How a system or a file system refuses an information class, or flags of it, that it does
// not know: the older way is to be taken then. Each says it its own way (older Windows,
// FAT, wine's versions), so any of these answers counts.
bool UnknownToTheSystem(NTSTATUS status) {
  return status == kInvalidInfoClass || status == kNotImplemented || status == kInvalidParameter ||
         status == kNotSupported || status == kInvalidDeviceRequest;
}

// Removes the name `handle` was opened by: with POSIX semantics where the file system has
// them (FileDispositionInformationEx: the name goes at once, open handles keep the file),
// else as Windows always has (FileDispositionInformation: when its last handle closes).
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

// Gives `handle` the name `name` (relative to its root), never replacing: the rename of
// FileRenameInformation, which every Windows and wine has, with replace_if_exists false.
NTSTATUS SetName(HANDLE handle, const NtName& name) {
  std::vector<unsigned char> buffer = NameBuffer(name);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(handle, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                              FileRenameInformation);
}

// Gives `handle` the name `name` (relative to its root), replacing what is there: with POSIX
// semantics where the file system has them (FileRenameInformationEx: a replaced file stays
// readable through the handles open on it, as on POSIX systems), else as Windows always has
// (FileRenameInformation with replace_if_exists), which refuses to replace a file that is
// open.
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
        return AccessDenied();
      }
    } else {
      component += c;
    }
  }
  const bool dot_last = component == L"." || component.empty();
  if (!flush()) {
    return AccessDenied();
  }
  out.last_is_on_the_way = dot_last && !out.text.empty();
  return {};
}

// The name of `path` relative to the open directory `base`, or to the current directory
// where `base` is null.
Result NameIn(const WindowsFileSystem::OpenDirectory* base, const std::string& path, NtName& out) {
  return NameFor(base != nullptr ? Native(base->handle) : nullptr, base == nullptr, path,
                 base != nullptr ? base->capabilities.name_max : kUsualNameMax, out);
}

// Calls `each` with the name of every entry in a buffer that NtQueryDirectoryFile filled
// with FILE_DIRECTORY_INFORMATION records, "." and ".." left out, until it returns false.
template <typename Each>
void ForEachEntry(const unsigned char* buffer, Each each) {
  for (std::size_t at = 0;;) {
    const auto* entry = reinterpret_cast<const DirectoryInformation*>(buffer + at);
    const std::wstring_view wide(entry->file_name, entry->file_name_length / sizeof(wchar_t));
    if (wide != L"." && wide != L".." && !each(wide, entry->file_attributes)) {
      return;
    }
    if (entry->next_entry_offset == 0) {
      return;
    }
    at += entry->next_entry_offset;
  }
}

// A handle that may rename or remove `name` (opened with `options`, a reparse point as
// itself): a new one with DELETE access, or, where that is refused because this process
// itself keeps others from the file (a lease's guard, a directory's lock), that handle of
// its own, which `held` finds by the file's identity. `device` is the volume of the
// directory the name is in. Fails with the status of the refused open.
NTSTATUS OpenForRemoval(const NtName& name, ULONG options, std::uint64_t device,
                        const std::function<void*(const FileId&)>& held, Owned& opened,
                        HANDLE& out) {
  const NTSTATUS status =
      NtOpen(name, DELETE, kShareAll, kFileOpen, options | kOpenReparsePoint, 0, opened.Ref());
  out = opened.Get();
  if (status != kSharingViolation) {
    return status;
  }
  // A handle that asks for no access shares with everybody: it tells which file it is.
  Owned look;
  if (NtOpen(name, 0, kShareAll, kFileOpen, options | kOpenReparsePoint, 0, look.Ref()) ==
      kSuccess) {
    out = Native(held(IdOf(look.Get(), device)));
  }
  return out != nullptr ? kSuccess : status;
}

}  // namespace

// The directory a name is relative to, and the name as NtCreateFile takes it.
struct WindowsFileSystem::Place {
  const OpenDirectory* base = nullptr;
  NtName name;
  // The volume of the directory, for a file whose own volume cannot be told (IdOf); 0 from
  // the current directory.
  std::uint64_t Device() const { return base != nullptr ? base->id.device : 0; }
};

Result WindowsFileSystem::PlaceOf(DirHandle at, const std::string& path, Place& out) {
  out.base = nullptr;
  if (at != kCurrentDirectory) {
    out.base = DirectoryOf(at);
    if (out.base == nullptr) {
      return NotOpen();
    }
  }
  return NameIn(out.base, path, out.name);
}

// --- Open files ---------------------------------------------------------------------------------

namespace {

// Whether `open`, the table's entry of a file handle, may `what` (read, or write): a handle
// not open fails as a closed one does, and one opened for the other alone is refused.
Result Usable(const WindowsFileSystem::OpenFile* open, Access what) {
  if (open == nullptr) {
    return NotOpen();
  }
  return open->access == what || open->access == Access::kReadWrite ? Result() : AccessDenied();
}

}  // namespace

Result WindowsFileSystem::OpenAtBare(DirHandle at, const std::string& path, OpenOptions options,
                                     Handle& out, FileInfo* facts) {
  Place place;
  if (Result error = PlaceOf(at, path, place); error.Failed()) {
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
      NtOpen(place.name, access, kShareAll, options.create_exclusive ? kFileCreate : kFileOpen,
             kOpenReparsePoint | (options.create_exclusive ? kNonDirectoryFile : 0), attributes,
             handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  FileInfo opened;
  if (Result error = FactsOf(handle.Get(), opened, place.Device()); error.Failed()) {
    return error;
  }
  // A reparse point (a symbolic link, a junction) could send a file from elsewhere out as
  // mail; a directory or a device is no file to read.
  if (opened.kind == FileKind::kSymlink) {
    return Win32Failure(ERROR_CANT_ACCESS_FILE, err::kAccessDenied);
  }
  if (opened.kind != FileKind::kRegular) {
    return AccessDenied();
  }
  OpenFile file;
  file.access = options.access;
  file.id = opened.id;
  if (options.lock != Lock::kNone) {
    // A lock of another process is refused by the system; one of this process, whatever
    // handle holds it, by the table (wine lets a process's locks overlap). LockFileEx on a
    // byte past any end keeps the file's own bytes free for every reader and writer.
    if (LockedByOtherHandle(opened.id, options.lock, Handle())) {
      return Failure(err::kLocked);
    }
    OVERLAPPED where = At(kLockOffset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                        (options.lock == Lock::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle.Get(), flags, 0, 1, 0, &where)) {
      const DWORD error = GetLastError();
      return MapWin32Error(error) == err::kLocked ? Failure(err::kLocked) : Win32Failure(error);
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
  if (Result error = Usable(open, Access::kRead); error.Failed()) {
    return error;
  }
  if (buffer.empty() || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return {};
  }
  OVERLAPPED where = At(offset);
  const auto count = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD read = 0;
  if (!ReadFile(Native(open->handle), buffer.data(), count, &read, &where)) {
    const DWORD error = GetLastError();
    // A read at or past the end of a synchronous handle fails so: nothing more to read.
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
  if (Result error = Usable(open, Access::kWrite); error.Failed()) {
    return error;
  }
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
      return Failure(err::kDiskFull);
    }
    OVERLAPPED where = At(offset);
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
  if (Result error = Usable(open, Access::kWrite); error.Failed()) {
    return error;
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return Failure(err::kDiskFull);
  }
  // The end of the file moved to `size` through the handle, as ftruncate does.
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
  return AccessDenied();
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
  // for writing (or deleting, or renaming), and keeping everybody out who would. ReOpenFile
  // opens the file this handle has open, not whatever its name now leads to.
  HANDLE guard = ReOpenFile(Native(open.handle), GENERIC_READ | DELETE, FILE_SHARE_READ, 0);
  if (guard == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      return Failure(err::kLocked);
    }
    // A file that this process may not open for deleting gets no lease.
    return error == ERROR_ACCESS_DENIED ? Win32Failure(error, err::kAccessDenied)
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

Result WindowsFileSystem::StatAtBare(DirHandle at, const std::string& path, FileInfo& out) {
  if (at != kCurrentDirectory && DirectoryOf(at) == nullptr) {
    return NotOpen();
  }
  if (path.empty()) {
    return Win32Failure(ERROR_FILE_NOT_FOUND, err::kFileNotFound);
  }
  Place place;
  if (Result error = PlaceOf(at, path, place); error.Failed()) {
    return error;
  }
  // Asking for the attributes alone shares with everybody, a lease's guard too.
  Owned handle;
  const NTSTATUS status =
      NtOpen(place.name, 0, kShareAll, kFileOpen, kOpenReparsePoint, 0, handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  return FactsOf(handle.Get(), out, place.Device());
}

Result WindowsFileSystem::RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                   const std::string& to) {
  return Said("rename", from, to, Rename(from_dir, from, to_dir, to, false));
}

Result WindowsFileSystem::RenameReplacingAt(DirHandle from_dir, const std::string& from,
                                            DirHandle to_dir, const std::string& to) {
  return Said("rename", from, to, Rename(from_dir, from, to_dir, to, true));
}

Result WindowsFileSystem::Rename(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                 const std::string& to, bool replacing) {
  // A closed handle on either side fails the rename before any name is looked at.
  if ((from_dir != kCurrentDirectory && DirectoryOf(from_dir) == nullptr) ||
      (to_dir != kCurrentDirectory && DirectoryOf(to_dir) == nullptr)) {
    return NotOpen();
  }
  Place source;
  Place target;
  if (Result error = PlaceOf(from_dir, from, source); error.Failed()) {
    return error;
  }
  if (Result error = PlaceOf(to_dir, to, target); error.Failed()) {
    return error;
  }
  Owned handle;
  HANDLE renamer = nullptr;
  // Perhaps a file this process keeps others from renaming: then its own handle may.
  if (const NTSTATUS status = OpenForRemoval(
          source.name, 0, source.Device(),
          [this](const FileId& id) { return DeletingHandleFor(id); }, handle, renamer);
      status != kSuccess) {
    return NtFailure(status);
  }
  if (!replacing) {
    return NtResult(SetName(renamer, target.name));
  }
  // Windows itself never replaces a directory; a directory over a file is refused here as
  // rename(2) refuses it, whatever the system would do (wine replaces the file). The program
  // renames no directory over anything, so this look before the rename races with nothing.
  if (IsPlainDirectory(AttributesOf(renamer))) {
    Owned there;
    if (NtOpen(target.name, 0, kShareAll, kFileOpen, kOpenReparsePoint, 0, there.Ref()) ==
            kSuccess &&
        !IsPlainDirectory(AttributesOf(there.Get()))) {
      return Win32Failure(ERROR_DIRECTORY, err::kPathNotFound);
    }
  }
  return NtResult(SetNameReplacing(renamer, target.name));
}

namespace {

// Removes the entry `name` (a file with `options` kNonDirectoryFile, a directory with
// kDirectoryFile), through `held` when this process's own handle keeps others from it.
Result RemoveEntry(const NtName& name, ULONG options, std::uint64_t device,
                   const std::function<void*(const FileId&)>& held) {
  Owned handle;
  HANDLE remover = nullptr;
  if (const NTSTATUS status = OpenForRemoval(name, options, device, held, handle, remover);
      status != kSuccess) {
    return NtFailure(status);
  }
  return NtResult(MarkForRemoval(remover));
}

}  // namespace

Result WindowsFileSystem::RemoveAtBare(DirHandle at, const std::string& path) {
  Place place;
  if (Result error = PlaceOf(at, path, place); error.Failed()) {
    return error;
  }
  if (place.name.text.empty()) {
    return AccessDenied();
  }
  return RemoveEntry(place.name, kNonDirectoryFile, place.Device(),
                     [this](const FileId& id) { return DeletingHandleFor(id); });
}

// --- Directories --------------------------------------------------------------------------------

Result WindowsFileSystem::OpenDirectoryAtBare(DirHandle at, const std::string& path, LastLink last,
                                              DirHandle& out) {
  Place place;
  if (Result error = PlaceOf(at, path, place); error.Failed()) {
    return error;
  }
  const bool refuse = last == LastLink::kRefuse && !place.name.last_is_on_the_way;
  Owned handle;
  const NTSTATUS status =
      NtOpen(place.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll, kFileOpen,
             kDirectoryFile | (refuse ? kOpenReparsePoint : 0), 0, handle.Ref());
  if (status != kSuccess) {
    return NtFailure(status);
  }
  if (refuse && IsReparsePoint(AttributesOf(handle.Get()))) {
    return Win32Failure(ERROR_CANT_ACCESS_FILE, err::kAccessDenied);
  }
  auto open = std::make_unique<OpenDirectory>();
  open->id = IdOf(handle.Get(), place.Device());
  open->capabilities = CapabilitiesOfVolume(handle.Get());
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
    // As many entries as the buffer holds, from the start on the first call (restart_scan)
    // and on from where the last call ended after it; no event or routine, as the handle is
    // synchronous.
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
    ForEachEntry(buffer, [&](std::wstring_view wide, ULONG attributes) {
      open->pending.push_back(DirectoryItem{Utf8(wide), KindOf(attributes)});
      return true;
    });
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
  // FlushFileBuffers takes a directory only through a handle that may write to it: the
  // directory itself opened anew (the empty name relative to its own handle) with the right
  // to add files.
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

platform::Capabilities WindowsFileSystem::CapabilitiesOf(DirHandle dir) {
  OpenDirectory* open = DirectoryOf(dir);
  return open != nullptr ? open->capabilities : platform::Capabilities{};
}

Result WindowsFileSystem::MakeDirectoryAtBare(DirHandle at, const std::string& name) {
  Place place;
  if (Result error = PlaceOf(at, name, place); error.Failed()) {
    return error;
  }
  Owned handle;
  // A directory of a dot-name (the work directory) is hidden, as such names are on POSIX
  // systems. FILE_CREATE with FILE_DIRECTORY_FILE makes a directory, failing where the name
  // is taken, as mkdir does.
  const ULONG attributes =
      FILE_ATTRIBUTE_NORMAL | (StartsWithDot(place.name.text) ? FILE_ATTRIBUTE_HIDDEN : 0);
  return NtResult(NtOpen(place.name, FILE_LIST_DIRECTORY, kShareAll, kFileCreate, kDirectoryFile,
                         attributes, handle.Ref()));
}

Result WindowsFileSystem::RemoveDirectoryAtBare(DirHandle at, const std::string& name) {
  Place place;
  if (Result error = PlaceOf(at, name, place); error.Failed()) {
    return error;
  }
  const NtName& nt_name = place.name;
  if (nt_name.text.empty()) {
    return AccessDenied();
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
      bool empty = true;
      ForEachEntry(buffer, [&](std::wstring_view, ULONG) { return empty = false; });
      if (!empty) {
        return Win32Failure(ERROR_DIR_NOT_EMPTY, err::kAccessDenied);
      }
    }
  }
  return RemoveEntry(nt_name, kDirectoryFile, place.Device(),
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
    return failure == err::kAccessDenied ? failure : AccessDenied();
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

// --- Failures said of the operation and the name ------------------------------------------------

Result WindowsFileSystem::OpenAt(DirHandle at, const std::string& path, OpenOptions options,
                                 Handle& out, FileInfo* facts) {
  return OpenAtBare(at, path, options, out, facts).At("open", path);
}

Result WindowsFileSystem::StatAt(DirHandle at, const std::string& path, FileInfo& out) {
  return StatAtBare(at, path, out).At("stat", path);
}

Result WindowsFileSystem::RemoveAt(DirHandle at, const std::string& path) {
  return RemoveAtBare(at, path).At("remove", path);
}

Result WindowsFileSystem::OpenDirectoryAt(DirHandle at, const std::string& path, LastLink last,
                                          DirHandle& out) {
  return OpenDirectoryAtBare(at, path, last, out).At("open directory", path);
}

Result WindowsFileSystem::MakeDirectoryAt(DirHandle at, const std::string& name) {
  return MakeDirectoryAtBare(at, name).At("make directory", name);
}

Result WindowsFileSystem::RemoveDirectoryAt(DirHandle at, const std::string& name) {
  return RemoveDirectoryAtBare(at, name).At("remove directory", name);
}

}  // namespace mailmend::windows
