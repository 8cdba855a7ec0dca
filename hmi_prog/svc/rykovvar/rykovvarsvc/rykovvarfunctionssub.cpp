// Starting and stopping data-change subscriptions: the library subscription
// with one item per usable variable, its callback service, the subscription
// object in the database and the download; the pseudo subscription of the PLC
// state (one at a time: a new one replaces the one before, which leaves the
// database); the stop (disable and delete remotely, or mark for deletion while
// the download is pending; a PLC state subscription leaves the database at
// once, and the stop of a replaced one finds nothing left to do) and the
// deletion from the database.
//
// Threads: ORB threads (commands), the PLC state thread (the database's
// clean-up) and the worker thread (deleteRemoteSubscription). The map mutex
// is held only around addObj and around the lookup and state change of a
// stop; no library call is made while it is held.
#include "rykovvarfunctions.h"

#include <new>

#include "kemlog.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarcallbackservice.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvartrace.h"
#include "rykovvarworkerthreads.h"

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

// Level 2, "Service" and "internals prio1": the start's progress.
constexpr unsigned int kTrcStart = 0x20100001;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcStartError = 0x20000401;
// Class 25 for the stop: progress at level 2, errors at level 0.
constexpr unsigned int kTrcStop = 0x22000000;
constexpr unsigned int kTrcStopError = 0x02000400;
// Class 24, level 0: the pseudo subscription.
constexpr unsigned int kTrcPseudo = 0x01000000;

constexpr quint32 kSubscriptionKind = 0x35;
constexpr quint32 kDefaultUpdateRate = 100;
constexpr quint32 kItemMode = 5;

RyKovVarDataChangeSubscribeResultType initialEntry()
{
    return RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), 0, false, 0);
}

RyKovVarDataChangeSubscribeResultType refusedEntry()
{
    return RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), -1, true, 0);
}

// A library subscription that never reached the PLC, or was refused there:
// deleted by its own object id; the library calls nobody for it.
void deleteUndownloaded(KOV::ClientSession* pSession, KOV::Subscription* pSubscription)
{
    pSession->delete_subscription_cb(pSubscription->get_rid(), 0);
}

// A service the library never called and never will.
void discardService(RyKovVarSubscriptionDB* pSubDB, ryKOVVarCallbackService* pService)
{
    pSubDB->forgetService(pService);
    delete pService;
}

} // namespace

