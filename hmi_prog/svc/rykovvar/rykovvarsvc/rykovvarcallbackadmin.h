#pragma once

// The client registry: the client sinks registered through registerClient
// (ids 1 to 1000) and the callback objects of the pending asynchronous
// requests (keyed by svcRequestId 10 to 10000 and the client's cmdId). Ids are
// handed out cyclically, so a released id comes back only after the search has
// passed the top of its range once more.
//
// A passive container: the caller holds the registry mutex (rCBObjMapRMutex)
// around every call, or around a group of calls that belong together. The
// exceptions take the (recursive) mutex themselves: checkSinkAndInsertItem,
// since its two steps must never be split, and the calls about senders that
// say so.
//
// Each registered sink has a sender (RyKovVarSinkSender) of its own, owned
// here: notifications for the sink only queue at its sender, whose thread
// alone calls the client. A sender that has been let go stays in m_retired
// until its thread has ended and been joined.

#include "rykovvarsinksender.h"
#include "rykovvarsvc.hh"

#include <QList>
#include <QMap>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class RyKovVarCallBackObj;

// Key of a pending request.
class RyKovVarCallBackKey
{
public:
    RyKovVarCallBackKey() : svcRequestId(0), cmdId(0) {}
    RyKovVarCallBackKey(qint32 requestId, qint32 commandId) : svcRequestId(requestId), cmdId(commandId) {}
    RyKovVarCallBackKey(const RyKovVarCallBackKey& other) = default;
    RyKovVarCallBackKey& operator=(const RyKovVarCallBackKey& other)
    {
        if (this != &other) {
            svcRequestId = other.svcRequestId;
            cmdId = other.cmdId;
        }
        return *this;
    }
    int copy(const RyKovVarCallBackKey& other)
    {
        svcRequestId = other.svcRequestId;
        cmdId = other.cmdId;
        return 0;
    }
    // By svcRequestId, then by cmdId, both signed.
    bool operator<(const RyKovVarCallBackKey& other) const
    {
        return svcRequestId < other.svcRequestId ||
               (svcRequestId == other.svcRequestId && cmdId < other.cmdId);
    }
    bool operator==(const RyKovVarCallBackKey& other) const
    {
        return svcRequestId == other.svcRequestId && cmdId == other.cmdId;
    }

    qint32 svcRequestId;
    qint32 cmdId;
};

class RyKovVarCallBackAdmin
{
public:
    static constexpr qint32 FIRST_REQUEST_ID = 10;
    static constexpr qint32 LAST_REQUEST_ID = 10000;
    static constexpr qint32 FIRST_SINK_ID = 1;
    static constexpr qint32 LAST_SINK_ID = 1000;
    // A sink has failed every delivery for this long before the registry acts
    // (the service reads its setting "deliveryFailureSeconds").
    static constexpr int DefaultDeliveryFailureSeconds = 60;

    // What the service does with a sink that failed every delivery for the
    // failure period: <gone> says whether a probe proved the client gone.
    // Called on the sink's sender thread with no lock held.
    using SinkFailingHandler =
        std::function<void(int svcSinkId, const RyKovVarSinkSender* sender, bool gone)>;
    // Sink ids with the senders they had when they were looked at.
    using Senders = QList<QPair<int, std::shared_ptr<RyKovVarSinkSender>>>;

    RyKovVarCallBackAdmin();
    virtual ~RyKovVarCallBackAdmin();

    RyKovVarCallBackAdmin(const RyKovVarCallBackAdmin&) = delete;
    RyKovVarCallBackAdmin& operator=(const RyKovVarCallBackAdmin&) = delete;

    QRecursiveMutex* rCBObjMapRMutex();

    // Pending requests. Results: 0 success, -1 failure.
    // Registers under a new svcRequestId, written to rSvcRequestId (-1 when the
    // table is full); cmdId below 1 or an empty pointer: -1, nothing written.
    int insertItem(int cmdId, const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj, int& rSvcRequestId);
    // 0 also when the key is not registered; -1 for an id below 1.
    int deleteItem(int svcRequestId, int cmdId);
    // -1 (out unchanged) for an id below 1 or a key that is not registered.
    int checkKeyAndGetObjPtr(int svcRequestId, int cmdId, QSharedPointer<RyKovVarCallBackObj>& rpCallBackObj);
    // Appends the keys of the sink's pending requests; answers their number.
    int getAllRequestsForSinkId(int svcSinkId, QVector<RyKovVarCallBackKey>& rKeys);

