// The subscription database: the registered subscription objects by
// svcRequestId (the pseudo subscription's too), the pseudo subscription's
// client, the count of registered subscriptions, the clean-up of all
// subscriptions after a PLC breakdown, and the deferred deletion of callback
// services on a timer thread of its own. Of PLC state (pseudo) subscriptions
// only the current one stays registered: a stopped or replaced one is taken
// out at once (deletePseudoSubscriptionObj), so the count without it tells
// when the clean-up is over.
//
// Ownership: ryKovVarFunctions creates one and deletes it. The database owns
// every registered subscription object. It keeps the bookkeeping of every
// callback service made for it (m_services): a service is deleted only when
// both its subscription object has handed it over (cleanSubObj ->
// scheduleForDeletion) and the library has sent it its last callback
// (callback_delete_object_remote -> onLibraryDone), so that no callback can
// reach a freed service; the deletion itself runs one second later on the
// timer thread (ryKOVVarCallbackService::handle_timeout).
//
// Link: services and worker tasks reach the database through a shared link
// (RyKovVarSubscriptionDBLink), read-locked for as long as they use it. The
// destructor cuts the link under its write lock, so a task queued on the
// process-wide worker, or a late callback, never touches a freed database.
//
// Locks, in the only order they are ever nested: the link's read-write lock,
// the map mutex (recursive, guards m_SubObjMap, the pseudo client and the
// replaced pseudo requests), the
// timer-id mutex (plain, guards m_TimerIds and m_services), the timer queue
// adapter's own mutex. No library (KOV) call and no client call is made while
// the map mutex is held; the connect-id cache's mutex may be taken under it.
#pragma once

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QReadWriteLock>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QVector>
#include <QWaitCondition>
#include <QtGlobal>

#include <atomic>

#include <ace/Event_Handler.h>
#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Time_Policy.h>
#include <ace/Timer_Heap_T.h>
#include <ace/Timer_Queue_Adapters.h>

#include "kov.h"

class RyKovVarSubscriptionObj;
class RyKovVarCallBackObj;
class ryKOVVarCallbackService;
class ryKovVarFunctions;
class RyKovVarSubscriptionDB;

// What services and tasks hold of the database: null once it is gone.
class RyKovVarSubscriptionDBLink
{
public:
    explicit RyKovVarSubscriptionDBLink(RyKovVarSubscriptionDB* pDB) : m_pDB(pDB) {}
    // Read: while the database is used; write: only its destructor.
    QReadWriteLock m_lock;
    RyKovVarSubscriptionDB* m_pDB;
};
using RyKovVarSubscriptionDBLinkPtr = QSharedPointer<RyKovVarSubscriptionDBLink>;

using RyKovVarTimerHeap = ACE_Timer_Heap_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                                           ACE_Recursive_Thread_Mutex, ACE_FPointer_Time_Policy>;
using RyKovVarTimerQueueAdapter = ACE_Thread_Timer_Queue_Adapter<RyKovVarTimerHeap, ACE_Event_Handler*>;

class RyKovVarSubscriptionDB
{
public:
    explicit RyKovVarSubscriptionDB(ryKovVarFunctions* pOwner);
    // Ends and frees every registered subscription and every callback service
    // whose library is done with it; cancels the pending deletion timers and
    // joins the timer thread. See the source for the order.
    virtual ~RyKovVarSubscriptionDB();

    RyKovVarSubscriptionDB(const RyKovVarSubscriptionDB&) = delete;
    RyKovVarSubscriptionDB& operator=(const RyKovVarSubscriptionDB&) = delete;

    // Callers hold it (RyKovVarQMutexLocker) around addObj, around
    // findSubscriptionObject and around every use of the object found.
    QRecursiveMutex* rSubObjMapRMutex() { return &m_SubObjMapRMutex; }

    // Registers the object under its svcRequestId and counts it; a replaced
    // PLC state request of that id is forgotten (the id is a new request's
    // now). -1 for a null object and for an id under which a live object is
    // registered already (nothing changes then). No lock of its own.
    qint32 addObj(RyKovVarSubscriptionObj* pSubscriptionObj);
    // Takes back an object a start has just added when the start fails
    // after all: out of the map and the count, neither cleaned nor deleted.
    // True when it was registered. Takes the map mutex.
    bool takeBackObj(RyKovVarSubscriptionObj* pSubscriptionObj);
    // No lock of its own.
    RyKovVarSubscriptionObj* findSubscriptionObject(int svcRequestId);
    // 0: taken out, cleaned and deleted. -1: not registered, or left
    // registered because it waits for its download confirmation (ONLY_DEREF).
    qint32 deleteSubscriptionObj(int svcRequestId, KOV::Rid rid);
    // Every subscription but the pseudo one: its client is told that it has
    // ended, it is stopped and deleted. Arguments unused. 0.
    qint32 deleteAllSubscriptionObj(KOV::ClientSession* pSession, bool validSession);
    // The work of a deletion task (worker thread): the object registered under
    // svcRequestId, when it is pExpected and ONLY_DEREF, loses its remote
    // subscription (while its session is the current one and the library may
    // still call its service), leaves the database, is cleaned and deleted.
    // 0 when it was deleted, -1 otherwise.
    qint32 deletePendingSubscription(int svcRequestId, const RyKovVarSubscriptionObj* pExpected);