qint32 ryKovVarFunctions::startSubscription(QVector<ryKOVVarAccessData*> items,
                                            const QSharedPointer<RyKovVarCallBackObj>& client,
                                            quint32 updateRate)
{
    if (client.isNull())
        return RyKovVarSvcResult::Generic;
    KOV::ClientSession* pSession = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pSession == nullptr)
        return RyKovVarSvcResult::NoSession;
    if (m_pSubscriptionDB == nullptr)
        return RyKovVarSvcResult::Generic;
    if (m_nDeleteSubscriptionObjState.load() == DELETE_SUB_OBJ_STATE_BUSY) {
        RYKOVVAR_TRACE(kTrcStartError,
                       "%s ryKovVarFunctions::startSubscription(): Subscription Database is busy ");
        return RyKovVarSvcResult::Generic;
    }
    KOV::Object* pProxyRoot = pSession->get_proxy_object_root();
    if (pProxyRoot == nullptr)
        return RyKovVarSvcResult::Generic;

    auto* pService = new (std::nothrow) ryKOVVarCallbackService(m_pSubscriptionDB, this);
    if (pService == nullptr)
        return RyKovVarSvcResult::Generic;
    pService->setUserId(client->getSvcRequestId());
    RYKOVVAR_TRACE(kTrcStart, "%s ryKovVarFunctions::startSubscription(): userId = %d",
                   static_cast<int>(pService->getUserId()));

    KOV::Subscription* pSubscription = nullptr;
    const qint64 created = pSession->create_subscription(&pSubscription, kSubscriptionKind, pService, 0, 0);
    if (kovFailed(created) || pSubscription == nullptr) {
        discardService(m_pSubscriptionDB, pService);
        return RyKovVarSvcResult::Generic;
    }
    pSubscription->set_update_rate(updateRate == 0 ? kDefaultUpdateRate : updateRate);

    QVector<RyKovVarDataChangeSubscribeResultType> results(items.size(), initialEntry());
    QMap<quint32, ryKOVVarAccessData*> itemMap;
    for (int i = 0; i < items.size(); ++i) {
        ryKOVVarAccessData* pVarData = items[i];
        qint64 itemResult = -1;
        if (pVarData != nullptr)
            pVarData->getItemResult(itemResult);
        if (itemResult != 0) {
            results[i] = refusedEntry();
            continue;
        }
        // A copy: the library keeps nothing of the caller's record.
        const KOV::_LIDAddress address = *pVarData->getAddressBlock();
        quint32 handle = 0;
        qint64 added = KOV::make_error(KOV::genericErr_InvalidArgument, KOV::kovCode_InvalidArgument);
        if (address.words[1] <= RYKOVVAR_MAX_LIDS)
            added = pSubscription->add_subscription_item(&handle, KOV::Rid(address.words[0]),
                                                         address.words[1], address.words + 2, 0, kItemMode,
                                                         pService->getUserIdPtr(), 0);
        RYKOVVAR_TRACE(
            kTrcStart,
            "%s ryKovVarFunctions::startSubscription(): SubRefHdle = %d, ObjectRID = 0x%x VarName = %s "
            "varData = %p",
            static_cast<int>(handle), static_cast<unsigned int>(address.words[0]),
            pVarData->getVarName()->toUtf8().constData(), static_cast<void*>(pVarData));
        if (kovFailed(added))
            results[i] = refusedEntry();
        else
            itemMap.insert(handle, pVarData);
    }

    if (itemMap.isEmpty()) {
        deleteUndownloaded(pSession, pSubscription);
        discardService(m_pSubscriptionDB, pService);
        return RyKovVarSvcResult::Generic;
    }

    auto* pSubObj = new (std::nothrow)
        RyKovVarSubscriptionObj(pSubscription, client, results, items, itemMap, pService, m_pSubscriptionDB);
    if (pSubObj == nullptr) {
        deleteUndownloaded(pSession, pSubscription);
        discardService(m_pSubscriptionDB, pService);
        return RyKovVarSvcResult::Generic;
    }
    // Before anyone can find the object: a confirmation that comes at once,
    // followed by a stop, must find them.
    pSubObj->setSession(pSession);
    pSubObj->setProxyRoot(pProxyRoot);

    qint32 added = -1;
    {
        RyKovVarQMutexLocker locker(
            m_pSubscriptionDB->rSubObjMapRMutex(),
            QStringLiteral(
                "ryKovVarFunctions::startSubscription(): m_pSubscriptionDB->rSubObjMapRMutex(), 'addObj'"));
        added = m_pSubscriptionDB->addObj(pSubObj);
    }
    if (added != 0) {
        deleteUndownloaded(pSession, pSubscription);
        discardService(m_pSubscriptionDB, pService);
        delete pSubObj; // the address data stay with the caller
        return RyKovVarSvcResult::Generic;
    }

    const long firstObjectId = (!items.isEmpty() && items[0] != nullptr)
                                   ? static_cast<long>(items[0]->getAddressBlock()->words[0])
                                   : 0L;
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {&ryKovVarFunctionsKemlog,
                                            ">>> advise::>download_subscription_cb %ld -----S T A R T----  ",
                                            __LINE__};
        Kemlog(&marker, firstObjectId);
    }
    const qint64 downloaded = pSession->download_subscription_cb(pSubscription, 1, pService, 0);
    if (kemlogLevel(&ryKovVarFunctionsKemlog) >= 7) {
        static const KemlogMarker marker = {&ryKovVarFunctionsKemlog,
                                            "... advise::>download_subscription_cb %ld -----E N D ----  ",
                                            __LINE__};
        Kemlog(&marker, firstObjectId);
    }
    if (kovResultCode(downloaded) == static_cast<qint32>(KOV::kovDownloadAccepted))
        return 0;

    // Refused: out of the database before anything it points at is freed.
    // Nothing of the library calls the service for a refused download.
    RYKOVVAR_TRACE(
        kTrcStartError,
        "%s ryKovVarFunctions::startSubscription(): download_subscription_cb refused 0x%llx, svcReq = %d",
        static_cast<unsigned long long>(downloaded), static_cast<int>(pService->getUserId()));
    m_pSubscriptionDB->takeBackObj(pSubObj);
    deleteUndownloaded(pSession, pSubscription);
    discardService(m_pSubscriptionDB, pService);
    delete pSubObj; // the address data stay with the caller
    return RyKovVarSvcResult::Generic;
}

