// The PLC state reaction of the variable-access object against the simulated
// PLC: the clean-up state machine as one table of cases (clean-up state,
// report, what is still counted), the record pushed to the PLC state client,
// two equal reports, the PLC state subscription stopped, replaced and refused
// (the stop of a replaced one), the texts' state value, two down
// reports racing from READY, and a subscription whose download is pending
// when the PLC goes down. Browsing is off here; its start and stop with the
// PLC are in browsingcontrol_test.cpp.
//
// Threads: most reports are made on the test thread, as the communication
// base's thread would; the race makes two at once; the last test lets the
// base report from its own thread.
#include <gtest/gtest.h>

#include <QMetaType>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "rykovvarcallbackobj.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarstreamers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "rykovvarsvccmd.h"
#include "rytrc.h"
#include "simplc_fixture.h"
#include "subscriptiontestsupport.h"
#include "testhelpers.h"

using subtest::analysedItems;
using subtest::Note;
using subtest::RecordingClient;

namespace {

constexpr long kUp = 8;
constexpr long kStopped = 0x80000118L;
constexpr long kLost = 255;
constexpr long kOther = 4;

constexpr qint32 IDLE = DELETE_SUB_OBJ_STATE_IDLE;
constexpr qint32 READY = DELETE_SUB_OBJ_STATE_READY;
constexpr qint32 BUSY = DELETE_SUB_OBJ_STATE_BUSY;

const char* stateName(qint32 s)
{
    return s == IDLE ? "IDLE" : s == READY ? "READY" : s == BUSY ? "BUSY" : "?";
}

using rykovvartest::waitUntil;

// The service's traces collected while it lives; quiet again afterwards, as
// the fixture keeps the service's module.
struct AllTraces : rykovvartest::AllTraces
{
    AllTraces() : rykovvartest::AllTraces(Afterwards::Quiet) {}
};

int finalNotes(const RecordingClient& client)
{
    int n = 0;
    for (const Note& note : client.notes())
        n += note.state == 2 ? 1 : 0;
    return n;
}

class PlcStateReaction : public SimPlcTest
{
protected:
    QByteArray extraSettings() const override
    {
        return "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n";
    }

    // The stops of a stopped PLC trace their failures: quiet unless a test
    // collects the traces.
    void SetUp() override
    {
        RyTrc::setModuleConfig("RyKovVarService", 0u);
        SimPlcTest::SetUp();
    }
    void TearDown() override
    {
        plc().holdDownloadConfirmations(false);
        for (int id = kFirstId; id < m_nextId; ++id) {
            if (functions().stopSubscription(id) != static_cast<qint32>(0x80000142u))
                functions().deleteSubscription(id);
        }
        EXPECT_TRUE(waitUntil([this] { return db()->getActiveCount() == 0; })) << db()->getActiveCount();
        EXPECT_TRUE(subtest::waitForNoServices());
        SimPlcTest::TearDown();
        RyTrc::clearModuleConfig("RyKovVarService");
    }

    RyKovVarSubscriptionDB* db() { return functions().getSubscriptionDB(); }

    // A running data subscription of one variable: its first notification has
    // come, so its download is confirmed.
    QSharedPointer<RecordingClient> startRunning()
    {
        QSharedPointer<RecordingClient> client = startPending();
        EXPECT_TRUE(client->waitForCount(1));
        return client;
    }
    QSharedPointer<RecordingClient> startPending()
    {
        auto client = RecordingClient::make(m_nextId++);
        QVector<ryKOVVarAccessData*> items = analysedItems(functions(), {QStringLiteral("Data5.d4")});
        const qint32 r = functions().startSubscription(items, client, 10);
        EXPECT_EQ(0, r);
        if (r != 0)
            qDeleteAll(items);
        return client;
    }
    QSharedPointer<RecordingClient> startPseudo()
    {
        auto client = RecordingClient::make(m_nextId++);
        EXPECT_EQ(0, functions().startPseudoSubscription(
                         QString::fromLatin1(ryKovVarFunctions::PLC_CONNECT_STATE_VAR), client));
        return client;
    }
    bool registered(int svcRequestId)
    {
        RyKovVarQMutexLocker locker(db()->rSubObjMapRMutex(), QStringLiteral("test"));
        return db()->findSubscriptionObject(svcRequestId) != nullptr;
    }
    void setCleanUpState(qint32 state)
    {
        ryKovVarFunctions& f = functions();
        ASSERT_TRUE(f.setDeleteSubscriptionObjState(f.getDeleteSubscriptionObjState(), state));
    }

