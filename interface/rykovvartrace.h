#pragma once

// The service's trace module "RyKovVarService".
//
// Every source file of the service names itself once, after its includes:
//
//   RYKOVVAR_TRACE_FILE("rykovvarfunctions");
//
// and traces with a call code (level * 0x10000000 + class mask) and a fixed
// printf format:
//
//   RYKOVVAR_TRACE(0x20000401, "%s ryKovVarFunctions::readVarSync: result 0x%08x",
//                  static_cast<unsigned>(r));
//
// The class, switch and level tests run inline before any argument is
// evaluated, so a disabled trace costs a few comparisons. A format beginning
// "%s " gets the module name as its first argument. The format must be a
// string literal and is checked by the compiler against the arguments (in the
// "%s " form, against the arguments after the module name); client text is only
// ever an argument. QString arguments go through RYKOVVAR_QS.

#include "rytrc.h"

#include <type_traits>

extern RyTrcCachedInfo_ ryKovVarSvcTrcCachedInfo;     // the module's trace object
extern RyTrcCachedInfo_ ryKovVarSvcDefaultCachedInfo; // the library's default trace object
extern const char ryKovVarSvcTrcModuleName[];         // "RyKovVarService"

// The module's trace object, created on first use; null when creation failed.
RyTrc* ryKovVarSvcTrcObj();
// level is already shifted (level * 0x10000000).
bool ryKovVarSvcTrcIsActive(unsigned int level, unsigned int mask);
bool defaultTrcIsActive(unsigned int level, unsigned int mask);

// Class names and descriptions handed to the library (28 entries each).
extern const char* const ryKovVarSvcTrcClassNames[RyTrc::ClassCount];
extern const char* const ryKovVarSvcTrcClassDescriptions[RyTrc::ClassCount];

namespace ryKovVarTrc {

constexpr unsigned int levelOf(unsigned int code) noexcept
{
    return code & RyTrcLevelMask;
}

constexpr unsigned int maskOf(unsigned int code) noexcept
{
    return code & RyTrcClassMask;
}

// The inline part of the test: requested classes enabled, module not switched
// off, enabled level not below the requested one (compared unsigned).
inline bool fastTest(const RyTrcCachedInfo_& info, unsigned int level, unsigned int mask) noexcept
{
    const unsigned int c = info.levelClasses.load(std::memory_order_relaxed);
    return (c & mask) == mask && (info.flags.load(std::memory_order_relaxed) & RyTrcFlagOff) == 0u &&
           c >= level;
}

// 3 when the format starts with "%s " (the module-name form), else 0.
constexpr int modulePrefixLength(const char* fmt) noexcept
{
    return (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == ' ') ? 3 : 0;
}

} // namespace ryKovVarTrc

#define RYKOVVAR_QS(qstring) (RyTrc::QString2cz(qstring))

#define RYKOVVAR_TRACE_FILE(name)                                                                            \
    [[maybe_unused]] static constexpr const char ryKovVarTrcSourceFile_[] =                                  \
        "\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/" name

// Writes through the module object; the module-name form passes the name as an
// explicit prefix and hands the compiler the rest of the format to check.
#define RYKOVVAR_TRACE_WRITE_(code, fmt, ...)                                                                \
    do {                                                                                                     \
        if (RyTrc* ryTrcObj_ = ryKovVarSvcTrcObj()) {                                                        \
            constexpr int ryTrcSkip_ =                                                                       \
                std::integral_constant<int, ::ryKovVarTrc::modulePrefixLength("" fmt)>::value;               \
            ryTrcObj_->setLineFile(__LINE__, ryKovVarTrcSourceFile_, (code), false)                          \
                .prefixed(ryTrcSkip_ != 0 ? ryKovVarSvcTrcModuleName : nullptr, ("" fmt) + ryTrcSkip_,       \
                          ##__VA_ARGS__);                                                                    \
        }                                                                                                    \
    } while (0)

#define RYKOVVAR_TRACE(code, fmt, ...)                                                                       \
    do {                                                                                                     \
        const unsigned int ryTrcCode_ = (code);                                                              \
        if (::ryKovVarTrc::fastTest(ryKovVarSvcTrcCachedInfo, ::ryKovVarTrc::levelOf(ryTrcCode_),            \
                                    ::ryKovVarTrc::maskOf(ryTrcCode_)) &&                                    \
            RyTrc::accurateIf(::ryKovVarTrc::levelOf(ryTrcCode_), ::ryKovVarTrc::maskOf(ryTrcCode_),         \
                              &ryKovVarSvcTrcCachedInfo, &ryKovVarSvcTrcObj)) {                              \
            RYKOVVAR_TRACE_WRITE_(ryTrcCode_, fmt, ##__VA_ARGS__);                                           \
        }                                                                                                    \
    } while (0)

// Tested against the library's default trace object, written through the
// module object (the error texts of the callback objects and the service stop).
#define RYKOVVAR_TRACE_DEFAULT(code, fmt, ...)                                                               \
    do {                                                                                                     \
        const unsigned int ryTrcCode_ = (code);                                                              \
        if (::ryKovVarTrc::fastTest(ryKovVarSvcDefaultCachedInfo, ::ryKovVarTrc::levelOf(ryTrcCode_),        \
                                    ::ryKovVarTrc::maskOf(ryTrcCode_)) &&                                    \
            RyTrc::accurateIf(::ryKovVarTrc::levelOf(ryTrcCode_), ::ryKovVarTrc::maskOf(ryTrcCode_),         \
                              &ryKovVarSvcDefaultCachedInfo, &RyTrc::ryTrcObj)) {                            \
            RYKOVVAR_TRACE_WRITE_(ryTrcCode_, fmt, ##__VA_ARGS__);                                           \
        }                                                                                                    \
    } while (0)
