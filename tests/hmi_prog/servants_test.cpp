// The two servants over real object references of the running service:
// dispatch by function number, unserved functions, the stop of a pending
// request, sink registration with cyclic ids, unregistration with the requests
// a sink leaves, the sink check and request registration in one hold of the
// registry mutex, the markers, and the synchronous servant's teardown order.
#include <gtest/gtest.h>

#include "servicefixture.h"

#include "rykovbase.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarserviceimpl.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvartypes.h"
#include "testhelpers.h"
#include "testsink.h"

#include <QVariant>
#include <QVector>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using servicetest::Access;
using servicetest::fromSeq;
using servicetest::ServiceUnderTest;
using servicetest::TestSettings;
using servicetest::toSeq;

namespace {

constexpr CORBA::Long kNotServed = RyKovVarSvcResult::FuncNoNotServed;

struct SyncReply
{
    CORBA::Long result = 0;
    CORBA::Long streamCode = 0;
    QByteArray data;
};

template <typename Fill> QByteArray payload(Fill fill)
{
    QByteArray bytes;
    bool ok = false;
    {
        RyKovVarDataQBAOutStreamer out(&bytes, &ok);
        EXPECT_TRUE(ok);
        fill(*out.getStream());
    }
    return bytes;
}

QByteArray readRequest(const QString& target, const QString& var)
{
    return payload([&](QDataStream& s) {
        RyKovVarSingleReadRequestItem item;
        item.target = target;
        item.varString = var;
        int code = -1;
        item.exportItem(s, code);
    });
}

QByteArray writeRequest(const QString& target, const QString& var, const QVariant& value)
{
    return payload([&](QDataStream& s) {
        RyKovVarSingleWriteRequestItem item;
        item.target = target;
        item.varString = var;
        item.value = value;
        int code = -1;
        item.exportItem(s, code);
    });
}

QVariant readReplyValue(const QByteArray& bytes)
{
    RyKovVarDataQBAInStreamer in(bytes, nullptr);
    RyKovVarSingleReadReplyItem reply;
    int code = -1;
    reply.importItem(*in.getStream(), code);
    EXPECT_EQ(2, code);
    return reply.value;
}

class Servants : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, svc.init()); }
    void TearDown() override { EXPECT_EQ(0, svc.fini()); }

    SyncReply allSync(CORBA::Long funcNo, CORBA::Long streamCodeIn, const QByteArray& in,
                      CORBA::Long cmdId = 1, CORBA::Long svcRequestId = 0)
    {
        SyncReply r;
        r.streamCode = 12345;
        RyKovVarCorbaBinarySeq_var out;
        r.result =
            svc.sync()->allSync(funcNo, streamCodeIn, toSeq(in), r.streamCode, out, cmdId, svcRequestId);
        r.data = fromSeq(out.in());
        return r;
    }

    CORBA::Long registerSink(RyKovVarISvcAsyncSink_ptr sink)
    {
        CORBA::Long id = -77;
        EXPECT_EQ(0, svc.sync()->registerClient(sink, id));
        return id;
    }

    // A pending request of a sink, as a started subscription leaves it.
    QSharedPointer<RyKovVarCallBackObj> addPendingRequest(CORBA::Long sinkId, CORBA::Long cmdId,
                                                          int& requestId)
    {
        auto obj = RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(sinkId, cmdId, 3, admin());
        EXPECT_EQ(0, admin()->checkSinkAndInsertItem(sinkId, cmdId, obj, requestId));
        return obj;
    }

    RyKovVarCallBackAdmin* admin() { return Access::admin(svc.service()); }

    TestSettings settings{7};
    ServiceUnderTest svc;
};

// ---------------------------------------------------------------------------
// allSync

TEST_F(Servants, AllSyncAnswersUnservedFunctionNumbersWithNothing)
{
    for (CORBA::Long funcNo : {0, 3, 7, -5, 1000}) {
        SCOPED_TRACE(funcNo);
        const SyncReply r = allSync(funcNo, 1, QByteArray("\x00\x00\x00\x01", 4));
        EXPECT_EQ(kNotServed, r.result);
        EXPECT_EQ(-1, r.streamCode);
        EXPECT_TRUE(r.data.isEmpty());
    }
    EXPECT_EQ(0, admin()->requestCount());
    EXPECT_EQ(0, settings.plc()->sessionCount());
}

