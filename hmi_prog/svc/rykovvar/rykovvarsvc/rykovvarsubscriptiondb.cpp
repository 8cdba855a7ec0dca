// The subscription database, the deferred deletion of callback services and
// the clean-up of all subscriptions.
#include "rykovvarsubscriptiondb.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Manager.h>

#include "rykovvarcallbackobj.h"
#include "rykovvarcallbackservice.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvartrace.h"
#include "rykovvarworkerthreads.h"

// Keeps two tables, the subscriptions by request id and the callback services with their release
// marks, and decides when an object in either may go. A subscription is taken out of m_SubObjMap
// under the map mutex and deleted after that hold has ended. A service is handed to a deletion
// timer once its own object has released it and the library has made its last callback, whichever
// comes first. m_SubObjMapRMutex guards the map and the pseudo client data, m_TimerIdMutex the
// service marks and timer ids; where both are held, the map mutex is taken first. Stops and remote
// deletions go to the owner with the map mutex given up.
RYKOVVAR_TRACE_FILE("rykovvarsubscriptiondb");

namespace {

// Level 2, "Service", "request admin" and class 16: entry and exit.
constexpr unsigned int kTrcEntry = 0x20810001;
// Level 2, "Service", "request admin" and class 17: progress.
constexpr unsigned int kTrcProgress = 0x20820001;
// Level 2, "Service", "trace Errors" and class 17: nothing found.
constexpr unsigned int kTrcNotFound = 0x20020401;
// Level 2, "Service" and class 24: map dumps and sizes.
constexpr unsigned int kTrcMap = 0x21000001;

// Compared for equality, not as a mask: a service that carries just one of the two marks does not
// count as ready, and the destructor then leaves it alone.
constexpr int kServiceReady = 3; // released by its object and done for the library

} // namespace

// The link object gets the address of this database at once, and the destructor sets that pointer
// to null again. Code that goes through the link therefore has to expect null there.
RyKovVarSubscriptionDB::RyKovVarSubscriptionDB(ryKovVarFunctions* pOwner)
    : m_TimerQueueAdapter(ACE_Thread_Manager::instance()), m_pseudoSvcRequestId(-1),
      m_bPseudoSubscriptionSet(false), m_pOwner(nullptr), m_nActiveSubscriptions(0),
      m_link(new RyKovVarSubscriptionDBLink(this))
{
    RYKOVVAR_TRACE(kTrcEntry, "%s RyKovVarSubscriptionDB::RyKovVarSubscriptionDB() this = %p >>>>>",
                   static_cast<void*>(this));
    m_pseudoSvcRequestId = -1;
    m_bPseudoSubscriptionSet = false;
    // One thread serves the deletion timers. It has to run before the first service is scheduled,
    // because it is this thread that expires what startDeletionTimerLocked() puts into the queue.
    m_TimerQueueAdapter.activate(0, 1, 0, 0, -1);
    RyKovVarWorkerThreadSingleton::instance()->initialize();
    m_pOwner = pOwner;
    RYKOVVAR_TRACE(kTrcEntry, "%s RyKovVarSubscriptionDB::RyKovVarSubscriptionDB() <<<<<");
}

