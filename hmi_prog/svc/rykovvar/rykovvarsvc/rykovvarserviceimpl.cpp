// The servants: request dispatch by function number, client sink registration
// and the bookkeeping of pending asynchronous requests.
#include "rykovvarserviceimpl.h"

#include "kemlog.h"
#include "rykovbase.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarresults.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvartrace.h"

#include <QList>
#include <QVector>

#include <omniORB4/cdrStream.h>

#include <chrono>

RYKOVVAR_TRACE_FILE("rykovvarserviceimpl");

namespace {

// Level 0, "CORBA calls" and "Service": entry and exit of the synchronous calls.
constexpr unsigned int kTrcSyncCall = 0x2001;
// Level 0, "request admin" and "Service": entry and exit of allAsync.
constexpr unsigned int kTrcAsyncCall = 0x800001;
// Level 0, client unregistration.
constexpr unsigned int kTrcUnregister = 0x10001;
// Level 0, "trace Errors" and "Service".
constexpr unsigned int kTrcErrorL0 = 0x401;
// Level 2, "trace Errors" and "Service".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 2, "internals prio1" and "Service".
constexpr unsigned int kTrcInternals = 0x20100001;
// Level 2, client unregistration details.
constexpr unsigned int kTrcUnregister2 = 0x20010001;

// Markers of the servants' hot paths.
KemlogModule s_kemlogHmiImpl =
    KEMLOG_MODULE("hmi_impl", "\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarserviceimpl");
constexpr int kKemlogMarkerLevel = 7;

#define RYKOVVAR_KEMLOG_MARK(text)                                                                           \
    do {                                                                                                     \
        if (kemlogLevel(&s_kemlogHmiImpl) >= kKemlogMarkerLevel) {                                           \
            static const KemlogMarker ryKemlogMarker_ = {&s_kemlogHmiImpl, text, __LINE__};                  \
            Kemlog(&ryKemlogMarker_, 0);                                                                     \
        }                                                                                                    \
    } while (0)

// How long a registration into a full sink table waits for the probes of the
// registered sinks: the ORB's connect and call timeouts for the one client
// that does not answer, with room to spare.
constexpr std::chrono::milliseconds kGoneSinkProbeWait(5000);

// The bytes of a reference as it travels; 0 when it cannot be marshalled.
unsigned long marshalledSize(CORBA::Object_ptr obj)
{
    try {
        cdrCountingStream counter(nullptr, nullptr);
        CORBA::Object::_marshalObjRef(obj, counter);
        return static_cast<unsigned long>(counter.total());
    } catch (...) {
        return 0;
    }
}

// 32-bit result codes printed with %08lx.
unsigned long hex32(long value)
{
    return static_cast<unsigned long>(static_cast<quint32>(value));
}

} // namespace

// ---------------------------------------------------------------------------
// RyKovVarISvcSyncImpl

RyKovVarISvcSyncImpl::RyKovVarISvcSyncImpl(RyKovVarCallBackAdmin* pCallBackAdmin,
                                           RyKovVarSvcCommon* pKovVarSvcCommon)
    : m_pKovVarFunctions(nullptr), m_pRyKovBase(nullptr), m_pCallBackAdmin(pCallBackAdmin),
      m_pKovVarSvcCommon(pKovVarSvcCommon)
{
    if (m_pKovVarSvcCommon != nullptr) {
        m_pKovVarFunctions = m_pKovVarSvcCommon->getKovVarFunctions();
        m_pRyKovBase = m_pKovVarSvcCommon->getRyKovBase();
    }
}

RyKovVarISvcSyncImpl::~RyKovVarISvcSyncImpl()
{
    // The base reports PLC states to the variable-access object on a thread of
    // its own; unregistering returns only when no report to it runs any more,
    // so nothing calls into the object once it is deleted below. The base goes
    // last: the object's own teardown (browsing jobs) still uses its session.
    if (m_pRyKovBase != nullptr && m_pKovVarFunctions != nullptr)
        m_pRyKovBase->unregisterToPLCState(m_pKovVarFunctions);
    delete m_pKovVarFunctions;
    m_pKovVarFunctions = nullptr;
    delete m_pRyKovBase;
    m_pRyKovBase = nullptr;
}