TEST_F(Servants, SingleWriteAndReadGoThroughTheirCommands)
{
    const SyncReply w = allSync(2, 3, writeRequest("PLC1", "Line.speed", QVariant(1234)));
    EXPECT_EQ(0, w.result);
    EXPECT_EQ(-1, w.streamCode);
    EXPECT_TRUE(w.data.isEmpty());

    const SyncReply r = allSync(1, 1, readRequest("PLC1", "Line.speed"));
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(2, r.streamCode);
    EXPECT_EQ(1234, readReplyValue(r.data).toInt());
}

TEST_F(Servants, BatchReadAndWriteGoThroughTheirCommands)
{
    const QByteArray writeBytes = payload([](QDataStream& s) {
        s << QStringLiteral("PLC1")
          << QVector<RyKovVarWriteSpecType>{RyKovVarWriteSpecType("Line.total", QVariant(4711), 1),
                                            RyKovVarWriteSpecType("Line.nosuch", QVariant(1), 2)};
    });
    const SyncReply w = allSync(6, 0, writeBytes);
    EXPECT_EQ(9, w.streamCode);
    QVector<RyKovVarWriteResultType> written;
    {
        RyKovVarDataQBAInStreamer in(w.data, nullptr);
        *in.getStream() >> written;
    }
    ASSERT_EQ(2, written.size());
    EXPECT_EQ(0, written[0].retVal);
    EXPECT_NE(0, written[1].retVal);

    const QByteArray readBytes = payload([](QDataStream& s) {
        s << QStringLiteral("PLC1")
          << QVector<RyKovVarReadSpecType>{RyKovVarReadSpecType("Line.speed", 1),
                                           RyKovVarReadSpecType("Line.total", 2),
                                           RyKovVarReadSpecType("Line.nosuch", 3)};
    });
    const SyncReply r = allSync(5, 0, readBytes);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(7, r.streamCode);
    QVector<RyKovVarReadResultType> results;
    {
        RyKovVarDataQBAInStreamer in(r.data, nullptr);
        *in.getStream() >> results;
    }
    ASSERT_EQ(3, results.size());
    EXPECT_EQ(0, results[0].retVal);
    EXPECT_EQ(1500, results[0].value.toInt());
    EXPECT_EQ(0, results[1].retVal);
    EXPECT_EQ(4711, results[1].value.toInt());
    EXPECT_NE(0, results[2].retVal);
}

TEST_F(Servants, CommandFailuresComeBackAsTheirResults)
{
    // A target that is not configured cannot be connected.
    const SyncReply r = allSync(1, 1, readRequest("NOPLC", "Line.speed"));
    EXPECT_EQ(RyKovVarSvcResult::ConnectFailed, r.result);
    EXPECT_TRUE(r.data.isEmpty());
    // A refused request record.
    const SyncReply refused = allSync(1, 7, readRequest("PLC1", "Line.speed"));
    EXPECT_EQ(-1, refused.result);
    EXPECT_TRUE(refused.data.isEmpty());
}

// ---------------------------------------------------------------------------
// Stopping a request (allSync function number 4)

TEST_F(Servants, StopOfAPairThatIsNotRegisteredAnswersMinusOneAndChangesNothing)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    const CORBA::Long sinkId = registerSink(ref.in());
    int requestId = 0;
    auto pending = addPendingRequest(sinkId, 5, requestId);

    struct Case
    {
        const char* what;
        CORBA::Long requestId, cmdId;
    };
    const Case cases[] = {
        {"unknown request id", requestId + 1, 5},
        {"other cmdId", requestId, 6},
        {"zero request id", 0, 5},
        {"zero cmdId", requestId, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SyncReply r = allSync(4, 0, QByteArray(), c.cmdId, c.requestId);
        EXPECT_EQ(-1, r.result);
        EXPECT_EQ(-1, r.streamCode);
        EXPECT_TRUE(r.data.isEmpty());
        EXPECT_EQ(1, admin()->requestCount());
        EXPECT_TRUE(pending->isValid());
    }
}

