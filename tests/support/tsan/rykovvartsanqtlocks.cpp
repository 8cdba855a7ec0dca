// Makes Qt's out-of-line locks visible to ThreadSanitizer. Built and linked
// into every program and library only in the ThreadSanitizer configuration.
//
// Qt itself is not instrumented. QMutex's lock and unlock are inline and
// annotate themselves when our code is compiled with the sanitizer, but
// QRecursiveMutex, QReadWriteLock, QWaitCondition and QSemaphore do their
// locking inside libQt6Core, with atomics and futexes the sanitizer cannot see
// (and Qt's calls into the C library are ignored, see scripts/tsan.supp):
// every section they guard would look unguarded, and a QMutex released and
// re-taken inside QWaitCondition::wait would look held throughout. This
// library (not instrumented itself) defines those entry points. Our programs
// and libraries find its definitions before Qt's (it is linked in front of
// Qt), and each one tells the sanitizer what the lock does through its mutex
// annotation interface and forwards to Qt's own definition, found with
// dlsym(RTLD_NEXT). Calls that Qt makes to its own
// locks stay inside libQt6Core and are not seen; they guard only Qt's data.
//
// Threads: the functions run on whichever thread locks. The only state is the
// per-thread list of read-write locks that thread holds (thread_local, owned
// by that thread alone) and the resolved addresses of Qt's definitions
// (function-local statics, initialised once under the C++ runtime's guard).

#include <QMutex>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

// The definitions below take the place of these members; their signatures
// must stay those of the Qt headers we compile against.
static_assert(std::is_same_v<decltype(&QRecursiveMutex::unlock), void (QRecursiveMutex::*)() noexcept>);
static_assert(
    std::is_same_v<decltype(static_cast<bool (QRecursiveMutex::*)(int) noexcept>(&QRecursiveMutex::tryLock)),
                   bool (QRecursiveMutex::*)(int) noexcept>);
static_assert(std::is_same_v<decltype(&QReadWriteLock::unlock), void (QReadWriteLock::*)()>);
static_assert(std::is_same_v<decltype(&QSemaphore::acquire), void (QSemaphore::*)(int)>);
static_assert(std::is_same_v<decltype(&QSemaphore::release), void (QSemaphore::*)(int)>);
static_assert(std::is_trivially_copyable_v<QDeadlineTimer>, "passed by value in registers");

// Qt's own, private, answer to how a read-write lock is held.
extern "C" int
rykovvarTsanRWState(const QReadWriteLock* self) __asm__("_ZNK14QReadWriteLock21stateForWaitConditionEv");

