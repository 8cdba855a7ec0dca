// A thousand PLC outages in one process, as the communication base reports
// them: each round starts subscriptions, lets one client end its own, leaves
// one download pending, stops the simulated PLC, and starts it again. Every
// subscription still registered at the stop gets exactly one final
// notification, the one its client ended gets none, the PLC state client
// hears -1 on every stop and 8 on every start, new subscriptions are taken
// after each start, and at the end the counter and the clean-up state are
// where they began and every callback service is freed. The sanitizer builds
// add: no leak, no race, no lock-order inversion; a deadlock shows as the
// test's timeout.
//
// Threads: the test thread starts and stops subscriptions and the PLC; the
// base reports on its own thread; confirmations and notices come on the
// session's callback thread, deletions on the worker and timer threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "rykovvarfunctions.h"
#include "rykovvarsubscriptiondb.h"
#include "rytrc.h"
#include "simplc_fixture.h"
#include "subscriptiontestsupport.h"
#include "testhelpers.h"

using subtest::analysedItems;
using subtest::Note;
using subtest::RecordingClient;

namespace {

constexpr int kRounds = 1000;

// A fine poll: a thousand rounds wait for the clean-up each.
bool waitUntil(const std::function<bool()>& done)
{
    return rykovvartest::waitUntil(done, std::chrono::seconds(60), std::chrono::microseconds(200));
}

// The notification states a client has received, in order ("1 2").
std::string statesOf(const RecordingClient& client)
{
    std::string s;
    for (const Note& n : client.notes())
        s += (s.empty() ? "" : " ") + std::to_string(n.state);
    return s;
}

qint64 lastValue(const RecordingClient& client)
{
    const std::vector<Note> notes = client.notes();
    if (notes.empty() || notes.back().results.size() != 1)
        return 0;
    return notes.back().results[0].value.toLongLong();
}

class PlcOutages : public SimPlcTest
{
protected:
    QByteArray extraSettings() const override
    {
        return "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n";
    }
    // A stopped PLC makes every stop trace its failures.
    void SetUp() override
    {
        RyTrc::setModuleConfig("RyKovVarService", 0u);
        SimPlcTest::SetUp();
    }
    void TearDown() override
    {
        plc().holdDownloadConfirmations(false);
        SimPlcTest::TearDown();
        RyTrc::clearModuleConfig("RyKovVarService");
    }

    QSharedPointer<RecordingClient> start(bool waitForFirst)
    {
        auto client = RecordingClient::make(m_nextId++);
        QVector<ryKOVVarAccessData*> items = analysedItems(functions(), {QStringLiteral("Data5.d4")});
        const qint32 r = functions().startSubscription(items, client, 10);
        EXPECT_EQ(0, r) << "a subscription after the start";
        if (r != 0) {
            qDeleteAll(items);
        } else if (waitForFirst) {
            EXPECT_TRUE(client->waitForCount(1));
        }
        return client;
    }

    int m_nextId = 10;
};

} // namespace

TEST_F(PlcOutages, AThousandStopsAndStartsEndEverySubscriptionOnceAndLeaveNothingBehind)
{
    ryKovVarFunctions& f = functions();
    RyKovVarSubscriptionDB* db = f.getSubscriptionDB();
    const int liveAtStart = KOVSim::liveObjectCount();
    // Only the reports of the stops and starts: no repeats between them.
    base()->setStateRepeatInterval(0);
    auto pseudo = RecordingClient::make(m_nextId++);
    ASSERT_EQ(0, f.startPseudoSubscription(QStringLiteral("RY_KOVP_PLC_CONNECT_STATE"), pseudo));
    base()->registerToPLCState(&f);
    ASSERT_TRUE(pseudo->waitForCount(1)); // the running PLC, once registered
    ASSERT_TRUE(waitUntil([&] { return f.getDeleteSubscriptionObjState() == DELETE_SUB_OBJ_STATE_READY; }));
    const qint32 counterAtStart = db->getActiveCount();
    ASSERT_EQ(1, counterAtStart);

    size_t pushes = 1;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        QSharedPointer<RecordingClient> running = start(true);
        QSharedPointer<RecordingClient> alsoRunning = start(true);
        QSharedPointer<RecordingClient> endedByItsClient = start(true);
        endedByItsClient->setInvalid();
        ASSERT_EQ(0, f.stopSubscription(endedByItsClient->getSvcRequestId()));
        ASSERT_EQ(0, f.deleteSubscription(endedByItsClient->getSvcRequestId()));
        plc().holdDownloadConfirmations(true);
        QSharedPointer<RecordingClient> pending = start(false);

        plc().stop();
        ASSERT_TRUE(pseudo->waitForCount(++pushes));
        EXPECT_EQ(-1, lastValue(*pseudo));
        ASSERT_TRUE(running->waitForCount(2));
        ASSERT_TRUE(alsoRunning->waitForCount(2));
        ASSERT_TRUE(pending->waitForCount(1));
        plc().holdDownloadConfirmations(false);
        // The pending one leaves once the library's last callback has come.
        ASSERT_TRUE(waitUntil([&] { return db->getActiveCountWithoutPseudo() == 0; }))
            << db->getActiveCount() << " counted";
        EXPECT_EQ(DELETE_SUB_OBJ_STATE_BUSY, f.getDeleteSubscriptionObjState());

        plc().start();
        ASSERT_TRUE(pseudo->waitForCount(++pushes));
        EXPECT_EQ(8, lastValue(*pseudo));
        ASSERT_TRUE(
            waitUntil([&] { return f.getDeleteSubscriptionObjState() == DELETE_SUB_OBJ_STATE_READY; }));

        EXPECT_EQ("1 2", statesOf(*running));
        EXPECT_EQ("1 2", statesOf(*alsoRunning));
        EXPECT_EQ("1", statesOf(*endedByItsClient));
        EXPECT_EQ("2", statesOf(*pending));
        ASSERT_EQ(counterAtStart, db->getActiveCount());
    }

    EXPECT_EQ(pushes, pseudo->count()) << "no report but the stops and starts";
    EXPECT_EQ(DELETE_SUB_OBJ_STATE_READY, f.getDeleteSubscriptionObjState());
    EXPECT_EQ(counterAtStart, db->getActiveCount());
    base()->unregisterToPLCState(&f);
    ASSERT_EQ(0, f.stopSubscription(pseudo->getSvcRequestId()));
    EXPECT_EQ(0, db->getActiveCount());
    EXPECT_TRUE(subtest::waitForNoServices(std::chrono::seconds(60)))
        << ryKOVVarCallbackService::s_lInstanceCounter.load() << " services left";
    EXPECT_EQ(0, db->serviceCount());
    EXPECT_EQ(0, db->pendingTimerCount());
    EXPECT_EQ(liveAtStart, KOVSim::liveObjectCount()) << "library objects left behind";
}