    static constexpr int kFirstId = 10;
    int m_nextId = kFirstId;
};

// The value the PLC state client receives in its one result record.
struct Pushed
{
    QVariant value;
    bool wellFormed = false;
};

Pushed lastPush(const RecordingClient& client)
{
    const std::vector<Note> notes = client.notes();
    Pushed p;
    if (notes.empty())
        return p;
    const Note& n = notes.back();
    p.wellFormed = n.state == 1 && n.streamCode == 5 && n.decoded && n.results.size() == 1 &&
                   n.results[0].retVal == 0 && n.results[0].updated && n.results[0].typeCode == 0;
    if (!n.results.isEmpty())
        p.value = n.results[0].value;
    return p;
}

} // namespace

// ---------------------------------------------------------------------------
// The clean-up state machine

// Each case: the clean-up state before the report, the report, whether a
// running data subscription and the PLC state subscription are registered;
// then the state after it and whether the clean-up ran (the cache emptied,
// the data subscription's client told once that it ended, the subscription
// out of the database). BUSY ends as soon as nothing but the PLC state
// subscription is counted, with or without one, and a report of a PLC that is
// not down then goes on to READY, so that the next down report finds it.
TEST_F(PlcStateReaction, TransitionsOfTheCleanUpStateByReportAndWhatIsCounted)
{
    const struct Case
    {
        qint32 from;
        long report;
        bool data;
        bool pseudo;
        qint32 to;
        bool cleanUp;
    } cases[] = {
        {IDLE, kUp, true, true, READY, false},      {IDLE, kOther, true, false, READY, false},
        {IDLE, 0, true, true, READY, false}, // the state held at start counts as not down
        {IDLE, kStopped, true, true, IDLE, false},  {IDLE, kLost, true, false, IDLE, false},
        {READY, kUp, true, true, READY, false},     {READY, kOther, true, false, READY, false},
        {READY, kStopped, true, true, BUSY, true},  {READY, kLost, true, false, BUSY, true},
        {READY, kStopped, false, true, BUSY, true}, {BUSY, kUp, true, true, BUSY, false},
        {BUSY, kStopped, true, false, BUSY, false}, {BUSY, kLost, true, true, BUSY, false},
        {BUSY, kUp, false, true, READY, false},     {BUSY, kOther, false, false, READY, false},
        {BUSY, kStopped, false, true, IDLE, false}, {BUSY, kLost, false, false, IDLE, false},
    };
    ryKovVarFunctions& f = functions();
    ryKOVVarConnectIdCache* cache = f.getConnectIdCache();
    ASSERT_NE(nullptr, cache);
    ASSERT_FALSE(f.isBrowsingOn());
    int pseudoId = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << stateName(c.from) << " report 0x" << std::hex << c.report
                                        << (c.data ? " with" : " without") << " data subscription,"
                                        << (c.pseudo ? " with" : " without") << " PLC state subscription");
        setCleanUpState(IDLE); // BUSY would refuse the start
        QSharedPointer<RecordingClient> data;
        int dataId = -1;
        if (c.data) {
            dataId = m_nextId;
            data = startRunning();
        }
        QSharedPointer<RecordingClient> pseudo;
        if (c.pseudo) {
            pseudoId = m_nextId;
            pseudo = startPseudo();
        } else if (pseudoId != -1) {
            EXPECT_EQ(0, f.stopSubscription(pseudoId));
            pseudoId = -1;
        }
        ASSERT_EQ((c.data ? 1 : 0) + (c.pseudo ? 1 : 0), db()->getActiveCount());
        ASSERT_TRUE(cache->isAddressInCache(QStringLiteral("Data5.d4")) || !c.data);
        setCleanUpState(c.from);

        f.onPLCStateNotify(c.report);

        EXPECT_STREQ(stateName(c.to), stateName(f.getDeleteSubscriptionObjState()));
        if (c.pseudo) {
            EXPECT_EQ(1u, pseudo->count()) << "every report is pushed";
            EXPECT_TRUE(registered(pseudoId)) << "the clean-up leaves the PLC state subscription";
        }
        if (c.data) {
            EXPECT_EQ(c.cleanUp ? 1 : 0, finalNotes(*data));
            EXPECT_EQ(!c.cleanUp, registered(dataId));
            EXPECT_EQ(!c.cleanUp, cache->isAddressInCache(QStringLiteral("Data5.d4")))
                << "the clean-up empties the cache";
            if (!c.cleanUp) {
                EXPECT_EQ(0, f.stopSubscription(dataId));
                EXPECT_EQ(0, f.deleteSubscription(dataId));
            }
        }
        EXPECT_EQ(c.pseudo ? 1 : 0, db()->getActiveCount());
    }
}