qint32 ryKovVarFunctions::startPseudoSubscription(QString varName,
                                                  const QSharedPointer<RyKovVarCallBackObj>& client)
{
    RYKOVVAR_TRACE(
        kTrcPseudo,
        "%s ryKovVarFunctions::startSubscription(QString ,..) -> startPseudoSubscription for varibale = %s",
        RYKOVVAR_QS(varName));
    if (client.isNull() || m_pSubscriptionDB == nullptr)
        return RyKovVarSvcResult::Generic;

    auto* pSubObj = new (std::nothrow) RyKovVarSubscriptionObj(
        nullptr, client, QVector<RyKovVarDataChangeSubscribeResultType>(), QVector<ryKOVVarAccessData*>(),
        QMap<quint32, ryKOVVarAccessData*>(), nullptr, m_pSubscriptionDB);
    if (pSubObj == nullptr)
        return RyKovVarSvcResult::Generic;
    const int svcRequestId = client->getSvcRequestId();
    int replacedId = -1;
    qint32 added = -1;
    {
        // One hold for both: of two starts that race, the later one in the
        // slot is the one whose predecessor goes. The slot moves only for a
        // start that is registered: a refused one (its id still held, e.g. by
        // a data subscription waiting for its confirmation) leaves the holder
        // receiving the PLC states, registered and counted.
        RyKovVarQMutexLocker locker(
            m_pSubscriptionDB->rSubObjMapRMutex(),
            QStringLiteral(
                "ryKovVarFunctions::startSubscription(): m_pSubscriptionDB->rSubObjMapRMutex(), 'addObj'"));
        added = m_pSubscriptionDB->addObj(pSubObj);
        if (added == 0)
            replacedId = m_pSubscriptionDB->setPseudoSubscription(client, svcRequestId);
    }
    if (added != 0) {
        RYKOVVAR_TRACE(kTrcStartError,
                       "%s ryKovVarFunctions::startPseudoSubscription(): svcRequestId %d is taken, refused",
                       svcRequestId);
        delete pSubObj;
        return RyKovVarSvcResult::Generic;
    }
    // The request that held the PLC states before receives nothing more: its
    // object would otherwise stay registered and counted for good.
    if (replacedId != -1 && replacedId != svcRequestId) {
        RYKOVVAR_TRACE(kTrcPseudo,
                       "%s ryKovVarFunctions::startPseudoSubscription(): svcRequestId %d replaces %d",
                       svcRequestId, replacedId);
        m_pSubscriptionDB->deletePseudoSubscriptionObj(replacedId);
    }
    return 0;
}

