// A stand-in for the service module with the same three exports. It reports
// every host call on standard output, so the host tests can follow the order.
#include <ace/Service_Object.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void say(const char* fmt, const char* arg = "")
{
    std::printf(fmt, arg);
    std::fflush(stdout);
}

class TestModuleService : public ACE_Service_Object
{
public:
    int init(int argc, ACE_TCHAR* argv[]) override
    {
        std::printf("testmodule init argc=%d\n", argc);
        for (int i = 0; i < argc; ++i)
            std::printf("testmodule arg[%d]=%s\n", i, argv[i]);
        const char* settings = std::getenv("RYHMI_SETTINGS");
        std::printf("testmodule settings=%s\n", settings ? settings : "(unset)");
        std::fflush(stdout);
        const char* fail = std::getenv("RYKOVVAR_TESTMODULE_FAIL_INIT");
        return fail && std::strcmp(fail, "1") == 0 ? -1 : 0;
    }
    // RYKOVVAR_TESTMODULE_FAIL_FINI=<n> fails the first n stops, "always"
    // every one. Like the service module, a stop after a completed one
    // answers 0 and does nothing.
    int fini() override
    {
        if (m_stopped) {
            say("testmodule fini (already stopped)\n");
            return 0;
        }
        say("testmodule fini\n");
        const char* fail = std::getenv("RYKOVVAR_TESTMODULE_FAIL_FINI");
        ++m_finiCalls;
        if (fail && (std::strcmp(fail, "always") == 0 || m_finiCalls <= std::atoi(fail)))
            return -1;
        m_stopped = true;
        return 0;
    }
    ~TestModuleService() override { say("testmodule destroyed\n"); }

private:
    int m_finiCalls = 0;
    bool m_stopped = false;
};

void gobble(void* p)
{
    delete static_cast<ACE_Service_Object*>(p);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) ACE_Service_Object*
_make_RyKovVarService(ACE_Service_Object_Exterminator* gobbler)
{
    if (gobbler)
        *gobbler = gobble;
    say("testmodule make\n");
    return new TestModuleService;
}

__attribute__((visibility("default"))) const char* getServiceClassInfo()
{
    return "TestModuleService";
}

__attribute__((visibility("default"))) const char* ryVerGetVersion()
{
    return "@(#) $program_version_id:\n01.00.00.00\ntestmodule";
}
}
