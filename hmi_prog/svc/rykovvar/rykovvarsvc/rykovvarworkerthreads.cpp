// The worker thread and the deletion task.
#include "rykovvarworkerthreads.h"

#include <cerrno>
#include <new>

#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>

#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarworkerthreads");

namespace {

// The worker's texts use class bit 19.
constexpr unsigned int kTrcWorker = 0x00080000;
constexpr unsigned int kTrcWorkerEnqueued = 0x50080000;
constexpr unsigned int kTrcWorkerTermination = 0x60080000;
constexpr unsigned int kTrcTask = 0x20080000;

// The queue counts the bytes of its blocks (one task pointer each); the
// default limit would make a queuing thread wait after two thousand tasks,
// which a burst of stopped subscriptions can reach.
constexpr size_t kQueueHighWaterMark = 64u * 1024u * 1024u;

// Closes the singleton when the module goes (unloaded, or at process end
// before ACE's own clean-up): its thread runs module code.
struct WorkerThreadCloser
{
    ~WorkerThreadCloser() { RyKovVarWorkerThreadSingleton::close(); }
} s_workerThreadCloser;

} // namespace

RyKovVarTask::~RyKovVarTask() = default;

RyKovVarWorkerThread::RyKovVarWorkerThread()
    : ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>(nullptr, nullptr), m_executed(0)
{
    msg_queue()->high_water_mark(kQueueHighWaterMark);
}

RyKovVarWorkerThread::~RyKovVarWorkerThread()
{
    // The thread waits on this object's queue: it ends before the queue goes.
    // Joined also when the task's thread count is 0 already: the count falls
    // in the thread's exit hooks, before the thread has left ACE's thread
    // manager, which would otherwise keep it unjoined and destroy its entry
    // at process end while the thread may still be leaving.
    msg_queue()->deactivate();
    wait();
    // What was queued and never ran.
    msg_queue()->activate();
    for (;;) {
        ACE_Time_Value now = ACE_OS::gettimeofday();
        ACE_Message_Block* pBlock = nullptr;
        if (getq(pBlock, &now) < 0 || pBlock == nullptr)
            break;
        delete reinterpret_cast<RyKovVarTask*>(pBlock->base());
        pBlock->release();
    }
}

int RyKovVarWorkerThread::initialize()
{
    if (activate(0, 1, 0, 0, -1) < 0) {
        RYKOVVAR_TRACE(kTrcWorker, "RyKovVarWorkerThread::initialize() activate thread pool failed ");
        return -1;
    }
    return 0;
}

int RyKovVarWorkerThread::queueTask(RyKovVarTask* pTask, bool highPriority)
{
    ACE_Message_Block* pBlock =
        new (std::nothrow) ACE_Message_Block(reinterpret_cast<const char*>(pTask), 0, 0);
    if (pBlock == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    pBlock->wr_ptr(sizeof(pTask));
    const unsigned long priority = highPriority ? 1 : 0;
    pBlock->msg_priority(priority);
    if (pTask != nullptr)
        RYKOVVAR_TRACE(kTrcWorker, "   Queue task %d with priority %d",
                       static_cast<int>(pTask->getTaskType()), static_cast<int>(priority));
    const int result = msg_queue()->enqueue_prio(pBlock);
    if (result == -1) {
        RYKOVVAR_TRACE(kTrcWorker, " enqueue AsyncTask(%p) failed", static_cast<void*>(pTask));
        pBlock->release();
        return -1;
    }
    RYKOVVAR_TRACE(kTrcWorkerEnqueued, " enqueue AsyncTask(%p) queue_size:%d", static_cast<void*>(pTask),
                   result);
    return result;
}

int RyKovVarWorkerThread::svc()
{
    RYKOVVAR_TRACE(kTrcWorker, "-> RyKovVarWorkerThread:%p svc() started ", static_cast<void*>(this));
    qint32 lastResult = 0;
    for (;;) {
        ACE_Message_Block* pBlock = nullptr;
        if (getq(pBlock) == -1) {
            RYKOVVAR_TRACE(kTrcWorkerTermination, "RyKovVarWorkerThread::svc() got termination event");
            break;
        }
        if (pBlock == nullptr) {
            RYKOVVAR_TRACE(kTrcWorkerTermination, "RyKovVarWorkerThread::svc() got empty ACE message");
            break;
        }
        if (pBlock->msg_type() == ACE_Message_Block::MB_STOP) {
            RYKOVVAR_TRACE(kTrcWorker, "RyKovVarSvcThread::svc received STOP ...");
            pBlock->release();
            break;
        }
        RyKovVarTask* pTask = reinterpret_cast<RyKovVarTask*>(pBlock->base());
        if (pTask == nullptr) {
            RYKOVVAR_TRACE(kTrcWorker, "RyKovVarWorkerThread::svc invalid task ");
        } else {
            lastResult = pTask->execute();
            delete pTask;
            ++m_executed;
        }
        pBlock->release();
    }
    RYKOVVAR_TRACE(kTrcWorker, "<- RyKovVarWorkerThread: svc() started %d ", static_cast<int>(lastResult));
    return 0;
}

int RyKovVarWorkerThread::fini()
{
    return 0;
}

int ryKovVarQueueTaskOrDelete(RyKovVarTask* pTask)
{
    if (pTask == nullptr)
        errno = ENOMEM;
    const int result = RyKovVarWorkerThreadSingleton::instance()->queueTask(pTask, false);
    if (result == -1)
        delete pTask;
    return result;
}

// ---------------------------------------------------------------------------
// RyKovVarDeleteSubscriptionTask

RyKovVarDeleteSubscriptionTask::RyKovVarDeleteSubscriptionTask(RyKovVarSubscriptionObj* pSubObj)
    : m_pSubObj(pSubObj), m_svcRequestId(-1)
{
    if (pSubObj != nullptr) {
        m_svcRequestId = pSubObj->getSvcReq();
        if (pSubObj->getSubDB() != nullptr)
            m_link = pSubObj->getSubDB()->link();
    }
}

RyKovVarDeleteSubscriptionTask::~RyKovVarDeleteSubscriptionTask() = default;

qint32 RyKovVarDeleteSubscriptionTask::execute()
{
    if (m_link.isNull())
        return 0;
    RyKovVarQReadLocker locker(&m_link->m_lock,
                               QStringLiteral("RyKovVarDeleteSubscriptionTask::execute(): link, "
                                              "'deletePendingSubscription'"));
    RyKovVarSubscriptionDB* pSubDB = m_link->m_pDB;
    if (pSubDB == nullptr) {
        RYKOVVAR_TRACE(kTrcTask,
                       "%s RyKovVarDeleteSubscriptionTask::execute(): svcReq = %d: the database has gone, "
                       "nothing to do",
                       static_cast<int>(m_svcRequestId));
        return 0;
    }
    const qint32 result = pSubDB->deletePendingSubscription(m_svcRequestId, m_pSubObj);
    RYKOVVAR_TRACE(kTrcTask, "%s RyKovVarDeleteSubscriptionTask::execute(): svcReq = %d, pSubObj = %p -> %d",
                   static_cast<int>(m_svcRequestId), static_cast<const void*>(m_pSubObj),
                   static_cast<int>(result));
    return 0;
}