// The order matters: the subscriptions are ended first and the library gets
// a bounded time to finish with their services; what is left is freed; then
// the link is cut, so that no worker task and no late callback reaches this
// object; then the timers go and their thread is joined, after which no
// handle_timeout runs and every service that may be deleted is deleted here.
// A service whose library call is still due deletes itself at that call.
RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB()
{
    int size = 0;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): "
                                                   "this->rSubObjMapRMutex(), 'size'"));
        size = m_SubObjMap.size();
    }
    RYKOVVAR_TRACE(kTrcEntry,
                   "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): count of m_SubObjMap = %d >>>>>",
                   size);

    // Both calls need the database intact: stopping goes through m_pOwner, and the library's
    // answers arrive in onLibraryDone(), which works on m_services. They therefore come before the
    // link is cut and before the timer thread ends.
    endAllForShutdown();
    waitForLibrary();

    // Objects that outlived the drain time are moved to a local list first. The map is then empty
    // for other threads, and the objects are cleaned and deleted without the map mutex being held
    // here.
    QVector<RyKovVarSubscriptionObj*> left;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): "
                                                   "this->rSubObjMapRMutex(), 'take out the rest'"));
        for (auto it = m_SubObjMap.cbegin(); it != m_SubObjMap.cend(); ++it) {
            if (it.value() != nullptr) {
                left.append(it.value());
                // Counted down by hand because takeOutLocked() is not used here: clear() below
                // empties the map in one go, and the counter has to follow it.
                --m_nActiveSubscriptions;
            }
        }
        m_SubObjMap.clear();
    }
    for (RyKovVarSubscriptionObj* pSubObj : qAsConst(left)) {
        RYKOVVAR_TRACE(
            kTrcProgress,
            "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): pSubObj = %p svcReq = %d state = %d "
            "still registered, freed",
            static_cast<void*>(pSubObj), static_cast<int>(pSubObj->getSvcReq()),
            static_cast<int>(pSubObj->getSubscriptionState()));
        pSubObj->setRid(0, nullptr);
        pSubObj->cleanSubObj();
        delete pSubObj;
    }

    {
        // The write lock waits until those who hold the link's lock have left it. Whoever takes
        // the lock afterwards and reads m_pDB finds null instead of a database that is being
        // destroyed.
        RyKovVarQWriteLocker locker(&m_link->m_lock,
                                    QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): link, "
                                                   "'cut'"));
        m_link->m_pDB = nullptr;
    }

    {
        QMutexLocker timerLocker(&m_TimerIdMutex);
        for (long timerId : qAsConst(m_TimerIds)) {
            // Stays -1 if the queue's mutex could not be taken. Otherwise ACE returns 1 for a
            // cancelled timer and 0 for an id it no longer has, for example a timer that has
            // already expired. The last argument keeps ACE from calling handle_close on the
            // service.
            int result = -1;
            {
                ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_TimerQueueAdapter.mutex());
                if (guard.locked())
                    result = m_TimerQueueAdapter.timer_queue()->cancel(timerId, nullptr, 1);
            }
            RYKOVVAR_TRACE(
                kTrcProgress,
                "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB() -  Cancel TimerID = %ld Ret = %d",
                timerId, result);
        }
    }
    // Waited for as the adapter's task, not by its thread id: the thread
    // stores that id only once it runs, which a database destroyed right
    // after its construction does not wait for.
    m_TimerQueueAdapter.deactivate();
    // deactivate() merely tells the timer thread to leave its loop. Without this wait a
    // handle_timeout could still be running on a service while the loop below deletes it.
    ACE_Thread_Manager::instance()->wait_task(&m_TimerQueueAdapter);

    // The ready services are copied out and the table is emptied under the mutex, but the deletes
    // run after it is released, so a service's destructor does not run inside this hold of
    // m_TimerIdMutex.
    QVector<ryKOVVarCallbackService*> ready;
    int orphans = 0;
    {
        QMutexLocker timerLocker(&m_TimerIdMutex);
        for (auto it = m_services.cbegin(); it != m_services.cend(); ++it) {
            if (it.value() == kServiceReady)
                ready.append(it.key());
            else
                ++orphans;
        }
        m_services.clear();
        m_TimerIds.clear();
    }
    for (ryKOVVarCallbackService* pService : qAsConst(ready)) {
        {
            // A timer whose cancel failed must not call a freed handler later.
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_TimerQueueAdapter.mutex());
            // Cancels by handler, not by id, and so catches whatever timers the queue still holds
            // for this service, including one whose id is no longer in m_TimerIds.
            m_TimerQueueAdapter.timer_queue()->cancel(pService, 1);
        }
        delete pService;
    }
    RYKOVVAR_TRACE(kTrcEntry,
                   "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): services freed = %d, left to the "
                   "library = %d, counter = %d <<<<<",
                   static_cast<int>(ready.size()), orphans, static_cast<int>(m_nActiveSubscriptions.load()));
}

// Stops and deletes what is registered, one request at a time. An object may remain in the map
// afterwards if its download is still pending; waitForLibrary() gives it time, and the destructor
// frees it if it is still there after that.
void RyKovVarSubscriptionDB::endAllForShutdown()
{
    // A snapshot of the ids, since stopSubscription() and deleteSubscriptionObj() are called
    // without the mutex and change the map. Walking the map itself would leave an invalid
    // iterator. Each id is looked up again below, because its object may have gone in the
    // meantime.
    QList<int> keys;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): "
                                                   "this->rSubObjMapRMutex(), 'keys'"));
        keys = m_SubObjMap.keys();
    }
    for (int key : qAsConst(keys)) {
        RyKovVarSubscriptionObj* pWithoutService = nullptr;
        {
            RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                        QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): "
                                                       "this->rSubObjMapRMutex(), 'findSubscriptionObject'"));
            RyKovVarSubscriptionObj* pSubObj = m_SubObjMap.value(key, nullptr);
            if (pSubObj == nullptr)
                continue;
            if (pSubObj->getCallBackService() == nullptr) {
                // The pseudo subscription: nothing in the library to end.
                takeOutLocked(key);
                // Remembered here and deleted after the block, so that the cleaning runs without
                // the map mutex. Once taken out of the map, the object can no longer be found by
                // another thread and belongs to this loop.
                pWithoutService = pSubObj;
            }
        }
        if (pWithoutService != nullptr) {
            pWithoutService->cleanSubObj();
            delete pWithoutService;
            continue;
        }
        // Without an owner the stop counts as refused with -1, and the deletion below is tried all
        // the same.
        const qint32 stopped = m_pOwner != nullptr ? m_pOwner->stopSubscription(key) : -1;
        RYKOVVAR_TRACE(kTrcProgress,
                       "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): svcReq = %d stopSubscription "
                       "returned 0x%x",
                       key, static_cast<unsigned int>(stopped));
        // Also after a stop that was refused: a subscription stopped before
        // (DEREF) goes now; one whose download is pending stays for it.
        deleteSubscriptionObj(key, 0);
    }
}