    // Client sinks.
    // Stores a duplicate under a new id (rSvcSinkId, -1 when all are taken). A
    // nil sink: -1, nothing written. The reference passed in is released when
    // the call ends.
    int insertItemIntoSinkMap(RyKovVarISvcAsyncSink_var sink, int& rSvcSinkId);
    // Takes the entry out and hands its reference over; an unknown id leaves
    // rSink nil and answers -1; an id below 1 answers -1 and leaves rSink alone.
    int deleteItemAndGetSinkPtr(int svcSinkId, RyKovVarISvcAsyncSink_var& rSink);
    // A new reference to a registered sink (the entry stays); -1 and rSink
    // unchanged for an id that is not registered.
    int checkKeyAndGetSinkPtr(int svcSinkId, RyKovVarISvcAsyncSink_var& rSink);
    // All registered ids, ascending; answers their number.
    int getAllSvcSinkIds(QList<int>& rIds);

    // The sink check and the registration of a request in one hold of the
    // registry mutex, so that a concurrent unregisterClient cannot leave a
    // request behind that outlives its sink. On success the callback object has
    // been given its new id. 0 success; -2 the sink is not registered (nothing
    // written); -1 refused arguments (nothing written) or a full table
    // (rSvcRequestId -1).
    int checkSinkAndInsertItem(int svcSinkId, int cmdId,
                               const QSharedPointer<RyKovVarCallBackObj>& pCallBackObj, int& rSvcRequestId);

    // Senders. Each takes the registry mutex itself (the recursive mutex may
    // be held already).
    void setDeliveryFailurePeriod(std::chrono::milliseconds period);
    void setSinkFailingHandler(SinkFailingHandler handler);
    // Queues a notification at the sink's sender; never waits on the client.
    // 0 queued; -1 the sink is not registered (or its sender is closed).
    int postToSink(int svcSinkId, long cmdState, long funcNo, long streamCode, const QByteArray& payload,
                   long cmdId, bool finalNotification);
    // Probes every registered sink on its sender's thread and waits at most
    // <wait> for the answers; the ids of the sinks proved gone. Called without
    // the registry mutex.
    Senders findGoneSinks(std::chrono::milliseconds wait);
    // Whether <sender> is the registered sink's sender now (the recursive
    // registry mutex is taken; a caller holding it decides under it).
    bool isSenderOf(int svcSinkId, const RyKovVarSinkSender* sender);
    // The service stop: no sender delivers or acts any more, and every sender
    // thread has ended when this returns (each is bounded by the ORB's call
    // timeouts). Called without the registry mutex; registrations after it get
    // senders that are closed at once.
    void shutdownSenders();

    bool doesRequestIdExist(int svcRequestId) const;
    bool doesSinkIdExist(int svcSinkId) const;
    int getNextFreeRequestId();
    int getNextFreeSinkId();

    // Numbers of entries, for traces and tests.
    int requestCount() const { return m_CBObjMap.size(); }
    int sinkCount() const { return m_SinkObjMap.size(); }

private:
    void onSinkFailing(int svcSinkId, RyKovVarSinkSender* sender, RyKovVarSinkSender::Probe probe);
    // With the registry mutex held: the sink's sender leaves; the threads of
    // earlier ones that have ended are joined.
    void retireSenderLocked(int svcSinkId);
    void reapRetiredLocked();

    QMap<RyKovVarCallBackKey, QSharedPointer<RyKovVarCallBackObj>> m_CBObjMap;
    QRecursiveMutex m_CBObjMapRMutex;
    qint32 m_LastRequestId;
    // Each registered sink by its id, as its sender, which holds the sink's
    // reference.
    QMap<qint32, std::shared_ptr<RyKovVarSinkSender>> m_SinkObjMap;
    qint32 m_LastSinkId;
    std::vector<std::shared_ptr<RyKovVarSinkSender>> m_retired;
    std::chrono::milliseconds m_failurePeriod{std::chrono::seconds(DefaultDeliveryFailureSeconds)};
    SinkFailingHandler m_onSinkFailing;
    bool m_sendersShutDown = false;
};
