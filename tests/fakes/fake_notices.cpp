#include "fakes/fake_notices.h"

#include <utility>

namespace mailmend::fakes {

void FakeNoticeSource::Then(std::int32_t hundredths, std::function<void()> happen,
                            platform::Notices notices) {
  steps_.push_back(Step{hundredths, std::move(happen), std::move(notices)});
}

platform::Result FakeNoticeSource::Watch(const std::string& path) {
  watched_.push_back(path);
  return refusal_;
}

platform::Notices FakeNoticeSource::Wait(std::int32_t hundredths) {
  waits_.push_back(hundredths);
  if (stop_.Pending() != 0) {
    return {};
  }
  if (steps_.empty()) {
    if (end_signal_ != 0) {
      stop_.Raise(end_signal_);
    } else {
      clock_.Advance(hundredths);
    }
    return {};
  }
  Step& step = steps_.front();
  const std::int32_t left = step.hundredths - waited_;
  if (left > hundredths) {
    clock_.Advance(hundredths);
    waited_ += hundredths;
    return {};
  }
  clock_.Advance(left);
  waited_ = 0;
  Step now = std::move(step);
  steps_.pop_front();
  if (now.happen) {
    now.happen();
  }
  if (refusal_.Failed()) {
    // Without a watch the system tells nothing.
    return {};
  }
  return std::move(now.notices);
}

}  // namespace mailmend::fakes
