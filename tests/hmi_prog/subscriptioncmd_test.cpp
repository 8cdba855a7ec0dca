// The subscription command and the access layer's start and stop behind it,
// against the simulated PLC: refused and usable records, the update rate and
// target of the first record, the pseudo variable with and without a PLC
// connection, a refused download, damaged requests, and the stop of unknown
// and pending subscriptions. Then the servants: function number 3 through
// allAsync delivers to a real sink, number 4 and unregisterClient stop, the
// stop of a replaced PLC state request, and the request id freed only after
// the stop.
#include <gtest/gtest.h>

#include <QDataStream>

#include "kovsim.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarcallbackservice.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvarsvccmd.h"
#include "servicefixture.h"
#include "simplc_fixture.h"
#include "subscriptiontestsupport.h"
#include "testsink.h"

using subtest::Note;
using subtest::RecordingClient;

namespace {

using Specs = QVector<RyKovVarDataChangeSubscribeSpecType>;

constexpr long kGeneric = static_cast<long>(static_cast<int>(0x800007FFu));
constexpr long kNotConnected = static_cast<long>(static_cast<int>(0x83501019u));
constexpr long kNoSubscription = static_cast<long>(static_cast<int>(0x80000142u));
constexpr long kStopNotAllowed = static_cast<long>(static_cast<int>(0x80000141u));

QByteArray payloadOf(const Specs& specs)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(RyKovVarStreamVersion);
    out << specs;
    return bytes;
}

class SubscriptionCmdTest : public SimPlcTest
{
protected:
    QByteArray programJson() const override
    {
        // Data5 of the default program, and a fast counter.
        QByteArray p(kSimPlcDefaultProgram);
        p.replace(
            "\"blocks\": [",
            "\"blocks\": [ { \"number\": 8, \"name\": \"Fast\", \"members\": [ { \"name\": \"n\", \"type\": "
            "\"UDINT\", \"generator\": { \"kind\": \"counter\", \"period\": 1 } } ] },");
        return p;
    }
    void SetUp() override
    {
        SimPlcTest::SetUp();
        common.reset(new RyKovVarSvcCommon(&functions()));
    }
    void TearDown() override
    {
        plc().setRefuseConnects(false);
        plc().setDownloadAnswer(KOV::kovDownloadAccepted);
        plc().holdDownloadConfirmations(false);
        for (int id : ids) {
            RyKovVarSvcSubscriptionCmd cmd(common.get());
            cmd.stopDataSubscribe(id);
        }
        EXPECT_TRUE(subtest::waitForNoServices());
        EXPECT_EQ(0, db()->getActiveCount());
        common.reset();
        SimPlcTest::TearDown();
    }

    RyKovVarSubscriptionDB* db() { return functions().getSubscriptionDB(); }
    QString target() { return sim().connectionName(); }
    RyKovVarDataChangeSubscribeSpecType spec(const char* variable, quint32 rate = 10)
    {
        return RyKovVarDataChangeSubscribeSpecType(target(), QString::fromUtf8(variable), 0, rate);
    }

    long start(int id, const Specs& specs, QSharedPointer<RecordingClient>* pClient = nullptr)
    {
        auto client = RecordingClient::make(id);
        if (pClient != nullptr)
            *pClient = client;
        RyKovVarSvcSubscriptionCmd cmd(common.get());
        const long r = cmd.startDataSubscribe(payloadOf(specs), 0, client);
        if (r == 0)
            ids.append(id);
        return r;
    }
    // The base offline, and connects refused.
    void disconnect()
    {
        plc().setRefuseConnects(true);
        KOVSim::dropSession(session());
        ASSERT_FALSE(base()->isOnline());
    }

    std::unique_ptr<RyKovVarSvcCommon> common;
    QVector<int> ids;
};

TEST_F(SubscriptionCmdTest, OneUsableRecordOfThreeStartsWithTwoRefusedEntries)
{
    QSharedPointer<RecordingClient> client;
    ASSERT_EQ(0, start(60, {spec("Data5.d4"), spec("Data5.nothing"), spec("NoSuchBlock.x")}, &client));
    ASSERT_TRUE(client->waitForCount(1));
    const subtest::Results r = client->notes()[0].results;
    ASSERT_EQ(3, r.size());
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(qint32(-100000)), 0, true, 8), r[0]);
    const RyKovVarDataChangeSubscribeResultType refused(QVariant(QStringLiteral("")), -1, true, 0);
    EXPECT_EQ(refused, r[1]);
    EXPECT_EQ(refused, r[2]);
    EXPECT_EQ(1, db()->getActiveCount());
}

