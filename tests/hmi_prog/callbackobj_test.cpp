// Callback objects deliver a request's results to the client's sink, map the
// notification state to the command state, end a data-change subscription's
// request after its final notification (also when the delivery failed), and
// never let an exception escape into the notifying thread.
#include <gtest/gtest.h>

#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarlockers.h"
#include "rykovvarsinksender.h"
#include "rytrc.h"
#include "testsink.h"

#include <QWeakPointer>

#include <future>
#include <stdexcept>
#include <thread>

using rykovvartest::TestSink;

namespace {

constexpr std::chrono::seconds kGenerous(30);

class CallBackObjTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Level 7, every class: the texts of both the module and the default object.
        RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFF);
        RyTrc::setModuleConfig("default", 0x7FFFFFFF);
        ASSERT_EQ(0, m_admin.insertItemIntoSinkMap(m_sink.reference(), m_sinkId));
    }
    void TearDown() override
    {
        RyTrc::clearModuleConfig("RyKovVarService");
        RyTrc::clearModuleConfig("default");
    }

    // A registered request of the sink, as allAsync leaves it.
    QSharedPointer<RyKovVarCallBackObj> request(int funcNo, int cmdId = 21, int sinkId = -1)
    {
        if (sinkId < 0)
            sinkId = m_sinkId;
        QSharedPointer<RyKovVarCallBackObj> obj =
            RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(sinkId, cmdId, funcNo, &m_admin);
        int id = 0;
        RyKovVarQMutexLocker locker(m_admin.rCBObjMapRMutex(), QStringLiteral("test"));
        EXPECT_EQ(0, m_admin.insertItem(cmdId, obj, id));
        obj->setSvcRequestId(id);
        return obj;
    }

    bool registered(const QSharedPointer<RyKovVarCallBackObj>& obj)
    {
        RyKovVarQMutexLocker locker(m_admin.rCBObjMapRMutex(), QStringLiteral("test"));
        QSharedPointer<RyKovVarCallBackObj> found;
        return m_admin.checkKeyAndGetObjPtr(obj->getSvcRequestId(), obj->getCmdId(), found) == 0;
    }

    // The registry mutex is free when another thread can take it.
    bool registryMutexFree()
    {
        return std::async(
                   std::launch::async,
                   [this] {
                       if (!m_admin.rCBObjMapRMutex()->tryLock(static_cast<int>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous).count())))
                           return false;
                       m_admin.rCBObjMapRMutex()->unlock();
                       return true;
                   })
            .get();
    }

    // Keeps the enabled texts off the terminal; tests capture their own.
    RyTrcCapture m_quiet;
    RyKovVarCallBackAdmin m_admin;
    TestSink m_sink;
    int m_sinkId = 0;
};

TEST_F(CallBackObjTest, FactoryAndConstructors)
{
    const long before = RyKovVarCallBackObj::s_lInstanceCounter.load();
    QWeakPointer<RyKovVarCallBackObj> weak;
    {
        QSharedPointer<RyKovVarCallBackObj> obj =
            RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(4, 21, 3, &m_admin);
        weak = obj;
        EXPECT_EQ(before + 1, RyKovVarCallBackObj::s_lInstanceCounter.load());
        EXPECT_EQ(4, obj->getSvcSinkId());
        EXPECT_EQ(21, obj->getCmdId());
        EXPECT_EQ(3, obj->getFuncNo());
        EXPECT_EQ(0, obj->getSvcRequestId());
        EXPECT_EQ(&m_admin, obj->getCallBackAdmin());
        EXPECT_TRUE(obj->isValid());
        obj->setInvalid();
        EXPECT_FALSE(obj->isValid());
    }
    EXPECT_TRUE(weak.isNull());
    EXPECT_EQ(before, RyKovVarCallBackObj::s_lInstanceCounter.load());

    RyKovVarCallBackObj empty;
    EXPECT_EQ(0, empty.getSvcSinkId());
    EXPECT_EQ(0, empty.getCmdId());
    EXPECT_EQ(0, empty.getFuncNo());
    EXPECT_EQ(nullptr, empty.getCallBackAdmin());
    EXPECT_FALSE(empty.isValid());
    const QByteArray bytes("x");
    EXPECT_EQ(0, empty.onNotify(2, -1, &bytes)) << "no registry: nothing to do";
    EXPECT_EQ(0u, m_sink.count());
}

