// The client registry: sink table, pending-request table, the cyclic id
// allocation of both, and the senders of the sinks.
#include "rykovvarcallbackadmin.h"

#include "rykovvarcallbackobj.h"
#include "rykovvarlockers.h"
#include "rykovvartrace.h"

#include <thread>

RYKOVVAR_TRACE_FILE("rykovvarcallbackadmin");

namespace {

// Level 2, "Service", class 16 and "request admin": destruction.
constexpr unsigned int kTrcAdminDestroyed = 0x20810001;
// Level 2, "Service Adapter", class 16 and "request admin": construction.
constexpr unsigned int kTrcAdminCreated = 0x20810002;

// Level 2, "Service" and "request admin"; the insert exits add bit 17.
constexpr unsigned int kTrcAdmin = 0x20800001;
constexpr unsigned int kTrcAdminInsertExit = 0x20820001;
constexpr unsigned int kTrcErrorL2 = 0x20000401;

// The next id after <last> in [first, top], wrapping; -1 when every id but
// <last> itself is taken. <last> is never tested: the search stops when it
// comes back to it.
template <typename Taken> int nextFreeId(qint32& last, qint32 first, qint32 top, Taken taken)
{
    qint32 candidate = (last >= top || last < first) ? first : last + 1;
    // A <last> outside the range (the start value) would never be met again.
    const qint32 stop = (last < first || last > top) ? candidate : last;
    bool wrappedToStop = false;
    while (taken(candidate)) {
        candidate = candidate >= top ? first : candidate + 1;
        if (candidate == stop) {
            wrappedToStop = true;
            break;
        }
    }
    if (wrappedToStop)
        return -1;
    last = candidate;
    return candidate;
}

} // namespace

RyKovVarCallBackAdmin::RyKovVarCallBackAdmin() : m_LastRequestId(FIRST_REQUEST_ID - 1), m_LastSinkId(0)
{
    RYKOVVAR_TRACE(kTrcAdminCreated,
                   "%s RyKovVarCallBackAdmin::RyKovVarCallBackAdmin(), this = %p >>>>> . <<<<<",
                   static_cast<void*>(this));
}

RyKovVarCallBackAdmin::~RyKovVarCallBackAdmin()
{
    RYKOVVAR_TRACE(kTrcAdminDestroyed,
                   "%s RyKovVarCallBackAdmin::~RyKovVarCallBackAdmin(), this = %p, requests = %d, "
                   "sinks = %d >>>>> . <<<<<",
                   static_cast<void*>(this), static_cast<int>(m_CBObjMap.size()),
                   static_cast<int>(m_SinkObjMap.size()));
    // No sender may outlive the registry it reports to.
    shutdownSenders();
    // The callback objects go first; the sink references go with the senders.
    m_CBObjMap.clear();
}

QRecursiveMutex* RyKovVarCallBackAdmin::rCBObjMapRMutex()
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::rCBObjMapRMutex() >>>>>");
    QRecursiveMutex* const mutex = &m_CBObjMapRMutex;
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::rCBObjMapRMutex() returns %p <<<<<",
                   static_cast<void*>(mutex));
    return mutex;
}

int RyKovVarCallBackAdmin::insertItem(int cmdId, const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj,
                                      int& rSvcRequestId)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::insertItem() cmdId = %d, pCallBackObj = %p >>>>>",
                   cmdId, static_cast<void*>(pCallBackObj.data()));
    int result = -1;
    if (cmdId >= 1 && !pCallBackObj.isNull()) {
        rSvcRequestId = getNextFreeRequestId();
        if (rSvcRequestId != -1) {
            m_CBObjMap.insert(RyKovVarCallBackKey(rSvcRequestId, cmdId), pCallBackObj);
            result = 0;
        }
    }
    RYKOVVAR_TRACE(kTrcAdminInsertExit,
                   "%s RyKovVarCallBackAdmin::insertItem() returns %d, svcRequestId = %d <<<<<", result,
                   result == 0 ? rSvcRequestId : 0);
    return result;
}

int RyKovVarCallBackAdmin::deleteItem(int svcRequestId, int cmdId)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::deleteItem() svcRequestId = %d, cmdId = %d >>>>>",
                   svcRequestId, cmdId);
    int result = -1;
    if (svcRequestId >= 1 && cmdId >= 1) {
        // The taken pointer may be the object's last strong reference; it goes
        // when this scope ends.
        const QSharedPointer<RyKovVarCallBackObj> removed =
            m_CBObjMap.take(RyKovVarCallBackKey(svcRequestId, cmdId));
        result = 0;
    }
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::deleteItem() returns %d <<<<<", result);
    return result;
}