// The clean-up state is only ever changed by exchange: a down report after a
// report of a PLC that was not down ends everything once; a report that finds
// the clean-up over returns to READY; the next down report ends the
// subscriptions started meanwhile, with no report between.
TEST_F(PlcStateReaction, AQuickStopAfterAStartEndsTheSubscriptionsStartedMeanwhile)
{
    ryKovVarFunctions& f = functions();
    f.onPLCStateNotify(kUp);
    QSharedPointer<RecordingClient> first = startRunning();
    f.onPLCStateNotify(kStopped);
    EXPECT_EQ(1, finalNotes(*first));
    ASSERT_EQ(BUSY, f.getDeleteSubscriptionObjState());
    QVector<ryKOVVarAccessData*> refused = analysedItems(f, {QStringLiteral("Data5.d4")});
    EXPECT_EQ(static_cast<qint32>(0x800007FFu), f.startSubscription(refused, RecordingClient::make(99), 10))
        << "refused while BUSY";
    qDeleteAll(refused);

    f.onPLCStateNotify(kUp);
    ASSERT_EQ(READY, f.getDeleteSubscriptionObjState());
    QSharedPointer<RecordingClient> second = startRunning();
    f.onPLCStateNotify(kLost);
    EXPECT_EQ(1, finalNotes(*second));
    EXPECT_EQ(1, finalNotes(*first)) << "told once";
    EXPECT_EQ(0, db()->getActiveCount());
}

// ---------------------------------------------------------------------------
// The push to the PLC state client

TEST_F(PlcStateReaction, ThePushedRecordHoldsMinusOneForADownPlcAndTheStateOtherwise)
{
    const struct
    {
        long report;
        int type;
        qint64 value;
    } cases[] = {
        {kUp, QMetaType::LongLong, 8},
        {kStopped, QMetaType::Int, -1},
        {kLost, QMetaType::Int, -1},
        {0, QMetaType::LongLong, 0},
        {kOther, QMetaType::LongLong, 4},
        {0x7FFFFFFFL, QMetaType::LongLong, 0x7FFFFFFF},
        {static_cast<long>(static_cast<qint32>(0x80000117u)), QMetaType::LongLong,
         static_cast<qint32>(0x80000117u)},
    };
    QSharedPointer<RecordingClient> pseudo = startPseudo();
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "report 0x" << std::hex << c.report);
        functions().onPLCStateNotify(c.report);
        ASSERT_EQ(++count, pseudo->count());
        const Pushed p = lastPush(*pseudo);
        EXPECT_TRUE(p.wellFormed);
        EXPECT_EQ(c.type, p.value.typeId());
        EXPECT_EQ(c.value, p.value.toLongLong());
    }
}

