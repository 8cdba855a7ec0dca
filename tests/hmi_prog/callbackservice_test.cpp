// The callback service against the simulated PLC: the download confirmation
// (also after a stop while it was pending), the result vector of every
// notification with its updated flags and type codes, the abnormal notices,
// a notice nobody is registered for any more, and that each service is freed
// once the library is done with it.
#include <gtest/gtest.h>

#include <QDateTime>

#include "rykovvarcallbackservice.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvarworkerthreads.h"
#include "simplc_fixture.h"
#include "subscriptiontestsupport.h"

using subtest::analysedItems;
using subtest::Note;
using subtest::RecordingClient;

namespace {

const RyKovVarDataChangeSubscribeResultType kUntouched(QVariant(QStringLiteral("")), 0, false, 0);
const RyKovVarDataChangeSubscribeResultType kFailed(QVariant(QStringLiteral("")), -1, true, 0);

class CallbackServiceTest : public SimPlcTest
{
protected:
    void TearDown() override
    {
        plc().holdDownloadConfirmations(false);
        for (int id : started) {
            functions().stopSubscription(id);
            functions().deleteSubscription(id);
        }
        EXPECT_TRUE(subtest::waitForNoServices()) << "every service freed";
        EXPECT_EQ(0, db()->getActiveCount());
        SimPlcTest::TearDown();
    }

    RyKovVarSubscriptionDB* db() { return functions().getSubscriptionDB(); }

    QSharedPointer<RecordingClient> subscribe(int id, const QStringList& names, quint32 rate = 10)
    {
        auto client = RecordingClient::make(id);
        QVector<ryKOVVarAccessData*> items = analysedItems(functions(), names);
        const qint32 r = functions().startSubscription(items, client, rate);
        EXPECT_EQ(0, r);
        if (r != 0)
            qDeleteAll(items);
        else
            started.append(id);
        return client;
    }

    void set(const char* path, const KOV::Value& v)
    {
        ASSERT_EQ(0, plc().setValue(QString::fromLatin1(path), v));
    }

    int stateOf(int id)
    {
        RyKovVarQMutexLocker locker(db()->rSubObjMapRMutex(), QStringLiteral("test"));
        RyKovVarSubscriptionObj* obj = db()->findSubscriptionObject(id);
        return obj != nullptr ? obj->getSubscriptionState() : 0;
    }

    QVector<int> started;
};

TEST_F(CallbackServiceTest, ANoticeOfTheSecondOfThreeVariablesMarksOnlyIt)
{
    auto client = subscribe(20, {"Data5.d4", "Data5.w0", "Data5.b2"});
    ASSERT_TRUE(client->waitForCount(1));
    const Note first = client->notes()[0];
    EXPECT_EQ(1, first.state);
    EXPECT_EQ(5, first.streamCode);
    ASSERT_TRUE(first.decoded);
    ASSERT_EQ(3, first.results.size());
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint32(-100000)), 0, true, 8), first.results[0]);
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint16(1234)), 0, true, 7), first.results[1]);
    EXPECT_EQ(2, stateOf(20));

    KOV::Value w;
    w.set_value(int16_t(-7));
    set("Data5.w0", w);
    ASSERT_TRUE(client->waitForCount(2));
    const Note second = client->notes()[1];
    ASSERT_EQ(3, second.results.size());
    EXPECT_EQ(kUntouched, second.results[0]);
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint16(-7)), 0, true, 7), second.results[1]);
    EXPECT_EQ(kUntouched, second.results[2]);
}

TEST_F(CallbackServiceTest, AnItemThatFailedAtTheStartIsUpdatedOnlyInTheFirstNotification)
{
    auto client = subscribe(21, {"Data5.d4", "Data5.nothing", "Data5.b2"});
    ASSERT_TRUE(client->waitForCount(1));
    EXPECT_EQ(kFailed, client->notes()[0].results[1]);
    KOV::Value d;
    d.set_value(int32_t(5));
    set("Data5.d4", d);
    ASSERT_TRUE(client->waitForCount(2));
    const Note later = client->notes()[1];
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), -1, false, 0),
              later.results[1]);
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint32(5)), 0, true, 8), later.results[0]);
}

