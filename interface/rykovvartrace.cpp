/*
 * Holds the trace module's name tables and cached levels, creates its trace object on first use
 * and answers whether a trace would be written. Each of the two tests first runs the inline
 * fastTest on its cached state and asks the library's accurateIf when that passes. One test uses
 * the module's cache and object, the other the library's default ones.
 */
#include "rykovvartrace.h"

RyTrcCachedInfo_ ryKovVarSvcTrcCachedInfo;
RyTrcCachedInfo_ ryKovVarSvcDefaultCachedInfo;
const char ryKovVarSvcTrcModuleName[] = "RyKovVarService";

const char* const ryKovVarSvcTrcClassNames[RyTrc::ClassCount] = {
    "Service",
    "Service Adapter",
    "Service Test Dialog",
    "?",
    "?",
    "?",
    "?",
    "ryKOVBase",
    "trace Parameters",
    "trace Events",
    "trace Errors",
    "mutexes",
    "client interface",
    "CORBA calls",
    "asynchron in KOVBASE",
    "browsing",
    "?",
    "?",
    "?",
    "?",
    "internals prio1",
    "internals prio2",
    "internals prio3",
    "request admin",
    "?",
    "?",
    "?",
    "?",
};

// Runs parallel to the name table: an index means the same class in both, so the unused slots must
// stay to keep later entries in place.
const char* const ryKovVarSvcTrcClassDescriptions[RyTrc::ClassCount] = {
    "The Rykovservice itself",
    "The service adapter for RyKovservice",
    "The test dialog for RyKovservice",
    "",
    "",
    "",
    "",
    "Module used in ryKovVar und ryKovDom",
    "trace the parameters for the calls",
    "trace the CORBA events and Qt Signals",
    "used for all errormessages in the ryKovservice modules",
    "trace using of mutexes",
    "trace calls and results of client interface",
    "trace CORBA-calls, both directions",
    "allows to extinct regular traces, when not needed",
    "all informations and data of browsing internal only!",
    "",
    "",
    "",
    "",
    "trace important internals",
    "trace internals",
    "trace internals with low prio",
    "trace request administration",
    "",
    "",
    "",
    "",
};

namespace {

// 0: not yet created, 1: creation failed, else the object.
RyTrc* s_ryKovVarSvcTrcSlot = nullptr;

} // namespace

RyTrc* ryKovVarSvcTrcObj()
{
    // Created once; the guard of the local static makes the first call safe
    // even when tests trace from several threads at once.
    static RyTrc* const obj = [] {
        if (s_ryKovVarSvcTrcSlot == nullptr) {
            RyTrc::init(ryKovVarSvcTrcModuleName, ryKovVarSvcTrcClassNames, ryKovVarSvcTrcClassDescriptions,
                        &s_ryKovVarSvcTrcSlot, 0x3FFFFFFFu, 0x3FFFFFFFu);
        }
        RyTrc* created = s_ryKovVarSvcTrcSlot;
        // The value 1 marks a failed creation and must not be dereferenced, so it becomes null
        // here. That null is final: obj is set once and later calls do not try again.
        return reinterpret_cast<quintptr>(created) > 1 ? created : nullptr;
    }();
    return obj;
}

bool ryKovVarSvcTrcIsActive(unsigned int level, unsigned int mask)
{
    // The getter is passed rather than its result, so this function does not create the trace
    // object itself.
    return ryKovVarTrc::fastTest(ryKovVarSvcTrcCachedInfo, level, mask) &&
           RyTrc::accurateIf(level, mask, &ryKovVarSvcTrcCachedInfo, &ryKovVarSvcTrcObj);
}

bool defaultTrcIsActive(unsigned int level, unsigned int mask)
{
    return ryKovVarTrc::fastTest(ryKovVarSvcDefaultCachedInfo, level, mask) &&
           RyTrc::accurateIf(level, mask, &ryKovVarSvcDefaultCachedInfo, &RyTrc::ryTrcObj);
}