int RyKovVarCallBackAdmin::checkKeyAndGetObjPtr(int svcRequestId, int cmdId,
                                                QSharedPointer<RyKovVarCallBackObj>& rpCallBackObj)
{
    RYKOVVAR_TRACE(kTrcAdmin,
                   "%s RyKovVarCallBackAdmin::checkKeyAndGetObjPtr() svcRequestId = %d, cmdId = %d >>>>>",
                   svcRequestId, cmdId);
    int result = -1;
    if (svcRequestId >= 1 && cmdId >= 1) {
        const auto it = m_CBObjMap.constFind(RyKovVarCallBackKey(svcRequestId, cmdId));
        if (it != m_CBObjMap.constEnd()) {
            rpCallBackObj = it.value();
            result = 0;
        }
    }
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::checkKeyAndGetObjPtr() returns %d <<<<<", result);
    return result;
}

int RyKovVarCallBackAdmin::getAllRequestsForSinkId(int svcSinkId, QVector<RyKovVarCallBackKey>& rKeys)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getAllRequestsForSinkId() svcSinkId = %d >>>>>",
                   svcSinkId);
    for (auto it = m_CBObjMap.constBegin(); it != m_CBObjMap.constEnd(); ++it) {
        if (it.value()->getSvcSinkId() == svcSinkId)
            rKeys.append(it.key());
    }
    const int count = static_cast<int>(rKeys.size());
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getAllRequestsForSinkId() returns %d <<<<<", count);
    return count;
}

int RyKovVarCallBackAdmin::insertItemIntoSinkMap(RyKovVarISvcAsyncSink_var sink, int& rSvcSinkId)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::insertItemIntoSinkMap() sink = %p >>>>>",
                   static_cast<void*>(sink.in()));
    int result = -1;
    if (!CORBA::is_nil(sink.in())) {
        rSvcSinkId = getNextFreeSinkId();
        if (rSvcSinkId != -1) {
            reapRetiredLocked();
            // The sender keeps the registry's own reference; the one passed in
            // goes with <sink>.
            auto sender = std::make_shared<RyKovVarSinkSender>(
                rSvcSinkId, sink.in(), m_failurePeriod,
                [this](int id, RyKovVarSinkSender* s, RyKovVarSinkSender::Probe probe) {
                    onSinkFailing(id, s, probe);
                });
            if (m_sendersShutDown)
                sender->close();
            m_SinkObjMap.insert(rSvcSinkId, std::move(sender));
            result = 0;
        }
    }
    RYKOVVAR_TRACE(kTrcAdminInsertExit,
                   "%s RyKovVarCallBackAdmin::insertItemIntoSinkMap() returns %d, svcSinkId = %d <<<<<",
                   result, result == 0 ? rSvcSinkId : 0);
    return result;
}

int RyKovVarCallBackAdmin::deleteItemAndGetSinkPtr(int svcSinkId, RyKovVarISvcAsyncSink_var& rSink)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::deleteItemAndGetSinkPtr() svcSinkId = %d >>>>>",
                   svcSinkId);
    int result = -1;
    if (svcSinkId >= 1) {
        const auto it = m_SinkObjMap.constFind(svcSinkId);
        if (it != m_SinkObjMap.constEnd()) {
            rSink = RyKovVarISvcAsyncSink::_duplicate(it.value()->sink());
            retireSenderLocked(svcSinkId);
        } else {
            rSink = RyKovVarISvcAsyncSink::_nil();
        }
        if (CORBA::is_nil(rSink.in())) {
            RYKOVVAR_TRACE(
                kTrcErrorL2,
                "%s RyKovVarCallBackAdmin::deleteItemAndGetSinkPtr() svcSinkId == %d no valid item "
                "existing (not found or is_nil)! m_CBSinkObjMap.count=%d ",
                svcSinkId, static_cast<int>(m_SinkObjMap.size()));
        } else {
            result = 0;
        }
    }
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::deleteItemAndGetSinkPtr() returns %d <<<<<", result);
    return result;
}

int RyKovVarCallBackAdmin::checkKeyAndGetSinkPtr(int svcSinkId, RyKovVarISvcAsyncSink_var& rSink)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::checkKeyAndGetSinkPtr() svcSinkId = %d >>>>>",
                   svcSinkId);
    int result = -1;
    if (svcSinkId >= 1) {
        const auto it = m_SinkObjMap.constFind(svcSinkId);
        if (it != m_SinkObjMap.constEnd()) {
            rSink = RyKovVarISvcAsyncSink::_duplicate(it.value()->sink());
            result = 0;
        }
    }
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::checkKeyAndGetSinkPtr() returns %d <<<<<", result);
    return result;
}

