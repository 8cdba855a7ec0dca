#pragma once

// Callback objects: one per pending asynchronous request of a client. Whoever
// produces a result for the request hands the result bytes to the object
// through RyKovVarQBASubscriberI; the object passes them to the client's sink
// (a oneway notifyAllAsync) and, after the last notification of a data-change
// subscription, takes the request out of the client registry.

#include <QByteArray>
#include <QEnableSharedFromThis>
#include <QSharedPointer>

#include <atomic>

class RyKovVarCallBackAdmin;

// Receiver of result bytes for one request.
class RyKovVarQBASubscriberI
{
public:
    virtual ~RyKovVarQBASubscriberI() {}
    // notificationState: 1 new values, 2 the subscription has ended, -1 failure.
    // payload may be null. 0 when delivered or when there was nothing to
    // deliver, -1 when it was not delivered.
    virtual long onNotify(long notificationState, long streamCode, const QByteArray* payload) = 0;
};

class RyKovVarCallBackObj : public RyKovVarQBASubscriberI, public QEnableSharedFromThis<RyKovVarCallBackObj>
{
public:
    // Function number of a data-change subscription, the one whose final
    // notification ends the request.
    static constexpr int FUNC_NO_SUBSCRIBE = 3;

    static QSharedPointer<RyKovVarCallBackObj>
    createCallBackObj_andGetItsQSharedPointer(int svcSinkId, int cmdId, int funcNo,
                                              RyKovVarCallBackAdmin* pAdmin);

    RyKovVarCallBackObj();
    RyKovVarCallBackObj(int svcSinkId, int cmdId, int funcNo, RyKovVarCallBackAdmin* pAdmin);
    ~RyKovVarCallBackObj() override;

    RyKovVarCallBackObj(const RyKovVarCallBackObj&) = delete;
    RyKovVarCallBackObj& operator=(const RyKovVarCallBackObj&) = delete;

    // Never throws: every exception while delivering is caught, traced and
    // answered with -1.
    long onNotify(long notificationState, long streamCode, const QByteArray* payload) override;

    // Set once, under the registry mutex, right after the request is registered.
    void setSvcRequestId(int svcRequestId);
    int getSvcRequestId() const { return svcRequestId.load(); }
    int getSvcSinkId() const { return svcSinkId; }
    int getCmdId() const { return m_CmdId; }
    int getFuncNo() const { return m_FuncNo; }
    RyKovVarCallBackAdmin* getCallBackAdmin() const { return m_pCallBackAdmin; }

    bool isValid() const { return m_bValid.load(); }
    // For good: the object delivers nothing more.
    void setInvalid();

    // cmdState of notifyAllAsync for a notification state: 1 -> 1, 2 -> 4,
    // anything else -> 3.
    static long cmdStateOf(long notificationState);

    // Number of live callback objects (only traced).
    static std::atomic<long> s_lInstanceCounter;

private:
    // The final notification's part: invalidate once and leave the registry.
    // Called with the registry mutex held.
    void endRequestLocked();

    const qint32 svcSinkId;
    std::atomic<qint32> svcRequestId;
    const qint32 m_CmdId;
    const qint32 m_FuncNo;
    RyKovVarCallBackAdmin* m_pCallBackAdmin;
    std::atomic<bool> m_bValid;
};