// Returns when the map is empty and no listed service lacks SERVICE_LIBRARY_DONE, or when
// kDrainTimeoutMs has passed. Services that are done but not yet released do not hold it up. It
// reports nothing to the caller, so the destructor has to cope with leftovers in both tables.
void RyKovVarSubscriptionDB::waitForLibrary()
{
    QDeadlineTimer deadline(kDrainTimeoutMs);
    for (;;) {
        // The map is read in a scope of its own, so its mutex is free again before m_TimerIdMutex
        // is taken. Holding m_TimerIdMutex while asking for the map mutex would reverse the order
        // used in deletePendingSubscription() and could deadlock with it.
        bool mapEmpty = false;
        {
            RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                        QStringLiteral("RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): "
                                                       "this->rSubObjMapRMutex(), 'isEmpty'"));
            mapEmpty = m_SubObjMap.isEmpty();
        }
        QMutexLocker timerLocker(&m_TimerIdMutex);
        int waiting = 0;
        for (auto it = m_services.cbegin(); it != m_services.cend(); ++it) {
            if ((it.value() & SERVICE_LIBRARY_DONE) == 0)
                ++waiting;
        }
        if (mapEmpty && waiting == 0)
            return;
        // Tested after the success condition: a drain that completes just as the time runs out
        // still counts as complete and leaves no trace of waiting services.
        if (deadline.hasExpired()) {
            RYKOVVAR_TRACE(kTrcNotFound,
                           "%s RyKovVarSubscriptionDB::~RyKovVarSubscriptionDB(): %d services still wait for "
                           "the library, map %s",
                           waiting, mapEmpty ? "empty" : "not empty");
            return;
        }
        // Woken by every last callback; the short period covers the map.
        m_libraryDoneCondition.wait(&m_TimerIdMutex, 10);
    }
}

// Takes no lock itself, so the caller must hold m_SubObjMapRMutex. On 0 the database owns the
// object and deletes it later; on -1 (null, or the id is taken) nothing has changed and the object
// is still the caller's.
qint32 RyKovVarSubscriptionDB::addObj(RyKovVarSubscriptionObj* pSubscriptionObj)
{
    if (pSubscriptionObj == nullptr) {
        RYKOVVAR_TRACE(kTrcProgress,
                       "%s RyKovVarSubscriptionDB::addObj() - ERROR  - Parameter pSubscriptionObj == 0");
        return -1;
    }
    const int svcReq = pSubscriptionObj->getSvcReq();
    RyKovVarSubscriptionObj* pRegistered = m_SubObjMap.value(svcReq, nullptr);
    if (pRegistered != nullptr) {
        // Replacing it would orphan the registered object and its library
        // subscription.
        RYKOVVAR_TRACE(
            kTrcProgress,
            "%s RyKovVarSubscriptionDB::addObj() - ERROR  - svcReq = %d is taken by %p, %p refused", svcReq,
            static_cast<void*>(pRegistered), static_cast<void*>(pSubscriptionObj));
        return -1;
    }
    m_SubObjMap.insert(svcReq, pSubscriptionObj);
    // From here on the id stands for the new object. A note left from a replaced pseudo
    // subscription with the same id would make takeReplacedPseudoRequest() speak about the wrong
    // request.
    m_replacedPseudo.remove(svcReq);
    if (++m_nActiveSubscriptions == 0)
        RYKOVVAR_TRACE(
            kTrcProgress,
            "%s RyKovVarSubscriptionDB::addObj(): Increments counter active subscription failed svcReq = %d ",
            svcReq);
    return 0;
}

// Undoes addObj() without deleting: on true the object is out of the map and uncounted, and the
// caller owns it again. On false nothing was removed.
bool RyKovVarSubscriptionDB::takeBackObj(RyKovVarSubscriptionObj* pSubscriptionObj)
{
    if (pSubscriptionObj == nullptr)
        return false;
    RyKovVarQMutexLocker locker(&m_SubObjMapRMutex, QStringLiteral("RyKovVarSubscriptionDB::takeBackObj(): "
                                                                   "this->rSubObjMapRMutex(), 'remove'"));
    const int svcReq = pSubscriptionObj->getSvcReq();
    // The pointer is compared, not just the id. If the id now belongs to another object, that one
    // stays registered.
    if (m_SubObjMap.value(svcReq, nullptr) != pSubscriptionObj)
        return false;
    takeOutLocked(svcReq);
    return true;
}

