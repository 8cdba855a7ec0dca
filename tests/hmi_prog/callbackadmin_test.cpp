// The client registry: cyclic ids for sinks (1..1000) and requests
// (10..10000), refused arguments, reference ownership of the sink table, and
// the atomic sink check with request registration that keeps a concurrent
// unregistration from leaving a request behind.
#include <gtest/gtest.h>

#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarlockers.h"
#include "rytrc.h"
#include "testsink.h"

#include <QWeakPointer>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using rykovvartest::TestSink;

namespace {

QSharedPointer<RyKovVarCallBackObj> newObj(RyKovVarCallBackAdmin& admin, int sinkId = 1, int cmdId = 1,
                                           int funcNo = 3)
{
    return RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(sinkId, cmdId, funcNo, &admin);
}

int insert(RyKovVarCallBackAdmin& admin, int cmdId = 1, int sinkId = 1)
{
    int id = 0;
    EXPECT_EQ(0, admin.insertItem(cmdId, newObj(admin, sinkId, cmdId), id));
    return id;
}

TEST(CallBackKeyTest, OrdersByRequestIdThenCommandId)
{
    struct Case
    {
        RyKovVarCallBackKey a, b;
        bool less;
    };
    const Case cases[] = {
        {{10, 5}, {11, 1}, true},  {{11, 1}, {10, 5}, false}, {{10, 1}, {10, 2}, true},
        {{10, 2}, {10, 2}, false}, {{-1, 9}, {0, 0}, true},   {{10, -3}, {10, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.less, c.a < c.b) << c.a.svcRequestId << "/" << c.a.cmdId << " < " << c.b.svcRequestId
                                     << "/" << c.b.cmdId;
    }
    RyKovVarCallBackKey k(10, 2);
    k = k;
    EXPECT_TRUE(k == RyKovVarCallBackKey(10, 2));
    RyKovVarCallBackKey other;
    EXPECT_TRUE(other == RyKovVarCallBackKey(0, 0));
    EXPECT_EQ(0, other.copy(k));
    EXPECT_TRUE(other == k);
}

TEST(CallBackAdminRequestTest, RequestIdsStartAtTenAndWrapAfterTenThousand)
{
    RyKovVarCallBackAdmin admin;
    EXPECT_EQ(10, insert(admin));
    EXPECT_EQ(11, insert(admin));
    // A released id comes back only when the search reaches it again.
    ASSERT_EQ(0, admin.deleteItem(10, 1));
    EXPECT_EQ(12, insert(admin));
    for (int expected = 13; expected <= 10000; ++expected)
        ASSERT_EQ(expected, insert(admin));
    EXPECT_EQ(10, insert(admin)) << "after 10000 comes 10 when it is free";
    ASSERT_EQ(0, admin.deleteItem(500, 1));
    EXPECT_EQ(500, insert(admin)) << "the search skips the ids still taken";
}

TEST(CallBackAdminRequestTest, FullTableAnswersMinusOneEvenWhenTheLastIdWasReleased)
{
    RyKovVarCallBackAdmin admin;
    for (int expected = 10; expected <= 10000; ++expected)
        ASSERT_EQ(expected, insert(admin));
    int id = 0;
    EXPECT_EQ(-1, admin.insertItem(1, newObj(admin), id));
    EXPECT_EQ(-1, id);
    // The last id handed out is never tested by the search.
    ASSERT_EQ(0, admin.deleteItem(10000, 1));
    id = 0;
    EXPECT_EQ(-1, admin.insertItem(1, newObj(admin), id));
    EXPECT_EQ(-1, id);
    ASSERT_EQ(0, admin.deleteItem(42, 1));
    EXPECT_EQ(42, insert(admin));
}

TEST(CallBackAdminRequestTest, RefusedInsertionsLeaveTheOutIdAlone)
{
    RyKovVarCallBackAdmin admin;
    struct Case
    {
        int cmdId;
        bool withObject;
    };
    for (const Case& c : {Case{0, true}, Case{-1, true}, Case{1, false}}) {
        int id = 4711;
        EXPECT_EQ(-1, admin.insertItem(
                          c.cmdId, c.withObject ? newObj(admin) : QSharedPointer<RyKovVarCallBackObj>(), id));
        EXPECT_EQ(4711, id);
    }
    EXPECT_EQ(0, admin.requestCount());
    EXPECT_EQ(10, insert(admin)) << "refusals use up no id";
}

TEST(CallBackAdminRequestTest, SameCommandIdTwiceGivesTwoRequests)
{
    RyKovVarCallBackAdmin admin;
    const int a = insert(admin, 7);
    const int b = insert(admin, 7);
    EXPECT_NE(a, b);
    QSharedPointer<RyKovVarCallBackObj> pa, pb;
    EXPECT_EQ(0, admin.checkKeyAndGetObjPtr(a, 7, pa));
    EXPECT_EQ(0, admin.checkKeyAndGetObjPtr(b, 7, pb));
    EXPECT_NE(pa.data(), pb.data());
}

TEST(CallBackAdminRequestTest, LookupAndRemovalByExactKey)
{
    RyKovVarCallBackAdmin admin;
    QSharedPointer<RyKovVarCallBackObj> obj = newObj(admin, 1, 5);
    QWeakPointer<RyKovVarCallBackObj> weak = obj;
    int id = 0;
    ASSERT_EQ(0, admin.insertItem(5, obj, id));
    obj.reset();
    ASSERT_FALSE(weak.isNull()) << "the registry holds a strong reference";

    QSharedPointer<RyKovVarCallBackObj> out;
    EXPECT_EQ(0, admin.checkKeyAndGetObjPtr(id, 5, out));
    EXPECT_EQ(weak.toStrongRef().data(), out.data());
    out.reset();

    const QSharedPointer<RyKovVarCallBackObj> sentinel = newObj(admin);
    struct Case
    {
        int requestId, cmdId;
    };
    for (const Case& c : {Case{id, 6}, Case{id + 1, 5}, Case{0, 5}, Case{id, 0}, Case{-3, 5}}) {
        out = sentinel;
        EXPECT_EQ(-1, admin.checkKeyAndGetObjPtr(c.requestId, c.cmdId, out)) << c.requestId << "/" << c.cmdId;
        EXPECT_EQ(sentinel.data(), out.data());
    }
    EXPECT_EQ(-1, admin.deleteItem(0, 5));
    EXPECT_EQ(-1, admin.deleteItem(id, 0));
    EXPECT_EQ(0, admin.deleteItem(id, 6)) << "a key that is not registered is no failure";
    EXPECT_TRUE(admin.doesRequestIdExist(id));
    EXPECT_EQ(0, admin.deleteItem(id, 5));
    EXPECT_FALSE(admin.doesRequestIdExist(id));
    EXPECT_TRUE(weak.isNull()) << "removal drops the registry's reference";
}

TEST(CallBackAdminRequestTest, RequestsOfASinkAreFoundAlsoAfterTheSinkIsGone)
{
    RyKovVarCallBackAdmin admin;
    TestSink sink;
    int sinkId = 0;
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), sinkId));
    QVector<RyKovVarCallBackKey> keys;
    EXPECT_EQ(0, admin.getAllRequestsForSinkId(sinkId, keys));

    const int a = insert(admin, 3, sinkId);
    insert(admin, 4, sinkId + 1);
    const int c = insert(admin, 2, sinkId);
    RyKovVarISvcAsyncSink_var out;
    ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(sinkId, out));
    EXPECT_EQ(2, admin.getAllRequestsForSinkId(sinkId, keys));
    ASSERT_EQ(2, keys.size());
    EXPECT_TRUE(keys[0] == RyKovVarCallBackKey(a, 3));
    EXPECT_TRUE(keys[1] == RyKovVarCallBackKey(c, 2));
    EXPECT_EQ(3, admin.requestCount()) << "collecting removes nothing";
}

