#pragma once
// Whether the test program was built with a sanitizer. Such a build runs the same code
// several times slower; end-to-end tests that move a lot of data use a smaller amount
// there (the same paths, checked for memory and thread faults) and keep the full amount
// in the plain build, where sizes and offsets are what is tested.
#include <cstdint>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// full in the plain build, sanitized in a sanitizer build.
constexpr uint64_t EndToEndBytes(uint64_t full, uint64_t sanitized) {
    return kSanitizedBuild ? sanitized : full;
}

} // namespace testsupport