// The bytes a client decodes: one record, stream version 12, big-endian.
TEST_F(PlcStateReaction, ThePushedBytesAreOneStreamedResultRecord)
{
    struct Bytes : RyKovVarCallBackObj
    {
        Bytes() : RyKovVarCallBackObj(1, 1, FUNC_NO_SUBSCRIBE, nullptr) {}
        long onNotify(long, long, const QByteArray* payload) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            got = payload != nullptr ? *payload : QByteArray("none");
            return 0;
        }
        std::mutex mutex;
        QByteArray got;
    };
    QSharedPointer<Bytes> client(new Bytes);
    client->setSvcRequestId(m_nextId++);
    ASSERT_EQ(0, functions().startPseudoSubscription(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE"), client));
    functions().onPLCStateNotify(kUp);
    // count 1; variant of type qlonglong (4), not null, 8; retVal 0;
    // updated true; typeCode 0
    const QByteArray up = QByteArray::fromHex("00000001"
                                              "00000004"
                                              "00"
                                              "0000000000000008"
                                              "00000000"
                                              "00000001"
                                              "00000000");
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        EXPECT_EQ(up.toHex().toStdString(), client->got.toHex().toStdString());
    }
    functions().onPLCStateNotify(kLost);
    // variant of type int (2), -1
    const QByteArray down = QByteArray::fromHex("00000001"
                                                "00000002"
                                                "00"
                                                "ffffffff"
                                                "00000000"
                                                "00000001"
                                                "00000000");
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_EQ(down.toHex().toStdString(), client->got.toHex().toStdString());
}

TEST_F(PlcStateReaction, TwoEqualReportsArePushedTwiceAndChangeNothingElse)
{
    AllTraces traces;
    ryKovVarFunctions& f = functions();
    QSharedPointer<RecordingClient> pseudo = startPseudo();
    f.onPLCStateNotify(kUp);
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(2u, pseudo->count());
    EXPECT_EQ(READY, f.getDeleteSubscriptionObjState());
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): PLC comes up, browsing "
                              "not active",
                              0x00008001));
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify -> PLCState = 8 "
                              "setDeleteSubscriptionObjState IDLE -> READY",
                              0x01000000));

    QSharedPointer<RecordingClient> data = startRunning();
    f.onPLCStateNotify(kStopped);
    f.onPLCStateNotify(kStopped);
    EXPECT_EQ(4u, pseudo->count());
    EXPECT_EQ(1, finalNotes(*data)) << "one clean-up";
    EXPECT_EQ(1,
              traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): PLC goes down, browsing "
                           "not active",
                           0x00008001));
    EXPECT_EQ(IDLE, f.getDeleteSubscriptionObjState()) << "the second found the clean-up over";
    EXPECT_EQ(0, f.getBrowsingJobCount());
}

// The base hands a stopped PLC's 0x80000118 in a long, zero-extended: the
// texts show the state as the signed 32-bit number it is, never 2147483928.
TEST_F(PlcStateReaction, TracesPrintTheStateAsItsSigned32BitValue)
{
    AllTraces traces;
    ryKovVarFunctions& f = functions();
    f.onPLCStateNotify(kStopped);
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify -> PLCState = -2147483368 "
                              "m_nDeleteSubscriptionObjState = 0 Size = 0",
                              0x01000000));
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify -> PLCState = -2147483368 "
                              "DELETE_SUB_OBJ_STATE_IDLE nothing to do - not Connected",
                              0x01000000));
    f.onPLCStateNotify(kUp);
    f.onPLCStateNotify(kStopped);
    f.onPLCStateNotify(kStopped);
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify -> PLCState = -2147483368 "
                              "setDeleteSubscriptionObjState BUSY -> IDLE succeed",
                              0x01000000));
    int unsignedForm = 0;
    for (const RyTrcEntry& e : traces.capture.entries())
        unsignedForm += e.text.find("2147483928") != std::string::npos ? 1 : 0;
    EXPECT_EQ(0, unsignedForm);
}