int RyKovVarCallBackAdmin::getAllSvcSinkIds(QList<int>& rIds)
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getAllSvcSinkIds() >>>>>");
    rIds = m_SinkObjMap.keys();
    const int count = static_cast<int>(rIds.size());
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getAllSvcSinkIds() returns %d <<<<<", count);
    return count;
}

int RyKovVarCallBackAdmin::checkSinkAndInsertItem(int svcSinkId, int cmdId,
                                                  const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj,
                                                  int& rSvcRequestId)
{
    RYKOVVAR_TRACE(kTrcAdmin,
                   "%s RyKovVarCallBackAdmin::checkSinkAndInsertItem() svcSinkId = %d, cmdId = %d >>>>>",
                   svcSinkId, cmdId);
    RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                QStringLiteral("RyKovVarCallBackAdmin::checkSinkAndInsertItem(): "
                                               "'checkKeyAndGetSinkPtr', 'insertItem', "
                                               "'setSvcRequestId'"));
    int result = -1;
    if (pCallBackObj.isNull() || pCallBackObj->getSvcSinkId() != svcSinkId ||
        pCallBackObj->getCmdId() != cmdId) {
        result = -1;
    } else if (!doesSinkIdExist(svcSinkId)) {
        result = -2;
    } else {
        result = insertItem(cmdId, pCallBackObj, rSvcRequestId);
        if (result == 0)
            pCallBackObj->setSvcRequestId(rSvcRequestId);
    }
    RYKOVVAR_TRACE(kTrcAdminInsertExit, "%s RyKovVarCallBackAdmin::checkSinkAndInsertItem() returns %d <<<<<",
                   result);
    return result;
}

bool RyKovVarCallBackAdmin::doesRequestIdExist(int svcRequestId) const
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::doesRequestIdExist() svcRequestId = %d >>>>>",
                   svcRequestId);
    // Every stored cmdId is at least 1, so the first key not below (id, 0)
    // carries this id if any key does.
    const auto it = m_CBObjMap.lowerBound(RyKovVarCallBackKey(svcRequestId, 0));
    const bool exists = it != m_CBObjMap.constEnd() && it.key().svcRequestId == svcRequestId;
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::doesRequestIdExist() returns %d <<<<<",
                   static_cast<int>(exists));
    return exists;
}

bool RyKovVarCallBackAdmin::doesSinkIdExist(int svcSinkId) const
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::doesSinkIdExist() svcSinkId = %d >>>>>", svcSinkId);
    const auto it = m_SinkObjMap.constFind(svcSinkId);
    const bool exists = it != m_SinkObjMap.constEnd() && !CORBA::is_nil(it.value()->sink());
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::doesSinkIdExist() returns %d <<<<<",
                   static_cast<int>(exists));
    return exists;
}

int RyKovVarCallBackAdmin::getNextFreeRequestId()
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getNextFreeRequestId() m_LastRequestId = %d >>>>>",
                   static_cast<int>(m_LastRequestId));
    const int id = nextFreeId(m_LastRequestId, FIRST_REQUEST_ID, LAST_REQUEST_ID,
                              [this](qint32 candidate) { return doesRequestIdExist(candidate); });
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getNextFreeRequestId() returns %d <<<<<", id);
    return id;
}

int RyKovVarCallBackAdmin::getNextFreeSinkId()
{
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getNextFreeSinkId() m_LastSinkId = %d >>>>>",
                   static_cast<int>(m_LastSinkId));
    const int id = nextFreeId(m_LastSinkId, FIRST_SINK_ID, LAST_SINK_ID,
                              [this](qint32 candidate) { return m_SinkObjMap.contains(candidate); });
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::getNextFreeSinkId() returns %d <<<<<", id);
    return id;
}

// ---------------------------------------------------------------------------
// Senders

void RyKovVarCallBackAdmin::setDeliveryFailurePeriod(std::chrono::milliseconds period)
{
    RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                QStringLiteral("RyKovVarCallBackAdmin::setDeliveryFailurePeriod()"));
    m_failurePeriod = period;
}

void RyKovVarCallBackAdmin::setSinkFailingHandler(SinkFailingHandler handler)
{
    RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                QStringLiteral("RyKovVarCallBackAdmin::setSinkFailingHandler()"));
    m_onSinkFailing = std::move(handler);
}