CORBA::Long RyKovVarISvcSyncImpl::allSync(CORBA::Long funcNo, CORBA::Long streamCodeIn,
                                          const RyKovVarCorbaBinarySeq& dataIn, CORBA::Long& streamCodeOut,
                                          RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long cmdId,
                                          CORBA::Long svcRequestId)
{
    RYKOVVAR_TRACE(kTrcSyncCall,
                   "%s RyKovVarISvcSyncImpl::allSync() funcNo=%d, streamCodeIn=%d, cmdId=%d, svcRequestId=%d "
                   ">>>>>",
                   static_cast<int>(funcNo), static_cast<int>(streamCodeIn), static_cast<int>(cmdId),
                   static_cast<int>(svcRequestId));
    QByteArray in;
    QByteArray out;
    int outStreamCode = -1;
    long result = RyKovVarSvcResult::Ok;

    if (m_pKovVarSvcCommon == nullptr) {
        result = RyKovVarSvcResult::Failed;
    } else if (RyKovVarCorbaConv::convertFromCorbaSeq(dataIn, in) != 0) {
        result = RyKovVarSvcResult::ConversionFailed;
    } else {
        RYKOVVAR_KEMLOG_MARK(">>> Oberkante ryKoxVarService::allSync");
        RYKOVVAR_TRACE(kTrcInternals, "%s RyKovVarISvcSyncImpl::allSync(): convertCorba done");
        switch (funcNo) {
        case RyKovVarFuncNo::SingleRead: {
            RyKovVarSvcReadWriteCmd cmd(m_pKovVarSvcCommon);
            result = cmd.singleReadSync(in, streamCodeIn, out, outStreamCode);
            break;
        }
        case RyKovVarFuncNo::SingleWrite: {
            RyKovVarSvcReadWriteCmd cmd(m_pKovVarSvcCommon);
            result = cmd.singleWriteSync(in, streamCodeIn);
            break;
        }
        case RyKovVarFuncNo::StopSubscription:
            result = stopRequest(svcRequestId, cmdId);
            break;
        case RyKovVarFuncNo::MultiRead: {
            RyKovVarSvcReadWriteCmd cmd(m_pKovVarSvcCommon);
            result = cmd.multiReadSync(in, streamCodeIn, &out, &outStreamCode);
            break;
        }
        case RyKovVarFuncNo::MultiWrite: {
            RyKovVarSvcReadWriteCmd cmd(m_pKovVarSvcCommon);
            result = cmd.multiWriteSync(in, streamCodeIn, &out, &outStreamCode);
            break;
        }
        default:
            result = RyKovVarSvcResult::FuncNoNotServed;
            break;
        }
    }

    // dataOut is always set, empty when no reply was produced.
    streamCodeOut = outStreamCode;
    RyKovVarCorbaBinarySeq_var reply = new RyKovVarCorbaBinarySeq;
    if (RyKovVarCorbaConv::convertToCorbaSeq(out, reply.inout()) != 0) {
        reply->length(0);
        if (result >= 0)
            result = RyKovVarSvcResult::ConversionFailed;
    }
    dataOut = reply._retn();

    RYKOVVAR_TRACE(kTrcSyncCall, "%s RyKovVarISvcSyncImpl::allSync() lRetVal=0x%08lx, streamCodeOut=%d <<<<<",
                   hex32(result), static_cast<int>(streamCodeOut));
    RYKOVVAR_KEMLOG_MARK("... Oberkante ryKoxVarService::allSync ----- E N D E -------------");
    return static_cast<CORBA::Long>(result);
}

