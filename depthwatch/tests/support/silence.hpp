#pragma once
// The idle time-out and the bound of the tests in which a peer falls silent. A silent peer must be noticed
// one time-out after its last packet; the old fault counted the time-out from our keep-alive PING, a
// third of it later. A busy machine only makes the ending later, so the bound lies nearer the fault's
// ending: a late timer has a second and a half, and the fault's ending still lies half a second past it.
#include <chrono>

namespace varnel::depthwatch::test {

inline constexpr std::chrono::milliseconds kSilentIdle{6'000};
inline constexpr std::chrono::milliseconds kSilentBound = kSilentIdle * 5 / 4;

}  // namespace varnel::depthwatch::test
