// Makes the hand-offs of Qt's futures and thread pool visible to
// ThreadSanitizer. Built and linked into every program and library only in
// the ThreadSanitizer configuration, beside rykovvartsanqtlocks.cpp.
//
// A job started with QtConcurrent::run reads what its starter prepared, and
// whoever waits for its future reads what the job wrote. Qt orders these
// through its own mutexes and wait conditions inside libQt6Core, which the
// sanitizer does not see (scripts/tsan.supp has it ignore what Qt's own code
// does). These definitions take the place of the future's out-of-line entry
// points (found first, as for the lock functions) and mark the future's
// shared state as a synchronisation object: the job's start, its end and the
// dropping of a reference release it; seeing the job started (the job's
// first isCanceled), waiting for it, seeing it finished and dropping the last
// reference acquire it. A function given to QThreadPool::start or tryStart is
// wrapped the same way around a token of its own; each job's end releases its
// pool, which waiting for the pool (or destroying it) acquires. (A QRunnable of
// our own handed to the pool is not covered: nothing of Qt's runs between the
// pool taking it and its run().)
//
// Threads: the functions run on whichever thread calls them. Their only state
// is the resolved addresses of Qt's definitions (function-local statics) and
// the wrapper around a function handed to the pool (owned by that function).

#include <QFutureInterfaceBase>
#include <QThreadPool>

#include <sanitizer/tsan_interface.h>

// In the runtime, though not in every compiler's copy of the header: the
// calling thread's loads and stores are not checked between the two.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>

// A future interface is its virtual table and one pointer to the shared state.
static_assert(std::is_polymorphic_v<QFutureInterfaceBase> &&
              sizeof(QFutureInterfaceBase) == 2 * sizeof(void*));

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

// The shared state, the same for the job's promise and every future of it;
// null for a future interface that was moved from.
void* sharedState(const QFutureInterfaceBase* future)
{
    void* d = nullptr;
    std::memcpy(&d, reinterpret_cast<const char*>(future) + sizeof(void*), sizeof d);
    return d;
}

void release(const QFutureInterfaceBase* future)
{
    if (void* d = sharedState(future))
        __tsan_release(d);
}

void acquire(const QFutureInterfaceBase* future)
{
    if (void* d = sharedState(future))
        __tsan_acquire(d);
}

} // namespace

