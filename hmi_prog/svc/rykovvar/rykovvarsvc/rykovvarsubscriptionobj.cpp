// Subscription objects: states, results, items and their clean-up.
#include "rykovvarsubscriptionobj.h"

#include <QSet>

#include "rykovvaraccessdata.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarsubscriptionobj");

namespace {

// Level 2, "Service" and "request admin".
constexpr unsigned int kTrcObj = 0x20800001;

} // namespace

RyKovVarSubscriptionObj::RyKovVarSubscriptionObj(KOV::Subscription* pSubscription,
                                                 const QSharedPointer<RyKovVarCallBackObj>& client,
                                                 QVector<RyKovVarDataChangeSubscribeResultType> results,
                                                 QVector<ryKOVVarAccessData*> items,
                                                 QMap<quint32, ryKOVVarAccessData*> itemMap,
                                                 ryKOVVarCallbackService* pCallBackService,
                                                 RyKovVarSubscriptionDB* pSubDB)
    : m_pSubscription(pSubscription), m_rid(0), m_pSession(nullptr), m_pProxyRoot(nullptr), m_client(client),
      m_results(std::move(results)), m_itemMap(std::move(itemMap)), m_items(std::move(items)),
      m_pCallBackService(pCallBackService), m_pSubDB(pSubDB), m_state(SUB_STATE_STARTING),
      m_bDeletionQueued(false)
{
    RYKOVVAR_TRACE(kTrcObj,
                   "RyKovVarSubscriptionObj::RyKovVarSubscriptionObj this = %p pSubscription = %p rid = %lu "
                   "svcReq = %d",
                   static_cast<void*>(this), static_cast<void*>(m_pSubscription),
                   static_cast<unsigned long>(static_cast<quint32>(m_rid)), static_cast<int>(getSvcReq()));
}

RyKovVarSubscriptionObj::~RyKovVarSubscriptionObj()
{
    RYKOVVAR_TRACE(
        kTrcObj,
        "%s RyKovVarSubscriptionObj::~RyKovVarSubscriptionObj(), this = %p pSubscription = %p rid = "
        "%lu svcReq = %d",
        static_cast<void*>(this), static_cast<void*>(m_pSubscription),
        static_cast<unsigned long>(static_cast<quint32>(m_rid)), static_cast<int>(getSvcReq()));
}

qint32 RyKovVarSubscriptionObj::getSvcReq() const
{
    return m_client.isNull() ? -1 : static_cast<qint32>(m_client->getSvcRequestId());
}

KOV::Rid RyKovVarSubscriptionObj::getRid() const
{
    RYKOVVAR_TRACE(kTrcObj, "%s RyKovVarSubscriptionObj::getRid() this = %p rid = %lu svcReq = %d",
                   static_cast<const void*>(this), static_cast<unsigned long>(static_cast<quint32>(m_rid)),
                   static_cast<int>(getSvcReq()));
    return m_rid;
}

void RyKovVarSubscriptionObj::setRid(KOV::Rid rid, KOV::Subscription* pSubscription)
{
    m_rid = rid;
    if (pSubscription == nullptr) {
        m_pSubscription = nullptr;
    } else if (m_pSubscription != nullptr && pSubscription != m_pSubscription) {
        RYKOVVAR_TRACE(
            kTrcObj,
            "RyKovVarSubscriptionObj::setRid this = %p pSubscription = %p rid = %lu svcReq = %d failed ",
            static_cast<void*>(this), static_cast<void*>(pSubscription),
            static_cast<unsigned long>(static_cast<quint32>(rid)), static_cast<int>(getSvcReq()));
    } else {
        m_pSubscription = pSubscription;
    }
}

bool RyKovVarSubscriptionObj::setSubscriptionState(qint32 expected, qint32 newState)
{
    qint32 found = expected;
    if (m_state.compare_exchange_strong(found, newState)) {
        RYKOVVAR_TRACE(kTrcObj,
                       "%s RyKovVarSubscriptionObj::setSubscriptionState() this = %p rid = %lu svcReq = %d, "
                       "nExpectedValue = %d -> nNewValue = %d succeed",
                       static_cast<void*>(this), static_cast<unsigned long>(static_cast<quint32>(m_rid)),
                       static_cast<int>(getSvcReq()), static_cast<int>(expected), static_cast<int>(newState));
        return true;
    }
    RYKOVVAR_TRACE(kTrcObj,
                   "%s RyKovVarSubscriptionObj::setSubscriptionState() this = %p rid = %lu svcReq = %d, "
                   "nExpectedValue = %d -> nNewValue = %d act: %d failed",
                   static_cast<void*>(this), static_cast<unsigned long>(static_cast<quint32>(m_rid)),
                   static_cast<int>(getSvcReq()), static_cast<int>(expected), static_cast<int>(newState),
                   static_cast<int>(found));
    return false;
}

void RyKovVarSubscriptionObj::resetResults()
{
    // The non-const iteration detaches a shared vector first, so the copy a
    // notification is sending keeps what it holds.
    const QVariant empty = QVariant(QStringLiteral(""));
    for (RyKovVarDataChangeSubscribeResultType& r : m_results) {
        r.value = empty;
        r.updated = false;
    }
}

qint32 RyKovVarSubscriptionObj::cleanSubObj()
{
    RYKOVVAR_TRACE(kTrcObj, "%s RyKovVarSubscriptionObj::cleanSubObj() this = %p rid = %lu svcReq = %d ",
                   static_cast<void*>(this), static_cast<unsigned long>(static_cast<quint32>(m_rid)),
                   static_cast<int>(getSvcReq()));
    setSubscriptionState(SUB_STATE_DELETING, SUB_STATE_CLEANED);

    if (m_pCallBackService == nullptr) {
        RYKOVVAR_TRACE(kTrcObj,
                       "%s RyKovVarSubscriptionObj::cleanSubObj() this = %p - m_pCallBackService == NULL",
                       static_cast<void*>(this));
        return 0;
    }

    // Every item the object was given, and any the map holds besides: a
    // refused item is in no map entry, and an item whose handle came again
    // lost its entry to the later one.
    QVector<ryKOVVarAccessData*> owned = m_items;
    for (ryKOVVarAccessData* pVarData : qAsConst(m_itemMap))
        owned.append(pVarData);
    QSet<ryKOVVarAccessData*> freed;
    for (ryKOVVarAccessData* pVarData : qAsConst(owned)) {
        if (pVarData == nullptr || freed.contains(pVarData))
            continue;
        freed.insert(pVarData);
        RYKOVVAR_TRACE(kTrcObj, "%s RyKovVarSubscriptionObj::cleanSubObj() this = %p , addr_str = %s ",
                       static_cast<void*>(this), RYKOVVAR_QS(*pVarData->getVarName()));
        delete pVarData;
    }
    m_items.clear();
    m_itemMap.clear();

    if (m_pSubDB != nullptr)
        m_pSubDB->scheduleForDeletion(m_pCallBackService);
    m_pCallBackService = nullptr;
    m_pSubscription = nullptr;
    return 0;
}