TEST_F(CallbackServiceTest, TypeCodesAndAbsoluteBytes)
{
    auto client =
        subscribe(22, {"Data5.text", "Data5.wtext", "Data5.stamp", "Data5.d4", "DB5.DBW0", "DB5.DBX3.0"});
    ASSERT_TRUE(client->waitForCount(1));
    const subtest::Results r = client->notes()[0].results;
    ASSERT_EQ(6, r.size());
    EXPECT_EQ(0x19, r[0].typeCode);
    EXPECT_EQ(QVariant(QStringLiteral("abc")), r[0].value);
    EXPECT_EQ(0x1A, r[1].typeCode);
    EXPECT_EQ(QVariant(QStringLiteral("ab")), r[1].value);
    EXPECT_EQ(0x1B, r[2].typeCode);
    EXPECT_EQ(QMetaType::QDateTime, r[2].value.typeId());
    EXPECT_EQ(8, r[3].typeCode);
    EXPECT_EQ(0, r[4].typeCode);
    EXPECT_EQ(QVariant(QByteArray("\x04\xD2", 2)), r[4].value) << "the word's bytes as the PLC sent them";
    EXPECT_EQ(0, r[5].typeCode);
    EXPECT_EQ(QVariant(true), r[5].value);
    for (const RyKovVarDataChangeSubscribeResultType& e : r) {
        EXPECT_EQ(0, e.retVal);
        EXPECT_TRUE(e.updated);
    }
}

TEST_F(CallbackServiceTest, ASecondReferenceWithAnUnknownHandleFailsTheWholeVector)
{
    plc().injectNoticeAnomaly(KOVSim::NoticeAnomaly::UnknownHandle);
    auto client = subscribe(23, {"Data5.d4", "Data5.w0", "Data5.b2"});
    ASSERT_TRUE(client->waitForCount(1));
    const Note n = client->notes()[0];
    ASSERT_EQ(3, n.results.size());
    for (const RyKovVarDataChangeSubscribeResultType& e : n.results)
        EXPECT_EQ(kFailed, e) << "the first reference's element too";
}

TEST_F(CallbackServiceTest, ANoticeWithACallbackErrorSendsNothing)
{
    plc().injectNoticeAnomaly(KOVSim::NoticeAnomaly::CallbackError);
    const int before = plc().noticeCount();
    auto client = subscribe(24, {"Data5.d4"});
    ASSERT_TRUE(plc().waitForNotices(before + 1));
    KOV::Value d;
    d.set_value(int32_t(77));
    set("Data5.d4", d);
    ASSERT_TRUE(client->waitForCount(1));
    ASSERT_TRUE(plc().waitForNotices(before + 2));
    const Note n = client->notes()[0];
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint32(77)), 0, true, 8), n.results[0])
        << "the first notice carried the error and reached nobody";
}

TEST_F(CallbackServiceTest, AFailingFirstReferenceAndAnUnreadableValue)
{
    plc().injectNoticeAnomaly(KOVSim::NoticeAnomaly::FailingFirstReference);
    plc().injectNoticeAnomaly(KOVSim::NoticeAnomaly::UnreadableValue);
    auto client = subscribe(25, {"Data5.d4", "Data5.b2"});
    ASSERT_TRUE(client->waitForCount(1));
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint32(-100000)), 0, true, 8),
              client->notes()[0].results[0])
        << "the failing reference was stepped over";
    KOV::Value d;
    d.set_value(int32_t(1));
    set("Data5.d4", d);
    ASSERT_TRUE(client->waitForCount(2));
    EXPECT_EQ(kFailed, client->notes()[1].results[0]);
}

// A subscription taken out of the database without a stop still runs in the
// library: its notices find nobody, its service waits for the library.
TEST_F(CallbackServiceTest, ANoticeOfASubscriptionNoLongerRegisteredReachesNobody)
{
    auto client = subscribe(26, {"Data5.d4"});
    ASSERT_TRUE(client->waitForCount(1));
    EXPECT_EQ(0, functions().deleteSubscription(26)) << "a RUNNING object deleted without a stop";
    EXPECT_EQ(0, db()->getActiveCount());
    ASSERT_TRUE(KOVSim::drainCallbacks(session())); // the first notice counted
    const int before = plc().noticeCount();
    KOV::Value d;
    d.set_value(int32_t(3));
    set("Data5.d4", d);
    ASSERT_TRUE(plc().waitForNotices(before + 1));
    EXPECT_EQ(1u, client->count());
    EXPECT_EQ(1, ryKOVVarCallbackService::s_lInstanceCounter.load()) << "the library may still call it";
    // The library ends it: its last callback lets the service go.
    plc().stop();
    ASSERT_TRUE(subtest::waitForNoServices());
    plc().start();
    started.clear();
}