    // Stores the client and id that receive the PLC states; answers the id
    // stored before (-1 when none), which is remembered as replaced when it
    // is another one. Callers register the new object first (addObj), under
    // the same hold of the map mutex: a refused start leaves the holder.
    int setPseudoSubscription(QSharedPointer<RyKovVarCallBackObj> client, int svcRequestId);
    // True when svcRequestId is a PLC state request replaced by a later one
    // whose client still lives with that id (its request is still
    // registered: the registry holds it until the stop is over); it is
    // forgotten either way. Takes the map mutex.
    bool takeReplacedPseudoRequest(int svcRequestId);
    bool isPseudoSubscriptionSet() const { return m_bPseudoSubscriptionSet.load(); }
    QSharedPointer<RyKovVarCallBackObj> getPseudoClient();
    int getPseudoSvcRequestId();
    // A PLC state subscription's object (it has no callback service)
    // registered under svcRequestId leaves the database at once, cleaned and
    // deleted; when it was the current one, nobody receives the PLC states
    // any more. 0, or -1 when no such object is registered. Takes the map
    // mutex.
    qint32 deletePseudoSubscriptionObj(int svcRequestId);
    qint32 getActiveCount() const { return m_nActiveSubscriptions.load(); }
    // The counted subscriptions other than the current PLC state
    // subscription: the PLC state reaction's clean-up is over when none is
    // left. Takes the map mutex.
    qint32 getActiveCountWithoutPseudo();

    // The subscription side is done with the service (cleanSubObj). Its
    // deletion timer starts now, or once the library is done with it too.
    void scheduleForDeletion(ryKOVVarCallbackService* pCallBackService);
    // Takes the id out of the timer-id list (timer thread). 0.
    qint32 removeACETimer(long timerId);

    // Bookkeeping of the callback services (see the top of the file).
    // registerService: the service's constructor. forgetService: right before
    // a service is deleted by handle_timeout or by a failed start.
    void registerService(ryKOVVarCallbackService* pCallBackService);
    void forgetService(ryKOVVarCallbackService* pCallBackService);
    // The library's last callback to the service has come.
    void onLibraryDone(ryKOVVarCallbackService* pCallBackService);
    bool isLibraryDone(ryKOVVarCallbackService* pCallBackService);
    // Services made for this database and not yet deleted (tests).
    int serviceCount();
    // Deletion timers scheduled and not yet fired (tests).
    int pendingTimerCount();

    RyKovVarSubscriptionDBLinkPtr link() const { return m_link; }

    // How long the destructor waits for the library to finish with the
    // services of the subscriptions it ends.
    static constexpr int kDrainTimeoutMs = 5000;
    // Delay of a service's deletion once it may be deleted.
    static constexpr int kDeletionDelayUsec = 1000000;

private:
    enum ServiceFlag
    {
        SERVICE_RELEASED = 1,
        SERVICE_LIBRARY_DONE = 2
    };
    // Erases the map entry and counts the object out; map mutex held.
    void takeOutLocked(int svcRequestId);
    // Starts the deletion timer; timer-id mutex held.
    void startDeletionTimerLocked(ryKOVVarCallbackService* pCallBackService);
    // Destructor steps.
    void endAllForShutdown();
    void waitForLibrary();

    QMap<int, RyKovVarSubscriptionObj*> m_SubObjMap;
    QRecursiveMutex m_SubObjMapRMutex;
    RyKovVarTimerQueueAdapter m_TimerQueueAdapter;
    int m_pseudoSvcRequestId;
    std::atomic<bool> m_bPseudoSubscriptionSet;
    QSharedPointer<RyKovVarCallBackObj> m_pseudoClient;
    // Replaced PLC state requests whose stop has not come yet.
    QHash<int, QWeakPointer<RyKovVarCallBackObj>> m_replacedPseudo;
    ryKovVarFunctions* m_pOwner;
    std::atomic<qint32> m_nActiveSubscriptions;
    QVector<long> m_TimerIds;
    QMutex m_TimerIdMutex;
    QHash<ryKOVVarCallbackService*, int> m_services;
    QWaitCondition m_libraryDoneCondition;
    RyKovVarSubscriptionDBLinkPtr m_link;
};