// Takes no lock: the caller holds m_SubObjMapRMutex, and the pointer returned may be used only as
// long as that hold lasts, since another thread can take the object out and delete it afterwards.
// Null means the id is not registered.
RyKovVarSubscriptionObj* RyKovVarSubscriptionDB::findSubscriptionObject(int svcRequestId)
{
    // Asked once in front of the loop, so that a lookup does not walk the whole map when the dump
    // is not being traced.
    if (ryKovVarSvcTrcIsActive(0x20000000u, 0x02000000u)) {
        for (auto it = m_SubObjMap.cbegin(); it != m_SubObjMap.cend(); ++it)
            RYKOVVAR_TRACE(
                kTrcMap,
                "%s RyKovVarSubscriptionDB::findSubscriptionObject(): SubscriptionObj  svcReq = %ld "
                "0x%p",
                static_cast<long>(it.key()), static_cast<void*>(it.value()));
    }
    RyKovVarSubscriptionObj* pSubObj = m_SubObjMap.value(svcRequestId, nullptr);
    if (pSubObj == nullptr)
        RYKOVVAR_TRACE(
            kTrcNotFound,
            "%s RyKovVarSubscriptionDB::findSubscriptionObject(): SubscriptionObj not found <<<<<");
    return pSubObj;
}

// The caller holds the map mutex and must have fetched the object pointer before, because only the
// map entry goes here and the object is not deleted. An id that is not in the map leaves the
// counter alone, so a second call for the same id does no harm.
void RyKovVarSubscriptionDB::takeOutLocked(int svcRequestId)
{
    if (m_SubObjMap.remove(svcRequestId) > 0) {
        if (--m_nActiveSubscriptions == 0)
            RYKOVVAR_TRACE(kTrcProgress,
                           "%s RyKovVarSubscriptionDB::deleteSubscriptionObj(): Decrements counter active "
                           "subscription failed svcReq = %d ",
                           svcRequestId);
        // Lets waitForLibrary() look at the map again. m_TimerIdMutex is not held here, so the
        // wake-up can fall between its check and its wait; its 10 ms period then picks up the
        // change.
        m_libraryDoneCondition.wakeAll();
    }
}

// Returns 0 when the object was deleted. -1 has two meanings: no such id, or an object in
// SUB_STATE_ONLY_DEREF that stays registered until deletePendingSubscription() removes it. The rid
// appears in traces only; the object is chosen by svcRequestId alone.
qint32 RyKovVarSubscriptionDB::deleteSubscriptionObj(int svcRequestId, KOV::Rid rid)
{
    RyKovVarSubscriptionObj* pSubObj = nullptr;
    qint32 result = -1;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarFunctions::deleteSubscriptionObj(): "
                                                   "this->rSubObjMapRMutex(), 'findSubscriptionObject'"));
        RYKOVVAR_TRACE(
            kTrcEntry,
            "%s RyKovVarSubscriptionDB::deleteSubscriptionObj() rid = %ld svcReq = %ld countOfItems = "
            "%d >>>>>",
            static_cast<long>(static_cast<quint32>(rid)), static_cast<long>(svcRequestId),
            static_cast<int>(m_SubObjMap.size()));
        pSubObj = findSubscriptionObject(svcRequestId);
        if (pSubObj != nullptr) {
            // The state decides under the mutex who deletes. An object in DEREF moves on to
            // DELETING and leaves the map. The second test names the same state twice, so it
            // changes nothing and merely asks whether the object is in ONLY_DEREF. Objects in
            // other states are taken out as well.
            if (pSubObj->setSubscriptionState(SUB_STATE_DEREF, SUB_STATE_DELETING)) {
                takeOutLocked(svcRequestId);
            } else if (pSubObj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF)) {
                // Its download confirmation (or the library's last callback)
                // is still to come and hands it to the worker; it stays
                // counted until it leaves the database.
                RYKOVVAR_TRACE(
                    kTrcMap,
                    "%s RyKovVarSubscriptionDB::deleteSubscriptionObj() countOfItems = %d lRetVal = %d "
                    "<<<<<",
                    static_cast<int>(m_SubObjMap.size()), -1);
                return -1;
            } else {
                takeOutLocked(svcRequestId);
            }
        }
    }
    if (pSubObj == nullptr) {
        RYKOVVAR_TRACE(
            kTrcNotFound,
            "%s RyKovVarSubscriptionDB::deleteSubscriptionObj(): failed pSubObj=%p rid = %ld svcReq = "
            "%ld -> no subscription active",
            static_cast<void*>(pSubObj), static_cast<long>(static_cast<quint32>(rid)),
            static_cast<long>(svcRequestId));
    } else {
        // Runs after the hold has ended. The object is already out of the map, so a second call
        // with the same id finds nothing and cannot delete it twice.
        pSubObj->setRid(0, nullptr);
        pSubObj->cleanSubObj();
        delete pSubObj;
        result = 0;
    }
    RYKOVVAR_TRACE(kTrcMap,
                   "%s RyKovVarSubscriptionDB::deleteSubscriptionObj() countOfItems = %d lRetVal = %d <<<<<",
                   static_cast<int>(m_SubObjMap.size()), static_cast<int>(result));
    return result;
}

