// One data-change subscription of one client request: the library's
// subscription, the session and proxy root it was downloaded through, the
// client's callback object, the result vector that every notification starts
// from, the reference handles mapped to the items' address data, and the
// callback service that receives the library's callbacks for it.
//
// Ownership: the subscription database owns the object while it is
// registered; whoever takes it out of the database deletes it. The object
// owns the address data of every item it was given (refused items and items
// whose handle was replaced by a later one included); cleanSubObj frees each
// of them exactly once. The destructor frees neither the address data nor the
// callback service: a failed start's caller still owns the address data, and
// the service is handed to the database for its deferred deletion.
//
// Threads: the state is changed only by the atomic compare-and-set of
// setSubscriptionState (ORB threads, the library's callback thread, the PLC
// state thread, the worker thread). Everything else is written before the
// object is added to the database, except rid, m_pSubscription and the
// deletion-queued flag, which change under the database's map mutex; readers
// hold that mutex too.
#pragma once

#include <QMap>
#include <QSharedPointer>
#include <QVector>
#include <QtGlobal>

#include <atomic>

#include "kov.h"
#include "rykovvartypes.h"

class ryKOVVarAccessData;
class ryKOVVarCallbackService;
class RyKovVarSubscriptionDB;
class RyKovVarCallBackObj;

enum ryKovVarSubscriptionState : qint32
{
    SUB_STATE_STARTING = 1,
    SUB_STATE_RUNNING = 2,
    SUB_STATE_DEREF = 3,
    SUB_STATE_ONLY_DEREF = 4,
    SUB_STATE_DELETING = 5,
    SUB_STATE_CLEANED = 6
};

class RyKovVarSubscriptionObj
{
public:
    // pSubscription and pCallBackService are null for the pseudo
    // subscription. items: the address data of every requested variable, in
    // request order; the object owns them from here on.
    RyKovVarSubscriptionObj(KOV::Subscription* pSubscription,
                            const QSharedPointer<RyKovVarCallBackObj>& client,
                            QVector<RyKovVarDataChangeSubscribeResultType> results,
                            QVector<ryKOVVarAccessData*> items, QMap<quint32, ryKOVVarAccessData*> itemMap,
                            ryKOVVarCallbackService* pCallBackService, RyKovVarSubscriptionDB* pSubDB);
    virtual ~RyKovVarSubscriptionObj();

    RyKovVarSubscriptionObj(const RyKovVarSubscriptionObj&) = delete;
    RyKovVarSubscriptionObj& operator=(const RyKovVarSubscriptionObj&) = delete;

    // The client's svcRequestId, -1 without a client.
    qint32 getSvcReq() const;

    KOV::Rid getRid() const;
    // Stores the rid. A null subscription clears m_pSubscription; another
    // non-null one than the stored is refused (traced) and the stored stays.
    void setRid(KOV::Rid rid, KOV::Subscription* pSubscription);
    KOV::Subscription* getSubscription() const { return m_pSubscription; }

    void setSession(KOV::ClientSession* pSession) { m_pSession = pSession; }
    KOV::ClientSession* getSession() const { return m_pSession; }
    void setProxyRoot(KOV::Object* pProxyRoot) { m_pProxyRoot = pProxyRoot; }
    KOV::Object* getProxyRoot() const { return m_pProxyRoot; }

    // Copies (implicitly shared): changing them does not reach the object.
    QSharedPointer<RyKovVarCallBackObj> getCallBackObj() const { return m_client; }
    QVector<RyKovVarDataChangeSubscribeResultType> getResults() const { return m_results; }
    QMap<quint32, ryKOVVarAccessData*> getItemMap() const { return m_itemMap; }

    ryKOVVarCallbackService* getCallBackService() const { return m_pCallBackService; }
    RyKovVarSubscriptionDB* getSubDB() const { return m_pSubDB; }

    // Atomically: the new state when the current one is the expected one.
    // expected == newState is an atomic test.
    bool setSubscriptionState(qint32 expected, qint32 newState);
    qint32 getSubscriptionState() const { return m_state.load(); }

    // Every stored result back to (empty-string variant, updated false);
    // retVal and typeCode stay. Copies taken before keep their content.
    void resetResults();

    // DELETING -> CLEANED (a failure is only traced), frees every item's
    // address data, hands the callback service to the database's deferred
    // deletion and forgets the library subscription. Always 0.
    qint32 cleanSubObj();

    // A deletion task of this object was queued (set once, under the map
    // mutex), so that the download confirmation and the library's last
    // callback never queue two.
    bool isDeletionQueued() const { return m_bDeletionQueued; }
    void setDeletionQueued() { m_bDeletionQueued = true; }

private:
    KOV::Subscription* m_pSubscription;
    KOV::Rid m_rid;
    KOV::ClientSession* m_pSession;
    KOV::Object* m_pProxyRoot;
    QSharedPointer<RyKovVarCallBackObj> m_client;
    QVector<RyKovVarDataChangeSubscribeResultType> m_results;
    QMap<quint32, ryKOVVarAccessData*> m_itemMap;
    QVector<ryKOVVarAccessData*> m_items;
    ryKOVVarCallbackService* m_pCallBackService;
    RyKovVarSubscriptionDB* m_pSubDB;
    std::atomic<qint32> m_state;
    bool m_bDeletionQueued;
};