TEST(CallBackAdminSinkTest, SinkIdsStartAtOneAndWrapAfterAThousand)
{
    RyKovVarCallBackAdmin admin;
    TestSink sink;
    for (int expected = 1; expected <= 1000; ++expected) {
        int id = 0;
        ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), id));
        ASSERT_EQ(expected, id);
    }
    int id = 0;
    EXPECT_EQ(-1, admin.insertItemIntoSinkMap(sink.reference(), id));
    EXPECT_EQ(-1, id) << "full";

    RyKovVarISvcAsyncSink_var out;
    ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(2, out));
    ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(999, out));
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), id));
    EXPECT_EQ(2, id) << "after 1000 the search wraps to the first free id";
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), id));
    EXPECT_EQ(999, id);

    QList<int> ids;
    EXPECT_EQ(1000, admin.getAllSvcSinkIds(ids));
    for (int i = 1; i < ids.size(); ++i)
        ASSERT_LT(ids[i - 1], ids[i]);
}

TEST(CallBackAdminSinkTest, EachEntryHoldsItsOwnReference)
{
    TestSink sink;
    int first = 0, second = 0;
    {
        RyKovVarCallBackAdmin admin;
        ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), first));
        ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), second));
        EXPECT_NE(first, second) << "the registry does not look for the same sink";

        RyKovVarISvcAsyncSink_var taken;
        ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(first, taken));
        taken = RyKovVarISvcAsyncSink::_nil();
        EXPECT_FALSE(admin.doesSinkIdExist(first));

        RyKovVarISvcAsyncSink_var other;
        ASSERT_EQ(0, admin.checkKeyAndGetSinkPtr(second, other));
        other->notifyAllAsync(1, 3, 5, RyKovVarCorbaBinarySeq(), 9);
        EXPECT_TRUE(sink.waitForCount(1));
    }
    // The destroyed registry released its references; the sink's own is intact.
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    ref->notifyAllAsync(1, 3, 5, RyKovVarCorbaBinarySeq(), 9);
    EXPECT_TRUE(sink.waitForCount(2));
}

