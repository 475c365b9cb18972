// The fixed numbers of the watch loop: the cycle's period, one ping run's
// requests and time limit, and a machine's full life.
#pragma once

#include <chrono>
#include <cstdint>

namespace app {

// `life` of a new watchdog, and the value a cycle with a reply restores.
inline constexpr int64_t kFullLife = 3;
// Time between two ticks of the cycle timer.
inline constexpr std::chrono::seconds kCyclePeriod{60};
// Echo replies that end a run, and the number of requests after which it stops sending.
inline constexpr int kPingCount = 4;
// Time limit of one run of the echo client.
inline constexpr std::chrono::seconds kPingTimeout{15};
// Time limit of a console screenshot before a reset: its CreateScreenshot_Task
// and the wait for its task. The reset goes out when it passes.
inline constexpr std::chrono::seconds kScreenshotTimeLimit{30};

}  // namespace app
