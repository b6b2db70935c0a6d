#pragma once
// Debug lines of the push decoders. The switch is read before anything is formatted, so with the
// debug log off a decoder spends nothing on its lines (no dump of a body, no formatting).
#include <fmt/format.h>

#include "core/src/debug_log.hpp"

#define VARNEL_WS_DEBUG(...)                                                   \
    do {                                                                       \
        if (::varnel::core::debug_log_enabled())                               \
            ::varnel::core::log_debug_line(::fmt::format(__VA_ARGS__));        \
    } while (0)
