#pragma once

// Scoped lock guards that carry a name for diagnostics. A null lock makes a
// guard do nothing. unlock and relock keep no record of the lock's state: a
// caller that uses unlock calls relock before the guard ends.

#include <QMutex>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QString>

// Over a plain or a recursive mutex (Qt 6 has separate classes for the two).
class RyKovVarQMutexLocker
{
public:
    RyKovVarQMutexLocker(QMutex* mutex, const QString& name);
    RyKovVarQMutexLocker(QRecursiveMutex* mutex, const QString& name);
    virtual ~RyKovVarQMutexLocker();
    RyKovVarQMutexLocker(const RyKovVarQMutexLocker&) = delete;
    RyKovVarQMutexLocker& operator=(const RyKovVarQMutexLocker&) = delete;

    void unlock();
    void relock();
    QMutex* mutex() const { return m_pMutex; }
    QRecursiveMutex* recursiveMutex() const { return m_pRecursiveMutex; }
    bool hasMutex() const { return m_pMutex != nullptr || m_pRecursiveMutex != nullptr; }
    QString name() const { return m_name; }

private:
    QMutex* m_pMutex;
    QRecursiveMutex* m_pRecursiveMutex;
    QString m_name;
    int m_reserved;
};

// Releases a locker's mutex for its lifetime; with a recursive mutex one level.
class RyKovVarQMutexTmpUnlocker
{
public:
    RyKovVarQMutexTmpUnlocker(RyKovVarQMutexLocker* locker, const QString& name);
    virtual ~RyKovVarQMutexTmpUnlocker();
    RyKovVarQMutexTmpUnlocker(const RyKovVarQMutexTmpUnlocker&) = delete;
    RyKovVarQMutexTmpUnlocker& operator=(const RyKovVarQMutexTmpUnlocker&) = delete;

    QString name() const { return m_name; }

private:
    RyKovVarQMutexLocker* m_pLocker;
    QString m_name;
    int m_reserved;
};

class RyKovVarQReadLocker
{
public:
    RyKovVarQReadLocker(QReadWriteLock* lock, const QString& name);
    virtual ~RyKovVarQReadLocker();
    RyKovVarQReadLocker(const RyKovVarQReadLocker&) = delete;
    RyKovVarQReadLocker& operator=(const RyKovVarQReadLocker&) = delete;

    void unlock();
    void relock();
    QReadWriteLock* readWriteLock() const { return m_pLock; }
    QString name() const { return m_name; }

private:
    QReadWriteLock* m_pLock;
    QString m_name;
    int m_reserved;
};

class RyKovVarQWriteLocker
{
public:
    RyKovVarQWriteLocker(QReadWriteLock* lock, const QString& name);
    virtual ~RyKovVarQWriteLocker();
    RyKovVarQWriteLocker(const RyKovVarQWriteLocker&) = delete;
    RyKovVarQWriteLocker& operator=(const RyKovVarQWriteLocker&) = delete;

    void unlock();
    void relock();
    QReadWriteLock* readWriteLock() const { return m_pLock; }
    QString name() const { return m_name; }

private:
    QReadWriteLock* m_pLock;
    QString m_name;
    int m_reserved;
};

// mode 1: read lock; any other mode: write lock.
class RyKovVarQRWLocker
{
public:
    RyKovVarQRWLocker(int mode, QReadWriteLock* lock, const QString& name);
    virtual ~RyKovVarQRWLocker();
    RyKovVarQRWLocker(const RyKovVarQRWLocker&) = delete;
    RyKovVarQRWLocker& operator=(const RyKovVarQRWLocker&) = delete;

    void unlock();
    void relock();
    int mode() const { return m_mode; }
    QReadWriteLock* readWriteLock() const { return m_pLock; }
    QString name() const { return m_name; }

private:
    int m_mode;
    QReadWriteLock* m_pLock;
    QString m_name;
    int m_reserved;
};

// Releases one of the three read-write guards' lock for its lifetime and takes
// it again in that guard's mode.
class RyKovVarQRWTmpUnlocker
{
public:
    RyKovVarQRWTmpUnlocker(RyKovVarQReadLocker* locker, const QString& name);
    RyKovVarQRWTmpUnlocker(RyKovVarQWriteLocker* locker, const QString& name);
    RyKovVarQRWTmpUnlocker(RyKovVarQRWLocker* locker, const QString& name);
    virtual ~RyKovVarQRWTmpUnlocker();
    RyKovVarQRWTmpUnlocker(const RyKovVarQRWTmpUnlocker&) = delete;
    RyKovVarQRWTmpUnlocker& operator=(const RyKovVarQRWTmpUnlocker&) = delete;

    QString name() const { return m_name; }

private:
    RyKovVarQReadLocker* m_pReadLocker;
    RyKovVarQWriteLocker* m_pWriteLocker;
    RyKovVarQRWLocker* m_pRWLocker;
    QString m_name;
    int m_reserved;
};