long RyKovVarISvcSyncImpl::stopRequest(CORBA::Long svcRequestId, CORBA::Long cmdId)
{
    long lookup = RyKovVarSvcResult::Failed;
    long removal = RyKovVarSvcResult::Ok;
    // Held until the request has left the registry below.
    QSharedPointer<RyKovVarCallBackObj> pCallBackObj;
    if (m_pCallBackAdmin != nullptr) {
        RyKovVarQMutexLocker locker(
            m_pCallBackAdmin->rCBObjMapRMutex(),
            QStringLiteral("RyKovVarISvcSyncImpl::allSync(): "
                           "m_pCallBackAdmin->rCBObjMapRMutex(), 'checkKeyAndGetObjPtr', "
                           "'setInvalid'"));
        lookup = m_pCallBackAdmin->checkKeyAndGetObjPtr(svcRequestId, cmdId, pCallBackObj);
        if (lookup < 0 || pCallBackObj.isNull()) {
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "%s RyKovVarISvcSyncImpl::allSync(): funcNo=%d, Admin error -lRetval=%ld, "
                           "qshpCallBackobj.isNull()=%d ",
                           static_cast<int>(RyKovVarFuncNo::StopSubscription), lookup,
                           static_cast<int>(pCallBackObj.isNull()));
            lookup = RyKovVarSvcResult::Failed;
        } else {
            pCallBackObj->setInvalid();
        }
    } else {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s RyKovVarISvcSyncImpl::allSync(): funcNo=%d, Admin error -lRetval=%ld, "
                       "qshpCallBackobj.isNull()=%d ",
                       static_cast<int>(RyKovVarFuncNo::StopSubscription), lookup, 1);
    }

    long stop = RyKovVarSvcResult::Ok;
    if (lookup >= 0) {
        RyKovVarSvcSubscriptionCmd cmd(m_pKovVarSvcCommon);
        stop = cmd.stopDataSubscribe(svcRequestId);
        // The id is freed only after the stop: freed before, it could be
        // handed out again at once (in a nearly full registry the search
        // comes round to it) and the stop by that id would hit the new
        // request's subscription. Only this request's entry goes: one that
        // left meanwhile may have made room for a new one under its key.
        RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                    QStringLiteral("RyKovVarISvcSyncImpl::allSync(): "
                                                   "m_pCallBackAdmin->rCBObjMapRMutex(), 'deleteItem'"));
        QSharedPointer<RyKovVarCallBackObj> registered;
        if (m_pCallBackAdmin->checkKeyAndGetObjPtr(svcRequestId, cmdId, registered) >= 0 &&
            registered == pCallBackObj)
            removal = m_pCallBackAdmin->deleteItem(svcRequestId, cmdId);
    }

    if (lookup < 0 || removal < 0 || stop < 0) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s RyKovVarSvcSubscriptionCmd::stopDataSubscribe(): lRetval=%ld, retVal=%d", stop,
                       static_cast<int>(lookup < 0 ? lookup : removal));
        return RyKovVarSvcResult::Failed;
    }
    return stop;
}

CORBA::Long RyKovVarISvcSyncImpl::registerClient(RyKovVarISvcAsyncSink_ptr sink, CORBA::Long& svcSinkId)
{
    RYKOVVAR_TRACE(kTrcSyncCall, "%s RyKovVarISvcSyncImpl::registerClient() sink=%p >>>>>",
                   static_cast<void*>(sink));
    // An out value the servant leaves alone would carry whatever the ORB's
    // buffer held to the client; 0 is never a sink id.
    svcSinkId = 0;
    if (CORBA::is_nil(sink)) {
        RYKOVVAR_TRACE(kTrcErrorL0, "%s RyKovVarISvcSyncImpl::registerClient() lRetVal=%d, sink is nil <<<<<",
                       -1);
        return RyKovVarSvcResult::Failed;
    }
    if (m_pCallBackAdmin == nullptr) {
        RYKOVVAR_TRACE(kTrcErrorL0, "%s RyKovVarISvcSyncImpl::registerClient() lRetVal=%d, no registry <<<<<",
                       -1);
        return RyKovVarSvcResult::Failed;
    }

    // The registry keeps the reference for the client's life: one of many
    // megabytes would hold that memory for nothing.
    const unsigned long referenceBytes = marshalledSize(sink);
    if (referenceBytes == 0 || referenceBytes > kMaxSinkReferenceBytes) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarISvcSyncImpl::registerClient() lRetVal=%d, sink reference of %lu bytes "
                       "refused (at most %lu) <<<<<",
                       -1, referenceBytes, kMaxSinkReferenceBytes);
        return RyKovVarSvcResult::Failed;
    }

    int newId = 0;
    int result = RyKovVarSvcResult::Failed;
    bool full = false;
    auto insert = [&] {
        RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                    QStringLiteral("RyKovVarISvcSyncImpl::registerClient(): "
                                                   "m_pCallBackAdmin->insertItemIntoSinkMap()"));
        // The registry keeps a duplicate of its own; this one goes with the call.
        result = m_pCallBackAdmin->insertItemIntoSinkMap(RyKovVarISvcAsyncSink::_duplicate(sink), newId);
        full = result != 0 && newId == -1;
    };
    insert();
    if (full) {
        // Clients that ended without unregisterClient would otherwise hold
        // their ids for ever. Only a sink proved gone is freed: its object
        // does not exist, or nobody listens at its address any more. A client
        // that is stopped or slow to answer keeps its entry.
        const RyKovVarCallBackAdmin::Senders gone = m_pCallBackAdmin->findGoneSinks(kGoneSinkProbeWait);
        for (const auto& entry : gone) {
            RYKOVVAR_TRACE(
                kTrcErrorL0,
                "%s RyKovVarISvcSyncImpl::registerClient(): the sink table is full, svcSinkId = %d "
                "is gone and is unregistered",
                entry.first);
            unregisterSink(entry.first, entry.second.get());
        }
        if (!gone.isEmpty())
            insert();
    }
    if (result == 0) {
        svcSinkId = newId;
    } else {
        svcSinkId = 0;
        result = RyKovVarSvcResult::Failed;
    }
    RYKOVVAR_TRACE(kTrcSyncCall,
                   "%s RyKovVarISvcSyncImpl::registerClient() lRetVal=%d, svcSinkId=%d, sink=%p <<<<<",
                   result, static_cast<int>(svcSinkId), static_cast<void*>(sink));
    return result;
}