TEST_F(Servants, StopOfARegisteredPairEndsTheRequestWithoutNotifying)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    const CORBA::Long sinkId = registerSink(ref.in());
    int requestId = 0;
    auto pending = addPendingRequest(sinkId, 5, requestId);

    // No subscription can have been started for it yet, so the stop itself
    // finds none: the request still ends.
    const SyncReply r = allSync(4, 0, QByteArray(), 5, requestId);
    EXPECT_EQ(-1, r.result);
    EXPECT_FALSE(pending->isValid());
    EXPECT_EQ(0, admin()->requestCount());
    // Later results of the request reach nobody.
    const QByteArray bytes("x");
    EXPECT_EQ(0, pending->onNotify(1, 5, &bytes));
    EXPECT_EQ(0u, sink.count());
}

// ---------------------------------------------------------------------------
// allAsync

TEST_F(Servants, AllAsyncHandsOutAnIdAndRemovesTheUnservedRequestAgain)
{
    const CORBA::Long sinkId = registerSink(rykovvartest::goneSinkReference().in());
    for (CORBA::Long funcNo : {1, 2, 4, 5, 6, 0, -5}) {
        SCOPED_TRACE(funcNo);
        CORBA::Long requestId = -77;
        EXPECT_EQ(kNotServed, svc.async()->allAsync(funcNo, 0, toSeq("abc"), 9, requestId, sinkId));
        EXPECT_GE(requestId, 10);
        EXPECT_LE(requestId, 10000);
        EXPECT_EQ(0, admin()->requestCount());
    }
    // A subscription request that does not decode starts nothing and is
    // removed again like an unserved one.
    CORBA::Long requestId = -77;
    EXPECT_EQ(-1, svc.async()->allAsync(3, 0, toSeq("abc"), 9, requestId, sinkId));
    EXPECT_GE(requestId, 10);
    EXPECT_EQ(0, admin()->requestCount());
    EXPECT_EQ(1, admin()->sinkCount());
}

// A refused request gets no id: the out value is 0, never a request id, and
// never what happened to be in the ORB's buffer.
TEST_F(Servants, AllAsyncRefusesUnknownSinksAndCommandIdsWithoutAnId)
{
    const CORBA::Long sinkId = registerSink(rykovvartest::goneSinkReference().in());
    struct Case
    {
        const char* what;
        CORBA::Long sinkId, cmdId;
    };
    const Case cases[] = {
        {"unregistered sink", sinkId + 1, 9},
        {"zero sink", 0, 9},
        {"negative sink", -1, 9},
        {"zero cmdId", sinkId, 0},
        {"negative cmdId", sinkId, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CORBA::Long requestId = 4711;
        EXPECT_EQ(-1, svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), c.cmdId, requestId, c.sinkId));
        EXPECT_EQ(0, requestId);
        EXPECT_EQ(0, admin()->requestCount());
    }
}

TEST_F(Servants, RequestIdsAreHandedOutCyclicallyPast10000)
{
    const CORBA::Long sinkId = registerSink(rykovvartest::goneSinkReference().in());
    // One request stays pending under the second id of the range.
    int pendingId = 0;
    auto pending = addPendingRequest(sinkId, 1, pendingId);
    ASSERT_EQ(10, pendingId);

    std::vector<CORBA::Long> ids;
    for (int i = 0; i < 10000; ++i) {
        CORBA::Long id = 0;
        ASSERT_EQ(kNotServed, svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 2, id, sinkId));
        ids.push_back(id);
    }
    // 11 ... 10000, then the search wraps, passes the pending 10 and goes on.
    EXPECT_EQ(11, ids.front());
    EXPECT_EQ(10000, ids[9989]);
    EXPECT_EQ(11, ids[9990]);
    EXPECT_EQ(20, ids[9999]);
    for (size_t i = 1; i < 9990; ++i)
        ASSERT_EQ(ids[i - 1] + 1, ids[i]) << i;
}