TEST_F(SubscriptionCmdTest, NoUsableRecordStartsNoLibrarySubscription)
{
    plc().resetCallCounts();
    const int live = KOVSim::liveObjectCount();
    EXPECT_EQ(kGeneric, start(61, {spec("Data5.nothing"), spec("NoSuchBlock.x"), spec("DB999.DBW0")}));
    EXPECT_EQ(0, plc().callCount(KOVSim::Op::CreateSubscription));
    EXPECT_EQ(0, db()->getActiveCount());
    EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load());
    EXPECT_EQ(live, KOVSim::liveObjectCount());
}

// A rate of 0 means 100 ms; the second record's rate (1 ms) plays no part.
TEST_F(SubscriptionCmdTest, OnlyTheFirstRecordsRateCountsAndZeroMeansAHundredMilliseconds)
{
    QSharedPointer<RecordingClient> client;
    ASSERT_EQ(0, start(62, {spec("Fast.n", 0), spec("Data5.d4", 1)}, &client));
    ASSERT_TRUE(client->waitForCount(4));
    const std::vector<Note> notes = client->notes();
    for (size_t i = 1; i < notes.size(); ++i)
        EXPECT_GE(notes[i].when - notes[i - 1].when, std::chrono::milliseconds(95)) << "notification " << i;
}

TEST_F(SubscriptionCmdTest, OnlyTheFirstRecordsTargetIsConnected)
{
    KOVSim::dropSession(session());
    ASSERT_FALSE(base()->isOnline());
    Specs unknownFirst{RyKovVarDataChangeSubscribeSpecType(QStringLiteral("NOSUCHTARGET"),
                                                           QStringLiteral("Data5.d4"), 0, 10),
                       spec("Data5.w0")};
    EXPECT_EQ(kNotConnected, start(63, unknownFirst));
    EXPECT_FALSE(base()->isOnline());
    Specs knownFirst{spec("Data5.d4"),
                     RyKovVarDataChangeSubscribeSpecType(QStringLiteral("NOSUCHTARGET"),
                                                         QStringLiteral("Data5.w0"), 0, 10)};
    EXPECT_EQ(0, start(64, knownFirst));
    EXPECT_TRUE(base()->isOnline());
}

TEST_F(SubscriptionCmdTest, ThePseudoVariableIsRegisteredAlsoWithoutAConnection)
{
    disconnect();
    Specs specs{spec("RY_KOVP_PLC_CONNECT_STATE"), spec("Data5.d4")};
    EXPECT_EQ(0, start(65, specs));
    EXPECT_TRUE(db()->isPseudoSubscriptionSet());
    EXPECT_EQ(65, db()->getPseudoClient()->getSvcRequestId());
    EXPECT_EQ(1, db()->getActiveCount()); // the fixture's stop takes it out again

    // In another case it is an ordinary variable: not connected, and once
    // connected not resolvable.
    EXPECT_EQ(kNotConnected, start(66, {spec("ry_kovp_plc_connect_state")}));
    plc().setRefuseConnects(false);
    EXPECT_EQ(kGeneric, start(67, {spec("ry_kovp_plc_connect_state")}));
    EXPECT_EQ(1, db()->getActiveCount());
}

TEST_F(SubscriptionCmdTest, ARefusedDownloadLeavesNothingBehind)
{
    plc().setDownloadAnswer(5);
    const int live = KOVSim::liveObjectCount();
    EXPECT_EQ(kGeneric, start(68, {spec("Data5.d4"), spec("Data5.w0")}));
    EXPECT_EQ(0, db()->getActiveCount());
    EXPECT_EQ(0, db()->serviceCount());
    EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load()) << "freed at once: never called";
    EXPECT_EQ(live, KOVSim::liveObjectCount()) << "the library subscription is gone";
    RyKovVarQMutexLocker locker(db()->rSubObjMapRMutex(), QStringLiteral("test"));
    EXPECT_EQ(nullptr, db()->findSubscriptionObject(68));
}

TEST_F(SubscriptionCmdTest, AnEmptyRequestAnswersZeroAndConnectsNothing)
{
    KOVSim::dropSession(session());
    EXPECT_EQ(0, start(69, {}));
    EXPECT_FALSE(base()->isOnline());
    EXPECT_EQ(0, db()->getActiveCount());
    ids.clear();
}

