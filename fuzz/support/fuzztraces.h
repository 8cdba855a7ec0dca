// Every trace of the module and the stand-ins switched on, formatted and then
// dropped: client texts reach every trace format of the code under test
// without filling the fuzzer's output.
#pragma once

#include "rytrc.h"

// On or off from now on. The command targets switch traces on for some
// inputs only: formatting every trace takes about two thirds of their time.
inline void fuzzSetTraces(bool on)
{
    static int state = -1;
    if (state == static_cast<int>(on))
        return;
    if (state == -1)
        RyTrc::setSink([](const RyTrcEntry&) {});
    state = static_cast<int>(on);
    for (const char* module : {"RyKovVarService", "ryKOVBase", "KOVp", "default"})
        RyTrc::setModuleConfig(module, on ? 0x7FFFFFFFu : 0u, !on);
}

inline void fuzzTracesOnAndDropped()
{
    fuzzSetTraces(true);
}