TEST_F(PlcStateReaction, WithoutAPlcStateClientTheReactionGoesOn)
{
    AllTraces traces;
    ryKovVarFunctions& f = functions();
    f.onPLCStateNotify(kUp);
    int missing = 0;
    for (const RyTrcEntry& e : traces.capture.entries()) {
        if (e.text.rfind("ryKovVarFunctions::onPLCStateNotify missing precondition: m_pmybase ", 0) == 0 &&
            e.level == 0 && e.classes == 0x400)
            ++missing;
    }
    EXPECT_EQ(1, missing) << "nobody ever held the PLC state subscription";
    EXPECT_EQ(READY, f.getDeleteSubscriptionObjState());
    QSharedPointer<RecordingClient> pseudo = startPseudo();
    ASSERT_EQ(0, f.stopSubscription(pseudo->getSvcRequestId()));
    f.onPLCStateNotify(kStopped);
    EXPECT_EQ(1,
              traces.count("ryKovVarFunctions::onPLCStateNotify has no client to notify with new PLC-State",
                           0x21000001));
    EXPECT_EQ(0u, pseudo->count());
    EXPECT_EQ(BUSY, f.getDeleteSubscriptionObjState());
}

// ---------------------------------------------------------------------------
// The PLC state subscription

// A second start replaces the first, whose object leaves the database at
// once; a stop takes the current one out and nobody receives the PLC states
// any more; the counter never keeps a PLC state subscription that is gone.
TEST_F(PlcStateReaction, APlcStateSubscriptionStoppedOrReplacedLeavesTheDatabaseAtOnce)
{
    ryKovVarFunctions& f = functions();
    QSharedPointer<RecordingClient> first = startPseudo();
    const int firstId = first->getSvcRequestId();
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(1u, first->count());

    QSharedPointer<RecordingClient> second = startPseudo();
    const int secondId = second->getSvcRequestId();
    EXPECT_FALSE(registered(firstId));
    EXPECT_TRUE(registered(secondId));
    EXPECT_EQ(1, db()->getActiveCount());
    EXPECT_EQ(secondId, db()->getPseudoSvcRequestId());
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(1u, first->count()) << "the replaced client hears nothing more";
    EXPECT_EQ(0, finalNotes(*first)) << "and is not told that it was replaced";
    EXPECT_EQ(1u, second->count());

    EXPECT_EQ(0, f.stopSubscription(firstId)) << "the replaced one is stopped like the current one";
    EXPECT_EQ(second, db()->getPseudoClient()) << "and its stop leaves the current one";
    EXPECT_EQ(static_cast<qint32>(0x80000142u), f.stopSubscription(firstId)) << "stopped already";

    EXPECT_EQ(0, f.stopSubscription(secondId));
    EXPECT_FALSE(registered(secondId));
    EXPECT_EQ(0, db()->getActiveCount());
    EXPECT_TRUE(db()->getPseudoClient().isNull());
    EXPECT_EQ(-1, db()->getPseudoSvcRequestId());
    EXPECT_EQ(-1, f.deleteSubscription(secondId));
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(1u, second->count());

    // With none left, a clean-up ends and new subscriptions are taken again.
    f.onPLCStateNotify(kStopped);
    ASSERT_EQ(BUSY, f.getDeleteSubscriptionObjState());
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(READY, f.getDeleteSubscriptionObjState());
    startRunning();
}

// Of the ids without a registered object only that of a replaced PLC state
// request, while its client lives with it, answers its stop with 0, once;
// one that a new request has taken since is that request's.
TEST_F(PlcStateReaction, OnlyTheStopOfAReplacedPlcStateRequestFindsNothingAndAnswersZero)
{
    constexpr qint32 kNone = static_cast<qint32>(0x80000142u);
    ryKovVarFunctions& f = functions();
    EXPECT_EQ(kNone, f.stopSubscription(9999)) << "an id never used";

    QSharedPointer<RecordingClient> gone = startPseudo();
    const int goneId = gone->getSvcRequestId();
    QSharedPointer<RecordingClient> replaced = startPseudo();
    const int replacedId = replaced->getSvcRequestId();
    QSharedPointer<RecordingClient> taken = startPseudo();
    const int takenId = taken->getSvcRequestId();
    QSharedPointer<RecordingClient> current = startPseudo();
    gone.reset(); // its request left the registry without a stop
    EXPECT_EQ(kNone, f.stopSubscription(goneId));

    EXPECT_EQ(0, f.stopSubscription(replacedId));
    EXPECT_EQ(kNone, f.stopSubscription(replacedId)) << "once";

    // Its id handed out again to a data subscription: the stop ends that one,
    // and the next finds nothing.
    auto data = RecordingClient::make(takenId);
    QVector<ryKOVVarAccessData*> items = analysedItems(f, {QStringLiteral("Data5.d4")});
    ASSERT_EQ(0, f.startSubscription(items, data, 10));
    ASSERT_TRUE(data->waitForCount(1));
    EXPECT_EQ(0, f.stopSubscription(takenId));
    EXPECT_EQ(0, f.deleteSubscription(takenId));
    EXPECT_FALSE(registered(takenId));
    EXPECT_EQ(kNone, f.stopSubscription(takenId));

    EXPECT_EQ(current, db()->getPseudoClient());
    EXPECT_EQ(1, db()->getActiveCount());
}

