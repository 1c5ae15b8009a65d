#include "report/audit_file.h"

namespace mailmend::report {

namespace {

AuditWrite FailureOf(const platform::ErrorState& errors) {
  return AuditWrite{errors.ErrorCode(), platform::Clip(errors.ErrorText())};
}

}  // namespace

AuditWrite AppendAuditLine(platform::LineFile& audit, const platform::ErrorState& errors,
                           std::string_view line) {
  AuditWrite result;
  // A line whose counts were widened is longer than the 80-character record: it is
  // written whole rather than cut.
  audit.AddText(line);
  if (errors.ErrorCode() != platform::err::kNone) {
    result = FailureOf(errors);
  } else if (audit.Sync() != platform::err::kNone) {
    // A failed sync is final: the line may never reach the disk, so it counts as lost.
    result = FailureOf(errors);
  }
  audit.Close();
  if (result.Kept() && errors.ErrorCode() != platform::err::kNone) {
    result = FailureOf(errors);
  }
  return result;
}

std::vector<std::string> LostAuditLineReport(const platform::LineFile& audit,
                                             const AuditWrite& write,
                                             std::string_view system_words) {
  std::string error = "Error: " + platform::NumberText(write.error_code) + " - " + write.error_text;
  if (!system_words.empty()) {
    error += " (" + std::string(system_words) + ")";
  }
  return {"Cause: " + platform::Clip(audit.NameOf()) + " Audit line could not be written", error};
}

}  // namespace mailmend::report
