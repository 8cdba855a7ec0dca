// The callback service: download confirmations, data-change notices and the
// library's last callback of one subscription, and its own deferred deletion.
#include "rykovvarcallbackservice.h"

#include <new>

#include "rykovvaraccessdata.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarstreamers.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartrace.h"
#include "rykovvarworkerthreads.h"

RYKOVVAR_TRACE_FILE("rykovvarcallbackservice");

namespace {

// Level 2, "Service" and "request admin": progress.
constexpr unsigned int kTrcProgress = 0x20800001;
// Level 2, "Service" and class 24: progress of the notice.
constexpr unsigned int kTrcNotice = 0x21000001;
// Level 2, "Service", "request admin" and class 17: entry and exit.
constexpr unsigned int kTrcEntry = 0x20820001;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcValue = 0x00000101;

long ridOf(const KOV::Object* pObject)
{
    return pObject != nullptr ? static_cast<long>(static_cast<quint32>(pObject->get_rid())) : 0L;
}

RyKovVarDataChangeSubscribeResultType failureResult()
{
    return RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), -1, true, 0);
}

// The notice's first item that carries a change, or null (traced) when the
// notice has none; the cursor is then ended.
KOV::AttributeReference* firstChangedItem(KOV::NoticeCursor& cursor)
{
    KOV::AttributeReference* pRef = cursor.get_current();
    if (pRef == nullptr) {
        cursor.end();
        RYKOVVAR_TRACE(
            kTrcNotice,
            "%s ryKOVVarCallbackService::callback_notice(): return --> NULL == first attribute_reference");
        return nullptr;
    }
    if (pRef->test()) {
        pRef->reset(0);
        return pRef;
    }
    cursor.next();
    pRef = cursor.get_current();
    if (pRef == nullptr) {
        cursor.end();
        RYKOVVAR_TRACE(kTrcNotice, "%s ryKOVVarCallbackService::callback_notice(): return --> NULL == next "
                                   "attribute_reference");
    }
    return pRef;
}

// A value read, as the result of its item.
RyKovVarDataChangeSubscribeResultType valueResult(const QVariant& value, const ryKOVVarAccessData& varData)
{
    return RyKovVarDataChangeSubscribeResultType(
        value, 0, true,
        RyKovVarMultiCmd::readTypeCode(varData.getTargetType(), varData.getTargetSoftDataType()));
}

// The results streamed (stream code 5) and queued at the client's sender;
// called with no lock held.
void handOverNotice(const QVector<RyKovVarDataChangeSubscribeResultType>& results,
                    const QSharedPointer<RyKovVarCallBackObj>& client)
{
    QByteArray bytes;
    bool ok = false;
    {
        RyKovVarDataQBAOutStreamer streamer(&bytes, &ok);
        if (ok)
            *streamer.getStream() << results;
    }
    if (!ok || client.isNull())
        return;
    RYKOVVAR_TRACE(kTrcNotice, "%s ryKOVVarCallbackService::callback_notice(): qshpCallBackObj->onNotify()");
    // Queued at the client's sender: nothing here waits on the client.
    if (client->onNotify(1, 5, &bytes) == 0) {
        RYKOVVAR_TRACE(kTrcNotice,
                       "%s ryKOVVarCallbackService::callback_notice(): qshpCallBackObj->onNotify() OK!");
    } else {
        RYKOVVAR_TRACE(kTrcNotice,
                       "%s ryKOVVarCallbackService::callback_notice(): qshpCallBackObj->onNotify() failed!");
    }
}

} // namespace

std::atomic<long> ryKOVVarCallbackService::s_lInstanceCounter{0};

ryKOVVarCallbackService::ryKOVVarCallbackService(RyKovVarSubscriptionDB* pSubDB,
                                                 ryKovVarFunctions* pKovVarFunctions)
    : ACE_Event_Handler(nullptr, 0), m_userId(-1), m_error(0), m_pSubDB(pSubDB),
      m_pKovVarFunctions(pKovVarFunctions), m_timerId(-1)
{
    ++s_lInstanceCounter;
    if (m_pSubDB != nullptr) {
        m_link = m_pSubDB->link();
        m_pSubDB->registerService(this);
    }
    RYKOVVAR_TRACE(kTrcProgress,
                   "%s ryKOVVarCallbackService::ryKOVVarCallbackService(), this = %p >>>>> . <<<<<",
                   static_cast<void*>(this));
}