// The sink check and the registration happen together, under the registry
// mutex: a sink removed while allAsync is on its way gets no request.
TEST_F(Servants, SinkRemovedWhileAllAsyncIsUnderWayGetsNoRequest)
{
    const CORBA::Long sinkId = registerSink(rykovvartest::goneSinkReference().in());
    RyKovVarISvcAsync_var async = RyKovVarISvcAsync::_duplicate(svc.async());
    RyTrc::setModuleConfig("RyKovVarService", 0x2FFFFFFFu);
    RyTrcCapture capture;

    CORBA::Long result = 0;
    CORBA::Long requestId = 4711;
    {
        RyKovVarQMutexLocker locker(admin()->rCBObjMapRMutex(), QStringLiteral("test"));
        std::thread client(
            [&] { result = async->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, requestId, sinkId); });
        // The request's callback object exists: allAsync is past any earlier
        // look at the sink and needs the mutex for the rest.
        ASSERT_TRUE(capture.waitFor("createCallBackObj_andGetItsQSharedPointer(), svcSinkId = "));
        RyKovVarISvcAsyncSink_var removed;
        ASSERT_EQ(0, admin()->deleteItemAndGetSinkPtr(sinkId, removed));
        locker.unlock();
        client.join();
        locker.relock();
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0, requestId);
    EXPECT_EQ(0, admin()->requestCount());
    EXPECT_TRUE(capture.contains("RyKovVarISvcAsyncImpl::allAsync() svcSinkId " + std::to_string(sinkId) +
                                 " is invalid"));
}

// ---------------------------------------------------------------------------
// registerClient and unregisterClient