// Informs and ends the data subscriptions one by one, leaving out the current pseudo subscription.
// It returns 0 even if some could not be stopped or are still pending, so the result does not tell
// whether the map is empty.
qint32 RyKovVarSubscriptionDB::deleteAllSubscriptionObj(KOV::ClientSession* pSession, bool validSession)
{
    Q_UNUSED(pSession);
    Q_UNUSED(validSession);
    RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                QStringLiteral("RyKovVarFunctions::deleteAllSubscriptionObj(): "
                                               "this->rSubObjMapRMutex(), 'loop thru m_SubObjMap'"));
    RYKOVVAR_TRACE(
        kTrcMap,
        "%s RyKovVarSubscriptionDB::deleteAllSubscriptionObj() - before Deletion: countOfItems = %d ",
        static_cast<int>(m_SubObjMap.size()));
    if (!m_SubObjMap.isEmpty()) {
        // The mutex is released inside the loop, and entries can come and go meanwhile. The loop
        // therefore runs over a copy of the ids and looks each object up afresh; an id added after
        // this point is not visited.
        const QList<int> keys = m_SubObjMap.keys();
        for (int key : keys) {
            if (key == m_pseudoSvcRequestId) {
                RYKOVVAR_TRACE(kTrcProgress,
                               "%s RyKovVarSubscriptionDB::deleteAllSubscriptionObj():  DONT DELETE");
                continue;
            }
            RyKovVarSubscriptionObj* pSubObj = m_SubObjMap.value(key, nullptr);
            if (pSubObj == nullptr)
                continue;
            // The client and the rid are copied while the mutex is held. The shared pointer keeps
            // the client alive through onNotify(), even if the subscription is deleted during the
            // unlocked stretch. After that pSubObj is used only as an address in the traces.
            QSharedPointer<RyKovVarCallBackObj> client = pSubObj->getCallBackObj();
            const KOV::Rid rid = pSubObj->getRid();
            {
                // Gives the mutex up for the calls into the client, the owner and
                // deleteSubscriptionObj(), and takes it again at the end of this block, before the
                // next lookup in the map.
                RyKovVarQMutexTmpUnlocker unlocker(
                    &locker, QStringLiteral("RyKovVarFunctions::deleteAllSubscriptionObj(): "
                                            "this->rSubObjMapRMutex(), unlock during 'qshpCBObj->onNotify'"));
                if (!client.isNull())
                    client->onNotify(2, -1, nullptr);
                const qint32 stopped = m_pOwner != nullptr ? m_pOwner->stopSubscription(key) : -1;
                if (stopped == 0)
                    RYKOVVAR_TRACE(
                        kTrcProgress,
                        "%s RyKovVarSubscriptionDB::deleteAllSubscriptionObj(): Sub %p rid = %ld svcReq "
                        "= %ld stopSubscription succeed!",
                        static_cast<void*>(pSubObj), static_cast<long>(static_cast<quint32>(rid)),
                        static_cast<long>(key));
                else
                    RYKOVVAR_TRACE(
                        kTrcProgress,
                        "%s RyKovVarSubscriptionDB::deleteAllSubscriptionObj(): Sub %p rid = %ld svcReq "
                        "= %ld stopSubscription failed %ld",
                        static_cast<void*>(pSubObj), static_cast<long>(static_cast<quint32>(rid)),
                        static_cast<long>(key), static_cast<long>(stopped));
                // With these two results the object is not touched here. Any other failure still
                // leads to the deletion, so a stop that went wrong does not by itself keep the
                // object registered.
                if (stopped != RyKovVarSvcResult::StopNotAllowed &&
                    stopped != RyKovVarSvcResult::NoSubscription)
                    deleteSubscriptionObj(key, rid);
            }
            client.reset();
        }
    }
    RYKOVVAR_TRACE(
        kTrcMap, "%s RyKovVarSubscriptionDB::deleteAllSubscriptionObj() - after Deletion: countOfItems = %d ",
        static_cast<int>(m_SubObjMap.size()));
    return 0;
}

