#include "rykovvarlockers.h"

// ---- RyKovVarQMutexLocker ----

RyKovVarQMutexLocker::RyKovVarQMutexLocker(QMutex* mutex, const QString& name)
    : m_pMutex(mutex), m_pRecursiveMutex(nullptr), m_name(name), m_reserved(0)
{
    relock();
}

RyKovVarQMutexLocker::RyKovVarQMutexLocker(QRecursiveMutex* mutex, const QString& name)
    : m_pMutex(nullptr), m_pRecursiveMutex(mutex), m_name(name), m_reserved(0)
{
    relock();
}

RyKovVarQMutexLocker::~RyKovVarQMutexLocker()
{
    unlock();
}

void RyKovVarQMutexLocker::unlock()
{
    if (m_pMutex != nullptr) {
        m_pMutex->unlock();
    } else if (m_pRecursiveMutex != nullptr) {
        m_pRecursiveMutex->unlock();
    }
}

void RyKovVarQMutexLocker::relock()
{
    if (m_pMutex != nullptr) {
        m_pMutex->lock();
    } else if (m_pRecursiveMutex != nullptr) {
        m_pRecursiveMutex->lock();
    }
}

// ---- RyKovVarQMutexTmpUnlocker ----

RyKovVarQMutexTmpUnlocker::RyKovVarQMutexTmpUnlocker(RyKovVarQMutexLocker* locker, const QString& name)
    : m_pLocker(locker), m_name(name), m_reserved(0)
{
    if (m_pLocker != nullptr) {
        m_pLocker->unlock();
    }
}

RyKovVarQMutexTmpUnlocker::~RyKovVarQMutexTmpUnlocker()
{
    if (m_pLocker != nullptr) {
        m_pLocker->relock();
    }
}

// ---- RyKovVarQReadLocker ----

RyKovVarQReadLocker::RyKovVarQReadLocker(QReadWriteLock* lock, const QString& name)
    : m_pLock(lock), m_name(name), m_reserved(0)
{
    relock();
}

RyKovVarQReadLocker::~RyKovVarQReadLocker()
{
    unlock();
}

void RyKovVarQReadLocker::unlock()
{
    if (m_pLock != nullptr) {
        m_pLock->unlock();
    }
}

void RyKovVarQReadLocker::relock()
{
    if (m_pLock != nullptr) {
        m_pLock->lockForRead();
    }
}

// ---- RyKovVarQWriteLocker ----

RyKovVarQWriteLocker::RyKovVarQWriteLocker(QReadWriteLock* lock, const QString& name)
    : m_pLock(lock), m_name(name), m_reserved(0)
{
    relock();
}

RyKovVarQWriteLocker::~RyKovVarQWriteLocker()
{
    unlock();
}

void RyKovVarQWriteLocker::unlock()
{
    if (m_pLock != nullptr) {
        m_pLock->unlock();
    }
}

void RyKovVarQWriteLocker::relock()
{
    if (m_pLock != nullptr) {
        m_pLock->lockForWrite();
    }
}

// ---- RyKovVarQRWLocker ----

RyKovVarQRWLocker::RyKovVarQRWLocker(int mode, QReadWriteLock* lock, const QString& name)
    : m_mode(mode), m_pLock(lock), m_name(name), m_reserved(0)
{
    relock();
}

RyKovVarQRWLocker::~RyKovVarQRWLocker()
{
    unlock();
}

void RyKovVarQRWLocker::unlock()
{
    if (m_pLock != nullptr) {
        m_pLock->unlock();
    }
}

void RyKovVarQRWLocker::relock()
{
    if (m_pLock == nullptr) {
        return;
    }
    if (m_mode == 1) {
        m_pLock->lockForRead();
    } else {
        m_pLock->lockForWrite();
    }
}

// ---- RyKovVarQRWTmpUnlocker ----

RyKovVarQRWTmpUnlocker::RyKovVarQRWTmpUnlocker(RyKovVarQReadLocker* locker, const QString& name)
    : m_pReadLocker(locker), m_pWriteLocker(nullptr), m_pRWLocker(nullptr), m_name(name), m_reserved(0)
{
    if (m_pReadLocker != nullptr) {
        m_pReadLocker->unlock();
    }
}

RyKovVarQRWTmpUnlocker::RyKovVarQRWTmpUnlocker(RyKovVarQWriteLocker* locker, const QString& name)
    : m_pReadLocker(nullptr), m_pWriteLocker(locker), m_pRWLocker(nullptr), m_name(name), m_reserved(0)
{
    if (m_pWriteLocker != nullptr) {
        m_pWriteLocker->unlock();
    }
}

RyKovVarQRWTmpUnlocker::RyKovVarQRWTmpUnlocker(RyKovVarQRWLocker* locker, const QString& name)
    : m_pReadLocker(nullptr), m_pWriteLocker(nullptr), m_pRWLocker(locker), m_name(name), m_reserved(0)
{
    if (m_pRWLocker != nullptr) {
        m_pRWLocker->unlock();
    }
}

RyKovVarQRWTmpUnlocker::~RyKovVarQRWTmpUnlocker()
{
    if (m_pReadLocker != nullptr) {
        m_pReadLocker->relock();
    } else if (m_pWriteLocker != nullptr) {
        m_pWriteLocker->relock();
    } else if (m_pRWLocker != nullptr) {
        m_pRWLocker->relock();
    }
}
