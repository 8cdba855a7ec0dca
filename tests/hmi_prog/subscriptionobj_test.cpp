// Subscription objects: their compare-and-set states, the result vector and
// its reset, the rid and library subscription, and the clean-up that frees
// every item's address data exactly once and hands the callback service over.
#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

#include "rykovvarcallbackservice.h"
#include "rykovvarsubscriptiondb.h"
#include "rykovvarsubscriptionobj.h"
#include "subscriptiontestsupport.h"

using subtest::RecordingClient;

namespace {

// Address data that count their own destruction.
class CountedData : public ryKOVVarAccessData
{
public:
    explicit CountedData(const QString& name, std::atomic<int>& freed) : m_freed(freed) { setVarName(name); }
    ~CountedData() override { ++m_freed; }

private:
    std::atomic<int>& m_freed;
};

class SubscriptionObjTest : public ::testing::Test
{
protected:
    RyKovVarSubscriptionObj* makeObj(QVector<ryKOVVarAccessData*> items,
                                     QMap<quint32, ryKOVVarAccessData*> map,
                                     ryKOVVarCallbackService* pService, int svcReq = 17)
    {
        Results results(items.size(),
                        RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), 0, false, 0));
        return new RyKovVarSubscriptionObj(nullptr, RecordingClient::make(svcReq), results, items, map,
                                           pService, &db);
    }
    using Results = subtest::Results;

    RyKovVarSubscriptionDB db{nullptr};
};

TEST_F(SubscriptionObjTest, StatesChangeOnlyFromTheExpectedOne)
{
    RyKovVarSubscriptionObj* obj = makeObj({}, {}, nullptr);
    EXPECT_EQ(SUB_STATE_STARTING, obj->getSubscriptionState());
    EXPECT_FALSE(obj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF)) << "a test of 4 on 1";
    EXPECT_EQ(SUB_STATE_STARTING, obj->getSubscriptionState());
    EXPECT_TRUE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF));
    EXPECT_FALSE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING))
        << "the download confirmation after a stop";
    EXPECT_TRUE(obj->setSubscriptionState(SUB_STATE_ONLY_DEREF, SUB_STATE_ONLY_DEREF));
    EXPECT_EQ(SUB_STATE_ONLY_DEREF, obj->getSubscriptionState());
    delete obj;
}

TEST_F(SubscriptionObjTest, OfTwoRacingSidesExactlyOneWins)
{
    for (int round = 0; round < 200; ++round) {
        RyKovVarSubscriptionObj* obj = makeObj({}, {}, nullptr);
        std::atomic<int> wins{0};
        std::thread a(
            [&] { wins += obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING) ? 1 : 0; });
        std::thread b(
            [&] { wins += obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF) ? 1 : 0; });
        a.join();
        b.join();
        ASSERT_EQ(1, wins.load());
        delete obj;
    }
}

TEST_F(SubscriptionObjTest, ResetResultsKeepsCodesAndLeavesEarlierCopiesAlone)
{
    RyKovVarSubscriptionObj* obj = new RyKovVarSubscriptionObj(
        nullptr, RecordingClient::make(3),
        Results{RyKovVarDataChangeSubscribeResultType(QVariant(5), 0, true, 8),
                RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), -1, true, 0)},
        {}, {}, nullptr, &db);
    const Results before = obj->getResults();
    obj->resetResults();
    const Results after = obj->getResults();
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), 0, false, 8), after[0]);
    EXPECT_EQ(RyKovVarDataChangeSubscribeResultType(QVariant(QStringLiteral("")), -1, false, 0), after[1]);
    EXPECT_EQ(QVariant(5), before[0].value);
    EXPECT_TRUE(before[0].updated);
    delete obj;
}

