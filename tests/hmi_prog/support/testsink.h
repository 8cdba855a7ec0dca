#pragma once

// A client sink for tests: a RyKovVarISvcAsyncSink servant that records every
// notifyAllAsync, in the process's ORB (started here on an ephemeral loopback
// endpoint unless an ORB runs already, e.g. the service framework's).
//
//   rykovvartest::TestSink sink;
//   admin.insertItemIntoSinkMap(sink.reference(), id);
//   ... EXPECT_TRUE(sink.waitForCount(1));
//   EXPECT_EQ(4, sink.notifications()[0].cmdState);
//
// Create sinks after the framework has started when a test runs both, and
// destroy them before the framework stops: omniORB has one ORB per process.

#include "rykovvarsvc.hh"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace rykovvartest {

// The process's ORB, with its root POA active. A new reference each call.
CORBA::ORB_var testOrb();

// A reference to a sink whose ORB has gone away: it names a loopback port that
// is bound but listens for nobody, so every call fails to connect (TRANSIENT).
RyKovVarISvcAsyncSink_var goneSinkReference();

class TestSink : public POA_RyKovVarISvcAsyncSink
{
public:
    struct Notification
    {
        CORBA::Long cmdState;
        CORBA::Long funcNo;
        CORBA::Long streamCode;
        QByteArray data;
        CORBA::Long cmdId;
    };

    TestSink();
    ~TestSink() override;
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    // A new reference to this sink (nil once deactivated).
    RyKovVarISvcAsyncSink_var reference() const;

    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId) override;

    std::vector<Notification> notifications() const;
    size_t count() const;
    bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // While held, every notifyAllAsync waits in the sink until release().
    void hold();
    void release();
    // Waits until a call is waiting in the sink because of hold().
    bool waitUntilCallHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The sink's object goes away: later calls raise OBJECT_NOT_EXIST.
    void deactivate();

private:
    PortableServer::POA_var m_poa;
    PortableServer::ObjectId_var m_oid;
    RyKovVarISvcAsyncSink_var m_ref;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Notification> m_notifications;
    bool m_hold = false;
    int m_callsHeld = 0;
};

} // namespace rykovvartest
