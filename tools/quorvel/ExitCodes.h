// Exit codes of every subcommand.
#pragma once

namespace quorvel::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // something went wrong while running
inline constexpr int kExitUsage = 2;    // bad arguments or an input that cannot be used

}  // namespace quorvel::tools
