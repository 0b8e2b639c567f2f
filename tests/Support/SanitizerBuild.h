#pragma once

// Whether this test program, and the mixer built beside it, carry a sanitizer. A sanitizer build
// runs audio threads several times slower and now and then stands still over its own
// bookkeeping, which the machine's stall watcher does not see: tests that judge the continuity
// of long recordings tell what they find there and leave the judgement to the release build.

namespace qv::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qv::testing