TEST_F(SubscriptionCmdTest, ADamagedOrTruncatedRequestStartsNothing)
{
    const QByteArray good = payloadOf({spec("Data5.d4")});
    QByteArray oddText = good;
    oddText[7] = 0x03; // the target's byte length made odd
    struct Case
    {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"count only half", good.left(2)},
        {"truncated record", good.left(good.size() - 1)},
        {"count beyond the bytes", QByteArray::fromHex("00000002") + good.mid(4)},
        {"huge count", QByteArray::fromHex("FFFFFFFF") + good.mid(4)},
        {"text longer than the payload", QByteArray::fromHex("000000017FFFFFF0")},
        {"odd text length", oddText},
    };
    plc().resetCallCounts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RyKovVarSvcSubscriptionCmd cmd(common.get());
        EXPECT_EQ(-1, cmd.startDataSubscribe(c.bytes, 0, RecordingClient::make(70)));
    }
    EXPECT_EQ(0, plc().callCount(KOVSim::Op::CreateSubscription));
    EXPECT_EQ(0, db()->getActiveCount());
    RyKovVarSvcSubscriptionCmd cmd(common.get());
    EXPECT_EQ(-1, cmd.startDataSubscribe(good, 0, QSharedPointer<RyKovVarCallBackObj>()))
        << "no callback object";
    RyKovVarSvcSubscriptionCmd none;
    EXPECT_EQ(-1, none.startDataSubscribe(good, 0, RecordingClient::make(70))) << "no context";
    EXPECT_EQ(-1, none.stopDataSubscribe(70));
}

TEST_F(SubscriptionCmdTest, StopsOfUnknownRunningAndPendingSubscriptions)
{
    QSharedPointer<RecordingClient> running;
    ASSERT_EQ(0, start(71, {spec("Data5.d4")}, &running));
    ASSERT_TRUE(running->waitForCount(1));
    RyKovVarSvcSubscriptionCmd cmd(common.get());
    EXPECT_EQ(kNoSubscription, cmd.stopDataSubscribe(9999));
    EXPECT_EQ(1, db()->getActiveCount()) << "nothing deleted";

    plc().holdDownloadConfirmations(true);
    ASSERT_EQ(0, start(72, {spec("Data5.w0")}));
    EXPECT_EQ(0, cmd.stopDataSubscribe(72)) << "pending: deleted after its confirmation";
    EXPECT_EQ(kStopNotAllowed, cmd.stopDataSubscribe(72));
    EXPECT_EQ(2, db()->getActiveCount());
    plc().holdDownloadConfirmations(false);

    EXPECT_EQ(0, cmd.stopDataSubscribe(71));
    EXPECT_EQ(kNoSubscription, cmd.stopDataSubscribe(71));
    ASSERT_TRUE(subtest::waitForNoServices());
    EXPECT_EQ(0, db()->getActiveCount());
    ids.clear();
}

// ---------------------------------------------------------------------------
// Through the servants

class SubscriptionServants : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, svc.init()); }

    static RyKovVarCorbaBinarySeq toSeq(const QByteArray& bytes)
    {
        RyKovVarCorbaBinarySeq seq;
        RyKovVarCorbaConv::convertToCorbaSeq(bytes, seq);
        return seq;
    }
    CORBA::Long subscribe(CORBA::Long sinkId, CORBA::Long cmdId, const char* variable, CORBA::Long& requestId)
    {
        const QByteArray payload = payloadOf({RyKovVarDataChangeSubscribeSpecType(
            QStringLiteral("PLC1"), QString::fromUtf8(variable), 0, 10)});
        return svc.async()->allAsync(3, 0, toSeq(payload), cmdId, requestId, sinkId);
    }
    CORBA::Long stop(CORBA::Long requestId, CORBA::Long cmdId)
    {
        CORBA::Long streamCode = 0;
        RyKovVarCorbaBinarySeq_var out;
        return svc.sync()->allSync(4, 0, RyKovVarCorbaBinarySeq(), streamCode, out, cmdId, requestId);
    }
    RyKovVarCallBackAdmin* admin() { return servicetest::Access::admin(svc.service()); }
    // The sink's id from registerClient; a refusal fails the test here and
    // leaves 0, which no later call takes.
    CORBA::Long registered(rykovvartest::TestSink& sink)
    {
        RyKovVarISvcAsyncSink_var ref = sink.reference();
        CORBA::Long id = 0;
        EXPECT_EQ(0, svc.sync()->registerClient(ref.in(), id));
        return id;
    }

    servicetest::TestSettings settings;
    servicetest::ServiceUnderTest svc;
};

