#pragma once

// Marker trace: fixed entry and exit markers of a program's hot paths, written
// to the trace output at level 7. A marker module carries a name, its source
// file and a level byte; the caller tests the level itself:
//
//   static KemlogModule s_hmiImpl = KEMLOG_MODULE("hmi_impl", "\\hmi_prog\\...");
//   if (kemlogLevel(&s_hmiImpl) >= 7) {
//       static const KemlogMarker marker = {&s_hmiImpl, ">>> ... %ld", __LINE__};
//       Kemlog(&marker, objectId);
//   }
//
// The level byte is read once from the settings (section "kemlog", key = the
// module's name, 0 when missing); kemlogSetLevel fixes it (tests).

#include <atomic>

struct KemlogModule
{
    const char* name;
    const char* sourceFile;
    std::atomic<int> level; // -1: not yet read from the settings
};

#define KEMLOG_MODULE(name, file)                                                                            \
    {                                                                                                        \
        name, file,                                                                                          \
        {                                                                                                    \
            -1                                                                                               \
        }                                                                                                    \
    }

struct KemlogMarker
{
    KemlogModule* module;
    const char* text; // fixed text; may hold one %ld, replaced by the argument
    int line;
};

// Writes the marker's text, with arg in place of its %ld when it has one.
void Kemlog(const KemlogMarker* marker, long arg);

int kemlogLevel(KemlogModule* module);
void kemlogSetLevel(KemlogModule* module, int level);
