// A leak check every few thousand inputs, for the targets that keep state
// from one input to the next (the service, Qt's parsed settings files). Those
// caches make most inputs allocate a little more than they free, which sends
// libFuzzer's own check after every such input (-detect_leaks=1) through a
// whole-heap scan; these targets run with -detect_leaks=0 and check here
// instead. A leak ends the run with the sanitizer's report, whose stacks name
// where the lost blocks were allocated (the input of that moment need not be
// the one that lost them). Without the leak sanitizer this does nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RYKOVVAR_FUZZ_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RYKOVVAR_FUZZ_LSAN 1
#endif

#ifdef RYKOVVAR_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

inline void fuzzLeakCheckEvery(unsigned inputs, const char* target)
{
#ifdef RYKOVVAR_FUZZ_LSAN
    static unsigned count = 0;
    if (++count % inputs != 0)
        return;
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "%s: memory was lost (the leak report above says where it was allocated)\n",
                     target);
        std::abort();
    }
#else
    (void)inputs;
    (void)target;
#endif
}
