// The statuses the miner ends with, other than 0 (a stop, or a finished benchmark).
#pragma once

namespace tarnwick {

// Mining mode without -user: the usage line was written.
inline constexpr int kMissingUser = 1;
// The miner was not to run, or may not go on: help was asked for (-h, -help), an option, an
// endpoint or a fingerprint was refused, or the pool refused the login.
inline constexpr int kRefused = 2;
// The build gets the work value wrong: the self-test failed, or no kernel build agrees with
// the reference.
inline constexpr int kSelfTestFailed = 3;
// The system refused something the miner needs to run: a descriptor, a thread, a standard
// descriptor that cannot be opened.
inline constexpr int kCannotStart = 4;

}  // namespace tarnwick