ryKOVVarCallbackService::~ryKOVVarCallbackService()
{
    m_pSubDB = nullptr;
    m_pKovVarFunctions = nullptr;
    --s_lInstanceCounter;
    RYKOVVAR_TRACE(kTrcProgress,
                   "%s ryKOVVarCallbackService::~ryKOVVarCallbackService(), this = %p >>>>> . <<<<<",
                   static_cast<void*>(this));
}

void ryKOVVarCallbackService::callback_download_object(const KOV::ServiceCBData& /*cbData*/,
                                                       KOV::Object* object, uint32_t /*reserved1*/,
                                                       uint32_t /*reserved2*/)
{
    // A confirmation counts as one whatever error it carries.
    KOV::Subscription* pSubscription = kovCastToSubscription(object);
    const KOV::Rid rid = object != nullptr ? object->get_rid() : KOV::Rid(0);
    RYKOVVAR_TRACE(
        kTrcProgress,
        "%s ryKOVVarCallbackService::callback_download_object() pSubscription = %p rid = %ld svcReq = "
        "%ld",
        static_cast<void*>(pSubscription), static_cast<long>(static_cast<quint32>(rid)),
        static_cast<long>(m_userId));

    const RyKovVarSubscriptionDBLinkPtr link = m_link;
    if (link.isNull())
        return;
    RyKovVarTask* pTask = nullptr;
    bool queue = false;
    {
        RyKovVarQReadLocker linkLocker(
            &link->m_lock, QStringLiteral("ryKOVVarCallbackService::callback_download_object(): link"));
        RyKovVarSubscriptionDB* pSubDB = link->m_pDB;
        RyKovVarSubscriptionObj* pSubObj = nullptr;
        if (pSubDB != nullptr) {
            RyKovVarQMutexLocker locker(pSubDB->rSubObjMapRMutex(),
                                        QStringLiteral("ryKOVVarCallbackService::callback_download_object(): "
                                                       "m_pSubDB->findSubscriptionObject()"));
            pSubObj = pSubDB->findSubscriptionObject(m_userId);
            // After a request id came round again the object may be another
            // client's: only the object of this service is this service's.
            if (pSubObj != nullptr && pSubObj->getCallBackService() != this)
                pSubObj = nullptr;
            if (pSubObj == nullptr) {
                RYKOVVAR_TRACE(
                    kTrcErrorL2,
                    "ryKOVVarCallbackService::callback_download_object downloadad subscription not "
                    "found in database failed pSubscription = %p rid = %ld, svcReq = %ld",
                    static_cast<void*>(pSubscription), static_cast<long>(static_cast<quint32>(rid)),
                    static_cast<long>(m_userId));
            } else if (pSubObj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF)) {
                RYKOVVAR_TRACE(
                    kTrcProgress,
                    "%s ryKOVVarCallbackService::callback_download_object() pSubscription = %p rid = "
                    "%ld SUB_STATE_ONLY_DEREF",
                    static_cast<void*>(pSubscription), static_cast<long>(static_cast<quint32>(rid)));
                pSubObj->setRid(rid, pSubscription);
                if (!pSubObj->isDeletionQueued()) {
                    RYKOVVAR_TRACE(
                        kTrcProgress,
                        "%s ryKOVVarCallbackService::callback_download_object -> pSubObj = %p svcReq = "
                        "%ld queue Task",
                        static_cast<void*>(pSubObj), static_cast<long>(m_userId));
                    pSubObj->setDeletionQueued();
                    pTask = new (std::nothrow) RyKovVarDeleteSubscriptionTask(pSubObj);
                    queue = true;
                }
            } else if (pSubObj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING)) {
                pSubObj->setRid(rid, pSubscription);
            } else {
                RYKOVVAR_TRACE(kTrcErrorL2,
                               "RyKovVarSubscriptionObj::callback_download_object setSubscriptionState "
                               "SUB_STATE_STARTING -> SUB_STATE_RUNNING failed svcReq = %ld",
                               static_cast<long>(m_userId));
            }
        }
        // The task finds the object again by its id; no map mutex is held
        // while it is queued.
        if (queue)
            ryKovVarQueueTaskOrDelete(pTask);
    }
    RYKOVVAR_TRACE(kTrcProgress,
                   "<- %s ryKOVVarCallbackService::callback_download_object() pSubscription = %p rid = %ld",
                   ryKovVarSvcTrcModuleName, static_cast<void*>(pSubscription),
                   static_cast<long>(static_cast<quint32>(rid)));
}