TEST(CallBackAdminSinkTest, RefusedSinkOperations)
{
    RyKovVarCallBackAdmin admin;
    TestSink sink, other;
    int id = 4711;
    EXPECT_EQ(-1, admin.insertItemIntoSinkMap(RyKovVarISvcAsyncSink::_nil(), id));
    EXPECT_EQ(4711, id);
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), id));

    for (int bad : {0, -1, id + 1}) {
        RyKovVarISvcAsyncSink_var out = other.reference();
        EXPECT_EQ(-1, admin.checkKeyAndGetSinkPtr(bad, out)) << bad;
        EXPECT_TRUE(out->_is_equivalent(other.reference().in())) << "out sink untouched for " << bad;
    }
    RyKovVarISvcAsyncSink_var out = other.reference();
    EXPECT_EQ(-1, admin.deleteItemAndGetSinkPtr(0, out));
    EXPECT_FALSE(CORBA::is_nil(out.in())) << "an id below 1 leaves the out sink alone";
    EXPECT_EQ(-1, admin.deleteItemAndGetSinkPtr(id + 1, out));
    EXPECT_TRUE(CORBA::is_nil(out.in())) << "an unknown id makes the out sink nil";

    ASSERT_EQ(0, admin.checkKeyAndGetSinkPtr(id, out));
    EXPECT_TRUE(out->_is_equivalent(sink.reference().in()));
    EXPECT_TRUE(admin.doesSinkIdExist(id)) << "lookup keeps the entry";
    ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(id, out));
    EXPECT_TRUE(out->_is_equivalent(sink.reference().in()));
    EXPECT_FALSE(admin.doesSinkIdExist(id));
    QList<int> ids{42};
    EXPECT_EQ(0, admin.getAllSvcSinkIds(ids));
    EXPECT_TRUE(ids.isEmpty());
}

// The probe of a full table names each gone sink with the sender it had; an
// id that has gone to another client since is no longer that sender's, so
// the service's own unregistration leaves the new client alone.
TEST(CallBackAdminSinkTest, AProbedSinksIdReassignedMeanwhileHasAnotherSender)
{
    RyKovVarCallBackAdmin admin;
    RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();
    int first = 0;
    {
        RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test"));
        ASSERT_EQ(0, admin.insertItemIntoSinkMap(RyKovVarISvcAsyncSink::_duplicate(gone.in()), first));
    }
    const RyKovVarCallBackAdmin::Senders found = admin.findGoneSinks(std::chrono::seconds(30));
    ASSERT_EQ(1, found.size());
    EXPECT_EQ(first, found[0].first);
    EXPECT_TRUE(admin.isSenderOf(first, found[0].second.get()));

    RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test"));
    // Round the cyclic ids once, so that the first one is handed out again.
    for (int i = 1; i < RyKovVarCallBackAdmin::LAST_SINK_ID; ++i) {
        int id = 0;
        ASSERT_EQ(0, admin.insertItemIntoSinkMap(RyKovVarISvcAsyncSink::_duplicate(gone.in()), id));
    }
    RyKovVarISvcAsyncSink_var taken;
    ASSERT_EQ(0, admin.deleteItemAndGetSinkPtr(first, taken));
    int again = 0;
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(RyKovVarISvcAsyncSink::_duplicate(gone.in()), again));
    ASSERT_EQ(first, again);
    EXPECT_FALSE(admin.isSenderOf(first, found[0].second.get()));
}

