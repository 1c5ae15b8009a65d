#include "report/audit_file.h"

namespace mailmend::report {

namespace {

AuditWrite FailureOf(const platform::ErrorState& errors) {
  return AuditWrite{errors.Error()};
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
  } else if (audit.Sync().Failed()) {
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
                                             const AuditWrite& write) {
  return {"Cause: " + platform::Clip(audit.NameOf()) + " Audit line could not be written",
          "Error: " + platform::Describe(write.error)};
}

}  // namespace mailmend::report
