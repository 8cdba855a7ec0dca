// Callback objects: delivery of one request's results to the client's sink.
#include "rykovvarcallbackobj.h"

#include "rykovvarcallbackadmin.h"
#include "rykovvarlockers.h"
#include "rykovvarstreamers.h"
#include "rykovvartrace.h"

#include <exception>

RYKOVVAR_TRACE_FILE("rykovvarcallbackobj");

namespace {

// Level 2, "Service" and "request admin".
constexpr unsigned int kTrcObj = 0x20800001;
// Level 0, "Service Adapter", tested against the library's default object.
constexpr unsigned int kTrcDeliveryError = 0x2;

} // namespace

std::atomic<long> RyKovVarCallBackObj::s_lInstanceCounter{0};

QSharedPointer<RyKovVarCallBackObj>
RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(int svcSinkId, int cmdId, int funcNo,
                                                               RyKovVarCallBackAdmin* pAdmin)
{
    QSharedPointer<RyKovVarCallBackObj> obj(new RyKovVarCallBackObj(svcSinkId, cmdId, funcNo, pAdmin));
    RYKOVVAR_TRACE(kTrcObj,
                   "%s RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(), svcSinkId = %d, "
                   "pCallBackObj = %p, RyKovVarCallBackObj::s_lInstanceCounter=%ld. >>>>> . <<<<<",
                   svcSinkId, static_cast<void*>(obj.data()), s_lInstanceCounter.load());
    return obj;
}

RyKovVarCallBackObj::RyKovVarCallBackObj()
    : svcSinkId(0), svcRequestId(0), m_CmdId(0), m_FuncNo(0), m_pCallBackAdmin(nullptr), m_bValid(false)
{
    ++s_lInstanceCounter;
}

RyKovVarCallBackObj::RyKovVarCallBackObj(int sinkId, int cmdId, int funcNo, RyKovVarCallBackAdmin* pAdmin)
    : svcSinkId(sinkId), svcRequestId(0), m_CmdId(cmdId), m_FuncNo(funcNo), m_pCallBackAdmin(pAdmin),
      m_bValid(true)
{
    ++s_lInstanceCounter;
}

RyKovVarCallBackObj::~RyKovVarCallBackObj()
{
    m_pCallBackAdmin = nullptr;
    --s_lInstanceCounter;
}

void RyKovVarCallBackObj::setSvcRequestId(int id)
{
    svcRequestId.store(id);
}

void RyKovVarCallBackObj::setInvalid()
{
    RYKOVVAR_TRACE(kTrcObj, "%s RyKovVarCallBackObj::setInvalid(), this = %p >>>>> . <<<<<",
                   static_cast<void*>(this));
    m_bValid.store(false);
}

long RyKovVarCallBackObj::cmdStateOf(long notificationState)
{
    switch (notificationState) {
    case 1:
        return 1;
    case 2:
        return 4;
    default:
        return 3;
    }
}

void RyKovVarCallBackObj::endRequestLocked()
{
    // Read again here: a client's stop may have cleared it while the mutex was
    // released around the remote call, and then it has removed the request.
    if (!m_bValid.load())
        return;
    setInvalid();
    if (m_pCallBackAdmin) {
        const int deleted = m_pCallBackAdmin->deleteItem(svcRequestId.load(), m_CmdId);
        RYKOVVAR_TRACE(
            kTrcObj,
            "%s RyKovVarCallBackObj::onNotify(), m_pCallBackAdmin->deleteItem(m_CmdId=%d, svcReqId=%d, "
            "this=%p) returned %d ",
            static_cast<int>(m_CmdId), svcRequestId.load(), static_cast<void*>(this), deleted);
    }
}