TEST_F(CallBackObjTest, NewValuesReachTheSinkAndTheRequestStays)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    const QByteArray bytes("\x00\x01\x02payload", 10);
    EXPECT_EQ(0, obj->onNotify(1, 5, &bytes));
    ASSERT_TRUE(m_sink.waitForCount(1));
    const TestSink::Notification n = m_sink.notifications()[0];
    EXPECT_EQ(1, n.cmdState);
    EXPECT_EQ(3, n.funcNo);
    EXPECT_EQ(5, n.streamCode);
    EXPECT_EQ(bytes, n.data);
    EXPECT_EQ(21, n.cmdId);
    EXPECT_TRUE(obj->isValid());
    EXPECT_TRUE(registered(obj));
}

TEST_F(CallBackObjTest, CommandStatesAndFinalNotificationsOfSubscriptions)
{
    struct Case
    {
        long notificationState;
        CORBA::Long cmdState;
        bool final;
    };
    const Case cases[] = {{1, 1, false}, {2, 4, true}, {-1, 3, true}, {7, 3, false}, {0, 3, false}};
    size_t expectedCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notificationState);
        EXPECT_EQ(c.cmdState, RyKovVarCallBackObj::cmdStateOf(c.notificationState));
        QSharedPointer<RyKovVarCallBackObj> obj = request(3);
        EXPECT_EQ(0, obj->onNotify(c.notificationState, 5, nullptr));
        ASSERT_TRUE(m_sink.waitForCount(++expectedCount));
        EXPECT_EQ(c.cmdState, m_sink.notifications().back().cmdState);
        EXPECT_EQ(!c.final, obj->isValid());
        EXPECT_EQ(!c.final, registered(obj));
    }
}

TEST_F(CallBackObjTest, AfterTheEndOfASubscriptionNothingMoreIsSent)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3, 33);
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    ASSERT_TRUE(m_sink.waitForCount(1));
    const TestSink::Notification n = m_sink.notifications()[0];
    EXPECT_EQ(4, n.cmdState);
    EXPECT_EQ(3, n.funcNo);
    EXPECT_EQ(0, n.streamCode) << "no payload turns -1 into 0";
    EXPECT_TRUE(n.data.isEmpty());
    EXPECT_EQ(33, n.cmdId);
    EXPECT_FALSE(obj->isValid());
    EXPECT_FALSE(registered(obj));

    const QByteArray bytes("late");
    EXPECT_EQ(0, obj->onNotify(1, 5, &bytes));
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    EXPECT_EQ(1u, m_sink.count());
}

TEST_F(CallBackObjTest, FinalStateOfOtherFunctionsRemovesNothing)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(1);
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    ASSERT_TRUE(m_sink.waitForCount(1));
    EXPECT_EQ(4, m_sink.notifications()[0].cmdState);
    EXPECT_TRUE(obj->isValid());
    EXPECT_TRUE(registered(obj));
}

TEST_F(CallBackObjTest, StreamCodes)
{
    struct Case
    {
        bool withPayload;
        long streamCode;
        CORBA::Long sent;
    };
    const QByteArray bytes("abc");
    size_t expectedCount = 0;
    for (const Case& c : {Case{true, -1, -1}, Case{false, -1, 0}, Case{false, 5, 5}, Case{true, 0, 0}}) {
        QSharedPointer<RyKovVarCallBackObj> obj = request(3);
        EXPECT_EQ(0, obj->onNotify(1, c.streamCode, c.withPayload ? &bytes : nullptr));
        ASSERT_TRUE(m_sink.waitForCount(++expectedCount));
        EXPECT_EQ(c.sent, m_sink.notifications().back().streamCode)
            << "payload " << c.withPayload << ", code " << c.streamCode;
        EXPECT_EQ(c.withPayload ? bytes : QByteArray(), m_sink.notifications().back().data);
    }
}

TEST_F(CallBackObjTest, UnregisteredSinkGetsNothingButAFinalNotificationStillEndsTheRequest)
{
    QSharedPointer<RyKovVarCallBackObj> pending = request(3, 21, m_sinkId + 1);
    EXPECT_EQ(-1, pending->onNotify(1, 5, nullptr));
    EXPECT_TRUE(registered(pending));
    EXPECT_EQ(-1, pending->onNotify(2, -1, nullptr));
    EXPECT_FALSE(pending->isValid());
    EXPECT_FALSE(registered(pending));
    EXPECT_EQ(0u, m_sink.count());
}