TEST_F(SubscriptionServants, AllAsyncStartsASubscriptionThatNotifiesTheSinkAndAllSyncStopsIt)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    CORBA::Long sinkId = 0;
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), sinkId));
    CORBA::Long requestId = 0;
    ASSERT_EQ(0, subscribe(sinkId, 5, "\"Line\".speed", requestId));
    EXPECT_GE(requestId, 10);
    ASSERT_TRUE(sink.waitForCount(1));
    const rykovvartest::TestSink::Notification n = sink.notifications()[0];
    EXPECT_EQ(1, n.cmdState);
    EXPECT_EQ(3, n.funcNo);
    EXPECT_EQ(5, n.streamCode);
    EXPECT_EQ(5, n.cmdId);
    subtest::Results results;
    QDataStream in(n.data);
    in.setVersion(RyKovVarStreamVersion);
    in >> results;
    ASSERT_EQ(1, results.size());
    EXPECT_EQ(0, results[0].retVal);
    EXPECT_TRUE(results[0].updated);
    EXPECT_EQ(1, admin()->requestCount());

    EXPECT_EQ(0, stop(requestId, 5));
    EXPECT_EQ(0, admin()->requestCount());
    EXPECT_EQ(-1, stop(requestId, 5)) << "stopped already";
    ASSERT_TRUE(subtest::waitForNoServices());
    EXPECT_EQ(0, servicetest::Access::functions(svc.service())->getSubscriptionDB()->getActiveCount());
}

TEST_F(SubscriptionServants, UnregisterClientStopsEverySubscriptionOfItsSink)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    CORBA::Long sinkId = 0, otherId = 0;
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), sinkId));
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), otherId));
    CORBA::Long a = 0, b = 0, c = 0;
    ASSERT_EQ(0, subscribe(sinkId, 1, "\"Line\".speed", a));
    ASSERT_EQ(0, subscribe(sinkId, 2, "\"Line\".total", b));
    ASSERT_EQ(0, subscribe(otherId, 3, "\"Line\".speed", c));
    RyKovVarSubscriptionDB* db = servicetest::Access::functions(svc.service())->getSubscriptionDB();
    ASSERT_EQ(3, db->getActiveCount());
    ASSERT_TRUE(sink.waitForCount(3)) << "all three confirmed and running";

    EXPECT_EQ(0, svc.sync()->unregisterClient(sinkId));
    EXPECT_EQ(1, db->getActiveCount());
    EXPECT_EQ(1, admin()->requestCount());
    ASSERT_EQ(0, stop(c, 3));
    ASSERT_TRUE(subtest::waitForNoServices());
    EXPECT_EQ(0, db->getActiveCount());
}