// Finishes a subscription that deleteSubscriptionObj() left in SUB_STATE_ONLY_DEREF. It works in
// three steps: check and copy under the mutex, call the owner without it, then check again and
// take out. Returns -1 if the object is not, or no longer, the expected one.
qint32 RyKovVarSubscriptionDB::deletePendingSubscription(int svcRequestId,
                                                         const RyKovVarSubscriptionObj* pExpected)
{
    KOV::Rid rid(0);
    KOV::ClientSession* pSession = nullptr;
    KOV::Object* pProxyRoot = nullptr;
    KOV::Subscription* pSubscription = nullptr;
    bool libraryDone = false;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::deletePendingSubscription(): "
                                                   "this->rSubObjMapRMutex(), 'findSubscriptionObject'"));
        // pExpected is compared as an address and not dereferenced before the match, so it may
        // point to an object that is already gone. The comparison also protects a newer
        // subscription that has been given the same id.
        RyKovVarSubscriptionObj* pSubObj = findSubscriptionObject(svcRequestId);
        if (pSubObj == nullptr || pSubObj != pExpected ||
            !pSubObj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF)) {
            RYKOVVAR_TRACE(
                kTrcNotFound,
                "%s RyKovVarSubscriptionDB::deletePendingSubscription(): svcReq = %d: %p is no longer "
                "registered in SUB_STATE_ONLY_DEREF (found %p)",
                svcRequestId, static_cast<const void*>(pExpected), static_cast<void*>(pSubObj));
            return -1;
        }
        // What the owner's calls need is copied now, since the object must not be read once the
        // mutex is released.
        rid = pSubObj->getRid();
        pSession = pSubObj->getSession();
        pProxyRoot = pSubObj->getProxyRoot();
        pSubscription = pSubObj->getSubscription();
        // isLibraryDone() takes m_TimerIdMutex while the map mutex is held. This fixes the order
        // of the two: code that holds m_TimerIdMutex must not ask for the map mutex.
        libraryDone = isLibraryDone(pSubObj->getCallBackService());
    }

    // A subscription the library has ended (or never confirmed) has nothing
    // left to delete remotely; its library object is freed all the same.
    if (static_cast<quint32>(rid) != 0 && !libraryDone && m_pOwner != nullptr) {
        // Reached with a rid and a library that is not done yet. With rid 0 and the library not
        // done, neither of the two calls is made and just the local object goes.
        const qint32 removed = m_pOwner->deleteRemoteSubscription(svcRequestId, rid, pSession, pProxyRoot);
        RYKOVVAR_TRACE(kTrcProgress,
                       "%s RyKovVarSubscriptionDB::deletePendingSubscription(): svcReq = %d rid = %ld remote "
                       "deletion returned 0x%x",
                       svcRequestId, static_cast<long>(static_cast<quint32>(rid)),
                       static_cast<unsigned int>(removed));
    } else if (libraryDone && m_pOwner != nullptr) {
        m_pOwner->deleteEndedSubscription(svcRequestId, pSubscription, pSession);
    }

    // The mutex was free during the owner's call, so the first lookup no longer counts. If the id
    // is gone or now belongs to another object, whoever removed the expected one was responsible
    // for it, and nothing is deleted here.
    RyKovVarSubscriptionObj* pSubObj = nullptr;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::deletePendingSubscription(): "
                                                   "this->rSubObjMapRMutex(), 'take out'"));
        pSubObj = m_SubObjMap.value(svcRequestId, nullptr);
        if (pSubObj != pExpected)
            return -1;
        takeOutLocked(svcRequestId);
    }
    pSubObj->setRid(0, nullptr);
    pSubObj->cleanSubObj();
    delete pSubObj;
    return 0;
}

// Makes the client the receiver of the pseudo subscription and returns the id it replaces, or -1
// if there was none. Setting id 5 first returns -1 and notes nothing; setting id 9 next returns 5
// and notes 5 with its former client. Setting 9 once more returns 9 and adds no note.
int RyKovVarSubscriptionDB::setPseudoSubscription(QSharedPointer<RyKovVarCallBackObj> client,
                                                  int svcRequestId)
{
    // The client replaced is released outside this hold of the map mutex:
    // it may be its last reference.
    QSharedPointer<RyKovVarCallBackObj> replaced;
    int previous = -1;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::setPseudoSubscription(): "
                                                   "this->rSubObjMapRMutex()"));
        replaced.swap(m_pseudoClient);
        m_pseudoClient = client;
        previous = m_pseudoSvcRequestId;
        m_pseudoSvcRequestId = svcRequestId;
        m_bPseudoSubscriptionSet = true;
        if (previous != -1 && previous != svcRequestId && !replaced.isNull()) {
            // A dead reference: its client is gone with its request, and the
            // id may be a new request's by now.
            m_replacedPseudo.removeIf([](const QHash<int, QWeakPointer<RyKovVarCallBackObj>>::iterator& it) {
                return it.value().isNull();
            });
            // Held as a weak reference, so the note does not keep a client alive that has
            // otherwise been released.
            m_replacedPseudo.insert(previous, replaced.toWeakRef());
        }
    }
    return previous;
}