TEST_F(CallBackObjTest, AfterTheClientsStopNothingIsSent)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    {
        RyKovVarQMutexLocker locker(m_admin.rCBObjMapRMutex(), QStringLiteral("test stop"));
        obj->setInvalid();
        m_admin.deleteItem(obj->getSvcRequestId(), obj->getCmdId());
    }
    const QByteArray bytes("x");
    EXPECT_EQ(0, obj->onNotify(1, 5, &bytes));
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    EXPECT_EQ(0u, m_sink.count());
}

TEST_F(CallBackObjTest, SinkWhoseOrbHasGoneAwayIsTracedAndTheOthersGoOn)
{
    int goneId = 0;
    ASSERT_EQ(0, m_admin.insertItemIntoSinkMap(rykovvartest::goneSinkReference(), goneId));
    QSharedPointer<RyKovVarCallBackObj> gone = request(3, 21, goneId);
    QSharedPointer<RyKovVarCallBackObj> alive = request(3, 22);
    RyTrcCapture capture;

    const QByteArray bytes("values");
    EXPECT_EQ(0, gone->onNotify(1, 5, &bytes)) << "queued at the gone client's sender";
    EXPECT_TRUE(capture.waitFor("RyKovVarSinkSender::deliver() <<<<< ERROR: CORBA::SystemException TRANSIENT",
                                kGenerous))
        << "the failed oneway call is traced";
    EXPECT_TRUE(registryMutexFree());
    EXPECT_TRUE(gone->isValid()) << "a failed delivery of new values keeps the request";
    EXPECT_TRUE(registered(gone));

    EXPECT_EQ(0, alive->onNotify(1, 5, &bytes));
    EXPECT_TRUE(m_sink.waitForCount(1));

    // The final notification of the gone client's subscription ends its
    // request although it cannot be delivered.
    EXPECT_EQ(0, gone->onNotify(2, -1, nullptr));
    EXPECT_FALSE(gone->isValid());
    EXPECT_FALSE(registered(gone));
    EXPECT_TRUE(registryMutexFree());

    EXPECT_EQ(0, alive->onNotify(2, -1, nullptr));
    EXPECT_TRUE(m_sink.waitForCount(2));
    EXPECT_FALSE(registered(alive));
    EXPECT_EQ(1, capture.count("RyKovVarSinkSender::deliver() <<<<< ERROR"))
        << "repeated attempts of one episode are traced once at level 0";
}

TEST_F(CallBackObjTest, DeactivatedSinkObjectIsASystemExceptionToo)
{
    TestSink vanishing;
    int id = 0;
    ASSERT_EQ(0, m_admin.insertItemIntoSinkMap(vanishing.reference(), id));
    QSharedPointer<RyKovVarCallBackObj> obj = request(3, 21, id);
    vanishing.deactivate();
    RyTrcCapture capture;
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    EXPECT_TRUE(capture.waitFor("ERROR: CORBA::SystemException OBJECT_NOT_EXIST", kGenerous));
    EXPECT_FALSE(registered(obj));
    EXPECT_TRUE(registryMutexFree());
}

TEST_F(CallBackObjTest, OtherExceptionsAreCaughtAndTheFinalStateStillEndsTheRequest)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    // An exception from within the delivery stretch (here from the trace output
    // just before the sink is looked up) must not reach the notifying thread.
    std::vector<std::string> texts;
    RyTrcSink previous = RyTrc::setSink([&texts](const RyTrcEntry& e) {
        texts.push_back(e.text);
        if (e.text.find("call ...->notifyAllAsync") != std::string::npos)
            throw std::runtime_error("injected");
    });
    long result = 0;
    EXPECT_NO_THROW(result = obj->onNotify(2, -1, nullptr));
    RyTrc::setSink(previous);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0u, m_sink.count());
    EXPECT_FALSE(obj->isValid());
    EXPECT_FALSE(registered(obj));
    EXPECT_TRUE(registryMutexFree());
    bool traced = false;
    for (const std::string& t : texts)
        traced = traced || t.find("ERROR: exception injected") != std::string::npos;
    EXPECT_TRUE(traced);
}