CORBA::Long RyKovVarISvcSyncImpl::unregisterClient(CORBA::Long svcSinkId)
{
    return unregisterSink(svcSinkId, nullptr);
}

CORBA::Long RyKovVarISvcSyncImpl::unregisterSink(CORBA::Long svcSinkId, const RyKovVarSinkSender* onlyWith)
{
    RYKOVVAR_TRACE(kTrcUnregister, "%s RyKovVarISvcSyncImpl::unregisterClient() svcSinkId = %d >>>>>",
                   static_cast<int>(svcSinkId));
    if (svcSinkId == 0) {
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "%s RyKovVarISvcSyncImpl::unregisterClient() lRetVal = 0x%08lx, svcSinkId is 0!! <<<<<",
            hex32(RyKovVarSvcResult::Failed));
        return RyKovVarSvcResult::Failed;
    }
    if (m_pCallBackAdmin == nullptr)
        return RyKovVarSvcResult::Failed;

    RyKovVarISvcAsyncSink_var pSinkObject;
    QVector<RyKovVarCallBackKey> requests;
    int result = RyKovVarSvcResult::Failed;
    {
        RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                    QStringLiteral("RyKovVarISvcSyncImpl::unregisterClient(): "
                                                   "m_pCallBackAdmin->deleteItemAndGetSinkPtr()"));
        // The service's own unregistrations name the sender they found
        // failing: an id that has meanwhile gone to another client is left.
        if (onlyWith == nullptr || m_pCallBackAdmin->isSenderOf(svcSinkId, onlyWith)) {
            result = m_pCallBackAdmin->deleteItemAndGetSinkPtr(svcSinkId, pSinkObject);
            m_pCallBackAdmin->getAllRequestsForSinkId(svcSinkId, requests);
        }
    }

    if (!requests.isEmpty()) {
        RYKOVVAR_TRACE(
            kTrcUnregister2,
            "%s RyKovVarISvcSyncImpl::unregisterClient() for svcSinkId = %d exist %d active requests! - "
            "retVal for 'delete' was %d",
            static_cast<int>(svcSinkId), static_cast<int>(requests.size()), result);
    } else {
        RYKOVVAR_TRACE(
            kTrcUnregister2,
            "%s RyKovVarISvcSyncImpl::unregisterClient() no active request for svcSinkId = %d - retVal "
            "for 'delete' was %d",
            static_cast<int>(svcSinkId), result);
    }
    // No request outlives its client's sink: a later client given the same id
    // must receive nothing of them.
    for (const RyKovVarCallBackKey& key : requests)
        stopRequest(key.svcRequestId, key.cmdId);

    if (!CORBA::is_nil(pSinkObject.in())) {
        RYKOVVAR_TRACE(kTrcUnregister2,
                       "%s RyKovVarISvcSyncImpl::unregisterClient() call _tao_release() for SinkObject with "
                       "svcSinkId = %d",
                       static_cast<int>(svcSinkId));
        pSinkObject = RyKovVarISvcAsyncSink::_nil();
    } else {
        RYKOVVAR_TRACE(kTrcUnregister2,
                       "%s RyKovVarISvcSyncImpl::unregisterClient() pSinkObject not valid!!");
    }
    RYKOVVAR_TRACE(kTrcUnregister,
                   "%s RyKovVarISvcSyncImpl::unregisterClient() lRetVal = 0x%08lx, svcSinkId = %d <<<<<",
                   hex32(result), static_cast<int>(svcSinkId));
    return result;
}

