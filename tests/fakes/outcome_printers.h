// How gtest prints what becomes of a message and of its move, so that a failed comparison
// reads "FileStatus::Converted", not "4-byte object <01-00 00-00>". gtest finds PrintTo by
// argument-dependent lookup, in the type's namespace; a test that compares these types
// includes this header (through convert_test_support.h or run_support.h, or itself), since
// a printer one test file sees and another does not prints differently by link order.
#pragma once

#include <ostream>
#include <string_view>

#include "convert/convert_file.h"
#include "convert/move_steps.h"
#include "convert/publication.h"
#include "convert/recovery_report.h"
#include "outcome/file_status.h"

namespace mailmend {

namespace printers {

// "Type::name", or "Type(n)" for a value no enumerator names.
template <typename Enum>
void PrintEnum(std::ostream* out, std::string_view type, Enum value, std::string_view name) {
  if (name.empty()) {
    *out << type << '(' << static_cast<long long>(value) << ')';
  } else {
    *out << type << "::" << name;
  }
}

}  // namespace printers

inline void PrintTo(FileStatus status, std::ostream* out) {
  std::string_view name;
  switch (status) {
    case FileStatus::LeftAlone:
      name = "LeftAlone";
      break;
    case FileStatus::Converted:
      name = "Converted";
      break;
    case FileStatus::MovedUnchanged:
      name = "MovedUnchanged";
      break;
    case FileStatus::OpenFailed:
      name = "OpenFailed";
      break;
    case FileStatus::ExportFailed:
      name = "ExportFailed";
      break;
  }
  printers::PrintEnum(out, "FileStatus", status, name);
}

namespace convert {

inline void PrintTo(NotTaken not_taken, std::ostream* out) {
  std::string_view name;
  switch (not_taken) {
    case NotTaken::kNo:
      name = "kNo";
      break;
    case NotTaken::kHeldByAnotherRun:
      name = "kHeldByAnotherRun";
      break;
    case NotTaken::kGone:
      name = "kGone";
      break;
    case NotTaken::kInUse:
      name = "kInUse";
      break;
    case NotTaken::kChanged:
      name = "kChanged";
      break;
  }
  printers::PrintEnum(out, "NotTaken", not_taken, name);
}

inline void PrintTo(Publication publication, std::ostream* out) {
  std::string_view name;
  switch (publication) {
    case Publication::kYes:
      name = "kYes";
      break;
    case Publication::kNo:
      name = "kNo";
      break;
    case Publication::kUnknown:
      name = "kUnknown";
      break;
  }
  printers::PrintEnum(out, "Publication", publication, name);
}

inline void PrintTo(MoveStep step, std::ostream* out) {
  std::string_view name;
  switch (step) {
    case MoveStep::kStartJournal:
      name = "kStartJournal";
      break;
    case MoveStep::kOpenAndLock:
      name = "kOpenAndLock";
      break;
    case MoveStep::kCheckListed:
      name = "kCheckListed";
      break;
    case MoveStep::kDecide:
      name = "kDecide";
      break;
    case MoveStep::kWriteTemporary:
      name = "kWriteTemporary";
      break;
    case MoveStep::kRecordAndSync:
      name = "kRecordAndSync";
      break;
    case MoveStep::kTakeAside:
      name = "kTakeAside";
      break;
    case MoveStep::kPublish:
      name = "kPublish";
      break;
    case MoveStep::kRemove:
      name = "kRemove";
      break;
  }
  printers::PrintEnum(out, "MoveStep", step, name);
}

inline void PrintTo(const Recovered& recovered, std::ostream* out) {
  *out << "Recovered{waiting_elsewhere: " << recovered.waiting_elsewhere << '}';
}

}  // namespace convert
}  // namespace mailmend