// Answers once per note: take() removes the entry whatever the result. After 5 was replaced by 9,
// the first call with 5 returns true if the former client still exists and still carries id 5; a
// second call returns false.
bool RyKovVarSubscriptionDB::takeReplacedPseudoRequest(int svcRequestId)
{
    // Declared outside the block so that, should this be the last reference by then, the client is
    // destroyed after the map mutex is released.
    QSharedPointer<RyKovVarCallBackObj> client;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::takeReplacedPseudoRequest(): "
                                                   "this->rSubObjMapRMutex()"));
        client = m_replacedPseudo.take(svcRequestId).toStrongRef();
    }
    // The id is that client's still: a request given the id later has a
    // client of its own.
    return !client.isNull() && client->getSvcRequestId() == svcRequestId;
}

// The caller gets a strong reference of its own and can use the client without the mutex, even if
// it is replaced right afterwards. Null if no client is set.
QSharedPointer<RyKovVarCallBackObj> RyKovVarSubscriptionDB::getPseudoClient()
{
    RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                QStringLiteral("RyKovVarSubscriptionDB::getPseudoClient(): "
                                               "this->rSubObjMapRMutex()"));
    return m_pseudoClient;
}

// Returns -1 while no pseudo subscription is set. The value is a snapshot and may be out of date
// as soon as the mutex is released.
int RyKovVarSubscriptionDB::getPseudoSvcRequestId()
{
    RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                QStringLiteral("RyKovVarSubscriptionDB::getPseudoSvcRequestId(): "
                                               "this->rSubObjMapRMutex()"));
    return m_pseudoSvcRequestId;
}

// Removes a subscription without callback service, be it the current one or one already replaced.
// Returns -1 and changes nothing if the id is unknown or belongs to a data subscription.
qint32 RyKovVarSubscriptionDB::deletePseudoSubscriptionObj(int svcRequestId)
{
    RyKovVarSubscriptionObj* pSubObj = nullptr;
    // Takes over the database's reference to the client and drops it when the method returns,
    // outside the mutex, since this may be the last one.
    QSharedPointer<RyKovVarCallBackObj> released;
    bool wasCurrent = false;
    {
        RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                    QStringLiteral("RyKovVarSubscriptionDB::deletePseudoSubscriptionObj(): "
                                                   "this->rSubObjMapRMutex(), 'findSubscriptionObject'"));
        pSubObj = m_SubObjMap.value(svcRequestId, nullptr);
        // Only an object without callback service: a data subscription has
        // its library side to end first.
        if (pSubObj == nullptr || pSubObj->getCallBackService() != nullptr) {
            RYKOVVAR_TRACE(
                kTrcNotFound,
                "%s RyKovVarSubscriptionDB::deletePseudoSubscriptionObj(): svcReq = %d: no PLC state "
                "subscription registered",
                svcRequestId);
            return -1;
        }
        takeOutLocked(svcRequestId);
        // Deleting a replaced pseudo subscription must not disconnect the client that has taken
        // its place, so client and id are reset just for the current one.
        if (svcRequestId == m_pseudoSvcRequestId) {
            wasCurrent = true;
            released.swap(m_pseudoClient);
            m_pseudoSvcRequestId = -1;
        }
    }
    RYKOVVAR_TRACE(kTrcProgress,
                   "%s RyKovVarSubscriptionDB::deletePseudoSubscriptionObj(): pSubObj = %p svcReq = %d taken "
                   "out%s",
                   static_cast<void*>(pSubObj), svcRequestId,
                   wasCurrent ? ", nobody receives the PLC states now" : "");
    pSubObj->setRid(0, nullptr);
    pSubObj->cleanSubObj();
    delete pSubObj;
    return 0;
}

// With four registered subscriptions, one of them the current pseudo subscription, the result is
// 3.
qint32 RyKovVarSubscriptionDB::getActiveCountWithoutPseudo()
{
    RyKovVarQMutexLocker locker(&m_SubObjMapRMutex,
                                QStringLiteral("RyKovVarSubscriptionDB::getActiveCountWithoutPseudo(): "
                                               "this->rSubObjMapRMutex()"));
    qint32 count = m_nActiveSubscriptions.load();
    // While no pseudo subscription is set the id is -1, the lookup normally finds nothing, and the
    // count stays as it is. The test for a callback service keeps a data subscription registered
    // under that id in the count.
    const RyKovVarSubscriptionObj* pPseudo = m_SubObjMap.value(m_pseudoSvcRequestId, nullptr);
    if (pPseudo != nullptr && pPseudo->getCallBackService() == nullptr)
        --count;
    return count;
}

// One half of a meeting with onLibraryDone(). Each sets its mark and starts the timer if the
// other's is already there. As both work under m_TimerIdMutex, whichever comes second sees both
// marks, so the deletion is neither started too early nor forgotten.
void RyKovVarSubscriptionDB::scheduleForDeletion(ryKOVVarCallbackService* pCallBackService)
{
    if (pCallBackService == nullptr)
        return;
    QMutexLocker timerLocker(&m_TimerIdMutex);
    // The index operator creates an entry with no marks for a service that is not listed, so the
    // release is recorded even without a registerService() before it.
    int& flags = m_services[pCallBackService];
    flags |= SERVICE_RELEASED;
    if ((flags & SERVICE_LIBRARY_DONE) != 0) {
        startDeletionTimerLocked(pCallBackService);
    } else {
        RYKOVVAR_TRACE(
            kTrcProgress,
            "%s RyKovVarSubscriptionDB::scheduleForDeletion() service %p waits for the library's last "
            "callback <<<<<",
            static_cast<void*>(pCallBackService));
    }
}