int RyKovVarCallBackAdmin::postToSink(int svcSinkId, long cmdState, long funcNo, long streamCode,
                                      const QByteArray& payload, long cmdId, bool finalNotification)
{
    RyKovVarQMutexLocker locker(&m_CBObjMapRMutex, QStringLiteral("RyKovVarCallBackAdmin::postToSink()"));
    const auto it = m_SinkObjMap.constFind(svcSinkId);
    if (it == m_SinkObjMap.constEnd() || !it.value())
        return -1;
    // The sender's own mutex nests inside the registry mutex; the sender never
    // takes the registry mutex while it holds its own.
    return it.value()->post(cmdState, funcNo, streamCode, payload, cmdId, finalNotification);
}

RyKovVarCallBackAdmin::Senders RyKovVarCallBackAdmin::findGoneSinks(std::chrono::milliseconds wait)
{
    Senders asked;
    {
        RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                    QStringLiteral("RyKovVarCallBackAdmin::findGoneSinks()"));
        for (auto it = m_SinkObjMap.constBegin(); it != m_SinkObjMap.constEnd(); ++it) {
            it.value()->requestProbe();
            asked.append(qMakePair(it.key(), it.value()));
        }
    }
    // Every sender probes on its own thread, all at once; a client that does
    // not answer costs the wait, never more.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Senders gone;
    for (;;) {
        bool allAnswered = true;
        for (const auto& entry : asked) {
            if (!entry.second->isClosed() && entry.second->probeResult() == RyKovVarSinkSender::Probe::None)
                allAnswered = false;
        }
        if (allAnswered || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& entry : asked) {
        if (entry.second->probeResult() == RyKovVarSinkSender::Probe::Gone)
            gone.append(entry);
    }
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::findGoneSinks(): %d probed, %d gone",
                   static_cast<int>(asked.size()), static_cast<int>(gone.size()));
    return gone;
}

bool RyKovVarCallBackAdmin::isSenderOf(int svcSinkId, const RyKovVarSinkSender* sender)
{
    RyKovVarQMutexLocker locker(&m_CBObjMapRMutex, QStringLiteral("RyKovVarCallBackAdmin::isSenderOf()"));
    const auto it = m_SinkObjMap.constFind(svcSinkId);
    return sender != nullptr && it != m_SinkObjMap.constEnd() && it.value().get() == sender;
}

void RyKovVarCallBackAdmin::onSinkFailing(int svcSinkId, RyKovVarSinkSender* sender,
                                          RyKovVarSinkSender::Probe probe)
{
    SinkFailingHandler handler;
    {
        RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                    QStringLiteral("RyKovVarCallBackAdmin::onSinkFailing()"));
        const auto it = m_SinkObjMap.constFind(svcSinkId);
        if (m_sendersShutDown || it == m_SinkObjMap.constEnd() || it.value().get() != sender)
            return;
        handler = m_onSinkFailing;
    }
    // The shutdown joins this thread, so the handler's objects are there
    // until it returns.
    if (handler)
        handler(svcSinkId, sender, probe == RyKovVarSinkSender::Probe::Gone);
    // A sink that stays registered starts a new failure period with an empty
    // queue: what waited for it belonged to the requests just ended.
    if (!sender->isClosed())
        sender->resetAfterFailing();
}

void RyKovVarCallBackAdmin::retireSenderLocked(int svcSinkId)
{
    std::shared_ptr<RyKovVarSinkSender> sender = m_SinkObjMap.take(svcSinkId);
    if (sender) {
        sender->close();
        m_retired.push_back(std::move(sender));
    }
    reapRetiredLocked();
}

void RyKovVarCallBackAdmin::reapRetiredLocked()
{
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        // A finished thread is joined at once; the one running this code (a
        // sender ending its own sink) is never finished here.
        if ((*it)->isFinished()) {
            (*it)->join();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

void RyKovVarCallBackAdmin::shutdownSenders()
{
    std::vector<std::shared_ptr<RyKovVarSinkSender>> all;
    {
        RyKovVarQMutexLocker locker(&m_CBObjMapRMutex,
                                    QStringLiteral("RyKovVarCallBackAdmin::shutdownSenders()"));
        m_sendersShutDown = true;
        for (auto it = m_SinkObjMap.constBegin(); it != m_SinkObjMap.constEnd(); ++it) {
            it.value()->close();
            all.push_back(it.value());
        }
        for (const auto& sender : m_retired)
            all.push_back(sender);
        m_retired.clear();
    }
    // Outside the mutex: a sender's thread may be in its failing handler,
    // which takes it.
    for (const auto& sender : all)
        sender->join();
    RYKOVVAR_TRACE(kTrcAdmin, "%s RyKovVarCallBackAdmin::shutdownSenders(): %d senders ended",
                   static_cast<int>(all.size()));
}
