// Trace module of the communication library stand-in.

#include "kovtrace_p.h"

#include <mutex>

namespace KOV {
namespace detail {

RyTrcCachedInfo_ kovTrcCachedInfo;

namespace {
const char* const kClassNames[RyTrc::ClassCount] = {"KOVp"};
const char* const kClassDescriptions[RyTrc::ClassCount] = {"communication library and simulated PLC"};
} // namespace

RyTrc* kovTrcObj()
{
    static RyTrc* obj = [] {
        RyTrc* slot = nullptr;
        RyTrc::init("KOVp", kClassNames, kClassDescriptions, &slot, kovTrcClass, kovTrcClass);
        return slot;
    }();
    return obj;
}

} // namespace detail
} // namespace KOV