void RyKovVarISvcSyncImpl::unregisterAllClients()
{
    RYKOVVAR_TRACE(kTrcUnregister2, "%s RyKovVarISvcSyncImpl::unregisterAllClients() >>>>>");
    if (m_pCallBackAdmin != nullptr) {
        QList<int> ids;
        {
            RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                        QStringLiteral("RyKovVarISvcSyncImpl::unregisterAllClients(): "
                                                       "m_pCallBackAdmin->getAllSvcSinkIds()"));
            m_pCallBackAdmin->getAllSvcSinkIds(ids);
        }
        RYKOVVAR_TRACE(kTrcUnregister2, "Service RyKovVarService::fini() number of active sinkObjects = %d",
                       static_cast<int>(ids.size()));
        for (int id : ids) {
            RYKOVVAR_TRACE(kTrcUnregister2, "Service RyKovVarService::fini() next svcSinkId = %d", id);
            this->unregisterClient(id);
        }
    }
    RYKOVVAR_TRACE(kTrcUnregister2, "%s RyKovVarISvcSyncImpl::unregisterAllClients() <<<<<");
}

int RyKovVarISvcSyncImpl::stopRequestsOfSink(CORBA::Long svcSinkId, const RyKovVarSinkSender* onlyWith)
{
    if (m_pCallBackAdmin == nullptr)
        return 0;
    QVector<RyKovVarCallBackKey> requests;
    {
        RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                    QStringLiteral("RyKovVarISvcSyncImpl::stopRequestsOfSink(): "
                                                   "m_pCallBackAdmin->getAllRequestsForSinkId()"));
        if (m_pCallBackAdmin->isSenderOf(svcSinkId, onlyWith))
            m_pCallBackAdmin->getAllRequestsForSinkId(svcSinkId, requests);
    }
    for (const RyKovVarCallBackKey& key : requests)
        stopRequest(key.svcRequestId, key.cmdId);
    return static_cast<int>(requests.size());
}

void RyKovVarISvcSyncImpl::onSinkFailing(CORBA::Long svcSinkId, const RyKovVarSinkSender* sender, bool gone)
{
    if (gone) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "%s RyKovVarISvcSyncImpl::onSinkFailing(): svcSinkId = %d is gone: it is unregistered "
                       "with its pending requests",
                       static_cast<int>(svcSinkId));
        unregisterSink(svcSinkId, sender);
        return;
    }
    const int stopped = stopRequestsOfSink(svcSinkId, sender);
    RYKOVVAR_TRACE(kTrcErrorL0,
                   "%s RyKovVarISvcSyncImpl::onSinkFailing(): svcSinkId = %d is not reached: its %d pending "
                   "requests are stopped, the sink stays registered",
                   static_cast<int>(svcSinkId), stopped);
}

// ---------------------------------------------------------------------------
// RyKovVarISvcAsyncImpl

RyKovVarISvcAsyncImpl::RyKovVarISvcAsyncImpl(RyKovVarCallBackAdmin* pCallBackAdmin,
                                             RyKovVarSvcCommon* pKovVarSvcCommon)
    : m_pKovVarFunctions(nullptr), m_pRyKovBase(nullptr), m_pCallBackAdmin(pCallBackAdmin),
      m_pKovVarSvcCommon(pKovVarSvcCommon)
{
    if (m_pKovVarSvcCommon != nullptr) {
        m_pKovVarFunctions = m_pKovVarSvcCommon->getKovVarFunctions();
        m_pRyKovBase = m_pKovVarSvcCommon->getRyKovBase();
    }
}

RyKovVarISvcAsyncImpl::~RyKovVarISvcAsyncImpl() = default;

