// The subscription database without a PLC: registration and its counter,
// the deletion by state, the clean-up of all subscriptions, the deferred
// deletion of callback services (only once the library is done with them) and
// what its destruction frees.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>

#include "rykovvarcallbackservice.h"
#include "rykovvarlockers.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "subscriptiontestsupport.h"

using subtest::RecordingClient;
using subtest::Results;

namespace {

class CountedData : public ryKOVVarAccessData
{
public:
    explicit CountedData(std::atomic<int>& freed) : m_freed(freed) {}
    ~CountedData() override { ++m_freed; }

private:
    std::atomic<int>& m_freed;
};

class SubscriptionDBTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        delete db;
        EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load()) << "every service freed";
    }

    struct Made
    {
        RyKovVarSubscriptionObj* obj;
        ryKOVVarCallbackService* service;
        QSharedPointer<RecordingClient> client;
    };
    // A registered object with a service and one counted item, in `state`.
    Made add(int svcReq, int state = SUB_STATE_RUNNING, bool withService = true)
    {
        Made m;
        m.client = RecordingClient::make(svcReq);
        m.service = withService ? new ryKOVVarCallbackService(db, nullptr) : nullptr;
        // Items come with a library subscription and its service only.
        if (withService) {
            auto* data = new CountedData(freed);
            m.obj = new RyKovVarSubscriptionObj(nullptr, m.client, Results(1), {data}, {{1u, data}},
                                                m.service, db);
        } else {
            m.obj = new RyKovVarSubscriptionObj(nullptr, m.client, {}, {}, {}, nullptr, db);
        }
        if (state == SUB_STATE_RUNNING || state == SUB_STATE_DEREF) {
            EXPECT_TRUE(m.obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING));
        }
        if (state == SUB_STATE_DEREF) {
            EXPECT_TRUE(m.obj->setSubscriptionState(SUB_STATE_RUNNING, SUB_STATE_DEREF));
        }
        if (state == SUB_STATE_ONLY_DEREF) {
            EXPECT_TRUE(m.obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF));
        }
        RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
        EXPECT_EQ(0, db->addObj(m.obj));
        return m;
    }
    bool registered(int svcReq)
    {
        RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
        return db->findSubscriptionObject(svcReq) != nullptr;
    }

    RyKovVarSubscriptionDB* db = new RyKovVarSubscriptionDB(nullptr);
    std::atomic<int> freed{0};
};

TEST_F(SubscriptionDBTest, AddObjRefusesANullObjectAndAnOccupiedId)
{
    {
        RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
        EXPECT_EQ(-1, db->addObj(nullptr));
    }
    EXPECT_EQ(0, db->getActiveCount());
    const Made first = add(10);
    EXPECT_EQ(1, db->getActiveCount());

    auto* second = new RyKovVarSubscriptionObj(nullptr, RecordingClient::make(10), {}, {}, {}, nullptr, db);
    {
        RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
        EXPECT_EQ(-1, db->addObj(second)) << "the registered object would be orphaned";
        EXPECT_EQ(first.obj, db->findSubscriptionObject(10));
        EXPECT_EQ(-1, db->addObj(first.obj)) << "nor is an object counted twice";
    }
    EXPECT_EQ(1, db->getActiveCount());
    delete second;
    db->onLibraryDone(first.service);
}

// Each registered object counts once, and once out of the database it
// counts no more, by whatever road it went.
TEST_F(SubscriptionDBTest, DeletionByStateAndTheCounter)
{
    struct Case
    {
        int state;
        qint32 result;
        bool stays;
    } cases[] = {
        {SUB_STATE_DEREF, 0, false},
        {SUB_STATE_RUNNING, 0, false}, // deleted without a stop
        {SUB_STATE_STARTING, 0, false},
        {SUB_STATE_ONLY_DEREF, -1, true},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        freed = 0;
        const Made m = add(++id, c.state);
        ASSERT_EQ(1, db->getActiveCount());
        EXPECT_EQ(c.result, db->deleteSubscriptionObj(id, 0));
        EXPECT_EQ(-1, db->deleteSubscriptionObj(id, 0)) << "a second call";
        EXPECT_EQ(c.stays, registered(id));
        EXPECT_EQ(c.stays ? 1 : 0, db->getActiveCount()) << "repeated calls do not drift the counter";
        EXPECT_EQ(c.stays ? 0 : 1, freed.load());
        db->onLibraryDone(m.service);
        if (c.stays) {
            RyKovVarSubscriptionObj* obj = nullptr;
            {
                RyKovVarQMutexLocker locker(db->rSubObjMapRMutex(), QStringLiteral("test"));
                obj = db->findSubscriptionObject(id);
                EXPECT_TRUE(db->takeBackObj(obj));
            }
            EXPECT_EQ(0, db->getActiveCount());
            obj->cleanSubObj();
            delete obj;
        }
    }
    EXPECT_EQ(-1, db->deleteSubscriptionObj(999, 0)) << "not registered";
}

