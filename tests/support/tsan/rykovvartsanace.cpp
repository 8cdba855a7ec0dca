// Gives ThreadSanitizer a stack frame inside ACE where ACE's own lock order
// turns round, so that scripts/tsan.supp can name it. Built and linked into
// every program and library only in the ThreadSanitizer configuration.
//
// When ACE unloads a library it holds the library handle's lock and takes its
// framework repository's lock (ACE_DLL_Handle::close calls
// ACE_Framework_Repository::remove_dll_components); when ACE shuts down, the
// repository's close holds the repository's lock and closes the handles. A
// flag set at shutdown keeps ACE from deadlocking on that, but the sanitizer
// reports the two orders as a potential deadlock. ACE is not instrumented,
// so the report shows no ACE function but ACE_OS::mutex_lock, which every
// ACE mutex goes through. This definition takes the place of ACE's (found
// first, as for the Qt lock functions) and forwards to it; being
// instrumented, it records its caller, ACE_DLL_Handle::close, on the
// sanitizer's stack.
//
// Threads: runs on whichever thread ACE unloads a library on; the only state
// is the resolved address of ACE's definition (a function-local static).

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __tsan_func_entry(void* callerPc);
extern "C" void __tsan_func_exit();

extern "C" {

int rykovvarTsanAceRemoveDllComponents(void* self, const char* dllName) __asm__(
    "_ZN24ACE_Framework_Repository21remove_dll_componentsEPKc");
int rykovvarTsanAceRemoveDllComponents(void* self, const char* dllName)
{
    using Fn = int (*)(void*, const char*);
    static const Fn ace = [] {
        void* const address = ::dlsym(RTLD_NEXT, "_ZN24ACE_Framework_Repository21remove_dll_componentsEPKc");
        if (address == nullptr) {
            std::fprintf(stderr, "rykovvar-tsan-support: ACE's remove_dll_components not found\n");
            std::abort();
        }
        return reinterpret_cast<Fn>(address);
    }();
    __tsan_func_entry(__builtin_return_address(0));
    const int result = ace(self, dllName);
    __tsan_func_exit();
    return result;
}

} // extern "C"