// The library's half of the meeting. If the service's object has not released it yet, only the
// mark is set and scheduleForDeletion() starts the timer later.
void RyKovVarSubscriptionDB::onLibraryDone(ryKOVVarCallbackService* pCallBackService)
{
    if (pCallBackService == nullptr)
        return;
    QMutexLocker timerLocker(&m_TimerIdMutex);
    int& flags = m_services[pCallBackService];
    flags |= SERVICE_LIBRARY_DONE;
    if ((flags & SERVICE_RELEASED) != 0)
        startDeletionTimerLocked(pCallBackService);
    // Sent with or without a timer start, because waitForLibrary() waits for the library's mark
    // alone. The mutex is held, so this wake-up cannot slip in between its check and its wait.
    m_libraryDoneCondition.wakeAll();
}

// The caller holds m_TimerIdMutex and has seen both marks. From here the service is left to its
// timer, or to the destructor if the database goes first.
void RyKovVarSubscriptionDB::startDeletionTimerLocked(ryKOVVarCallbackService* pCallBackService)
{
    // Due one second from now; whatever id comes back, -1 included, is listed.
    const ACE_Time_Value due = ACE_OS::gettimeofday() + ACE_Time_Value(0, kDeletionDelayUsec);
    // An interval of zero makes the timer fire once. The queue stores the bare pointer, so the
    // service must not be deleted while its timer is still queued.
    const long timerId =
        m_TimerQueueAdapter.schedule(static_cast<ACE_Event_Handler*>(pCallBackService),
                                     reinterpret_cast<const void*>(1), due, ACE_Time_Value::zero);
    pCallBackService->setTimerId(timerId);
    // Listed under the same hold of m_TimerIdMutex in which the timer was scheduled: a
    // removeACETimer() for this id waits for the mutex and then finds the entry.
    m_TimerIds.append(timerId);
    RYKOVVAR_TRACE(kTrcProgress, "%s RyKovVarSubscriptionDB::scheduleForDeletion() TimerID = %ld <<<<<",
                   timerId);
}

// Takes the id off the list and does not cancel the timer itself. An id that is not listed is
// ignored, and the result is 0 in either case.
qint32 RyKovVarSubscriptionDB::removeACETimer(long timerId)
{
    QMutexLocker timerLocker(&m_TimerIdMutex);
    const int index = m_TimerIds.indexOf(timerId);
    RYKOVVAR_TRACE(kTrcProgress, "%s RyKovVarSubscriptionDB::removeACETimer() TimerID = %ld Index = %d ",
                   timerId, index);
    if (index >= 0)
        m_TimerIds.remove(index);
    return 0;
}

// From now on waitForLibrary() waits for this service until onLibraryDone() marks it or
// forgetService() removes it. Registering the same address again clears its marks, which matters
// when a new service is placed where an old one was.
void RyKovVarSubscriptionDB::registerService(ryKOVVarCallbackService* pCallBackService)
{
    QMutexLocker timerLocker(&m_TimerIdMutex);
    m_services.insert(pCallBackService, 0);
}

// Drops the entry without freeing the service. The waiting destructor is not woken and notices the
// change on its next 10 ms round.
void RyKovVarSubscriptionDB::forgetService(ryKOVVarCallbackService* pCallBackService)
{
    QMutexLocker timerLocker(&m_TimerIdMutex);
    m_services.remove(pCallBackService);
}

// False for null and for a service that is not listed. value() adds no entry, unlike the index
// operator in onLibraryDone(), so asking does not change what waitForLibrary() counts.
bool RyKovVarSubscriptionDB::isLibraryDone(ryKOVVarCallbackService* pCallBackService)
{
    if (pCallBackService == nullptr)
        return false;
    QMutexLocker timerLocker(&m_TimerIdMutex);
    return (m_services.value(pCallBackService, 0) & SERVICE_LIBRARY_DONE) != 0;
}

// Counts listed services whatever their marks, including those whose deletion timer is already
// running.
int RyKovVarSubscriptionDB::serviceCount()
{
    QMutexLocker timerLocker(&m_TimerIdMutex);
    return m_services.size();
}

// Counts the ids in the list, not the timers in ACE's queue: a failed schedule, listed as -1, is
// included until it is removed.
int RyKovVarSubscriptionDB::pendingTimerCount()
{
    QMutexLocker timerLocker(&m_TimerIdMutex);
    return m_TimerIds.size();
}
