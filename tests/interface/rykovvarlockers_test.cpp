// The named lock guards: what each holds during its life, and the null cases.
#include <gtest/gtest.h>

#include "rykovvarlockers.h"

#include <future>

namespace {

// Whether another thread could take the lock right now.
template <typename F> bool fromOtherThread(F&& attempt)
{
    // The launch policy forces a new thread. A deferred call would run on the calling thread,
    // where a recursive mutex already held by the test could be taken again and would look free.
    // get() waits for the attempt to end, so a helper leaves no lock behind when it returns.
    return std::async(std::launch::async, std::forward<F>(attempt)).get();
}

bool mutexFree(QMutex& m)
{
    return fromOtherThread([&] {
        const bool got = m.tryLock();
        if (got) {
            // The probing thread must release what it took before it ends, since a mutex can only
            // be unlocked by the thread that locked it.
            m.unlock();
        }
        return got;
    });
}

bool mutexFree(QRecursiveMutex& m)
{
    return fromOtherThread([&] {
        const bool got = m.tryLock();
        if (got) {
            m.unlock();
        }
        return got;
    });
}

// True while the lock is free or held only by readers, so a false answer after a guard is built
// means that the guard holds it for writing.
bool canRead(QReadWriteLock& l)
{
    return fromOtherThread([&] {
        const bool got = l.tryLockForRead();
        if (got) {
            l.unlock();
        }
        return got;
    });
}

// True only when nobody holds the lock in either mode. That makes it the check for complete
// release after a guard or during a temporary unlock.
bool canWrite(QReadWriteLock& l)
{
    return fromOtherThread([&] {
        const bool got = l.tryLockForWrite();
        if (got) {
            l.unlock();
        }
        return got;
    });
}

TEST(MutexLocker, HoldsThePlainMutexForItsLife)
{
    QMutex m;
    {
        RyKovVarQMutexLocker locker(&m, QStringLiteral("test lock"));
        EXPECT_FALSE(mutexFree(m));
        EXPECT_EQ(&m, locker.mutex());
        EXPECT_EQ(QStringLiteral("test lock"), locker.name());
        {
            // The inner scope ends before the locker's, so the unlocker takes the mutex back while
            // the locker it points to still exists.
            RyKovVarQMutexTmpUnlocker unlocker(&locker, QStringLiteral("tmp"));
            EXPECT_TRUE(mutexFree(m));
            EXPECT_EQ(QStringLiteral("tmp"), unlocker.name());
        }
        EXPECT_FALSE(mutexFree(m));
        locker.unlock();
        EXPECT_TRUE(mutexFree(m));
        locker.relock();
        EXPECT_FALSE(mutexFree(m));
    }
    EXPECT_TRUE(mutexFree(m));
}

TEST(MutexLocker, NullMutexAndNullLockerDoNothing)
{
    // The casts choose between the two constructors; a bare nullptr would fit both mutex pointer
    // types.
    RyKovVarQMutexLocker nullPlain(static_cast<QMutex*>(nullptr), QStringLiteral("a"));
    RyKovVarQMutexLocker nullRecursive(static_cast<QRecursiveMutex*>(nullptr), QStringLiteral("b"));
    EXPECT_FALSE(nullPlain.hasMutex());
    {
        RyKovVarQMutexTmpUnlocker overNullMutex(&nullPlain, QStringLiteral("c"));
        RyKovVarQMutexTmpUnlocker overNullLocker(nullptr, QStringLiteral("d"));
    }
    // Explicit unlock and relock calls must also tolerate a guard without a mutex, not just the
    // constructor and destructor.
    nullRecursive.unlock();
    nullRecursive.relock();
}

TEST(MutexLocker, TemporaryUnlockReleasesOneLevelOfARecursiveMutex)
{
    QRecursiveMutex m;
    m.lock(); // level 1
    {
        RyKovVarQMutexLocker locker(&m, QStringLiteral("outer")); // level 2
        EXPECT_EQ(&m, locker.recursiveMutex());
        {
            RyKovVarQMutexTmpUnlocker unlocker(&locker, QStringLiteral("tmp")); // level 1
            // The level taken by the test itself remains, so another thread is still shut out
            // although the unlocker has given one level back.
            EXPECT_FALSE(mutexFree(m));
            m.unlock(); // level 0: the unlocker left exactly one level held
            EXPECT_TRUE(mutexFree(m));
            // Restores the level the unlocker left, so that its destructor brings the count back
            // to 2 and the locker's destructor then lowers it to 1.
            m.lock(); // level 1
        }             // level 2
        EXPECT_FALSE(mutexFree(m));
    } // level 1
    EXPECT_FALSE(mutexFree(m));
    m.unlock();
    EXPECT_TRUE(mutexFree(m));
}

TEST(ReadWriteLockers, ModesOfTheGuards)
{
    QReadWriteLock l;
    {
        RyKovVarQReadLocker reader(&l, QStringLiteral("r"));
        EXPECT_TRUE(canRead(l));
        EXPECT_FALSE(canWrite(l));
        EXPECT_EQ(&l, reader.readWriteLock());
    }
    {
        RyKovVarQWriteLocker writer(&l, QStringLiteral("w"));
        // Checking for read access is enough here: when even a reader is refused, the holder has
        // the lock exclusively.
        EXPECT_FALSE(canRead(l));
    }
    {
        // Mode 1 gives a shared lock: other readers get in and writers do not. Mode 2 below takes
        // the lock exclusively.
        RyKovVarQRWLocker asReader(1, &l, QStringLiteral("rw1"));
        EXPECT_TRUE(canRead(l));
        EXPECT_FALSE(canWrite(l));
        EXPECT_EQ(1, asReader.mode());
    }
    {
        RyKovVarQRWLocker asWriter(2, &l, QStringLiteral("rw2"));
        EXPECT_FALSE(canRead(l));
    }
    EXPECT_TRUE(canWrite(l));
}

TEST(ReadWriteLockers, TemporaryUnlockRelocksInTheGuardsMode)
{
    QReadWriteLock l;
    {
        RyKovVarQReadLocker reader(&l, QStringLiteral("r"));
        {
            RyKovVarQRWTmpUnlocker tmp(&reader, QStringLiteral("t"));
            // Write access needs the lock to be wholly free, so this shows that the read hold is
            // really gone. After the scope, reading works and writing does not, which only a
            // renewed read lock explains.
            EXPECT_TRUE(canWrite(l));
        }
        EXPECT_TRUE(canRead(l));
        EXPECT_FALSE(canWrite(l));
    }
    {
        RyKovVarQWriteLocker writer(&l, QStringLiteral("w"));
        {
            RyKovVarQRWTmpUnlocker tmp(&writer, QStringLiteral("t"));
            EXPECT_TRUE(canWrite(l));
        }
        EXPECT_FALSE(canRead(l));
    }
    // Mode 1 must come back as a read lock and mode 0 as a write lock. The expectation after the
    // inner scope is therefore true for canRead with 1 and false with 0, while canWrite fails for
    // both.
    for (int mode : {1, 0}) {
        RyKovVarQRWLocker locker(mode, &l, QStringLiteral("rw"));
        {
            RyKovVarQRWTmpUnlocker tmp(&locker, QStringLiteral("t"));
            EXPECT_TRUE(canWrite(l)) << mode;
        }
        EXPECT_EQ(mode == 1, canRead(l)) << mode;
        EXPECT_FALSE(canWrite(l)) << mode;
    }
    EXPECT_TRUE(canWrite(l));
}

TEST(ReadWriteLockers, NullLocksDoNothing)
{
    RyKovVarQReadLocker reader(nullptr, QStringLiteral("r"));
    RyKovVarQWriteLocker writer(nullptr, QStringLiteral("w"));
    RyKovVarQRWLocker rw(1, nullptr, QStringLiteral("rw"));
    // The unlockers are declared after the guards they point to, so they are destroyed first and
    // their relock step still finds living guards, here without any lock to take.
    RyKovVarQRWTmpUnlocker a(&reader, QStringLiteral("a"));
    RyKovVarQRWTmpUnlocker b(&writer, QStringLiteral("b"));
    RyKovVarQRWTmpUnlocker c(&rw, QStringLiteral("c"));
    // The cast picks one of the unlocker's constructors, which exist for all three guard types.
    RyKovVarQRWTmpUnlocker d(static_cast<RyKovVarQRWLocker*>(nullptr), QStringLiteral("d"));
}

} // namespace