TEST_F(SubscriptionDBTest, EndingAllTellsEveryClientButThePseudoOneInOrder)
{
    const Made a = add(15);
    const Made b = add(10);
    const Made pseudo = add(12, SUB_STATE_STARTING, false);
    db->setPseudoSubscription(pseudo.client, 12);
    ASSERT_EQ(3, db->getActiveCount());

    EXPECT_EQ(0, db->deleteAllSubscriptionObj(nullptr, false));
    for (const Made* m : {&a, &b}) {
        ASSERT_EQ(1u, m->client->count());
        const subtest::Note n = m->client->notes()[0];
        EXPECT_EQ(2, n.state);
        EXPECT_EQ(-1, n.streamCode);
        EXPECT_FALSE(n.hasPayload);
    }
    EXPECT_EQ(0u, pseudo.client->count());
    EXPECT_TRUE(registered(12));
    EXPECT_FALSE(registered(10));
    EXPECT_FALSE(registered(15));
    EXPECT_EQ(1, db->getActiveCount());
    EXPECT_EQ(pseudo.client, db->getPseudoClient());
    EXPECT_TRUE(db->isPseudoSubscriptionSet());
    db->onLibraryDone(a.service);
    db->onLibraryDone(b.service);

    EXPECT_EQ(0, db->deleteAllSubscriptionObj(nullptr, false)) << "only the pseudo one: nobody is told";
    EXPECT_EQ(0u, pseudo.client->count());
}

// A service goes once both its object has handed it over and the library is
// done with it, in either order, a second later, on the timer thread.
TEST_F(SubscriptionDBTest, AServiceIsDeletedASecondAfterBothHaveLetItGo)
{
    for (bool libraryFirst : {false, true}) {
        SCOPED_TRACE(libraryFirst);
        const Made m = add(30);
        if (libraryFirst)
            db->onLibraryDone(m.service);
        ASSERT_EQ(0, db->deleteSubscriptionObj(30, 0));
        ASSERT_EQ(1, ryKOVVarCallbackService::s_lInstanceCounter.load());
        QElapsedTimer clock;
        clock.start();
        if (!libraryFirst) {
            EXPECT_EQ(0, db->pendingTimerCount()) << "the library may still call it";
            db->onLibraryDone(m.service);
        }
        EXPECT_EQ(1, db->pendingTimerCount());
        ASSERT_TRUE(subtest::waitForNoServices());
        EXPECT_GE(clock.elapsed(), 990);
        EXPECT_EQ(0, db->pendingTimerCount()) << "the fired timer's id is no longer listed";
        EXPECT_EQ(0, db->serviceCount());
    }
}

TEST_F(SubscriptionDBTest, HandleTimeoutOfAnIdNoLongerListedStillDeletesTheService)
{
    auto* service = new ryKOVVarCallbackService(db, nullptr);
    service->setTimerId(4711);
    EXPECT_EQ(0, db->removeACETimer(4711)) << "not listed: nothing removed";
    EXPECT_EQ(0, service->handle_timeout(ACE_Time_Value::zero, nullptr));
    EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load());
    EXPECT_EQ(0, db->serviceCount());
}

// The destruction frees what it can: registered subscriptions with their
// address data, and services whose deletion timer had not fired yet.
TEST_F(SubscriptionDBTest, DestructionEndsSubscriptionsAndFreesPendingDeletions)
{
    const Made pending1 = add(40);
    const Made pending2 = add(41);
    db->onLibraryDone(pending1.service);
    db->onLibraryDone(pending2.service);
    ASSERT_EQ(0, db->deleteSubscriptionObj(40, 0));
    ASSERT_EQ(0, db->deleteSubscriptionObj(41, 0));
    ASSERT_EQ(2, db->pendingTimerCount());

    const Made running = add(42);
    db->onLibraryDone(running.service);
    add(43, SUB_STATE_STARTING, false);
    ASSERT_EQ(2, db->getActiveCount());

    delete db;
    db = nullptr;
    EXPECT_EQ(0, ryKOVVarCallbackService::s_lInstanceCounter.load()) << "cancelled, and freed";
    EXPECT_EQ(3, freed.load());
}

} // namespace