CORBA::Long RyKovVarISvcAsyncImpl::allAsync(CORBA::Long funcNo, CORBA::Long streamCodeIn,
                                            const RyKovVarCorbaBinarySeq& dataIn, CORBA::Long cmdId,
                                            CORBA::Long& svcRequestId, CORBA::Long svcSinkId)
{
    RYKOVVAR_TRACE(
        kTrcAsyncCall,
        "%s RyKovVarISvcAsyncImpl::allAsync() funcNo=%d, streamCodeIn=%d, cmdId=%d, svcSinkId=%d >>>>>",
        static_cast<int>(funcNo), static_cast<int>(streamCodeIn), static_cast<int>(cmdId),
        static_cast<int>(svcSinkId));
    RYKOVVAR_KEMLOG_MARK(">>> Oberkante ryKoxVarService::allASync");

    // Written on every road (0 is never a request id): an out value left alone
    // would carry whatever the ORB's buffer held to the client.
    svcRequestId = 0;
    int newRequestId = 0;
    long result = RyKovVarSvcResult::Failed;
    QByteArray in;
    QSharedPointer<RyKovVarCallBackObj> pCallBackObj;

    if (m_pKovVarSvcCommon == nullptr) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "%s RyKovVarISvcAsyncImpl::allAsync(): safety error - m_pKovVarSvcCommon=%p",
                       static_cast<void*>(m_pKovVarSvcCommon));
    } else if (RyKovVarCorbaConv::convertFromCorbaSeq(dataIn, in) != 0) {
        RYKOVVAR_TRACE(kTrcErrorL2, "%s RyKovVarISvcAsyncImpl::allAsync() Corba Conversion failed");
    } else if (m_pCallBackAdmin == nullptr) {
        RYKOVVAR_TRACE(kTrcErrorL2, "%s RyKovVarISvcAsyncImpl::allAsync() svcSinkId %d is invalid",
                       static_cast<int>(svcSinkId));
    } else {
        pCallBackObj = RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(
            svcSinkId, cmdId, funcNo, m_pCallBackAdmin);
        if (pCallBackObj.isNull()) {
            RYKOVVAR_TRACE(
                kTrcErrorL2,
                "%s RyKovVarISvcAsyncImpl::allAsync(): safety error - qshpCallBackObj.isNull()=%d ", 1);
        } else {
            int registered = RyKovVarSvcResult::Failed;
            {
                // The sink check and the registration in one hold of the mutex:
                // an unregisterClient in between would leave a request behind
                // that outlives its sink.
                RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                            QStringLiteral("RyKovVarISvcAsyncImpl::allAsync(): "
                                                           "m_pCallBackAdmin->(), 'insert item', "
                                                           "'setSvcRequestId'"));
                registered =
                    m_pCallBackAdmin->checkSinkAndInsertItem(svcSinkId, cmdId, pCallBackObj, newRequestId);
            }
            if (registered == -2) {
                RYKOVVAR_TRACE(kTrcErrorL2, "%s RyKovVarISvcAsyncImpl::allAsync() svcSinkId %d is invalid",
                               static_cast<int>(svcSinkId));
            } else if (registered == 0) {
                svcRequestId = newRequestId;
                result = startRequest(funcNo, in, streamCodeIn, pCallBackObj);
                if (result < 0)
                    removeRequest(newRequestId, cmdId);
            }
        }
    }

    RYKOVVAR_TRACE(kTrcAsyncCall,
                   "%s RyKovVarISvcAsyncImpl::allAsync() lRetVal=0x%08lx, returned svcRequestId=%d <<<<<",
                   hex32(result), newRequestId);
    RYKOVVAR_KEMLOG_MARK("... Oberkante ryKoxVarService::allASync --- E N D E ------");
    pCallBackObj.reset();
    return static_cast<CORBA::Long>(result);
}

long RyKovVarISvcAsyncImpl::startRequest(CORBA::Long funcNo, const QByteArray& data, CORBA::Long streamCodeIn,
                                         const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj)
{
    switch (funcNo) {
    case RyKovVarFuncNo::StartSubscription: {
        RyKovVarSvcSubscriptionCmd cmd(m_pKovVarSvcCommon);
        return cmd.startDataSubscribe(data, static_cast<int>(streamCodeIn), pCallBackObj);
    }
    default:
        return RyKovVarSvcResult::FuncNoNotServed;
    }
}

void RyKovVarISvcAsyncImpl::removeRequest(CORBA::Long svcRequestId, CORBA::Long cmdId)
{
    RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                QStringLiteral("RyKovVarISvcAsyncImpl::allAsync(): "
                                               "m_pCallBackAdmin->deleteItem()"));
    m_pCallBackAdmin->deleteItem(svcRequestId, cmdId);
}
