// The worker thread and its tasks: one ACE task with one thread and a
// priority message queue, a process-wide singleton that executes task objects
// handed to it by other threads, one at a time, in priority order (high
// before normal, equal priorities in queue order).
//
// Ownership: a queued task belongs to the worker, which deletes it after
// executing it; a task that could not be queued stays with the caller
// (ryKovVarQueueTaskOrDelete deletes it). The singleton is created by the
// first subscription database and destroyed when the process (or the module)
// ends; its destructor ends and joins the thread.
//
// A RyKovVarDeleteSubscriptionTask holds no pointer that can dangle: it keeps
// the database's link (see rykovvarsubscriptiondb.h), the request id, and the
// object's address only to recognise the object when it looks it up again.
#pragma once

#include <QSharedPointer>
#include <QtGlobal>

#include <atomic>

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include "rykovvarsubscriptiondb.h"

class RyKovVarSubscriptionObj;
class RyKovVarCallBackObj;

class RyKovVarTask
{
public:
    virtual ~RyKovVarTask();
    virtual qint32 execute() = 0;
    virtual qint32 getTaskType() = 0;
};

class RyKovVarWorkerThread : public ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>
{
public:
    RyKovVarWorkerThread();
    ~RyKovVarWorkerThread() override;

    RyKovVarWorkerThread(const RyKovVarWorkerThread&) = delete;
    RyKovVarWorkerThread& operator=(const RyKovVarWorkerThread&) = delete;

    // Starts the one thread; 0 also when it runs already, -1 when it cannot
    // be started.
    int initialize();
    // Queues the task (null is queued too, and skipped by the worker). The
    // number of queued messages afterwards, or -1 (the task is not freed).
    int queueTask(RyKovVarTask* pTask, bool highPriority);

    int svc() override;
    int fini() override;

    // Tasks executed since the process started (tests).
    long executedCount() const { return m_executed.load(); }

private:
    std::atomic<long> m_executed;
};

using RyKovVarWorkerThreadSingleton = ACE_Singleton<RyKovVarWorkerThread, ACE_Recursive_Thread_Mutex>;

// Queues the task with normal priority on the worker; a null task sets errno
// to ENOMEM first (its allocation failed). A task that could not be queued is
// deleted. The queue's answer.
int ryKovVarQueueTaskOrDelete(RyKovVarTask* pTask);

// Deletes a subscription whose client stopped it before its download was
// confirmed, once the library has confirmed the download or ended it.
class RyKovVarDeleteSubscriptionTask : public RyKovVarTask
{
public:
    // Called with the database's map mutex held, the object registered.
    explicit RyKovVarDeleteSubscriptionTask(RyKovVarSubscriptionObj* pSubObj);
    ~RyKovVarDeleteSubscriptionTask() override;

    // 0; the outcome is only traced.
    qint32 execute() override;
    qint32 getTaskType() override { return 0; }

private:
    const RyKovVarSubscriptionObj* m_pSubObj;
    qint32 m_svcRequestId;
    RyKovVarSubscriptionDBLinkPtr m_link;
};
