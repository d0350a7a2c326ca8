#pragma once
// When a delivery may post again after the appliance failed or said it was busy, so that a fleet of
// agents coming back from an outage does not bring the appliance down again:
// - after a failed upload, kept batches wait a back-off with full jitter: a time drawn evenly between 0
//   and min(cap, base × 2^failures), base half an interval (at least 1 s), cap five intervals (at most an
//   hour); the failures in a row count, and a taken upload starts the count again;
// - a busy answer (429, 503) with Retry-After (seconds or an HTTP date, at most an hour) holds every post,
//   the interval's own batch included, until that time has passed; kept batches then wait a back-off on
//   top of it;
// - kept batches drain at a capped rate: one resend (of up to kMaxKeptPerResend batches) every one and a
//   half to two and a half intervals, drawn evenly, behind the interval's own batch.
// Used by the analysis thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn {

// The most kept batches one resend carries.
inline constexpr std::size_t kMaxKeptPerResend = 10;
// The longest wait a Retry-After can impose.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

class ResendPacing {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `interval` is the reporting interval; `seed` starts the jitter (agents must differ).
    ResendPacing(std::chrono::seconds interval, std::uint64_t seed);

    // An upload was not taken (no answer, or an answer that asks for later without a Retry-After).
    void Failed(TimePoint now);
    // The appliance is busy and asked to wait `retryAfter` (capped at kMaxRetryAfter).
    void Busy(TimePoint now, std::chrono::seconds retryAfter);
    // An upload was taken: the failures in a row start again from none.
    void Delivered() { failures_ = 0; }
    // A resend of kept batches was taken: the next one waits its turn.
    void Resent(TimePoint now);

    // False while a Retry-After holds.
    [[nodiscard]] bool MayPost(TimePoint now) const { return now >= quietUntil_; }
    // True when kept batches may be sent now.
    [[nodiscard]] bool MayResend(TimePoint now) const { return MayPost(now) && now >= resendAt_; }
    [[nodiscard]] TimePoint quietUntil() const { return quietUntil_; }
    [[nodiscard]] TimePoint resendAt() const { return resendAt_; }

    // The back-off after `failures` failures in a row, before the jitter: min(cap, base × 2^failures).
    [[nodiscard]] std::chrono::milliseconds BackoffLimit(unsigned failures) const;

private:
    // A time drawn evenly in [0, limit).
    std::chrono::milliseconds jitter(std::chrono::milliseconds limit);

    std::chrono::milliseconds base_;
    std::chrono::milliseconds cap_;
    std::chrono::milliseconds interval_;
    std::uint64_t random_;
    unsigned failures_ = 0;
    TimePoint quietUntil_{};
    TimePoint resendAt_{};
};

// The wait a Retry-After value asks for at wall-clock time `now`: a number of seconds, or an HTTP date
// (of which a past one asks for none). Nothing for a value that is neither.
[[nodiscard]] std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                                  std::chrono::system_clock::time_point now);

}  // namespace vorn
