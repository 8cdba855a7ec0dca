// Helpers shared by the service module's tests (see testhelpers.h).
#include "testhelpers.h"

#include <QString>

#include <thread>

namespace rykovvartest {

namespace {

constexpr const char* kServiceModule = "RyKovVarService";

} // namespace

AllTraces::AllTraces() : AllTraces({kServiceModule}) {}

AllTraces::AllTraces(Afterwards afterwards) : AllTraces({kServiceModule}, afterwards) {}

AllTraces::AllTraces(std::initializer_list<const char*> modules, Afterwards afterwards)
    : m_modules(modules.begin(), modules.end()), m_afterwards(afterwards)
{
    for (const std::string& module : m_modules)
        RyTrc::setModuleConfig(module, 0x7FFFFFFFu);
}

AllTraces::~AllTraces()
{
    for (const std::string& module : m_modules) {
        if (m_afterwards == Afterwards::Quiet)
            RyTrc::setModuleConfig(module, 0u);
        else
            RyTrc::clearModuleConfig(module);
    }
}

int AllTraces::count(const std::string& text, unsigned int code) const
{
    int n = 0;
    for (const RyTrcEntry& e : capture.entries()) {
        if (e.module == kServiceModule && e.text == text && ((e.level << 28) | e.classes) == code)
            ++n;
    }
    return n;
}

::testing::AssertionResult traced(const RyTrcCapture& capture, const std::string& text, unsigned int code,
                                  bool prefixOnly)
{
    std::string others;
    for (const RyTrcEntry& e : capture.entries()) {
        if (e.module != kServiceModule ||
            !(prefixOnly ? e.text.compare(0, text.size(), text) == 0 : e.text == text))
            continue;
        const unsigned int got = (e.level << 28) | e.classes;
        if (got == code)
            return ::testing::AssertionSuccess();
        others += " 0x" + QString::number(got, 16).toStdString();
    }
    return ::testing::AssertionFailure()
           << "\"" << text << "\" with 0x" << QString::number(code, 16).toStdString() << " not traced"
           << (others.empty() ? std::string() : ", only with" + others);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::microseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace rykovvartest