qint32 ryKovVarFunctions::stopSubscription(qint32 svcRequestId)
{
    if (m_pSubscriptionDB == nullptr) {
        RYKOVVAR_TRACE(kTrcStopError,
                       "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: no subscription database",
                       static_cast<int>(svcRequestId));
        return RyKovVarSvcResult::Generic;
    }
    KOV::Rid rid(0);
    KOV::ClientSession* pStoredSession = nullptr;
    KOV::Object* pProxyRoot = nullptr;
    RyKovVarTask* pTask = nullptr;
    bool queue = false;
    bool pending = false;
    bool pseudo = false;
    bool notFound = false;
    {
        RyKovVarQMutexLocker locker(
            m_pSubscriptionDB->rSubObjMapRMutex(),
            QStringLiteral("ryKovVarFunctions::stopSubscription(): "
                           "m_pSubscriptionDB->rSubObjMapRMutex(), 'findSubscriptionObject'"));
        RyKovVarSubscriptionObj* pSubObj = m_pSubscriptionDB->findSubscriptionObject(svcRequestId);
        if (pSubObj == nullptr) {
            notFound = true;
        } else if (pSubObj->getCallBackService() == nullptr) {
            // The PLC state subscription: nothing in the library to end and
            // no confirmation to wait for.
            pseudo = true;
        } else if (pSubObj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF)) {
            pending = true;
            RYKOVVAR_TRACE(
                kTrcStop,
                "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: download pending, deleted "
                "after its confirmation",
                static_cast<int>(svcRequestId));
            // The library may have ended it already: then no confirmation
            // will come to hand it over.
            ryKOVVarCallbackService* pService = pSubObj->getCallBackService();
            if (pService != nullptr && m_pSubscriptionDB->isLibraryDone(pService) &&
                !pSubObj->isDeletionQueued()) {
                pSubObj->setDeletionQueued();
                pTask = new (std::nothrow) RyKovVarDeleteSubscriptionTask(pSubObj);
                queue = true;
            }
        } else if (!pSubObj->setSubscriptionState(SUB_STATE_RUNNING, SUB_STATE_DEREF)) {
            RYKOVVAR_TRACE(
                kTrcStopError,
                "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: state %d allows no stop",
                static_cast<int>(svcRequestId), static_cast<int>(pSubObj->getSubscriptionState()));
            return RyKovVarSvcResult::StopNotAllowed;
        } else {
            rid = pSubObj->getRid();
            pStoredSession = pSubObj->getSession();
            pProxyRoot = pSubObj->getProxyRoot();
        }
    }
    if (notFound) {
        // A PLC state request replaced by a later one left the database
        // then; its stop ends it like that of the current one.
        if (m_pSubscriptionDB->takeReplacedPseudoRequest(svcRequestId)) {
            RYKOVVAR_TRACE(kTrcStop,
                           "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: PLC state "
                           "subscription replaced before, nothing left to stop",
                           static_cast<int>(svcRequestId));
            return 0;
        }
        RYKOVVAR_TRACE(kTrcStopError,
                       "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: no subscription found",
                       static_cast<int>(svcRequestId));
        return RyKovVarSvcResult::NoSubscription;
    }
    if (pseudo) {
        // Replaced meanwhile, by a start that has not taken it out yet.
        m_pSubscriptionDB->takeReplacedPseudoRequest(svcRequestId);
        RYKOVVAR_TRACE(kTrcStop,
                       "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: PLC state subscription, "
                       "taken out at once",
                       static_cast<int>(svcRequestId));
        m_pSubscriptionDB->deletePseudoSubscriptionObj(svcRequestId);
        return 0;
    }
    if (pending) {
        if (queue)
            ryKovVarQueueTaskOrDelete(pTask);
        return 0;
    }
    return deleteRemoteSubscription(svcRequestId, rid, pStoredSession, pProxyRoot);
}