TEST(CallBackAdminAtomicTest, CheckSinkAndInsertItem)
{
    RyKovVarCallBackAdmin admin;
    TestSink sink;
    int sinkId = 0;
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), sinkId));

    QSharedPointer<RyKovVarCallBackObj> obj = newObj(admin, sinkId, 8);
    int id = 0;
    ASSERT_EQ(0, admin.checkSinkAndInsertItem(sinkId, 8, obj, id));
    EXPECT_EQ(10, id);
    EXPECT_EQ(10, obj->getSvcRequestId()) << "the object gets its id in the same hold";

    int untouched = 4711;
    QSharedPointer<RyKovVarCallBackObj> stray = newObj(admin, sinkId + 1, 8);
    EXPECT_EQ(-2, admin.checkSinkAndInsertItem(sinkId + 1, 8, stray, untouched));
    EXPECT_EQ(-1, admin.checkSinkAndInsertItem(sinkId, 8, stray, untouched)) << "object of another sink";
    EXPECT_EQ(-1, admin.checkSinkAndInsertItem(sinkId, 9, obj, untouched)) << "object of another command";
    EXPECT_EQ(-1, admin.checkSinkAndInsertItem(sinkId, 8, QSharedPointer<RyKovVarCallBackObj>(), untouched));
    EXPECT_EQ(4711, untouched);
    EXPECT_EQ(0, stray->getSvcRequestId());
    EXPECT_EQ(1, admin.requestCount());
}

// Unregistration as the servant does it: sink out and requests collected in
// one hold, then each request invalidated and removed.
void unregisterSink(RyKovVarCallBackAdmin& admin, int sinkId)
{
    QVector<RyKovVarCallBackKey> keys;
    {
        RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test unregister"));
        RyKovVarISvcAsyncSink_var sink;
        admin.deleteItemAndGetSinkPtr(sinkId, sink);
        admin.getAllRequestsForSinkId(sinkId, keys);
    }
    for (const RyKovVarCallBackKey& key : keys) {
        RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test stop"));
        QSharedPointer<RyKovVarCallBackObj> obj;
        if (admin.checkKeyAndGetObjPtr(key.svcRequestId, key.cmdId, obj) == 0) {
            obj->setInvalid();
            admin.deleteItem(key.svcRequestId, key.cmdId);
        }
    }
}

TEST(CallBackAdminAtomicTest, NoRequestOutlivesAConcurrentlyUnregisteredSink)
{
    RyKovVarCallBackAdmin admin;
    TestSink sink;
    for (int round = 0; round < 200; ++round) {
        int sinkId = 0;
        {
            RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test register"));
            ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), sinkId));
        }
        std::atomic<bool> go{false};
        std::thread requester([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int cmdId = 1;; ++cmdId) {
                int id = 0;
                QSharedPointer<RyKovVarCallBackObj> obj = newObj(admin, sinkId, cmdId);
                if (admin.checkSinkAndInsertItem(sinkId, cmdId, obj, id) == -2)
                    return;
            }
        });
        go.store(true);
        std::this_thread::yield();
        unregisterSink(admin, sinkId);
        requester.join();
        RyKovVarQMutexLocker locker(admin.rCBObjMapRMutex(), QStringLiteral("test check"));
        QVector<RyKovVarCallBackKey> left;
        ASSERT_EQ(0, admin.getAllRequestsForSinkId(sinkId, left)) << "round " << round;
    }
}

// Level 2, "Service" and "request admin" on the way in and out of every
// operation; the two insert operations' exits add bit 17.
class CallBackAdminTraceTest : public ::testing::Test
{
protected:
    void SetUp() override { RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFF); }
    void TearDown() override { RyTrc::clearModuleConfig("RyKovVarService"); }

    // The texts of one operation, nested calls of other operations left out.
    std::vector<RyTrcEntry> textsOf(const std::string& operation) const
    {
        std::vector<RyTrcEntry> found;
        const std::string tag = "RyKovVarCallBackAdmin::" + operation + "()";
        for (const RyTrcEntry& e : m_capture.entries()) {
            if (e.text.find(tag) != std::string::npos)
                found.push_back(e);
        }
        return found;
    }

    RyTrcCapture m_capture;
};