namespace {

template <typename Fn> Fn qtDefinition(const char* symbol)
{
    void* const address = ::dlsym(RTLD_NEXT, symbol);
    if (address == nullptr) {
        std::fprintf(stderr, "rykovvar-tsan-support: Qt's %s not found after this library\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

// The read-write locks this thread holds, innermost last, with the mode each
// was taken in: QReadWriteLock::unlock does not say which one it releases.
// A plain array, so that an unlock during thread exit finds it intact.
struct HeldReadWriteLock
{
    const QReadWriteLock* lock;
    bool write;
};
constexpr int kMaxHeld = 64;
thread_local HeldReadWriteLock t_held[kMaxHeld];
thread_local int t_heldCount = 0;

void noteHeld(const QReadWriteLock* lock, bool write)
{
    if (t_heldCount < kMaxHeld)
        t_held[t_heldCount++] = {lock, write};
}

enum StateForWaitCondition
{
    LockedForRead,
    LockedForWrite,
    Unlocked,
    RecursivelyLocked
};

// Whether this thread holds <lock> for writing; forgets the innermost entry
// when <release>. A lock this thread does not list (taken by another thread,
// or past kMaxHeld) is asked for its state.
bool heldForWrite(const QReadWriteLock* lock, bool release);

void annotateUnlock(void* lock, unsigned flags)
{
    __tsan_mutex_pre_unlock(lock, flags);
    __tsan_mutex_post_unlock(lock, flags);
}

void annotateLock(void* lock, unsigned flags)
{
    __tsan_mutex_pre_lock(lock, flags);
    __tsan_mutex_post_lock(lock, flags, 0);
}

constexpr unsigned kRecursive = __tsan_mutex_write_reentrant;
constexpr unsigned kRecursiveReadWrite = __tsan_mutex_write_reentrant | __tsan_mutex_read_reentrant;

// The four ways in: blocking (timeout -1) or trying, for reading or writing.
bool rwLock(QReadWriteLock* self, bool write, bool tryOnly, bool (*take)(QReadWriteLock*, int), int timeout)
{
    unsigned flags =
        (write ? 0u : unsigned(__tsan_mutex_read_lock)) | (tryOnly ? unsigned(__tsan_mutex_try_lock) : 0u);
    __tsan_mutex_pre_lock(self, flags);
    const bool locked = take(self, timeout);
    if (locked)
        noteHeld(self, write);
    else
        flags |= __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(self, flags, 0);
    return locked;
}

// Qt waits only on a read-write lock held once (not recursively), and takes
// it again in the same mode.
template <typename Wait> bool waitReadWrite(QReadWriteLock* lock, Wait wait)
{
    const int state = lock == nullptr ? Unlocked : rykovvarTsanRWState(lock);
    if (state != LockedForRead && state != LockedForWrite)
        return wait();
    const bool write = heldForWrite(lock, true);
    const unsigned flags = write ? 0u : unsigned(__tsan_mutex_read_lock);
    annotateUnlock(lock, flags);
    const bool woken = wait();
    annotateLock(lock, flags);
    noteHeld(lock, write);
    return woken;
}

} // namespace

// The definitions that take the place of Qt's. A member function is called
// with the object's address as its first argument, so each one is a plain
// function named by the member's mangled symbol.
extern "C" {

// ---- QRecursiveMutex: tryLock(-1) is lock() ----

bool rykovvarTsanRecursiveTryLock(QRecursiveMutex* self, int timeout) noexcept
    __asm__("_ZN15QRecursiveMutex7tryLockEi");
bool rykovvarTsanRecursiveTryLock(QRecursiveMutex* self, int timeout) noexcept
{
    using Fn = bool (*)(QRecursiveMutex*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN15QRecursiveMutex7tryLockEi");
    unsigned flags = kRecursive | (timeout < 0 ? 0u : unsigned(__tsan_mutex_try_lock));
    __tsan_mutex_pre_lock(self, flags);
    const bool locked = qt(self, timeout);
    if (!locked)
        flags |= __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(self, flags, 0);
    return locked;
}

void rykovvarTsanRecursiveUnlock(QRecursiveMutex* self) noexcept __asm__("_ZN15QRecursiveMutex6unlockEv");
void rykovvarTsanRecursiveUnlock(QRecursiveMutex* self) noexcept
{
    using Fn = void (*)(QRecursiveMutex*);
    static const Fn qt = qtDefinition<Fn>("_ZN15QRecursiveMutex6unlockEv");
    __tsan_mutex_pre_unlock(self, 0);
    qt(self);
    __tsan_mutex_post_unlock(self, 0);
}

void rykovvarTsanRecursiveDestroy(QRecursiveMutex* self) noexcept __asm__("_ZN15QRecursiveMutexD1Ev");
void rykovvarTsanRecursiveDestroy(QRecursiveMutex* self) noexcept
{
    using Fn = void (*)(QRecursiveMutex*);
    static const Fn qt = qtDefinition<Fn>("_ZN15QRecursiveMutexD1Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void rykovvarTsanRecursiveDestroyBase(QRecursiveMutex* self) noexcept __asm__("_ZN15QRecursiveMutexD2Ev");
void rykovvarTsanRecursiveDestroyBase(QRecursiveMutex* self) noexcept
{
    using Fn = void (*)(QRecursiveMutex*);
    static const Fn qt = qtDefinition<Fn>("_ZN15QRecursiveMutexD2Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

// ---- QReadWriteLock ----

void rykovvarTsanRWCreate(QReadWriteLock* self, QReadWriteLock::RecursionMode mode) __asm__(
    "_ZN14QReadWriteLockC1ENS_13RecursionModeE");
void rykovvarTsanRWCreate(QReadWriteLock* self, QReadWriteLock::RecursionMode mode)
{
    using Fn = void (*)(QReadWriteLock*, QReadWriteLock::RecursionMode);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLockC1ENS_13RecursionModeE");
    qt(self, mode);
    __tsan_mutex_create(self, mode == QReadWriteLock::Recursive ? kRecursiveReadWrite : 0u);
}

void rykovvarTsanRWCreateBase(QReadWriteLock* self, QReadWriteLock::RecursionMode mode) __asm__(
    "_ZN14QReadWriteLockC2ENS_13RecursionModeE");
void rykovvarTsanRWCreateBase(QReadWriteLock* self, QReadWriteLock::RecursionMode mode)
{
    using Fn = void (*)(QReadWriteLock*, QReadWriteLock::RecursionMode);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLockC2ENS_13RecursionModeE");
    qt(self, mode);
    __tsan_mutex_create(self, mode == QReadWriteLock::Recursive ? kRecursiveReadWrite : 0u);
}

void rykovvarTsanRWDestroy(QReadWriteLock* self) __asm__("_ZN14QReadWriteLockD1Ev");
void rykovvarTsanRWDestroy(QReadWriteLock* self)
{
    using Fn = void (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLockD1Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void rykovvarTsanRWDestroyBase(QReadWriteLock* self) __asm__("_ZN14QReadWriteLockD2Ev");
void rykovvarTsanRWDestroyBase(QReadWriteLock* self)
{
    using Fn = void (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLockD2Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void rykovvarTsanRWLockForRead(QReadWriteLock* self) __asm__("_ZN14QReadWriteLock11lockForReadEv");
void rykovvarTsanRWLockForRead(QReadWriteLock* self)
{
    using Fn = void (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock11lockForReadEv");
    rwLock(
        self, false, false,
        [](QReadWriteLock* l, int) {
            qt(l);
            return true;
        },
        -1);
}

void rykovvarTsanRWLockForWrite(QReadWriteLock* self) __asm__("_ZN14QReadWriteLock12lockForWriteEv");
void rykovvarTsanRWLockForWrite(QReadWriteLock* self)
{
    using Fn = void (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock12lockForWriteEv");
    rwLock(
        self, true, false,
        [](QReadWriteLock* l, int) {
            qt(l);
            return true;
        },
        -1);
}

bool rykovvarTsanRWTryLockForRead(QReadWriteLock* self) __asm__("_ZN14QReadWriteLock14tryLockForReadEv");
bool rykovvarTsanRWTryLockForRead(QReadWriteLock* self)
{
    using Fn = bool (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock14tryLockForReadEv");
    return rwLock(
        self, false, true, [](QReadWriteLock* l, int) { return qt(l); }, 0);
}

bool rykovvarTsanRWTryLockForWrite(QReadWriteLock* self) __asm__("_ZN14QReadWriteLock15tryLockForWriteEv");
bool rykovvarTsanRWTryLockForWrite(QReadWriteLock* self)
{
    using Fn = bool (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock15tryLockForWriteEv");
    return rwLock(
        self, true, true, [](QReadWriteLock* l, int) { return qt(l); }, 0);
}

bool rykovvarTsanRWTryLockForReadFor(QReadWriteLock* self,
                                     int timeout) __asm__("_ZN14QReadWriteLock14tryLockForReadEi");
bool rykovvarTsanRWTryLockForReadFor(QReadWriteLock* self, int timeout)
{
    using Fn = bool (*)(QReadWriteLock*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock14tryLockForReadEi");
    return rwLock(self, false, timeout >= 0, qt, timeout);
}

bool rykovvarTsanRWTryLockForWriteFor(QReadWriteLock* self,
                                      int timeout) __asm__("_ZN14QReadWriteLock15tryLockForWriteEi");
bool rykovvarTsanRWTryLockForWriteFor(QReadWriteLock* self, int timeout)
{
    using Fn = bool (*)(QReadWriteLock*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock15tryLockForWriteEi");
    return rwLock(self, true, timeout >= 0, qt, timeout);
}

void rykovvarTsanRWUnlock(QReadWriteLock* self) __asm__("_ZN14QReadWriteLock6unlockEv");
void rykovvarTsanRWUnlock(QReadWriteLock* self)
{
    using Fn = void (*)(QReadWriteLock*);
    static const Fn qt = qtDefinition<Fn>("_ZN14QReadWriteLock6unlockEv");
    const unsigned flags = heldForWrite(self, true) ? 0u : unsigned(__tsan_mutex_read_lock);
    __tsan_mutex_pre_unlock(self, flags);
    qt(self);
    __tsan_mutex_post_unlock(self, flags);
}

// ---- QWaitCondition: the lock is released while waiting and taken again ----

bool rykovvarTsanWaitMutex(QWaitCondition* self, QMutex* mutex, QDeadlineTimer deadline) __asm__(
    "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
bool rykovvarTsanWaitMutex(QWaitCondition* self, QMutex* mutex, QDeadlineTimer deadline)
{
    using Fn = bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer);
    static const Fn qt = qtDefinition<Fn>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    if (mutex == nullptr)
        return qt(self, mutex, deadline);
    annotateUnlock(mutex, 0);
    const bool woken = qt(self, mutex, deadline);
    annotateLock(mutex, 0);
    return woken;
}

bool rykovvarTsanWaitMutexMs(QWaitCondition* self, QMutex* mutex,
                             unsigned long time) __asm__("_ZN14QWaitCondition4waitEP6QMutexm");
bool rykovvarTsanWaitMutexMs(QWaitCondition* self, QMutex* mutex, unsigned long time)
{
    using Fn = bool (*)(QWaitCondition*, QMutex*, unsigned long);
    static const Fn qt = qtDefinition<Fn>("_ZN14QWaitCondition4waitEP6QMutexm");
    if (mutex == nullptr)
        return qt(self, mutex, time);
    annotateUnlock(mutex, 0);
    const bool woken = qt(self, mutex, time);
    annotateLock(mutex, 0);
    return woken;
}

bool rykovvarTsanWaitRW(QWaitCondition* self, QReadWriteLock* lock, QDeadlineTimer deadline) __asm__(
    "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
bool rykovvarTsanWaitRW(QWaitCondition* self, QReadWriteLock* lock, QDeadlineTimer deadline)
{
    using Fn = bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer);
    static const Fn qt = qtDefinition<Fn>("_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    return waitReadWrite(lock, [&] { return qt(self, lock, deadline); });
}

bool rykovvarTsanWaitRWMs(QWaitCondition* self, QReadWriteLock* lock,
                          unsigned long time) __asm__("_ZN14QWaitCondition4waitEP14QReadWriteLockm");
bool rykovvarTsanWaitRWMs(QWaitCondition* self, QReadWriteLock* lock, unsigned long time)
{
    using Fn = bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long);
    static const Fn qt = qtDefinition<Fn>("_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    return waitReadWrite(lock, [&] { return qt(self, lock, time); });
}

// ---- QSemaphore: a release happens before the acquire that takes it ----

void rykovvarTsanSemAcquire(QSemaphore* self, int n) __asm__("_ZN10QSemaphore7acquireEi");
void rykovvarTsanSemAcquire(QSemaphore* self, int n)
{
    using Fn = void (*)(QSemaphore*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN10QSemaphore7acquireEi");
    qt(self, n);
    __tsan_acquire(self);
}

bool rykovvarTsanSemTryAcquire(QSemaphore* self, int n) __asm__("_ZN10QSemaphore10tryAcquireEi");
bool rykovvarTsanSemTryAcquire(QSemaphore* self, int n)
{
    using Fn = bool (*)(QSemaphore*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = qt(self, n);
    if (acquired)
        __tsan_acquire(self);
    return acquired;
}

bool rykovvarTsanSemTryAcquireFor(QSemaphore* self, int n,
                                  int timeout) __asm__("_ZN10QSemaphore10tryAcquireEii");
bool rykovvarTsanSemTryAcquireFor(QSemaphore* self, int n, int timeout)
{
    using Fn = bool (*)(QSemaphore*, int, int);
    static const Fn qt = qtDefinition<Fn>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = qt(self, n, timeout);
    if (acquired)
        __tsan_acquire(self);
    return acquired;
}

void rykovvarTsanSemRelease(QSemaphore* self, int n) __asm__("_ZN10QSemaphore7releaseEi");
void rykovvarTsanSemRelease(QSemaphore* self, int n)
{
    using Fn = void (*)(QSemaphore*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN10QSemaphore7releaseEi");
    __tsan_release(self);
    qt(self, n);
}

} // extern "C"

namespace {

bool heldForWrite(const QReadWriteLock* lock, bool release)
{
    for (int i = t_heldCount - 1; i >= 0; --i) {
        if (t_held[i].lock != lock)
            continue;
        const bool write = t_held[i].write;
        if (release) {
            for (int j = i + 1; j < t_heldCount; ++j)
                t_held[j - 1] = t_held[j];
            --t_heldCount;
        }
        return write;
    }
    return rykovvarTsanRWState(lock) != LockedForRead;
}

// A program whose own libraries come before this one in the load order would
// bind its lock calls to Qt's definitions and see false races everywhere; it
// stops at once instead, with the reason. (The address of our own definition
// would itself be looked up in the load order, so the library is compared.)
__attribute__((constructor)) void checkThatOursComeFirst()
{
    const void* const found = ::dlsym(RTLD_DEFAULT, "_ZN15QRecursiveMutex6unlockEv");
    Dl_info bound{};
    Dl_info self{};
    if (found == nullptr || ::dladdr(found, &bound) == 0 ||
        ::dladdr(reinterpret_cast<const void*>(&checkThatOursComeFirst), &self) == 0)
        return;
    if (bound.dli_fbase != self.dli_fbase) {
        std::fprintf(stderr,
                     "rykovvar-tsan-support: the program binds Qt's lock functions to %s before this "
                     "library; link it in front of Qt\n",
                     bound.dli_fname);
        std::abort();
    }
}

} // namespace
