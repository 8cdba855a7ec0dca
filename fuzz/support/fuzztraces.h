// Every trace of the module and the stand-ins switched on, formatted and then
// dropped: client texts reach every trace format of the code under test
// without filling the fuzzer's output. Call once per process.
#ifndef RYKOVVAR_FUZZTRACES_H
#define RYKOVVAR_FUZZTRACES_H

#include "rytrc.h"

inline void fuzzTracesOnAndDropped()
{
    RyTrc::setSink([](const RyTrcEntry&) {});
    for (const char* module : {"RyKovVarService", "ryKOVBase", "KOVp", "default"})
        RyTrc::setModuleConfig(module, 0x7FFFFFFFu);
}

#endif // RYKOVVAR_FUZZTRACES_H
