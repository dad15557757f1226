#pragma once

#include <cstdint>

// Event-log entry types and ids: 109 marks failures, 110 normal operation
// and successes, 108 trouble on a link.
namespace drennik::evt {
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kError = 1;
inline constexpr std::int32_t kWarning = 2;
inline constexpr std::int32_t kLinkTrouble = 108;
inline constexpr std::int32_t kFailure = 109;
inline constexpr std::int32_t kNormal = 110;
}  // namespace drennik::evt