// Stopped while the download is pending: ONLY_DEREF, left registered; the
// confirmation hands it to exactly one deletion task, which deletes it
// remotely and takes it out.
TEST_F(CallbackServiceTest, AStopWhileTheDownloadIsPendingDeletesItAfterTheConfirmation)
{
    for (int stops : {1, 2}) {
        SCOPED_TRACE(stops);
        const int id = 30 + stops;
        plc().holdDownloadConfirmations(true);
        plc().resetCallCounts();
        auto client = subscribe(id, {"Data5.d4", "Data5.w0"});
        client->setInvalid(); // as the servant does before the stop
        EXPECT_EQ(0, functions().stopSubscription(id));
        if (stops == 2) {
            EXPECT_EQ(static_cast<qint32>(0x80000141u), functions().stopSubscription(id));
        }
        for (int i = 0; i < stops; ++i)
            EXPECT_EQ(-1, functions().deleteSubscription(id));
        EXPECT_EQ(SUB_STATE_ONLY_DEREF, stateOf(id));
        EXPECT_EQ(1, db()->getActiveCount()) << "counted until it leaves";
        EXPECT_EQ(0, plc().callCount(KOVSim::Op::DeleteSubscription));

        const long executed = RyKovVarWorkerThreadSingleton::instance()->executedCount();
        plc().holdDownloadConfirmations(false);
        ASSERT_TRUE(subtest::waitForNoServices());
        EXPECT_EQ(0, stateOf(id));
        EXPECT_EQ(0, db()->getActiveCount());
        EXPECT_EQ(1, plc().callCount(KOVSim::Op::DeleteSubscription)) << "deleted remotely once";
        EXPECT_EQ(executed + 1, RyKovVarWorkerThreadSingleton::instance()->executedCount())
            << "exactly one deletion task";
        EXPECT_EQ(0u, client->count()) << "no notification on this road";
        started.clear();
    }
}

TEST_F(CallbackServiceTest, AStoppedRunningSubscriptionIsDeletedRemotelyAndItsServiceFreed)
{
    auto client = subscribe(40, {"Data5.d4"});
    ASSERT_TRUE(client->waitForCount(1));
    const int live = KOVSim::liveObjectCount();
    EXPECT_EQ(0, functions().stopSubscription(40));
    EXPECT_EQ(SUB_STATE_DEREF, stateOf(40));
    EXPECT_EQ(static_cast<qint32>(0x80000141u), functions().stopSubscription(40));
    EXPECT_EQ(0, functions().deleteSubscription(40));
    EXPECT_EQ(0, stateOf(40));
    ASSERT_TRUE(subtest::waitForNoServices());
    ASSERT_TRUE(KOVSim::drainCallbacks(session()));
    EXPECT_EQ(live - 1, KOVSim::liveObjectCount()) << "the library subscription is gone";
    started.clear();
}

// After a request id came round again, the old request's service must not
// act on the new request's object.
TEST_F(CallbackServiceTest, AServiceActsOnlyOnTheObjectWhoseServiceItIs)
{
    auto old = subscribe(50, {"Data5.d4"});
    ASSERT_TRUE(old->waitForCount(1));
    ASSERT_EQ(0, functions().deleteSubscription(50)); // still alive in the library
    auto current = subscribe(50, {"Data5.w0"});
    ASSERT_TRUE(current->waitForCount(1));
    ASSERT_TRUE(KOVSim::drainCallbacks(session()));
    const int before = plc().noticeCount();
    KOV::Value d;
    d.set_value(int32_t(99));
    set("Data5.d4", d);
    ASSERT_TRUE(plc().waitForNotices(before + 1));
    EXPECT_EQ(1u, old->count());
    EXPECT_EQ(1u, current->count()) << "the old service's notice went nowhere";
    ASSERT_EQ(1, current->notes()[0].results.size());
    EXPECT_EQ(QVariant(qint16(1234)), current->notes()[0].results[0].value);
    plc().stop(); // ends the old library subscription
    plc().start();
}

} // namespace