// A PLC state start whose id is still held by a data subscription that waits
// for its confirmation (a stopped one, whose request left the registry) is
// refused: the holder keeps the PLC states, registered and counted.
TEST_F(PlcStateReaction, ARefusedPlcStateStartLeavesTheHolderAsItWas)
{
    ryKovVarFunctions& f = functions();
    QSharedPointer<RecordingClient> holder = startPseudo();
    const int holderId = holder->getSvcRequestId();
    plc().holdDownloadConfirmations(true);
    QSharedPointer<RecordingClient> pending = startPending();
    const int pendingId = pending->getSvcRequestId();
    ASSERT_EQ(0, f.stopSubscription(pendingId)) << "deleted after its confirmation";
    ASSERT_TRUE(registered(pendingId));

    auto refused = RecordingClient::make(pendingId);
    EXPECT_EQ(
        static_cast<qint32>(0x800007FFu),
        f.startPseudoSubscription(QString::fromLatin1(ryKovVarFunctions::PLC_CONNECT_STATE_VAR), refused));
    EXPECT_EQ(holder, db()->getPseudoClient());
    EXPECT_EQ(holderId, db()->getPseudoSvcRequestId());
    EXPECT_TRUE(registered(holderId));
    EXPECT_EQ(2, db()->getActiveCount());
    f.onPLCStateNotify(kUp);
    EXPECT_EQ(1u, holder->count());
    EXPECT_EQ(0u, refused->count());

    plc().holdDownloadConfirmations(false);
    EXPECT_TRUE(waitUntil([&] { return !registered(pendingId); }));
    EXPECT_EQ(1, db()->getActiveCount());
    EXPECT_EQ(0, f.stopSubscription(holderId));
    EXPECT_EQ(0, db()->getActiveCount());
}

// Through the subscription commands, as a client stops its request.
TEST_F(PlcStateReaction, TheStopCommandEndsThePlcStateSubscription)
{
    RyKovVarSvcCommon common(&functions());
    auto client = RecordingClient::make(40);
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(RyKovVarStreamVersion);
        out << QVector<RyKovVarDataChangeSubscribeSpecType>{RyKovVarDataChangeSubscribeSpecType(
            sim().connectionName(), QStringLiteral("RY_KOVP_PLC_CONNECT_STATE"), 0, 0)};
    }
    RyKovVarSvcSubscriptionCmd cmd(&common);
    ASSERT_EQ(0, cmd.startDataSubscribe(payload, 0, client));
    EXPECT_EQ(1, db()->getActiveCount());
    functions().onPLCStateNotify(kUp);
    EXPECT_EQ(1u, client->count());
    client->setInvalid();
    EXPECT_EQ(0, cmd.stopDataSubscribe(40));
    EXPECT_EQ(0, db()->getActiveCount());
    EXPECT_TRUE(db()->getPseudoClient().isNull());
}

// ---------------------------------------------------------------------------
// Two down reports at once

namespace {

// The PLC state client of the race: while armed, each report spins inside its
// push until the other has come too, so that both leave it together and go
// on to the clean-up state machine at the same moment.
class MeetingClient : public RyKovVarCallBackObj
{
public:
    MeetingClient() : RyKovVarCallBackObj(1, 1, FUNC_NO_SUBSCRIBE, nullptr) {}
    long onNotify(long, long, const QByteArray*) override
    {
        if (m_armed.load()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            ++m_arrived;
            while (m_arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            }
        }
        return 0;
    }
    void arm()
    {
        m_arrived = 0;
        m_armed = true;
    }
    void disarm() { m_armed = false; }

private:
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_arrived{0};
};

} // namespace