qint32 ryKovVarFunctions::deleteRemoteSubscription(qint32 svcRequestId, KOV::Rid rid,
                                                   KOV::ClientSession* pSession, KOV::Object* pProxyRoot)
{
    KOV::ClientSession* pCurrent = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    if (pCurrent == nullptr || pCurrent != pSession || pProxyRoot == nullptr) {
        RYKOVVAR_TRACE(
            kTrcStopError,
            "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: session %p is not the current "
            "session %p (proxy root %p)",
            static_cast<int>(svcRequestId), static_cast<void*>(pSession), static_cast<void*>(pCurrent),
            static_cast<void*>(pProxyRoot));
        return RyKovVarSvcResult::NoSession;
    }
    KOV::Object* pObject = nullptr;
    const qint64 found = pProxyRoot->get_object_from_id(rid, pObject, 0, 3, false);
    if (kovFailed(found)) {
        RYKOVVAR_TRACE(kTrcStop,
                       "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: rid 0x%x not found: %s",
                       static_cast<int>(svcRequestId), static_cast<unsigned int>(static_cast<quint32>(rid)),
                       RYKOVVAR_QS(kovErrorText(found)));
        return RyKovVarSvcResult::low32(found);
    }
    KOV::Subscription* pSubscription = kovCastToSubscription(pObject);
    if (pSubscription == nullptr) {
        RYKOVVAR_TRACE(
            kTrcStopError,
            "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: rid 0x%x is no subscription",
            static_cast<int>(svcRequestId), static_cast<unsigned int>(static_cast<quint32>(rid)));
        return RyKovVarSvcResult::Generic;
    }
    // The delete is tried also when the disable failed: a subscription left
    // alive in the library would go on calling its service.
    const qint64 disabled = pSubscription->set_disabled_remote(1);
    if (kovFailed(disabled))
        RYKOVVAR_TRACE(
            kTrcStopError,
            "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: set_disabled_remote failed: %s",
            static_cast<int>(svcRequestId), RYKOVVAR_QS(kovErrorText(disabled)));
    const qint64 deleted = pCurrent->delete_subscription_cb(rid, 0);
    if (kovFailed(deleted))
        RYKOVVAR_TRACE(
            kTrcStopError,
            "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: delete_subscription_cb failed: "
            "%s; its callback service stays until the library is done with it",
            static_cast<int>(svcRequestId), RYKOVVAR_QS(kovErrorText(deleted)));
    if (kovFailed(disabled))
        return RyKovVarSvcResult::low32(disabled);
    if (kovFailed(deleted))
        return RyKovVarSvcResult::low32(deleted);
    RYKOVVAR_TRACE(kTrcStop, "%s ryKovVarFunctions::stopSubscription(): svcRequestId %d: rid 0x%x deleted",
                   static_cast<int>(svcRequestId), static_cast<unsigned int>(static_cast<quint32>(rid)));
    return 0;
}

qint32 ryKovVarFunctions::deleteEndedSubscription(qint32 svcRequestId, KOV::Subscription* pSubscription,
                                                  KOV::ClientSession* pSession)
{
    KOV::ClientSession* pCurrent = m_pmybase != nullptr ? m_pmybase->getSessionPtr() : nullptr;
    // Only the current session still owns the object; a replaced one has
    // freed it with itself.
    if (pSubscription == nullptr || pCurrent == nullptr || pCurrent != pSession) {
        RYKOVVAR_TRACE(
            kTrcStop,
            "%s ryKovVarFunctions::deleteEndedSubscription(): svcRequestId %d: session %p is not the "
            "current session %p, nothing to free",
            static_cast<int>(svcRequestId), static_cast<void*>(pSession), static_cast<void*>(pCurrent));
        return RyKovVarSvcResult::NoSession;
    }
    const quint32 rid = pSubscription->get_rid();
    const qint64 deleted = pCurrent->delete_subscription_cb(KOV::Rid(rid), 0);
    if (kovFailed(deleted)) {
        RYKOVVAR_TRACE(kTrcStopError,
                       "%s ryKovVarFunctions::deleteEndedSubscription(): svcRequestId %d: rid 0x%x: "
                       "delete_subscription_cb failed: %s",
                       static_cast<int>(svcRequestId), static_cast<unsigned int>(rid),
                       RYKOVVAR_QS(kovErrorText(deleted)));
        return RyKovVarSvcResult::low32(deleted);
    }
    RYKOVVAR_TRACE(kTrcStop,
                   "%s ryKovVarFunctions::deleteEndedSubscription(): svcRequestId %d: rid 0x%x freed",
                   static_cast<int>(svcRequestId), static_cast<unsigned int>(rid));
    return 0;
}

qint32 ryKovVarFunctions::deleteSubscription(qint32 svcRequestId)
{
    if (m_pSubscriptionDB == nullptr)
        return 0;
    return m_pSubscriptionDB->deleteSubscriptionObj(svcRequestId, KOV::Rid(0));
}