TEST_F(CallBackObjTest, NeitherTheNotifyingThreadNorTheRegistryWaitsForTheClient)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    m_sink.hold();
    const QByteArray first("first"), second("second");
    EXPECT_EQ(0, obj->onNotify(1, 5, &first));
    ASSERT_TRUE(m_sink.waitUntilCallHeld());
    // The client is stuck in the first call: the next notification only
    // queues, and the registry stays free.
    EXPECT_EQ(0, obj->onNotify(1, 5, &second));
    EXPECT_TRUE(registryMutexFree()) << "a slow client must not hold up the registry";
    m_sink.release();
    ASSERT_TRUE(m_sink.waitForCount(2));
    EXPECT_EQ(first, m_sink.notifications()[0].data);
    EXPECT_EQ(second, m_sink.notifications()[1].data) << "in the order they were produced";
}

// A client that stops taking its notifications while many come: the oldest
// new values go once its queue is full, what is left arrives in order, and
// the final notification is never dropped.
TEST_F(CallBackObjTest, AClientThatFallsBehindLosesTheOldestNewValuesNeverTheFinalOne)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    RyTrcCapture capture;
    m_sink.hold();
    const QByteArray first = QByteArray::number(0);
    ASSERT_EQ(0, obj->onNotify(1, 5, &first));
    ASSERT_TRUE(m_sink.waitUntilCallHeld());
    const int posted = RyKovVarSinkSender::kMaxQueued + 100;
    for (int i = 1; i <= posted; ++i) {
        const QByteArray bytes = QByteArray::number(i);
        ASSERT_EQ(0, obj->onNotify(1, 5, &bytes));
    }
    ASSERT_EQ(0, obj->onNotify(2, -1, nullptr));
    EXPECT_EQ(1, capture.count("does not keep up")) << "one level-0 trace for the episode";
    m_sink.release();

    // Everything still queued arrives; the final notification comes last.
    ASSERT_TRUE(m_sink.waitForCount(static_cast<size_t>(RyKovVarSinkSender::kMaxQueued), kGenerous));
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while ((m_sink.notifications().empty() || m_sink.notifications().back().cmdState != 4) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<TestSink::Notification> got = m_sink.notifications();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(4, got.back().cmdState) << "the final notification";
    EXPECT_LT(got.size(), static_cast<size_t>(posted + 2)) << "some were dropped";
    EXPECT_LE(got.size(), static_cast<size_t>(RyKovVarSinkSender::kMaxQueued + 2));
    int previous = -1;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(1, got[i].cmdState);
        const int n = got[i].data.toInt();
        EXPECT_GT(n, previous) << "in the order they were produced";
        previous = n;
    }
    EXPECT_EQ(posted, previous) << "the newest values are kept";
}

TEST_F(CallBackObjTest, StopDuringTheFinalCallRemovesTheRequestOnce)
{
    QSharedPointer<RyKovVarCallBackObj> obj = request(3);
    QSharedPointer<RyKovVarCallBackObj> next = request(3, 22);
    m_sink.hold();
    EXPECT_EQ(0, obj->onNotify(2, -1, nullptr));
    ASSERT_TRUE(m_sink.waitUntilCallHeld());
    {
        // The client's stop while the final notification is on its way.
        RyKovVarQMutexLocker locker(m_admin.rCBObjMapRMutex(), QStringLiteral("test stop"));
        obj->setInvalid();
        m_admin.deleteItem(obj->getSvcRequestId(), obj->getCmdId());
    }
    m_sink.release();
    EXPECT_TRUE(m_sink.waitForCount(1));
    EXPECT_FALSE(registered(obj));
    EXPECT_TRUE(registered(next)) << "the other request is untouched";
}

TEST_F(CallBackObjTest, TheObjectOutlivesTheRemovalOfItsLastRegistryReference)
{
    const long before = RyKovVarCallBackObj::s_lInstanceCounter.load();
    RyKovVarCallBackObj* raw = nullptr;
    {
        QSharedPointer<RyKovVarCallBackObj> obj = request(3);
        raw = obj.data();
    }
    // Only the registry holds it now; the final notification removes that
    // reference while onNotify still runs on the object.
    EXPECT_EQ(0, raw->onNotify(2, -1, nullptr));
    EXPECT_EQ(before, RyKovVarCallBackObj::s_lInstanceCounter.load());
    EXPECT_TRUE(m_sink.waitForCount(1));
}

} // namespace