TEST_F(SubscriptionObjTest, SvcReqRidAndSubscriptionPointer)
{
    RyKovVarSubscriptionObj none(nullptr, QSharedPointer<RyKovVarCallBackObj>(), {}, {}, {}, nullptr, &db);
    EXPECT_EQ(-1, none.getSvcReq());

    RyKovVarSubscriptionObj* obj = makeObj({}, {}, nullptr, 99);
    EXPECT_EQ(99, obj->getSvcReq());
    EXPECT_EQ(0u, static_cast<quint32>(obj->getRid()));
    auto* first = reinterpret_cast<KOV::Subscription*>(0x1000);
    auto* other = reinterpret_cast<KOV::Subscription*>(0x2000);
    obj->setRid(7, first);
    EXPECT_EQ(first, obj->getSubscription());
    obj->setRid(8, other);
    EXPECT_EQ(8u, static_cast<quint32>(obj->getRid()));
    EXPECT_EQ(first, obj->getSubscription()) << "another subscription is refused";
    obj->setRid(0, nullptr);
    EXPECT_EQ(nullptr, obj->getSubscription());
    delete obj;
}

TEST_F(SubscriptionObjTest, CleanUpOfThePseudoSubscriptionTouchesNothing)
{
    std::atomic<int> freed{0};
    auto* data = new CountedData(QStringLiteral("x"), freed);
    RyKovVarSubscriptionObj* obj = makeObj({data}, {{1u, data}}, nullptr);
    ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_ONLY_DEREF));
    EXPECT_EQ(0, obj->cleanSubObj());
    EXPECT_EQ(0, freed.load());
    EXPECT_EQ(SUB_STATE_ONLY_DEREF, obj->getSubscriptionState());
    delete obj;
    delete data;
}

// Refused items are in no map entry; an item whose handle came again lost its
// entry to the later one; each is freed once all the same.
TEST_F(SubscriptionObjTest, CleanUpFreesEveryItemOnceAndHandsTheServiceOver)
{
    std::atomic<int> freed{0};
    auto* kept = new CountedData(QStringLiteral("kept"), freed);
    auto* refused = new CountedData(QStringLiteral("refused"), freed);
    auto* replaced = new CountedData(QStringLiteral("replaced"), freed);
    auto* later = new CountedData(QStringLiteral("later"), freed);
    auto* pService = new ryKOVVarCallbackService(&db, nullptr);
    RyKovVarSubscriptionObj* obj =
        makeObj({kept, refused, replaced, later}, {{1u, kept}, {2u, later}}, pService);
    ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING));

    EXPECT_EQ(0, obj->cleanSubObj());
    EXPECT_EQ(4, freed.load());
    EXPECT_EQ(SUB_STATE_RUNNING, obj->getSubscriptionState()) << "only DELETING moves on";
    EXPECT_EQ(nullptr, obj->getCallBackService());
    EXPECT_EQ(nullptr, obj->getSubscription());
    EXPECT_TRUE(obj->getItemMap().isEmpty());
    EXPECT_EQ(0, obj->cleanSubObj()) << "a second clean-up frees nothing again";
    EXPECT_EQ(4, freed.load());
    delete obj;

    // Handed over, the service waits for the library's last callback.
    EXPECT_EQ(1, db.serviceCount());
    EXPECT_EQ(0, db.pendingTimerCount());
    db.onLibraryDone(pService);
    EXPECT_EQ(1, db.pendingTimerCount());
}

TEST_F(SubscriptionObjTest, CleanUpMovesDeletingToCleaned)
{
    auto* pService = new ryKOVVarCallbackService(&db, nullptr);
    db.onLibraryDone(pService); // as if the library had ended it
    RyKovVarSubscriptionObj* obj = makeObj({}, {}, pService);
    ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_STARTING, SUB_STATE_RUNNING));
    ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_RUNNING, SUB_STATE_DEREF));
    ASSERT_TRUE(obj->setSubscriptionState(SUB_STATE_DEREF, SUB_STATE_DELETING));
    obj->cleanSubObj();
    EXPECT_EQ(SUB_STATE_CLEANED, obj->getSubscriptionState());
    delete obj;
}

} // namespace