void ryKOVVarCallbackService::callback_delete_object_remote(const KOV::ServiceCBData& /*cbData*/,
                                                            KOV::Rid rid)
{
    RYKOVVAR_TRACE(kTrcErrorL2,
                   "ryKOVVarCallbackService::callback_delete_object_remote scheduleForDeletion rid = %ld, "
                   "svcReq = %ld",
                   static_cast<long>(static_cast<quint32>(rid)), static_cast<long>(m_userId));

    // The library's last callback to this service: it may go once its
    // subscription object has handed it over too.
    const RyKovVarSubscriptionDBLinkPtr link = m_link;
    bool orphan = link.isNull();
    if (!orphan) {
        RyKovVarQReadLocker linkLocker(
            &link->m_lock, QStringLiteral("ryKOVVarCallbackService::callback_delete_object_remote(): link"));
        RyKovVarSubscriptionDB* pSubDB = link->m_pDB;
        if (pSubDB == nullptr) {
            orphan = true;
        } else {
            RyKovVarTask* pTask = nullptr;
            bool queue = false;
            {
                RyKovVarQMutexLocker locker(
                    pSubDB->rSubObjMapRMutex(),
                    QStringLiteral("ryKOVVarCallbackService::callback_delete_object_remote("
                                   "): m_pSubDB->findSubscriptionObject()"));
                // Under the map mutex, as a stop's test of it: of the two,
                // exactly one sees the other and queues the deletion. From
                // here on the service may be deleted on the timer thread.
                pSubDB->onLibraryDone(this);
                RyKovVarSubscriptionObj* pSubObj = pSubDB->findSubscriptionObject(m_userId);
                // Stopped before the download was confirmed, and the library
                // ended it instead: no confirmation will hand it over.
                if (pSubObj != nullptr && pSubObj->getCallBackService() == this &&
                    pSubObj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF) &&
                    !pSubObj->isDeletionQueued()) {
                    pSubObj->setDeletionQueued();
                    pTask = new (std::nothrow) RyKovVarDeleteSubscriptionTask(pSubObj);
                    queue = true;
                }
            }
            if (queue)
                ryKovVarQueueTaskOrDelete(pTask);
        }
    }
    if (orphan) {
        // Its database has gone and handed it over: nobody else deletes it.
        RYKOVVAR_TRACE(kTrcProgress,
                       "%s ryKOVVarCallbackService::callback_delete_object_remote(): this = %p outlived its "
                       "database, deleted now",
                       static_cast<void*>(this));
        delete this;
    }
}

void ryKOVVarCallbackService::callback_set_variables_remote(const KOV::ServiceCBData& /*cbData*/,
                                                            uint32_t /*count*/, KOV::MultiItem* /*items*/)
{
    RYKOVVAR_TRACE(kTrcProgress, "ryKOVVarCallbackService::callback_set_variables_remote");
}

void ryKOVVarCallbackService::callback_notice(const KOV::ServiceCBData& cbData, KOV::Object* object,
                                              uint32_t /*reserved*/)
{
    RYKOVVAR_TRACE(kTrcEntry, "%s ryKOVVarCallbackService::callback_notice: rid = %ld, svcReq = %ld >>>>>",
                   ridOf(object), static_cast<long>(m_userId));

    if (cbData.error != 0) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s ryKOVVarCallbackService::callback_notice(): failed callbackData.error: %s",
                       RYKOVVAR_QS(kovErrorText(cbData.error)));
        return;
    }
    KOV::Subscription* pSubscription = kovCastToSubscription(object);
    if (pSubscription == nullptr) {
        RYKOVVAR_TRACE(kTrcNotice,
                       "%s ryKOVVarCallbackService::callback_notice(): return  --> NULL == pSubscription");
        return;
    }

    KOV::NoticeCursor cursor;
    pSubscription->get_notice_cursor(cursor);
    KOV::AttributeReference* pRef = firstChangedItem(cursor);
    if (pRef == nullptr)
        return;

    // The user data is the address of the m_userId of the service whose
    // subscription the item belongs to. Only this service's own address is
    // read: another one may belong to a service already freed.
    const void* pUserData = pRef->get_user_data();
    if (pUserData != static_cast<const void*>(&m_userId)) {
        RYKOVVAR_TRACE(
            kTrcNotice,
            "%s ryKOVVarCallbackService::callback_notice(): failed different userID/m_userId (%ld/%ld)", -1L,
            static_cast<long>(m_userId));
        cursor.end();
        return;
    }

    const RyKovVarSubscriptionDBLinkPtr link = m_link;
    if (link.isNull()) {
        RYKOVVAR_TRACE(kTrcNotice, "%s ryKOVVarCallbackService::callback_notice(): return --> pSubObj == 0");
        cursor.next();
        cursor.end();
        return;
    }

    QVector<RyKovVarDataChangeSubscribeResultType> results;
    QSharedPointer<RyKovVarCallBackObj> client;
    if (!takeNotice(*link, cursor, pRef, results, client))
        return;
    handOverNotice(results, client);
    RYKOVVAR_TRACE(kTrcEntry, "%s ryKOVVarCallbackService::callback_notice() <<<<<");
}

