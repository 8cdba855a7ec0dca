// Eight threads start and stop subscriptions (request ids coming round
// again) while the simulated PLC sends notices as fast as it can and is
// stopped and started over and over. Afterwards nothing may be left: no
// subscription registered, the counter at 0, every callback service freed
// (each exactly once: the sanitizer build catches a second free or a late
// call), no deletion pending. The verdict depends on no timing: every road
// ends by an event (a confirmation, the library's last callback, a task).
#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rykovvarcallbackservice.h"
#include "rykovvarfunctions.h"
#include "rykovvarsubscriptiondb.h"
#include "rytrc.h"
#include "simplc_fixture.h"
#include "subscriptiontestsupport.h"

using subtest::analysedItems;
using subtest::RecordingClient;

namespace {

constexpr int kThreads = 8;
constexpr int kIdsPerThread = 3;
constexpr auto kChurn = std::chrono::milliseconds(1500);

class SubscriptionStress : public SimPlcTest
{
protected:
    // The stopped PLC makes every stop trace its failures: quiet.
    void SetUp() override
    {
        RyTrc::setModuleConfig("RyKovVarService", 0u);
        SimPlcTest::SetUp();
    }
    void TearDown() override
    {
        SimPlcTest::TearDown();
        RyTrc::clearModuleConfig("RyKovVarService");
    }

    QByteArray programJson() const override
    {
        return R"json({
  "format": "kovsim-plc-program/1",
  "blocks": [ { "number": 7, "name": "Fast", "members": [
      { "name": "a", "type": "UDINT", "generator": { "kind": "counter", "period": 1 } },
      { "name": "b", "type": "INT", "generator": { "kind": "ramp", "period": 1, "min": 0, "max": 1000 } },
      { "name": "c", "type": "BOOL", "generator": { "kind": "toggle", "period": 2 } },
      { "name": "text", "type": "STRING", "length": 8, "initial": "x" } ] } ],
  "running": true
})json";
    }
};

TEST_F(SubscriptionStress, StartsAndStopsWhileNoticesFlowAndThePlcStopsAndStarts)
{
    ryKovVarFunctions& f = functions();
    RyKovVarSubscriptionDB* db = f.getSubscriptionDB();
    const QStringList names{"Fast.a", "Fast.b", "Fast.nothing", "Fast.c", "Fast.text"};

    std::atomic<bool> churning{true};
    std::atomic<int> startedOk{0};
    std::atomic<int> refused{0};
    std::atomic<long> notified{0};

    std::thread plcToggler([&] {
        while (churning.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            plc().stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            plc().start();
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; churning.load(); ++k) {
                const int id = 100 + t * kIdsPerThread + k % kIdsPerThread;
                auto client = RecordingClient::make(id);
                client->setKeepNotes(false);
                QVector<ryKOVVarAccessData*> items = analysedItems(f, names);
                const qint32 r = f.startSubscription(items, client, 1);
                if (r != 0) {
                    // Stopped PLC, or the id still held by a subscription
                    // that waits for its confirmation: nothing was kept.
                    qDeleteAll(items);
                    ++refused;
                    continue;
                }
                ++startedOk;
                switch (k % 3) {
                case 0: // at once: the download is usually still pending
                    break;
                case 1: // after the first notification, if it comes soon
                    client->waitForCount(1, std::chrono::milliseconds(20));
                    break;
                default:
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    break;
                }
                client->setInvalid();
                const qint32 stopped = f.stopSubscription(id);
                if (stopped != static_cast<qint32>(0x80000141u) &&
                    stopped != static_cast<qint32>(0x80000142u))
                    f.deleteSubscription(id);
                f.deleteSubscription(id); // a repeated deletion changes nothing
                notified += static_cast<long>(client->count());
            }
        });
    }
    std::this_thread::sleep_for(kChurn);
    churning = false;
    for (std::thread& w : workers)
        w.join();
    plcToggler.join();
    plc().start();

    EXPECT_GT(startedOk.load(), kThreads) << "the churn started subscriptions";
    ASSERT_TRUE(subtest::waitForNoServices(std::chrono::seconds(30)))
        << ryKOVVarCallbackService::s_lInstanceCounter.load() << " services left";
    EXPECT_EQ(0, db->getActiveCount());
    EXPECT_EQ(0, db->serviceCount());
    EXPECT_EQ(0, db->pendingTimerCount());
    for (int id = 100; id < 100 + kThreads * kIdsPerThread; ++id)
        EXPECT_EQ(-1, f.deleteSubscription(id)) << "nothing registered under " << id;
    RecordProperty("started", startedOk.load());
    RecordProperty("refused", refused.load());
    RecordProperty("notified", static_cast<int>(notified.load()));
}

} // namespace
