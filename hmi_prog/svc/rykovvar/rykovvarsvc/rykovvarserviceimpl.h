#pragma once

// The two servants of the service's remote interface. They are thin: they copy
// the request octets into a byte array, select the operation by its function
// number, hand the bytes to a command object built on the stack and copy the
// reply bytes back. Client sinks and pending asynchronous requests live in the
// client registry; every registry access holds the registry's mutex, and no
// command ever runs under it.
//
// Function numbers: 1 read one variable, 2 write one variable, 3 start a
// data-change subscription (allAsync only), 4 stop a subscription, 5 read
// several variables, 6 write several variables.

#include "rykovvarresults.h"
#include "rykovvarsvc.hh"

#include <QByteArray>
#include <QSharedPointer>

class ryKOVBase;
class ryKovVarFunctions;
class RyKovVarCallBackAdmin;
class RyKovVarCallBackObj;
class RyKovVarSinkSender;
class RyKovVarSvcCommon;

namespace RyKovVarFuncNo {
constexpr CORBA::Long SingleRead = 1;
constexpr CORBA::Long SingleWrite = 2;
constexpr CORBA::Long StartSubscription = 3;
constexpr CORBA::Long StopSubscription = 4;
constexpr CORBA::Long MultiRead = 5;
constexpr CORBA::Long MultiWrite = 6;
} // namespace RyKovVarFuncNo

class RyKovVarISvcSyncImpl : public virtual POA_RyKovVarISvcSync
{
public:
    RyKovVarISvcSyncImpl(RyKovVarCallBackAdmin* pCallBackAdmin, RyKovVarSvcCommon* pKovVarSvcCommon);
    // Owns the variable-access object and the communication base: unregisters
    // the former from the base's PLC state reports, then deletes both.
    ~RyKovVarISvcSyncImpl() override;

    RyKovVarISvcSyncImpl(const RyKovVarISvcSyncImpl&) = delete;
    RyKovVarISvcSyncImpl& operator=(const RyKovVarISvcSyncImpl&) = delete;

    CORBA::Long allSync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const RyKovVarCorbaBinarySeq& dataIn,
                        CORBA::Long& streamCodeOut, RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long cmdId,
                        CORBA::Long svcRequestId) override;
    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr sink, CORBA::Long& svcSinkId) override;
    CORBA::Long unregisterClient(CORBA::Long svcSinkId) override;

    // Removes every registered client sink (the service's stop).
    void unregisterAllClients();

    // A sink that failed every delivery for the registry's failure period: a
    // client proved gone (<gone>) loses its sink entry and every pending
    // request, as unregisterClient would; any other keeps its sink entry and
    // loses its pending requests, as its own stops would. On the sink's
    // sender thread.
    void onSinkFailing(CORBA::Long svcSinkId, const RyKovVarSinkSender* sender, bool gone);

    // The largest sink reference registerClient keeps, in marshalled bytes.
    static constexpr unsigned long kMaxSinkReferenceBytes = 64 * 1024;

private:
    // Stops the pending request (svcRequestId, cmdId): invalidates its callback
    // object and takes it out of the registry, then stops its subscription
    // outside the registry mutex. -1 when the request is not registered.
    long stopRequest(CORBA::Long svcRequestId, CORBA::Long cmdId);
    // unregisterClient; with <onlyWith>, only while that sender is still the
    // sink's (-1 otherwise, nothing changed).
    CORBA::Long unregisterSink(CORBA::Long svcSinkId, const RyKovVarSinkSender* onlyWith);
    // Stops every pending request of the sink while <onlyWith> is still its
    // sender; answers their number.
    int stopRequestsOfSink(CORBA::Long svcSinkId, const RyKovVarSinkSender* onlyWith);

    ryKovVarFunctions* m_pKovVarFunctions;
    ryKOVBase* m_pRyKovBase;
    RyKovVarCallBackAdmin* m_pCallBackAdmin;
    RyKovVarSvcCommon* m_pKovVarSvcCommon;
};

class RyKovVarISvcAsyncImpl : public virtual POA_RyKovVarISvcAsync
{
public:
    RyKovVarISvcAsyncImpl(RyKovVarCallBackAdmin* pCallBackAdmin, RyKovVarSvcCommon* pKovVarSvcCommon);
    ~RyKovVarISvcAsyncImpl() override;

    RyKovVarISvcAsyncImpl(const RyKovVarISvcAsyncImpl&) = delete;
    RyKovVarISvcAsyncImpl& operator=(const RyKovVarISvcAsyncImpl&) = delete;

    CORBA::Long allAsync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const RyKovVarCorbaBinarySeq& dataIn,
                         CORBA::Long cmdId, CORBA::Long& svcRequestId, CORBA::Long svcSinkId) override;

private:
    // Runs the registered request; a negative or unserved result makes the
    // caller take the request out of the registry again.
    long startRequest(CORBA::Long funcNo, const QByteArray& data, CORBA::Long streamCodeIn,
                      const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj);
    void removeRequest(CORBA::Long svcRequestId, CORBA::Long cmdId);

    ryKovVarFunctions* m_pKovVarFunctions;
    ryKOVBase* m_pRyKovBase;
    RyKovVarCallBackAdmin* m_pCallBackAdmin;
    RyKovVarSvcCommon* m_pKovVarSvcCommon;
};