// Its notifications fail; once they have failed for the failure period its
// sink and its request are gone, and the other client goes on.
TEST_F(SubscriptionServants, AClientThatIsGoneLosesItsSubscriptionAndTheOthersGoOn)
{
    admin()->setDeliveryFailurePeriod(std::chrono::milliseconds(300));
    rykovvartest::TestSink gone, alive;
    const CORBA::Long goneId = registered(gone), aliveId = registered(alive);
    CORBA::Long a = 0, b = 0;
    ASSERT_EQ(0, subscribe(goneId, 1, "\"Line\".cycles", a)); // changes every 500 ms
    ASSERT_EQ(0, subscribe(aliveId, 2, "\"Line\".cycles", b));
    ASSERT_TRUE(gone.waitForCount(1));
    gone.deactivate();

    RyKovVarSubscriptionDB* db = servicetest::Access::functions(svc.service())->getSubscriptionDB();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto requests = [&] {
        RyKovVarQMutexLocker locker(admin()->rCBObjMapRMutex(), QStringLiteral("test"));
        return admin()->requestCount();
    };
    while ((requests() != 1 || db->getActiveCount() != 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, requests());
    EXPECT_EQ(1, db->getActiveCount());
    const size_t before = alive.count();
    EXPECT_TRUE(alive.waitForCount(before + 2)) << "the other client goes on";
    EXPECT_EQ(-1, stop(a, 1)) << "ended already";
    EXPECT_EQ(0, stop(b, 2));
}

// A client stuck in its sink (a debugger, a hung GUI thread) neither stops
// the library's callback thread nor the other clients' notifications, and
// gets its own, in order, once it takes them again.
TEST_F(SubscriptionServants, AClientStuckInItsSinkHoldsUpNoOtherClient)
{
    rykovvartest::TestSink stuck, live;
    const CORBA::Long stuckId = registered(stuck), liveId = registered(live);
    stuck.hold();
    CORBA::Long a = 0, b = 0;
    ASSERT_EQ(0, subscribe(stuckId, 1, "\"Line\".cycles", a)); // changes every 500 ms
    ASSERT_TRUE(stuck.waitUntilCallHeld());
    ASSERT_EQ(0, subscribe(liveId, 2, "\"Line\".cycles", b));
    EXPECT_TRUE(live.waitForCount(4)) << "the other client's notifications stopped";

    stuck.release();
    ASSERT_TRUE(stuck.waitForCount(4)) << "what waited for the stuck client reaches it";
    const std::vector<rykovvartest::TestSink::Notification> got = stuck.notifications();
    for (const auto& n : got) {
        EXPECT_EQ(1, n.cmdState);
        EXPECT_EQ(1, n.cmdId);
    }
    EXPECT_EQ(0, stop(a, 1));
    EXPECT_EQ(0, stop(b, 2));
}

// The stop of a request whose PLC state subscription a later client has
// taken over ends the request with 0, like the stop of the current one.
TEST_F(SubscriptionServants, TheStopOfAReplacedPlcStateRequestEndsItWithZero)
{
    rykovvartest::TestSink first, second;
    const CORBA::Long firstSink = registered(first), secondSink = registered(second);
    CORBA::Long a = 0, b = 0;
    ASSERT_EQ(0, subscribe(firstSink, 1, "RY_KOVP_PLC_CONNECT_STATE", a));
    ASSERT_EQ(0, subscribe(secondSink, 2, "RY_KOVP_PLC_CONNECT_STATE", b));
    RyKovVarSubscriptionDB* db = servicetest::Access::functions(svc.service())->getSubscriptionDB();
    EXPECT_EQ(1, db->getActiveCount());
    EXPECT_EQ(2, admin()->requestCount());

    EXPECT_EQ(0, stop(a, 1));
    EXPECT_EQ(1, admin()->requestCount());
    EXPECT_EQ(-1, stop(a, 1)) << "stopped already";
    EXPECT_EQ(b, db->getPseudoSvcRequestId());
    EXPECT_EQ(0, stop(b, 2));
    EXPECT_EQ(0, admin()->requestCount());
    EXPECT_EQ(0, db->getActiveCount());
}

// The request's id stays taken until its subscription is stopped: with every
// other id of the range taken, a request that comes while the library deletes
// the subscription gets none, and the stop cannot reach a subscription of a
// new request under that id.
TEST_F(SubscriptionServants, TheStoppedRequestsIdIsFreedOnlyAfterTheStop)
{
    rykovvartest::TestSink sink;
    const CORBA::Long sinkId = registered(sink);
    CORBA::Long requestId = 0;
    ASSERT_EQ(0, subscribe(sinkId, 5, "\"Line\".speed", requestId));
    ASSERT_TRUE(sink.waitForCount(1));

    std::vector<QSharedPointer<RyKovVarCallBackObj>> fillers;
    auto addRequest = [&](int& id) {
        auto obj = RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(sinkId, 9, 3, admin());
        const int r = admin()->checkSinkAndInsertItem(sinkId, 9, obj, id);
        if (r == 0)
            fillers.push_back(obj);
        return r;
    };
    int filled = 0;
    while (addRequest(filled) == 0) {
    }
    ASSERT_EQ(RyKovVarCallBackAdmin::LAST_REQUEST_ID - RyKovVarCallBackAdmin::FIRST_REQUEST_ID + 1,
              admin()->requestCount());

    int during = 0;
    int duringResult = 0;
    bool hooked = false;
    settings.plc()->setCallHook(KOVSim::Op::DeleteSubscription, [&](int) {
        if (!hooked) {
            hooked = true;
            duringResult = addRequest(during);
        }
    });
    EXPECT_EQ(0, stop(requestId, 5));
    settings.plc()->setCallHook(KOVSim::Op::DeleteSubscription, {});
    ASSERT_TRUE(hooked);
    EXPECT_EQ(-1, duringResult) << "the registry was full while the stop ran, got id " << during;
    int after = 0;
    EXPECT_EQ(0, addRequest(after));
    EXPECT_EQ(requestId, after) << "free once the stop is over";

    {
        RyKovVarQMutexLocker locker(admin()->rCBObjMapRMutex(), QStringLiteral("test"));
        for (const QSharedPointer<RyKovVarCallBackObj>& obj : fillers)
            admin()->deleteItem(obj->getSvcRequestId(), 9);
    }
    EXPECT_EQ(0, admin()->requestCount());
    ASSERT_TRUE(subtest::waitForNoServices());
}

TEST_F(SubscriptionServants, TheServiceStopEndsRunningSubscriptions)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    CORBA::Long sinkId = 0;
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), sinkId));
    CORBA::Long a = 0;
    ASSERT_EQ(0, subscribe(sinkId, 1, "\"Line\".speed", a));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_EQ(0, svc.fini());
    EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load()) << "freed by the stop";
}

} // namespace
