// The one way to leave a result unanswered: Ignore(code, "why"). The reason is for the
// reader: a string literal that may not be empty (the build refuses one), or a constexpr
// IgnoreReason made of one for a reason that many calls share. The call does nothing and
// compiles away. Every other caller of a [[nodiscard]] operation must still look
// at what it returns: only a call written as Ignore(...) says that it does not, and why.
#pragma once

#include <cstddef>

namespace mailmend::platform {

// Why a result is left unanswered.
class IgnoreReason {
 public:
  // Implicit, so that a literal reads as the reason.
  template <std::size_t N>
  consteval IgnoreReason(const char (&)[N]) {
    if (N < 2) {
      throw "an ignored result needs the reason why it is ignored";
    }
  }
};

// `result` (an error code, or whatever a call reports its failure by) is not acted on, for
// the reason `why`.
template <typename Result>
constexpr void Ignore(const Result& /*result*/, IgnoreReason /*why*/) noexcept {}

}  // namespace mailmend::platform
