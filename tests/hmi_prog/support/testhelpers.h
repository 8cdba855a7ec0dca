#pragma once

// Helpers that many of the service module's tests share: the service's traces
// switched on and collected, a check that a text was traced with its call
// code, and a wait for a condition that another thread makes true.
//
//   rykovvartest::AllTraces traces;                      // "RyKovVarService" on
//   ... EXPECT_TRUE(rykovvartest::traced(traces.capture, "readVarSync(): ", 0x401u, true));
//   ASSERT_TRUE(rykovvartest::waitUntil([&] { return !base()->isOnline(); }));
//
// AllTraces owns its capture; the trace library's module configuration it
// changes is process-wide, so only one AllTraces lives at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rytrc.h"

namespace rykovvartest {

// Every level and class of the named modules (the service's own by default) on
// while it lives, each text collected in `capture`. Afterwards the modules go
// back to their settings, or with Afterwards::Quiet to no trace at all, for
// fixtures that keep the service quiet around their tests.
class AllTraces
{
public:
    enum class Afterwards
    {
        Settings,
        Quiet
    };

    AllTraces();
    explicit AllTraces(std::initializer_list<const char*> modules,
                       Afterwards afterwards = Afterwards::Settings);
    explicit AllTraces(Afterwards afterwards);
    ~AllTraces();
    AllTraces(const AllTraces&) = delete;
    AllTraces& operator=(const AllTraces&) = delete;

    RyTrcCapture capture;

    // Texts of the service's module equal to `text` written with this call code.
    int count(const std::string& text, unsigned int code) const;

private:
    std::vector<std::string> m_modules;
    Afterwards m_afterwards;
};

// A text of the service's trace module that equals `text` (or, with
// `prefixOnly`, begins with it), written with the call code `code`
// (level << 28 | classes). The failure names the codes the text had instead.
::testing::AssertionResult traced(const RyTrcCapture& capture, const std::string& text, unsigned int code,
                                  bool prefixOnly = false);

// Polls `done` every `poll` until it holds; false when it still does not after
// `timeout`.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::microseconds poll = std::chrono::milliseconds(1));

} // namespace rykovvartest
