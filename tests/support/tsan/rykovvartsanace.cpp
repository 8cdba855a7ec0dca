// Gives ThreadSanitizer a stack frame inside ACE where ACE's own lock order
// turns round, so that scripts/tsan.supp can name it. Built and linked into
// every program and library only in the ThreadSanitizer configuration.
//
// ACE is not instrumented, so a report shows no ACE function but
// ACE_OS::mutex_lock, which every ACE mutex goes through. Each definition
// below takes the place of ACE's (found first, as for the Qt lock functions)
// and forwards to it; being instrumented, it records a frame on the
// sanitizer's stack while ACE's function runs.
//
// When ACE unloads a library it holds the library handle's lock and takes its
// framework repository's lock (ACE_DLL_Handle::close calls
// ACE_Framework_Repository::remove_dll_components); when ACE shuts down, the
// repository's close holds the repository's lock and closes the handles. A
// flag set at shutdown keeps ACE from deadlocking on that, but the sanitizer
// reports the two orders as a potential deadlock. The frame recorded is the
// caller, ACE_DLL_Handle::close.
//
// When ACE closes its Service Configurator (ACE_Service_Config::close), it
// destroys the service repository under the lock that guards the creation of
// ACE's own singletons (the thread manager, the reactor, the DLL manager, the
// repositories: ACE_Static_Object_Lock), and the repository's close takes the
// repository's lock. A service's init runs while ACE holds the repository's
// lock, and the first use of one of ACE's singletons there (our module's first
// ACE_Thread_Manager::instance(), for the timer thread and the worker) takes
// the singleton lock inside it. The frame recorded is
// ACE_Service_Repository::close_singleton itself (below its caller).
//
// Threads: run on whichever thread ACE unloads a library or closes the
// configurator on; the only state is the resolved addresses of ACE's
// definitions (function-local statics).

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __tsan_func_entry(void* callerPc);
extern "C" void __tsan_func_exit();

namespace {

void* aceDefinition(const char* symbol)
{
    void* const address = ::dlsym(RTLD_NEXT, symbol);
    if (address == nullptr) {
        std::fprintf(stderr, "rykovvar-tsan-support: ACE's %s not found\n", symbol);
        std::abort();
    }
    return address;
}

} // namespace

extern "C" {

int rykovvarTsanAceRemoveDllComponents(void* self, const char* dllName) __asm__(
    "_ZN24ACE_Framework_Repository21remove_dll_componentsEPKc");
int rykovvarTsanAceRemoveDllComponents(void* self, const char* dllName)
{
    using Fn = int (*)(void*, const char*);
    static const Fn ace =
        reinterpret_cast<Fn>(aceDefinition("_ZN24ACE_Framework_Repository21remove_dll_componentsEPKc"));
    __tsan_func_entry(__builtin_return_address(0));
    const int result = ace(self, dllName);
    __tsan_func_exit();
    return result;
}

void rykovvarTsanAceCloseServiceRepository() __asm__("_ZN22ACE_Service_Repository15close_singletonEv");
void rykovvarTsanAceCloseServiceRepository()
{
    using Fn = void (*)();
    static const Fn ace =
        reinterpret_cast<Fn>(aceDefinition("_ZN22ACE_Service_Repository15close_singletonEv"));
    __tsan_func_entry(__builtin_return_address(0));
    // A frame inside ACE's function: the sanitizer looks up the instruction
    // before a recorded address, so one past its entry names the function.
    __tsan_func_entry(reinterpret_cast<char*>(reinterpret_cast<void*>(ace)) + 1);
    ace();
    __tsan_func_exit();
    __tsan_func_exit();
}

} // extern "C"
