// Traces of the communication library stand-in (trace module "KOVp").

#pragma once

#include "rytrc.h"

namespace KOV {
namespace detail {

RyTrc* kovTrcObj();
extern RyTrcCachedInfo_ kovTrcCachedInfo;

constexpr unsigned int kovTrcClass = 0x1; // the module's one class

} // namespace detail
} // namespace KOV

// level 0: errors (connect failures, refused programs); 2: state changes; 4: calls.
#define KOVP_TRACE(level, ...)                                                                               \
    do {                                                                                                     \
        if (RyTrc::accurateIf((unsigned int)(level) << 28, KOV::detail::kovTrcClass,                         \
                              &KOV::detail::kovTrcCachedInfo, &KOV::detail::kovTrcObj)) {                    \
            KOV::detail::kovTrcObj()->setLineFile(__LINE__, __FILE__,                                        \
                                                  ((unsigned int)(level) << 28) | KOV::detail::kovTrcClass,  \
                                                  false)(__VA_ARGS__);                                       \
        }                                                                                                    \
    } while (0)
