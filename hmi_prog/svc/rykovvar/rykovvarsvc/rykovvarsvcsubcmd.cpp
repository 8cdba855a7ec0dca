// The subscription command: function number 3 starts a data-change
// subscription (or the pseudo subscription of the PLC state), function
// number 4 stops one.
//
// The request payload comes from a client: it is taken from the bytes by
// RyKovVarMultiCmd::decodeSubscribeRequest, which checks the element count
// against the bytes that follow and every text length before anything is
// allocated, so a damaged or truncated request starts nothing.
//
// Ownership of the address data: the command makes one object per record;
// after a successful start they belong to the subscription object, after a
// failed one the command deletes them. Runs on ORB threads, no lock of its
// own.
#include "rykovvarsvccmd.h"

#include <QVector>

#include "rykovvaraccessdata.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarresults.h"
#include "rykovvarsvcmulticodec.h"
#include "rykovvartrace.h"
#include "rykovvartypes.h"

RYKOVVAR_TRACE_FILE("rykovvarsvccmd");

namespace {

// Level 2: "Service" with "request admin", "internals prio2", "internals
// prio1" and "trace Errors".
constexpr unsigned int kTrcEntry = 0x20800001;
constexpr unsigned int kTrcCount = 0x20200001;
constexpr unsigned int kTrcResult = 0x20100001;
constexpr unsigned int kTrcErrorL2 = 0x20000401;

} // namespace

RyKovVarSvcSubscriptionCmd::RyKovVarSvcSubscriptionCmd() : m_pKovVarSvcCommon(nullptr) {}

RyKovVarSvcSubscriptionCmd::RyKovVarSvcSubscriptionCmd(RyKovVarSvcCommon* pKovVarSvcCommon)
    : m_pKovVarSvcCommon(pKovVarSvcCommon)
{
}

RyKovVarSvcSubscriptionCmd::~RyKovVarSvcSubscriptionCmd() = default;

long RyKovVarSvcSubscriptionCmd::startDataSubscribe(const QByteArray& in, int /*streamCodeImport*/,
                                                    const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj)
{
    RYKOVVAR_TRACE(kTrcEntry, "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe() >>>>>");
    ryKovVarFunctions* pFunctions =
        m_pKovVarSvcCommon != nullptr ? m_pKovVarSvcCommon->getKovVarFunctions() : nullptr;
    if (m_pKovVarSvcCommon == nullptr || pFunctions == nullptr || pCallBackObj.isNull()) {
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): safety error - m_pKovVarSvcCommon=%p, "
            "qshpCallBackObj.isNull()=%d ",
            static_cast<void*>(m_pKovVarSvcCommon), static_cast<int>(pCallBackObj.isNull()));
        return -1;
    }

    long result = 0;
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    if (RyKovVarMultiCmd::decodeSubscribeRequest(in, specs)) {
        RYKOVVAR_TRACE(kTrcCount,
                       "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): countOfSubscribeData = %d",
                       static_cast<int>(specs.size()));
    } else {
        result = -1;
    }
    RYKOVVAR_TRACE(
        kTrcResult,
        "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): Streaming out ImportStream -> lRetVal=%ld",
        result);
    if (result == -1)
        return -1;
    if (specs.isEmpty())
        return 0;

    const RyKovVarDataChangeSubscribeSpecType& first = specs.first();
    const bool online = m_pKovVarSvcCommon->EnsureOnline(first.target) == 0;

    if (first.variable == QLatin1String(ryKovVarFunctions::PLC_CONNECT_STATE_VAR)) {
        result = pFunctions->startPseudoSubscription(first.variable, pCallBackObj);
        RYKOVVAR_TRACE(
            kTrcResult,
            "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): pKOVVarFunctions->startSubscription('%s') "
            "-> lRetVal=%ld",
            RYKOVVAR_QS(first.variable), result);
        if (result < 0)
            RYKOVVAR_TRACE(
                kTrcErrorL2,
                "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): target=%s, variable=%s --> ERROR in "
                "startSubscription(..) - possibly variable not defined ",
                RYKOVVAR_QS(first.target), RYKOVVAR_QS(first.variable));
        return result;
    }

    if (!online) {
        // As the other commands answer a connection that cannot be ensured:
        // the servant then removes the request, for which nothing would come.
        result = RyKovVarSvcResult::ConnectFailed;
    } else {
        QVector<ryKOVVarAccessData*> items(specs.size(), nullptr);
        int failures = 0;
        for (int i = 0; i < specs.size(); ++i) {
            auto* pVarData = new ryKOVVarAccessData();
            pVarData->setVarName(specs[i].variable);
            pVarData->setItemTag(i);
            const qint32 analysed = pFunctions->analyseAddress(pVarData);
            if (analysed != 0) {
                ++failures;
                pVarData->setItemResult(static_cast<qint64>(analysed));
            }
            items[i] = pVarData;
        }
        if (failures >= specs.size()) {
            result = RyKovVarSvcResult::Generic;
        } else {
            result = pFunctions->startSubscription(items, pCallBackObj, first.updateRate);
            RYKOVVAR_TRACE(
                kTrcResult,
                "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe(): pKOVVarFunctions->startSubscription(), "
                "updateRate=%d -> lRetVal=%ld",
                static_cast<int>(first.updateRate), result);
        }
        if (result < 0)
            qDeleteAll(items);
    }

    RYKOVVAR_TRACE(kTrcEntry, "%s RyKovVarSvcSubscriptionCmd::startDataSubscribe() lRetVal=%ld <<<<<",
                   result);
    return result;
}

long RyKovVarSvcSubscriptionCmd::stopDataSubscribe(int svcRequestId)
{
    RYKOVVAR_TRACE(kTrcEntry, "%s RyKovVarSvcSubscriptionCmd::stopDataSubscribe()  svcRequestId = %ld >>>>>",
                   static_cast<long>(svcRequestId));
    if (m_pKovVarSvcCommon == nullptr) {
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "%s RyKovVarSvcSubscriptionCmd::stopDataSubscribe(): safety error - m_pKovVarSvcCommon=%p, ",
            static_cast<void*>(m_pKovVarSvcCommon));
        return -1;
    }
    ryKovVarFunctions* pFunctions = m_pKovVarSvcCommon->getKovVarFunctions();
    if (pFunctions == nullptr) {
        RYKOVVAR_TRACE(
            kTrcErrorL2,
            "%s RyKovVarSvcSubscriptionCmd::stopDataSubscribe(): safety error - pKOVVarFunctions=%p, ",
            static_cast<void*>(pFunctions));
        return -1;
    }
    const long result = pFunctions->stopSubscription(svcRequestId);
    long deleted = 0;
    if (result != RyKovVarSvcResult::StopNotAllowed && result != RyKovVarSvcResult::NoSubscription)
        deleted = pFunctions->deleteSubscription(svcRequestId);
    RYKOVVAR_TRACE(kTrcEntry,
                   "%s RyKovVarSvcSubscriptionCmd::stopDataSubscribe() lRetVal=%ld lRetVal1=%ld <<<<<",
                   result, deleted);
    return result;
}