long RyKovVarCallBackObj::onNotify(long notificationState, long streamCode, const QByteArray* payload)
{
    long result = 0;
    try {
        // The registry's reference may be the last but the caller's; should a
        // caller not hold one, this keeps the object alive until the end.
        const QSharedPointer<RyKovVarCallBackObj> self = sharedFromThis();
        const bool isFinal =
            m_FuncNo == FUNC_NO_SUBSCRIBE && (notificationState == -1 || notificationState == 2);
        bool finalDone = false;
        try {
            RYKOVVAR_TRACE(
                kTrcObj, "%s RyKovVarCallBackObj::onNotify(), notificationState = %d, streamCode = %d >>>>>",
                static_cast<int>(notificationState), static_cast<int>(streamCode));
            if (!payload && streamCode == -1)
                streamCode = 0;
            const long cmdState = cmdStateOf(notificationState);

            if (m_pCallBackAdmin) {
                RyKovVarQMutexLocker locker(m_pCallBackAdmin->rCBObjMapRMutex(),
                                            QStringLiteral("RyKovVarCallBackObj::onNotify(): "
                                                           "m_pCallBackAdmin->rCBObjMapRMutex(), 'isvalid', "
                                                           "'notifyAllAsync', 'delete item'"));
                if (m_bValid.load()) {
                    RYKOVVAR_TRACE(kTrcObj,
                                   "%s RyKovVarCallBackObj::onNotify(), call ...->notifyAllAsync(m_CmdId=%d, "
                                   "m_FuncNo=%d, cmdState=%d",
                                   static_cast<int>(m_CmdId), static_cast<int>(m_FuncNo),
                                   static_cast<int>(cmdState));
                    // Only queued: the sink's sender alone waits on the client,
                    // so a slow or unreachable client holds up neither this
                    // thread nor the registry nor anybody else's notifications.
                    // Under the registry mutex, so that the notifications of one
                    // sink keep the order in which they were produced.
                    result = m_pCallBackAdmin->postToSink(svcSinkId, cmdState, m_FuncNo, streamCode,
                                                          payload ? *payload : QByteArray(), m_CmdId,
                                                          cmdState != 1);
                    RYKOVVAR_TRACE(kTrcObj,
                                   "%s RyKovVarCallBackObj::onNotify(), pAsyncSinkObject->notifyAllAsync() "
                                   "returned %ld",
                                   result);
                }
                if (isFinal) {
                    finalDone = true;
                    endRequestLocked();
                }
            }
        } catch (const CORBA::SystemException& ex) {
            result = -1;
            RYKOVVAR_TRACE_DEFAULT(
                kTrcDeliveryError,
                "%s RyKovVarCallBackObj::onNotify() <<<<< ERROR: CORBA::SystemException %s %s ", ex._name(),
                ex.NP_minorString() ? ex.NP_minorString() : "");
        } catch (const CORBA::Exception&) {
            result = -1;
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarCallBackObj::onNotify() <<<<< ERROR: Unknown Exception");
        } catch (const std::exception& ex) {
            result = -1;
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarCallBackObj::onNotify() <<<<< ERROR: exception %s", ex.what());
        } catch (...) {
            result = -1;
            RYKOVVAR_TRACE_DEFAULT(kTrcDeliveryError,
                                   "%s RyKovVarCallBackObj::onNotify() <<<<< ERROR: Unknown Exception");
        }
        // A final notification ends the request also when its delivery failed:
        // otherwise the request would stay registered with nobody to end it.
        if (isFinal && !finalDone && m_pCallBackAdmin) {
            RyKovVarQMutexLocker locker(
                m_pCallBackAdmin->rCBObjMapRMutex(),
                QStringLiteral("RyKovVarCallBackObj::onNotify(): "
                               "m_pCallBackAdmin->rCBObjMapRMutex(), 'delete item' after "
                               "an exception"));
            endRequestLocked();
        }
        RYKOVVAR_TRACE(kTrcObj, "%s RyKovVarCallBackObj::onNotify() returns %d", static_cast<int>(result));
    } catch (...) {
        // Nothing may escape into the caller's thread, not even from a trace.
        result = -1;
    }
    return result;
}