TEST_F(Servants, RegisterClientRefusesANilSink)
{
    CORBA::Long id = 77;
    EXPECT_EQ(-1, svc.sync()->registerClient(RyKovVarISvcAsyncSink::_nil(), id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(0, admin()->sinkCount());
}

TEST_F(Servants, SinkIdsAreHandedOutCyclicallyUpTo1000)
{
    // A live client's sink, so that a full table stays full.
    rykovvartest::TestSink live;
    RyKovVarISvcAsyncSink_var sink = live.reference();
    EXPECT_EQ(1, registerSink(sink.in()));
    EXPECT_EQ(2, registerSink(sink.in()));
    ASSERT_EQ(0, svc.sync()->unregisterClient(1));
    // A released id comes back only after the search has passed the top.
    EXPECT_EQ(3, registerSink(sink.in()));
    for (CORBA::Long expected = 4; expected <= 1000; ++expected)
        ASSERT_EQ(expected, registerSink(sink.in()));
    EXPECT_EQ(1, registerSink(sink.in()));

    CORBA::Long id = 77;
    EXPECT_EQ(-1, svc.sync()->registerClient(sink.in(), id));
    EXPECT_EQ(0, id);

    ASSERT_EQ(0, svc.sync()->unregisterClient(500));
    ASSERT_EQ(0, svc.sync()->unregisterClient(7));
    EXPECT_EQ(7, registerSink(sink.in()));
    EXPECT_EQ(500, registerSink(sink.in()));
    EXPECT_EQ(1000, admin()->sinkCount());
}

// Clients that ended without unregisterClient leave their sinks behind; a
// full table frees those proved gone (here nobody listens at their address,
// or their object was deactivated), never a live client's.
TEST_F(Servants, AFullSinkTableFreesTheSinksOfGoneClientsOnly)
{
    rykovvartest::TestSink live, vanished;
    RyKovVarISvcAsyncSink_var liveRef = live.reference(), vanishedRef = vanished.reference();
    RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();
    const CORBA::Long liveId = registerSink(liveRef.in());
    const CORBA::Long vanishedId = registerSink(vanishedRef.in());
    vanished.deactivate();
    while (admin()->sinkCount() < 1000)
        ASSERT_GT(registerSink(gone.in()), 0);

    CORBA::Long id = 0;
    EXPECT_EQ(0, svc.sync()->registerClient(liveRef.in(), id)) << "room made by freeing the gone sinks";
    EXPECT_GT(id, 0);
    EXPECT_NE(liveId, id);
    EXPECT_EQ(2, admin()->sinkCount()) << "the live client's old and new sinks are left, nothing else";
    RyKovVarQMutexLocker locker(admin()->rCBObjMapRMutex(), QStringLiteral("test"));
    EXPECT_TRUE(admin()->doesSinkIdExist(liveId));
    EXPECT_TRUE(admin()->doesSinkIdExist(id));
    EXPECT_TRUE(id == vanishedId || !admin()->doesSinkIdExist(vanishedId));
}

TEST_F(Servants, RegisterClientRefusesAnOversizedSinkReference)
{
    // A reference whose object key alone is larger than the registry keeps.
    CORBA::ORB_var orb = rykovvartest::testOrb();
    const std::string key(RyKovVarISvcSyncImpl::kMaxSinkReferenceBytes + 1, 'k');
    CORBA::Object_var obj = orb->string_to_object(("corbaloc::127.0.0.1:1/" + key).c_str());
    RyKovVarISvcAsyncSink_var big = RyKovVarISvcAsyncSink::_unchecked_narrow(obj.in());
    CORBA::Long id = 77;
    EXPECT_EQ(-1, svc.sync()->registerClient(big.in(), id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(0, admin()->sinkCount());

    const std::string small(1000, 'k');
    obj = orb->string_to_object(("corbaloc::127.0.0.1:1/" + small).c_str());
    RyKovVarISvcAsyncSink_var fits = RyKovVarISvcAsyncSink::_unchecked_narrow(obj.in());
    EXPECT_EQ(0, svc.sync()->registerClient(fits.in(), id));
}

TEST_F(Servants, UnregisterClientRefusesZeroAndUnknownIds)
{
    const CORBA::Long sinkId = registerSink(rykovvartest::goneSinkReference().in());
    for (CORBA::Long id : {0, -1, sinkId + 1, 1001}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(-1, svc.sync()->unregisterClient(id));
    }
    EXPECT_EQ(1, admin()->sinkCount());
    EXPECT_EQ(0, svc.sync()->unregisterClient(sinkId));
    EXPECT_EQ(-1, svc.sync()->unregisterClient(sinkId));
}

TEST_F(Servants, UnregisterClientEndsEveryRequestOfItsSinkWithoutNotifying)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    const CORBA::Long sinkId = registerSink(ref.in());
    const CORBA::Long otherId = registerSink(ref.in());
    int a = 0, b = 0, c = 0;
    auto first = addPendingRequest(sinkId, 5, a);
    auto second = addPendingRequest(sinkId, 5, b);
    auto others = addPendingRequest(otherId, 5, c);
    ASSERT_EQ(3, admin()->requestCount());

    EXPECT_EQ(0, svc.sync()->unregisterClient(sinkId));
    EXPECT_FALSE(first->isValid());
    EXPECT_FALSE(second->isValid());
    EXPECT_TRUE(others->isValid());
    EXPECT_EQ(1, admin()->requestCount());
    EXPECT_EQ(1, admin()->sinkCount());

    // The sink is gone for new requests too.
    CORBA::Long requestId = 0;
    EXPECT_EQ(-1, svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, requestId, sinkId));
    // Results still on their way for an ended request reach nobody.
    const QByteArray bytes("x");
    EXPECT_EQ(0, first->onNotify(1, 5, &bytes));
    EXPECT_EQ(0u, sink.count());
}

// ---------------------------------------------------------------------------
// Traces

// A text written by the service's trace object that begins with `text`, with
// the call code `code` (level << 28 | classes).
::testing::AssertionResult traced(const RyTrcCapture& capture, const std::string& text, unsigned int code)
{
    return rykovvartest::traced(capture, text, code, true);
}

TEST_F(Servants, CallsTraceTheirTextsWithTheirCodes)
{
    rykovvartest::TestSink sink;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    const CORBA::Long busy = registerSink(ref.in());
    const CORBA::Long lone = registerSink(ref.in());
    int a = 0, b = 0;
    auto first = addPendingRequest(busy, 5, a);
    auto second = addPendingRequest(busy, 6, b);

    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    RyTrcCapture capture;
    allSync(7, 0, QByteArray());
    allSync(4, 0, QByteArray(), 5, 9999);
    CORBA::Long refused = 4711;
    svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, refused, 999);
    CORBA::Long served = 0;
    svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, served, lone);
    CORBA::Long nilId = 0;
    svc.sync()->registerClient(RyKovVarISvcAsyncSink::_nil(), nilId);
    svc.sync()->unregisterClient(0);
    svc.sync()->unregisterClient(busy);
    svc.sync()->unregisterClient(lone);
    svc.sync()->unregisterClient(lone);
    RyTrc::setModuleConfig("RyKovVarService", 0u);

    const std::string m = "RyKovVarService RyKovVarISvc";
    const std::string busyId = std::to_string(busy);
    const std::string loneId = std::to_string(lone);
    struct Trace
    {
        std::string text;
        unsigned int code;
    };
    const Trace expected[] = {
        {m + "SyncImpl::allSync() funcNo=7, streamCodeIn=0, cmdId=1, svcRequestId=0", 0x2001},
        {m + "SyncImpl::allSync(): convertCorba done", 0x20100001},
        {m + "SyncImpl::allSync() lRetVal=0x83501018, streamCodeOut=-1 <<<<<", 0x2001},
        {m + "SyncImpl::allSync(): funcNo=4, Admin error -lRetval=-1, qshpCallBackobj.isNull()=1 ",
         0x20000401},
        {"RyKovVarService RyKovVarSvcSubscriptionCmd::stopDataSubscribe(): lRetval=", 0x20000401},
        {m + "SyncImpl::allSync() lRetVal=0xffffffff, streamCodeOut=-1 <<<<<", 0x2001},
        {m + "AsyncImpl::allAsync() funcNo=1, streamCodeIn=0, cmdId=9, svcSinkId=999", 0x800001},
        {m + "AsyncImpl::allAsync() svcSinkId 999 is invalid", 0x20000401},
        {m + "AsyncImpl::allAsync() lRetVal=0xffffffff, returned svcRequestId=0 <<<<<", 0x800001},
        {m + "AsyncImpl::allAsync() lRetVal=0x83501018, returned svcRequestId=" + std::to_string(served) +
             " <<<<<",
         0x800001},
        {m + "SyncImpl::registerClient() sink=", 0x2001},
        {m + "SyncImpl::registerClient() lRetVal=-1", 0x401},
        {m + "SyncImpl::unregisterClient() lRetVal = 0xffffffff, svcSinkId is 0!! <<<<<", 0x401},
        {m + "SyncImpl::unregisterClient() svcSinkId = " + busyId, 0x10001},
        {m + "SyncImpl::unregisterClient() for svcSinkId = " + busyId +
             " exist 2 active requests! - retVal for 'delete' was 0",
         0x20010001},
        {m + "SyncImpl::unregisterClient() call _tao_release() for SinkObject with svcSinkId = " + busyId,
         0x20010001},
        {m + "SyncImpl::unregisterClient() lRetVal = 0x00000000, svcSinkId = " + busyId + " <<<<<", 0x10001},
        {m + "SyncImpl::unregisterClient() no active request for svcSinkId = " + loneId +
             " - retVal for 'delete' was 0",
         0x20010001},
        {m + "SyncImpl::unregisterClient() no active request for svcSinkId = " + loneId +
             " - retVal for 'delete' was -1",
         0x20010001},
        {m + "SyncImpl::unregisterClient() pSinkObject not valid!!", 0x20010001},
        {m + "SyncImpl::unregisterClient() lRetVal = 0xffffffff, svcSinkId = " + loneId + " <<<<<", 0x10001},
    };
    for (const Trace& t : expected)
        EXPECT_TRUE(traced(capture, t.text, t.code));
    EXPECT_FALSE(first->isValid());
    EXPECT_FALSE(second->isValid());
}