// Under the link's read lock and the map mutex: the subscription object of
// this service, its items, results and client, the walk of the notice into the
// results and the end of the cursor. false (the cursor ended) when the
// database or the object has gone.
bool ryKOVVarCallbackService::takeNotice(RyKovVarSubscriptionDBLink& link, KOV::NoticeCursor& cursor,
                                         KOV::AttributeReference* pRef,
                                         QVector<RyKovVarDataChangeSubscribeResultType>& results,
                                         QSharedPointer<RyKovVarCallBackObj>& client)
{
    RyKovVarQReadLocker linkLocker(&link.m_lock,
                                   QStringLiteral("ryKOVVarCallbackService::callback_notice(): link"));
    RyKovVarSubscriptionDB* pSubDB = link.m_pDB;
    if (pSubDB == nullptr) {
        RYKOVVAR_TRACE(kTrcNotice, "%s ryKOVVarCallbackService::callback_notice(): return --> pSubObj == 0");
        cursor.next();
        cursor.end();
        return false;
    }
    RyKovVarQMutexLocker locker(pSubDB->rSubObjMapRMutex(),
                                QStringLiteral("ryKOVVarCallbackService::callback_notice(): "
                                               "m_pSubDB->findSubscriptionObject(), 'addObj'"));
    RyKovVarSubscriptionObj* pSubObj = pSubDB->findSubscriptionObject(m_userId);
    if (pSubObj == nullptr || pSubObj->getCallBackService() != this) {
        RYKOVVAR_TRACE(kTrcNotice, "%s ryKOVVarCallbackService::callback_notice(): return --> pSubObj == 0");
        cursor.next();
        cursor.end();
        return false;
    }

    const QMap<quint32, ryKOVVarAccessData*> itemMap = pSubObj->getItemMap();
    results = pSubObj->getResults();
    client = pSubObj->getCallBackObj();
    walkNoticeItems(cursor, pRef, itemMap, results);
    cursor.end();
    pSubObj->resetResults();
    return true;
}

// Each item of the notice from pRef on into its result; an item the service
// cannot tell makes every result a failure and ends the walk.
void ryKOVVarCallbackService::walkNoticeItems(KOV::NoticeCursor& cursor, KOV::AttributeReference* pRef,
                                              const QMap<quint32, ryKOVVarAccessData*>& itemMap,
                                              QVector<RyKovVarDataChangeSubscribeResultType>& results)
{
    for (; pRef != nullptr; pRef = cursor.next() ? cursor.get_current() : nullptr) {
        if (!takeNoticeItem(pRef, itemMap, results)) {
            results.fill(failureResult());
            break;
        }
    }
}

// One item into its result; false (traced) when its handle cannot be read or
// names no item of the subscription.
bool ryKOVVarCallbackService::takeNoticeItem(KOV::AttributeReference* pRef,
                                             const QMap<quint32, ryKOVVarAccessData*>& itemMap,
                                             QVector<RyKovVarDataChangeSubscribeResultType>& results)
{
    quint32 handle = 0;
    m_error = pRef->get_handle(handle);
    if (kovFailed(m_error)) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s ryKOVVarCallbackService::callback_notice(): return --> KOV_TRUE == "
                       "kov_error_failed(m_error: %s)",
                       RYKOVVAR_QS(kovErrorText(m_error)));
        return false;
    }
    ryKOVVarAccessData* pVarData = itemMap.value(handle, nullptr);
    if (itemMap.isEmpty() || pVarData == nullptr) {
        RYKOVVAR_TRACE(kTrcErrorL2, "%s ryKOVVarCallbackService::callback_notice(): failed Nil VarData");
        return false;
    }
    const qint32 index = pVarData->getItemTag();
    if (index < 0 || index >= results.size()) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s ryKOVVarCallbackService::callback_notice(): item tag %d of %s outside the %d "
                       "results, skipped",
                       static_cast<int>(index), RYKOVVAR_QS(*pVarData->getVarName()),
                       static_cast<int>(results.size()));
        return true;
    }
    m_error = pRef->get_value(m_value);
    if (kovFailed(m_error)) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s ryKOVVarCallbackService::callback_notice(): Error - [KOV] getting target value "
                       "failed <<<<<");
        results[index] = failureResult();
        return true;
    }
    results[index] = pVarData->isAbsoluteAddress() && pVarData->getBit() == -1 ? noticeBytesResult(*pVarData)
                                                                               : noticeValueResult(*pVarData);
    return true;
}