extern "C" {

// The job's start: what its starter did before happens before the job's
// first look at its promise. The promise is inside the job, so the job cannot
// read the shared state's address before this; the promise's own address is
// the token.
void rykovvarTsanFutureReportStarted(QFutureInterfaceBase* self) __asm__(
    "_ZN20QFutureInterfaceBase13reportStartedEv");
void rykovvarTsanFutureReportStarted(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBase13reportStartedEv");
    __tsan_release(self);
    qt(self);
}

// The job asks this first thing when it runs.
bool rykovvarTsanFutureIsCanceled(const QFutureInterfaceBase* self) __asm__(
    "_ZNK20QFutureInterfaceBase10isCanceledEv");
bool rykovvarTsanFutureIsCanceled(const QFutureInterfaceBase* self)
{
    using Fn = bool (*)(const QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZNK20QFutureInterfaceBase10isCanceledEv");
    __tsan_acquire(const_cast<QFutureInterfaceBase*>(self));
    return qt(self);
}

void rykovvarTsanFutureReportFinished(QFutureInterfaceBase* self) __asm__(
    "_ZN20QFutureInterfaceBase14reportFinishedEv");
// The job's end, seen by whoever waits for the future, or for the pool.
void rykovvarTsanFutureReportFinished(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBase14reportFinishedEv");
    release(self);
    if (sharedState(self) != nullptr) {
        if (QThreadPool* pool = self->threadPool())
            __tsan_release(pool);
    }
    qt(self);
}

void rykovvarTsanFutureWaitForFinished(QFutureInterfaceBase* self) __asm__(
    "_ZN20QFutureInterfaceBase15waitForFinishedEv");
void rykovvarTsanFutureWaitForFinished(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBase15waitForFinishedEv");
    qt(self);
    acquire(self);
}

void rykovvarTsanFutureWaitForResult(QFutureInterfaceBase* self,
                                     int index) __asm__("_ZN20QFutureInterfaceBase13waitForResultEi");
void rykovvarTsanFutureWaitForResult(QFutureInterfaceBase* self, int index)
{
    using Fn = void (*)(QFutureInterfaceBase*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBase13waitForResultEi");
    qt(self, index);
    acquire(self);
}

bool rykovvarTsanFutureIsFinished(const QFutureInterfaceBase* self) __asm__(
    "_ZNK20QFutureInterfaceBase10isFinishedEv");
bool rykovvarTsanFutureIsFinished(const QFutureInterfaceBase* self)
{
    using Fn = bool (*)(const QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZNK20QFutureInterfaceBase10isFinishedEv");
    const bool finished = qt(self);
    if (finished)
        acquire(self);
    return finished;
}

// Dropping a typed reference: whoever drops the last one destroys the
// results, after everything the others did with them.
bool rykovvarTsanFutureDerefT(const QFutureInterfaceBase* self) noexcept
    __asm__("_ZNK20QFutureInterfaceBase6derefTEv");
bool rykovvarTsanFutureDerefT(const QFutureInterfaceBase* self) noexcept
{
    using Fn = bool (*)(const QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZNK20QFutureInterfaceBase6derefTEv");
    release(self);
    const bool stillReferenced = qt(self);
    if (!stillReferenced)
        acquire(self);
    return stillReferenced;
}

// Dropping the last reference frees the shared state inside Qt; what Qt's
// own code does there is its own bookkeeping (the results are gone by then).
static void destroyFuture(void (*qt)(QFutureInterfaceBase*), QFutureInterfaceBase* self)
{
    release(self);
    acquire(self);
    __tsan_ignore_thread_begin();
    qt(self);
    __tsan_ignore_thread_end();
}

void rykovvarTsanFutureDestroy(QFutureInterfaceBase* self) __asm__("_ZN20QFutureInterfaceBaseD1Ev");
void rykovvarTsanFutureDestroy(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBaseD1Ev");
    destroyFuture(qt, self);
}

void rykovvarTsanFutureDestroyBase(QFutureInterfaceBase* self) __asm__("_ZN20QFutureInterfaceBaseD2Ev");
void rykovvarTsanFutureDestroyBase(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBaseD2Ev");
    destroyFuture(qt, self);
}

void rykovvarTsanFutureDelete(QFutureInterfaceBase* self) __asm__("_ZN20QFutureInterfaceBaseD0Ev");
void rykovvarTsanFutureDelete(QFutureInterfaceBase* self)
{
    using Fn = void (*)(QFutureInterfaceBase*);
    static const Fn qt = qtDefinition<Fn>("_ZN20QFutureInterfaceBaseD0Ev");
    destroyFuture(qt, self);
}

} // extern "C"

namespace {

// What the starter did before handing the function over happens before the
// function runs. The token is the wrapper's own address: it stays where the
// std::function put it (on the heap, being larger than its in-place buffer)
// when Qt moves the std::function, and the pool thread knows it without
// reading anything the starter wrote.
class HandOver
{
public:
    HandOver(std::function<void()> function, QThreadPool* pool)
        : m_function(std::move(function)), m_pool(pool)
    {
    }
    void operator()()
    {
        __tsan_acquire(this);
        m_function();
        __tsan_release(m_pool);
    }

private:
    std::function<void()> m_function;
    QThreadPool* m_pool;
};
static_assert(sizeof(HandOver) > 2 * sizeof(void*), "kept out of the std::function's in-place buffer");

std::function<void()> handOver(std::function<void()> function, QThreadPool* pool)
{
    std::function<void()> wrapped{HandOver(std::move(function), pool)};
    __tsan_release(wrapped.target<HandOver>());
    return wrapped;
}

} // namespace

extern "C" {

void rykovvarTsanPoolStartFunction(QThreadPool* self, std::function<void()> function,
                                   int priority) __asm__("_ZN11QThreadPool5startESt8functionIFvvEEi");
void rykovvarTsanPoolStartFunction(QThreadPool* self, std::function<void()> function, int priority)
{
    using Fn = void (*)(QThreadPool*, std::function<void()>, int);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPool5startESt8functionIFvvEEi");
    qt(self, handOver(std::move(function), self), priority);
}

bool rykovvarTsanPoolTryStartFunction(QThreadPool* self, std::function<void()> function) __asm__(
    "_ZN11QThreadPool8tryStartESt8functionIFvvEE");
bool rykovvarTsanPoolTryStartFunction(QThreadPool* self, std::function<void()> function)
{
    using Fn = bool (*)(QThreadPool*, std::function<void()>);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPool8tryStartESt8functionIFvvEE");
    return qt(self, handOver(std::move(function), self));
}

// Every job of the pool has ended, and what it did is seen here; the pool's
// destructor waits for them too.
bool rykovvarTsanPoolWaitForDone(QThreadPool* self, int msecs) __asm__("_ZN11QThreadPool11waitForDoneEi");
bool rykovvarTsanPoolWaitForDone(QThreadPool* self, int msecs)
{
    using Fn = bool (*)(QThreadPool*, int);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = qt(self, msecs);
    if (done)
        __tsan_acquire(self);
    return done;
}

static void destroyPool(void (*qt)(QThreadPool*), QThreadPool* self)
{
    rykovvarTsanPoolWaitForDone(self, -1);
    qt(self);
}

void rykovvarTsanPoolDestroy(QThreadPool* self) __asm__("_ZN11QThreadPoolD1Ev");
void rykovvarTsanPoolDestroy(QThreadPool* self)
{
    using Fn = void (*)(QThreadPool*);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPoolD1Ev");
    destroyPool(qt, self);
}

void rykovvarTsanPoolDestroyBase(QThreadPool* self) __asm__("_ZN11QThreadPoolD2Ev");
void rykovvarTsanPoolDestroyBase(QThreadPool* self)
{
    using Fn = void (*)(QThreadPool*);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPoolD2Ev");
    destroyPool(qt, self);
}

void rykovvarTsanPoolDelete(QThreadPool* self) __asm__("_ZN11QThreadPoolD0Ev");
void rykovvarTsanPoolDelete(QThreadPool* self)
{
    using Fn = void (*)(QThreadPool*);
    static const Fn qt = qtDefinition<Fn>("_ZN11QThreadPoolD0Ev");
    destroyPool(qt, self);
}

} // extern "C"