// ---------------------------------------------------------------------------
// Markers

TEST_F(Servants, EveryCallWritesItsEntryAndExitMarkers)
{
    RyTrcCapture capture;
    allSync(7, 0, QByteArray());
    CORBA::Long requestId = 0;
    svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, requestId, 999);
    EXPECT_EQ(1, capture.count(">>> Oberkante ryKoxVarService::allSync"));
    EXPECT_EQ(1, capture.count("... Oberkante ryKoxVarService::allSync ----- E N D E -------------"));
    EXPECT_EQ(1, capture.count(">>> Oberkante ryKoxVarService::allASync"));
    EXPECT_EQ(1, capture.count("... Oberkante ryKoxVarService::allASync --- E N D E ------"));
    for (const RyTrcEntry& e : capture.entries()) {
        if (e.text.find("Oberkante") != std::string::npos) {
            EXPECT_EQ("hmi_impl", e.module);
            EXPECT_EQ("\\hmi_prog\\svc\\rykovvar\\rykovvarsvc/rykovvarserviceimpl", e.file);
        }
    }
}

// Servants without their command context or registry, made reachable in the
// running framework under names of their own.
TEST_F(Servants, ServantsWithoutContextOrRegistryRefuseEverything)
{
    RyKovVarISvcSyncImpl syncServant(nullptr, nullptr);
    RyKovVarISvcAsyncImpl asyncServant(nullptr, nullptr);
    CORBA::Object_var syncObj, asyncObj;
    ASSERT_EQ(0, svc.manager()->activatePersistentObject(&syncServant, "BareSync", syncObj.out()));
    ASSERT_EQ(0, svc.manager()->activatePersistentObject(&asyncServant, "BareAsync", asyncObj.out()));
    RyKovVarISvcSync_var sync = RyKovVarISvcSync::_narrow(syncObj);
    RyKovVarISvcAsync_var async = RyKovVarISvcAsync::_narrow(asyncObj);

    RyTrcCapture capture;
    CORBA::Long code = 12345;
    RyKovVarCorbaBinarySeq_var out;
    EXPECT_EQ(-1, sync->allSync(1, 1, toSeq(readRequest("PLC1", "Line.speed")), code, out, 1, 0));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(0u, out->length());
    // Nothing was dispatched, so only the exit marker is written.
    EXPECT_EQ(0, capture.count(">>> Oberkante ryKoxVarService::allSync"));
    EXPECT_EQ(1, capture.count("... Oberkante ryKoxVarService::allSync ----- E N D E"));

    CORBA::Long requestId = 4711;
    EXPECT_EQ(-1, async->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, requestId, 1));
    EXPECT_EQ(0, requestId);
    CORBA::Long sinkId = 77;
    RyKovVarISvcAsyncSink_var sink = rykovvartest::goneSinkReference();
    EXPECT_EQ(-1, sync->registerClient(sink.in(), sinkId));
    EXPECT_EQ(-1, sync->unregisterClient(1));
    EXPECT_EQ(-1, sync->allSync(4, 0, RyKovVarCorbaBinarySeq(), code, out, 1, 10));

    EXPECT_EQ(0, svc.manager()->deactivatePersistentObject(syncObj));
    EXPECT_EQ(0, svc.manager()->deactivatePersistentObject(asyncObj));
}

