/*
 * Builds the fixed version text from two macros that the build can override, with the defaults
 * below.
 */
#include "app/src/build_info.hpp"

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "0.1.1406"
#endif
#ifndef VARNEL_REVISION
#define VARNEL_REVISION "00000000"
#endif

namespace varnel::app {

namespace {
constexpr std::string_view kBuildText = VARNEL_VERSION " (" VARNEL_REVISION "-dirty)";
// The defaults give 8 + 2 + 8 + 7 = 25 characters, so overriding either macro with a value of
// another length stops the compile here.
static_assert(kBuildText.size() == 25, "the build text is the version and an eight-digit revision");
}  // namespace

std::string_view build_text() noexcept { return kBuildText; }

}  // namespace varnel::app