TEST_F(PlcStateReaction, OfTwoDownReportsRacingFromReadyExactlyOneCleansUp)
{
    constexpr int kRounds = 60;
    AllTraces traces;
    // Only the clean-up state machine's texts: nothing else to write between
    // the push and the exchange.
    RyTrc::setModuleConfig("RyKovVarService", 0x01000000u);
    ryKovVarFunctions& f = functions();
    QSharedPointer<MeetingClient> pseudo(new MeetingClient);
    pseudo->setSvcRequestId(m_nextId++);
    ASSERT_EQ(0, f.startPseudoSubscription(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE"), pseudo));
    f.onPLCStateNotify(kUp);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(READY, f.getDeleteSubscriptionObjState());
        QSharedPointer<RecordingClient> a = startRunning();
        QSharedPointer<RecordingClient> b = startRunning();
        pseudo->arm();
        std::thread stopped([&] { f.onPLCStateNotify(kStopped); });
        std::thread lost([&] { f.onPLCStateNotify(kLost); });
        stopped.join();
        lost.join();
        pseudo->disarm();
        EXPECT_EQ(1, finalNotes(*a));
        EXPECT_EQ(1, finalNotes(*b));
        EXPECT_EQ(1, db()->getActiveCount());
        EXPECT_EQ(BUSY, f.getDeleteSubscriptionObjState());
        f.onPLCStateNotify(kUp);
    }
    EXPECT_EQ(kRounds, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify "
                                    "setDeleteSubscriptionObjState READY -> BUSY succeed ",
                                    0x01000000));
    RecordProperty(
        "lostTheExchange",
        traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify setDeleteSubscriptionObjState "
                     "READY -> BUSY is already BUSY",
                     0x01000000));
}

// ---------------------------------------------------------------------------
// A download still pending when the PLC goes down

// The clean-up's stop marks it for deletion; no confirmation will come, but
// the library's last callback does (with the PLC stopped, and with the
// session lost): the subscription leaves the database with its callback
// service, the counter comes back and BUSY ends with the next report.
TEST_F(PlcStateReaction, ADownloadPendingWhenThePlcGoesDownLeavesWithItsService)
{
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "session lost" : "PLC stopped");
        ryKovVarFunctions& f = functions();
        base()->registerToPLCState(&f);
        ASSERT_TRUE(waitUntil([&] { return f.getDeleteSubscriptionObjState() == READY; }));

        plc().holdDownloadConfirmations(true);
        QSharedPointer<RecordingClient> pending = startPending();
        const int pendingId = pending->getSvcRequestId();
        ASSERT_EQ(1, db()->getActiveCount());
        if (lose)
            plc().dropSessions();
        else
            plc().stop();
        ASSERT_TRUE(pending->waitForCount(1));
        EXPECT_EQ(1, finalNotes(*pending));
        EXPECT_TRUE(waitUntil([&] { return !registered(pendingId); }));
        EXPECT_EQ(0, db()->getActiveCount());
        EXPECT_TRUE(subtest::waitForNoServices());
        plc().holdDownloadConfirmations(false);

        // Up again: the next report ends BUSY, and subscriptions run again.
        if (lose) {
            RyKovVarSvcCommon common(&f);
            ASSERT_EQ(0, common.EnsureOnline(sim().connectionName()));
        } else {
            plc().start();
        }
        ASSERT_TRUE(waitUntil([&] { return f.getDeleteSubscriptionObjState() == READY; }));
        QSharedPointer<RecordingClient> again = startRunning();
        EXPECT_EQ(1, again->notes()[0].state);
        EXPECT_EQ(0, f.stopSubscription(again->getSvcRequestId()));
        EXPECT_EQ(0, f.deleteSubscription(again->getSvcRequestId()));
        base()->unregisterToPLCState(&f);
    }
}