// The item's value (m_value) of an absolute address of whole bytes: the bytes
// as the PLC sent them.
RyKovVarDataChangeSubscribeResultType ryKOVVarCallbackService::noticeBytesResult(ryKOVVarAccessData& varData)
{
    const QString& name = *varData.getVarName();
    KOV::Blob blob;
    m_error = m_value.get_value(blob, true);
    if (kovFailed(m_error)) {
        if (m_pKovVarFunctions != nullptr)
            m_pKovVarFunctions->setAddressState(name, false);
        RYKOVVAR_TRACE(kTrcValue, "ryKovVarFunctions::callback_notice() get_value_2 failed 0x%08x",
                       static_cast<unsigned int>(static_cast<quint64>(m_error) & 0xFFFFFFFFu));
        return failureResult();
    }
    if (m_pKovVarFunctions != nullptr)
        m_pKovVarFunctions->setAddressState(name, true);
    return valueResult(QVariant(QByteArray(reinterpret_cast<const char*>(blob.get_data_ptr(0)),
                                           static_cast<int>(blob.get_length()))),
                       varData);
}

// The item's value (m_value) of any other item, converted as a read converts
// it (a system-state list through its own reading first).
RyKovVarDataChangeSubscribeResultType ryKOVVarCallbackService::noticeValueResult(ryKOVVarAccessData& varData)
{
    const QString& name = *varData.getVarName();
    KOV::Value copy;
    m_error = copy.copy_value(m_value, false);
    if (kovFailed(m_error)) {
        if (m_pKovVarFunctions != nullptr)
            m_pKovVarFunctions->setAddressState(name, false);
        RYKOVVAR_TRACE(kTrcValue, "ryKovVarFunctions::callback_notice() copy_value failed 0x%08x",
                       static_cast<unsigned int>(static_cast<quint64>(m_error) & 0xFFFFFFFFu));
        return failureResult();
    }
    qint32 converted = 0;
    QVariant value;
    if (m_pKovVarFunctions != nullptr) {
        m_pKovVarFunctions->setAddressState(name, true);
    }
    if (varData.isSzlVariable() && m_pKovVarFunctions != nullptr) {
        KOV::Value post;
        m_pKovVarFunctions->readSzlSpecial(name, &copy, &post);
        converted = ryKovVarFunctions::KovVariant2QVariant(post, value, &varData);
    } else {
        converted = ryKovVarFunctions::KovVariant2QVariant(copy, value, &varData);
    }
    if (converted < 0) {
        RYKOVVAR_TRACE(kTrcValue, "ryKovVarFunctions::callback_notice() KovVariant2QVariant failed 0x%x",
                       static_cast<unsigned int>(converted));
        return RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("#")), -1, true, 0);
    }
    return valueResult(value, varData);
}

int ryKOVVarCallbackService::handle_timeout(const ACE_Time_Value& /*currentTime*/, const void* /*act*/)
{
    // The database outlives its timer thread, so it is there.
    const long timerId = m_timerId.load();
    const qint32 removed = m_pSubDB != nullptr ? m_pSubDB->removeACETimer(timerId) : 0;
    RYKOVVAR_TRACE(
        kTrcEntry,
        "-> <- %s ryKOVVarCallbackService::handle_timeout() this = %p TimerID = %ld removeObj() return "
        "= %ld",
        ryKovVarSvcTrcModuleName, static_cast<void*>(this), timerId, static_cast<long>(removed));
    if (m_pSubDB != nullptr)
        m_pSubDB->forgetService(this);
    delete this;
    return 0;
}