TEST_F(CallBackAdminTraceTest, EveryOperationTracesEntryAndExit)
{
    TestSink sink;
    RyKovVarCallBackAdmin admin;
    int sinkId = 0;
    ASSERT_EQ(0, admin.insertItemIntoSinkMap(sink.reference(), sinkId));
    const int requestId = insert(admin, 4, sinkId);

    struct Case
    {
        const char* operation;
        std::function<void()> call;
        unsigned exitClasses;
    };
    const unsigned plain = 0x800001, insertExit = 0x820001;
    const Case cases[] = {
        {"rCBObjMapRMutex", [&] { admin.rCBObjMapRMutex(); }, plain},
        {"insertItem",
         [&] {
             int id = 0;
             admin.insertItem(5, newObj(admin, sinkId, 5), id);
         },
         insertExit},
        {"deleteItem", [&] { admin.deleteItem(requestId + 1, 5); }, plain},
        {"checkKeyAndGetObjPtr",
         [&] {
             QSharedPointer<RyKovVarCallBackObj> out;
             admin.checkKeyAndGetObjPtr(requestId, 4, out);
         },
         plain},
        {"getAllRequestsForSinkId",
         [&] {
             QVector<RyKovVarCallBackKey> keys;
             admin.getAllRequestsForSinkId(sinkId, keys);
         },
         plain},
        {"insertItemIntoSinkMap",
         [&] {
             int id = 0;
             admin.insertItemIntoSinkMap(sink.reference(), id);
         },
         insertExit},
        {"deleteItemAndGetSinkPtr",
         [&] {
             RyKovVarISvcAsyncSink_var out;
             admin.deleteItemAndGetSinkPtr(sinkId + 1, out);
         },
         plain},
        {"checkKeyAndGetSinkPtr",
         [&] {
             RyKovVarISvcAsyncSink_var out;
             admin.checkKeyAndGetSinkPtr(sinkId, out);
         },
         plain},
        {"getAllSvcSinkIds",
         [&] {
             QList<int> ids;
             admin.getAllSvcSinkIds(ids);
         },
         plain},
        {"doesRequestIdExist", [&] { admin.doesRequestIdExist(requestId); }, plain},
        {"doesSinkIdExist", [&] { admin.doesSinkIdExist(sinkId); }, plain},
        {"getNextFreeRequestId", [&] { admin.getNextFreeRequestId(); }, plain},
        {"getNextFreeSinkId", [&] { admin.getNextFreeSinkId(); }, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        m_capture.clear();
        c.call();
        const std::vector<RyTrcEntry> texts = textsOf(c.operation);
        ASSERT_LE(2u, texts.size());
        EXPECT_NE(std::string::npos, texts.front().text.find(">>>>>"));
        EXPECT_EQ(2u, texts.front().level);
        EXPECT_EQ(plain, texts.front().classes);
        EXPECT_NE(std::string::npos, texts.back().text.find("<<<<<"));
        EXPECT_EQ(2u, texts.back().level);
        EXPECT_EQ(c.exitClasses, texts.back().classes);
        EXPECT_EQ("\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarcallbackadmin", texts.front().file);
    }
}

TEST_F(CallBackAdminTraceTest, UnknownSinkOnRemovalIsAnErrorText)
{
    RyKovVarCallBackAdmin admin;
    RyKovVarISvcAsyncSink_var out;
    m_capture.clear();
    ASSERT_EQ(-1, admin.deleteItemAndGetSinkPtr(5, out));
    const std::string expected =
        "RyKovVarService RyKovVarCallBackAdmin::deleteItemAndGetSinkPtr() svcSinkId == 5 "
        "no valid item existing (not found or is_nil)! m_CBSinkObjMap.count=0 ";
    int errors = 0;
    for (const RyTrcEntry& e : m_capture.entries()) {
        if (e.text == expected) {
            ++errors;
            EXPECT_EQ(2u, e.level);
            EXPECT_EQ(0x401u, e.classes);
        }
    }
    EXPECT_EQ(1, errors);
}

TEST_F(CallBackAdminTraceTest, ConstructionAndDestruction)
{
    {
        RyKovVarCallBackAdmin admin;
        const std::vector<RyTrcEntry> created = textsOf("RyKovVarCallBackAdmin");
        ASSERT_EQ(1u, created.size());
        EXPECT_EQ(2u, created[0].level);
        EXPECT_EQ(0x810002u, created[0].classes);
        m_capture.clear();
    }
    const std::vector<RyTrcEntry> destroyed = textsOf("~RyKovVarCallBackAdmin");
    ASSERT_EQ(1u, destroyed.size());
    EXPECT_EQ(2u, destroyed[0].level);
    EXPECT_EQ(0x810001u, destroyed[0].classes);
}

TEST(CallBackAdminLifetimeTest, DestructionReleasesTheCallbackObjects)
{
    QWeakPointer<RyKovVarCallBackObj> weak;
    {
        RyKovVarCallBackAdmin admin;
        QSharedPointer<RyKovVarCallBackObj> obj = newObj(admin);
        weak = obj;
        int id = 0;
        ASSERT_EQ(0, admin.insertItem(1, obj, id));
    }
    EXPECT_TRUE(weak.isNull());
}

} // namespace
