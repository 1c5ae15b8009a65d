/*
 * Builds the end-of-run texts from values passed in, with no state of its own. AuditLine joins the
 * time, date and count fields, each padded to a least width so that successive lines stay in
 * columns, while the two summaries use bare digits.
 */
#include "report/audit_line.h"

#include <array>
#include <string_view>

namespace mailmend::report {

namespace {

constexpr std::size_t kCountWidth = 6;

std::string Digits(std::uint64_t value) {
  return std::to_string(value);
}

// `text` right-aligned in `width` characters with `fill` in front; never cut.
std::string PadLeft(std::string text, std::size_t width, char fill) {
  // The test also keeps the unsigned subtraction from wrapping when the text is already longer
  // than the field.
  if (text.size() < width) {
    text.insert(0, width - text.size(), fill);
  }
  return text;
}

}  // namespace

std::string RunSummary(std::uint64_t found, std::uint64_t converted) {
  return "There Were " + Digits(found) + " Messages Found And " + Digits(converted) + " Converted.";
}

std::string PreviewSummary(std::uint64_t found, std::uint64_t would_convert) {
  return "Nothing Was Changed: There Were " + Digits(found) + " Messages Found And " +
         Digits(would_convert) + " Would Be Converted.";
}

std::string AuditCount(std::uint64_t count) {
  const std::string digits = Digits(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 (six left) and one before the 5 (three left). The test on `i` stops 123 from
    // becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return PadLeft(grouped, kCountWidth, ' ');
}

std::string AuditTime(std::int32_t clock) {
  // The reading is one ahead of the hundredths since midnight, except at the instant of
  // midnight itself, which reads 0. Out-of-range readings are held to the day.
  std::int32_t hundredths = clock > 0 ? clock - 1 : 0;
  if (hundredths >= platform::kHundredthsPerDay) {
    hundredths = platform::kHundredthsPerDay - 1;
  }
  // Fractions of a second are dropped. A reading of 3290801 gives 3290800 hundredths, so 32908
  // seconds, shown as " 9:08:28".
  const std::int32_t seconds = hundredths / 100;
  const std::int32_t hour = seconds / 3600;
  const std::int32_t minute = seconds / 60 % 60;
  const std::int32_t second = seconds % 60;
  return PadLeft(std::to_string(hour), 2, ' ') + ":" + PadLeft(std::to_string(minute), 2, '0') +
         ":" + PadLeft(std::to_string(second), 2, '0');
}

std::string AuditDate(const platform::Date& date) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string_view month = date.month >= 1 && date.month <= 12
                                     ? kMonths[static_cast<std::size_t>(date.month - 1)]
                                     : std::string_view("???");
  return PadLeft(std::to_string(date.day), 2, ' ') + " " + std::string(month) + " " +
         PadLeft(std::to_string(date.year), 4, '0');
}

std::string AuditLine(bool strip_dir_given, std::int32_t clock, const platform::Date& date,
                      std::uint64_t found, std::uint64_t converted) {
  return std::string(strip_dir_given ? "MAILMEND End " : "MAILMEND Pre ") + AuditTime(clock) +
         "  " + AuditDate(date) + "   " + AuditCount(found) + " Message Found -> " +
         AuditCount(converted) + " Converted";
}

}  // namespace mailmend::report