// ---------------------------------------------------------------------------
// Teardown of the synchronous servant

std::vector<std::string>* g_events = nullptr;

class RecordingBase : public ryKOVBase
{
public:
    RecordingBase() : ryKOVBase(QStringLiteral("KovVarSvc")) {}
    ~RecordingBase() override { g_events->push_back("base deleted"); }
    void unregisterToPLCState(IPLCState* observer) override
    {
        g_events->push_back(observer == m_expected ? "access object unregistered" : "other unregistered");
        ryKOVBase::unregisterToPLCState(observer);
    }
    IPLCState* m_expected = nullptr;
};

class RecordingFunctions : public ryKovVarFunctions
{
public:
    explicit RecordingFunctions(ryKOVBase* base) : ryKovVarFunctions(base) {}
    ~RecordingFunctions() override { g_events->push_back("access object deleted"); }
};

TEST(SyncServantTeardown, UnregistersTheAccessObjectBeforeDeletingItThenDeletesTheBase)
{
    TestSettings settings;
    std::vector<std::string> events;
    g_events = &events;
    auto* base = new RecordingBase;
    auto* functions = new RecordingFunctions(base);
    base->m_expected = functions;
    RyKovVarSvcCommon common(functions);
    ASSERT_EQ(0, common.EnsureOnline(QStringLiteral("PLC1")));
    {
        RyKovVarISvcSyncImpl servant(nullptr, &common);
    }
    EXPECT_EQ(
        (std::vector<std::string>{"access object unregistered", "access object deleted", "base deleted"}),
        events);
    EXPECT_EQ(0, settings.plc()->sessionCount());
    g_events = nullptr;

    // Without a context the servant owns nothing.
    RyKovVarISvcSyncImpl bare(nullptr, nullptr);
    RyKovVarISvcAsyncImpl bareAsync(nullptr, nullptr);
}

} // namespace
