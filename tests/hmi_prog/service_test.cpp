// The service module in its framework: the three exports, the info text, and
// start and stop with a failing framework start, activation, binding, unbinding
// and deactivation; a stop that meets calls in progress and PLC state reports.
#include <gtest/gtest.h>

#include "servicefixture.h"

#include "rykovbase.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarcallbackobj.h"
#include "rykovvarfunctions.h"
#include "rykovvarlockers.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "testhelpers.h"
#include "testsink.h"

#include <ace/ACE.h>

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using servicetest::Access;
using servicetest::ServiceUnderTest;
using servicetest::TestSettings;
using Op = RyZefTestControl::Op;
using Fault = RyZefTestControl::Fault;

namespace {

constexpr const char* SYNC = RyKovVarService::SYNC_NAME;
constexpr const char* ASYNC = RyKovVarService::ASYNC_NAME;

// ---------------------------------------------------------------------------
// Exports

TEST(ServiceExports, FactoryStoresTheDestroyFunctionOnlyWhenAsked)
{
    ACE_Service_Object* withoutExterminator = _make_RyKovVarService(nullptr);
    ASSERT_NE(nullptr, withoutExterminator);
    EXPECT_NE(nullptr, dynamic_cast<RyKovVarService*>(withoutExterminator));

    ACE_Service_Object_Exterminator exterminator = nullptr;
    ACE_Service_Object* obj = _make_RyKovVarService(&exterminator);
    ASSERT_NE(nullptr, obj);
    ASSERT_NE(nullptr, exterminator);
    EXPECT_NE(obj, withoutExterminator);

    // A service never started holds nil references and releases nothing.
    RyKovVarService* svc = dynamic_cast<RyKovVarService*>(obj);
    ASSERT_NE(nullptr, svc);
    EXPECT_TRUE(CORBA::is_nil(Access::syncRef(*svc)));
    EXPECT_TRUE(CORBA::is_nil(Access::asyncRef(*svc)));
    EXPECT_EQ(nullptr, Access::syncServant(*svc));
    EXPECT_EQ(nullptr, Access::admin(*svc));

    exterminator(nullptr);
    exterminator(obj);
    exterminator(withoutExterminator);
}

TEST(ServiceExports, ServiceClassInfo)
{
    EXPECT_STREQ("RyKovVarService", getServiceClassInfo());
}

// "1.2" -> "01.02.00.00"
QString fourGroups(const QString& version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    while (parts.size() < 4)
        parts.append(QStringLiteral("0"));
    QStringList out;
    for (int i = 0; i < 4; ++i)
        out.append(QStringLiteral("%1").arg(parts[i].toInt() % 100, 2, 10, QLatin1Char('0')));
    return out.join(QLatin1Char('.'));
}

TEST(ServiceExports, VersionTextLines)
{
    const QString text = QString::fromLatin1(ryVerGetVersion());
    EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(8, lines.size()) << text.toStdString();
    EXPECT_EQ(QStringLiteral("@(#) $program_version_id:"), lines[0]);
    EXPECT_EQ(fourGroups(QStringLiteral(RYKOVVAR_VERSION)), lines[1]);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d\\d$")).match(lines[1]).hasMatch());
    EXPECT_TRUE(lines[2].startsWith(lines[1] + QLatin1Char('.')));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^(\\d\\d\\.){4}\\d{3}$")).match(lines[2]).hasMatch())
        << lines[2].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                  "\\d{1,2} \\d{4}$"))
                    .match(lines[3])
                    .hasMatch())
        << lines[3].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(lines[4]).hasMatch())
        << lines[4].toStdString();
    EXPECT_TRUE(lines[5].isEmpty());
    EXPECT_EQ(QStringLiteral(RYKOVVAR_PRODUCT_NAME), lines[6]);
    EXPECT_EQ(QStringLiteral("rykovvarservice"), lines[7]);
}

// ---------------------------------------------------------------------------
// info

TEST(ServiceInfo, NullTextPointerGetsANewCopy)
{
    RyKovVarService svc;
    ACE_TCHAR* text = nullptr;
    EXPECT_EQ(33, svc.info(&text, 0));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("Sparse info from RyKovVarService.", text);
    delete[] text;
}

TEST(ServiceInfo, CallersBufferGetsAtMostLengthMinusOneCharactersAndAnEnd)
{
    const std::string full = "Sparse info from RyKovVarService.";
    struct Case
    {
        size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {64, full}, {34, full}, {33, full.substr(0, 32)}, {10, full.substr(0, 9)}, {1, ""},
    };
    RyKovVarService svc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        char buffer[80];
        std::memset(buffer, '#', sizeof buffer);
        ACE_TCHAR* p = buffer;
        EXPECT_EQ(static_cast<int>(c.expected.size()), svc.info(&p, c.length));
        EXPECT_EQ(buffer, p);
        EXPECT_EQ(c.expected, std::string(buffer));
        // Nothing beyond the buffer's length is touched.
        for (size_t i = c.length; i < sizeof buffer; ++i)
            ASSERT_EQ('#', buffer[i]) << i;
    }
}

TEST(ServiceInfo, ZeroLengthAndMissingPointer)
{
    RyKovVarService svc;
    char buffer[4] = {'#', '#', '#', '#'};
    ACE_TCHAR* p = buffer;
    EXPECT_EQ(0, svc.info(&p, 0));
    EXPECT_EQ('#', buffer[0]);
    EXPECT_EQ(-1, svc.info(nullptr, 64));
}

// ---------------------------------------------------------------------------
// init and fini

class ServiceLifecycle : public ::testing::Test
{
protected:
    TestSettings settings;
};

TEST_F(ServiceLifecycle, StartedServiceIsReachableUnderBothNamesAndStopsCleanly)
{
    ServiceUnderTest svc;
    ASSERT_EQ(0, svc.init());
    RyKovVarService& s = svc.service();
    for (const char* name : {SYNC, ASYNC}) {
        EXPECT_TRUE(svc.manager()->isActive(name)) << name;
        EXPECT_TRUE(svc.manager()->isBound(name)) << name;
    }
    EXPECT_NE(nullptr, Access::syncServant(s));
    EXPECT_NE(nullptr, Access::asyncServant(s));
    // Start opens no PLC connection.
    EXPECT_FALSE(Access::base(s)->isOnline());
    EXPECT_EQ(0, settings.plc()->sessionCount());

    CORBA::Long sinkId = 0;
    RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();
    EXPECT_EQ(0, svc.sync()->registerClient(gone.in(), sinkId));
    CORBA::Long requestId = 0;
    EXPECT_EQ(RyKovVarSvcResult::FuncNoNotServed,
              svc.async()->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 5, requestId, sinkId));

    EXPECT_EQ(0, svc.fini());
    EXPECT_EQ(nullptr, Access::syncServant(s));
    EXPECT_EQ(nullptr, Access::asyncServant(s));
    EXPECT_EQ(nullptr, Access::admin(s));
    EXPECT_EQ(1, RyZefTestControl::finiCalls());
    EXPECT_FALSE(s.isStarted());
    // The references are still held until the service object goes.
    EXPECT_FALSE(CORBA::is_nil(Access::syncRef(s)));
    EXPECT_FALSE(CORBA::is_nil(Access::asyncRef(s)));
}

TEST_F(ServiceLifecycle, FailingFrameworkStartCreatesNothing)
{
    RyZefTestControl::forceInitResult(-1);
    ServiceUnderTest svc;
    EXPECT_EQ(-1, svc.init());
    RyKovVarService& s = svc.service();
    EXPECT_EQ(nullptr, Access::base(s));
    EXPECT_EQ(nullptr, Access::functions(s));
    EXPECT_EQ(nullptr, Access::admin(s));
    EXPECT_EQ(nullptr, Access::common(s));
    EXPECT_EQ(nullptr, Access::syncServant(s));
    EXPECT_EQ(nullptr, Access::asyncServant(s));

    // The stop still runs through: it reports the missing servant and stops
    // the framework.
    RyTrc::setModuleConfig("default", 0x7FFFFFFFu);
    RyTrcCapture capture;
    EXPECT_EQ(0, svc.fini());
    EXPECT_TRUE(capture.contains("Service RyKovVarService::fini() ERROR: m_pVarSvcSyncImpl not valid!"));
    EXPECT_EQ(1, RyZefTestControl::finiCalls());
}

TEST_F(ServiceLifecycle, OtherNegativeFrameworkResultsLetTheStartGoOn)
{
    RyZefTestControl::forceInitResult(-2);
    ServiceUnderTest svc;
    EXPECT_EQ(0, svc.init());
    EXPECT_TRUE(svc.manager()->isBound(SYNC));
    EXPECT_TRUE(svc.manager()->isBound(ASYNC));
    CORBA::Long out = 0;
    RyKovVarCorbaBinarySeq_var data;
    EXPECT_EQ(RyKovVarSvcResult::FuncNoNotServed,
              svc.sync()->allSync(0, 0, RyKovVarCorbaBinarySeq(), out, data, 1, 0));
    EXPECT_EQ(0, svc.fini());
}

// A failed start keeps what it made; the stop that follows ends all of it.
TEST_F(ServiceLifecycle, FailedActivationOrBindingLeavesServantsCreatedAndTheStopStillEndsThem)
{
    struct Case
    {
        const char* what;
        Op op;
        const char* name;
        bool syncActive, asyncActive;
    };
    const Case cases[] = {
        {"activate sync", Op::Activate, SYNC, false, false},
        {"activate async", Op::Activate, ASYNC, true, false},
        {"bind sync", Op::Bind, SYNC, true, true},
        {"bind async", Op::Bind, ASYNC, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RyZefTestControl::reset();
        RyZefTestControl::setFault(c.op, c.name, Fault::Fail);
        ServiceUnderTest svc;
        EXPECT_EQ(-1, svc.init());
        RyKovVarService& s = svc.service();
        EXPECT_NE(nullptr, Access::syncServant(s));
        EXPECT_NE(nullptr, Access::asyncServant(s));
        EXPECT_EQ(c.syncActive, svc.manager()->isActive(SYNC));
        EXPECT_EQ(c.asyncActive, svc.manager()->isActive(ASYNC));
        EXPECT_FALSE(svc.manager()->isBound(ASYNC));
        if (c.op != Op::Bind || std::strcmp(c.name, SYNC) == 0) {
            EXPECT_FALSE(svc.manager()->isBound(SYNC));
        }

        RyZefTestControl::reset();
        EXPECT_EQ(0, svc.fini());
        EXPECT_EQ(nullptr, Access::syncServant(s));
        EXPECT_EQ(nullptr, Access::asyncServant(s));
        EXPECT_EQ(1, RyZefTestControl::finiCalls());
    }
}

TEST_F(ServiceLifecycle, OrbExceptionDuringStartIsPrintedAndFailsIt)
{
    RyZefTestControl::setFault(Op::Activate, SYNC, Fault::ThrowCorba);
    ServiceUnderTest svc;
    testing::internal::CaptureStdout();
    const int r = svc.init();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, r);
    EXPECT_NE(std::string::npos, out.find("ANY EXCEPTION")) << out;
    EXPECT_NE(std::string::npos, out.find("INTERNAL")) << out;
    RyZefTestControl::reset();
    EXPECT_EQ(0, svc.fini());
}

// A servant that cannot be made unreachable is kept, together with everything
// that a call still running on either servant may reach; the framework keeps
// running, and the stop can be repeated once the cause is gone.
TEST_F(ServiceLifecycle, FailingUnbindOrDeactivationKeepsBothServantsAndTheFramework)
{
    struct Case
    {
        const char* what;
        Op op;
        const char* name;
        Fault fault;
        bool printsException;
    };
    const Case cases[] = {
        {"unbind sync", Op::Unbind, SYNC, Fault::Fail, false},
        {"deactivate sync", Op::Deactivate, SYNC, Fault::Fail, false},
        {"unbind async", Op::Unbind, ASYNC, Fault::Fail, false},
        {"deactivate async", Op::Deactivate, ASYNC, Fault::Fail, false},
        {"unbind sync throws", Op::Unbind, SYNC, Fault::ThrowCorba, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RyZefTestControl::reset();
        ServiceUnderTest svc;
        ASSERT_EQ(0, svc.init());
        RyKovVarService& s = svc.service();
        ryKOVBase* base = Access::base(s);

        RyZefTestControl::setFault(c.op, c.name, c.fault);
        testing::internal::CaptureStdout();
        const int r = svc.fini();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.printsException, out.find("ANY EXCEPTION") != std::string::npos) << out;
        EXPECT_NE(nullptr, Access::syncServant(s));
        EXPECT_NE(nullptr, Access::asyncServant(s));
        EXPECT_EQ(base, Access::base(s));
        EXPECT_NE(nullptr, Access::admin(s));
        EXPECT_EQ(0, RyZefTestControl::finiCalls());
        EXPECT_TRUE(s.isStarted());

        RyZefTestControl::setFault(c.op, c.name, Fault::None);
        EXPECT_EQ(0, svc.fini());
        EXPECT_EQ(nullptr, Access::syncServant(s));
        EXPECT_EQ(nullptr, Access::asyncServant(s));
        EXPECT_EQ(1, RyZefTestControl::finiCalls());
    }
}

// The stop removes every registered sink, and with it every request the sink
// left pending.
TEST_F(ServiceLifecycle, StopUnregistersEverySinkAndEndsTheirRequests)
{
    ServiceUnderTest svc;
    ASSERT_EQ(0, svc.init());
    rykovvartest::TestSink sink;
    CORBA::Long first = 0;
    CORBA::Long second = 0;
    RyKovVarISvcAsyncSink_var ref = sink.reference();
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), first));
    ASSERT_EQ(0, svc.sync()->registerClient(ref.in(), second));

    RyKovVarCallBackAdmin* admin = Access::admin(svc.service());
    QSharedPointer<RyKovVarCallBackObj> pending[2];
    const CORBA::Long sinks[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        pending[i] = RyKovVarCallBackObj::createCallBackObj_andGetItsQSharedPointer(sinks[i], 7, 3, admin);
        int requestId = 0;
        ASSERT_EQ(0, admin->checkSinkAndInsertItem(sinks[i], 7, pending[i], requestId));
    }
    ASSERT_EQ(2, admin->sinkCount());

    EXPECT_EQ(0, svc.fini());
    for (const auto& p : pending)
        EXPECT_FALSE(p->isValid());
    // No notification goes to a client on this road.
    EXPECT_EQ(0u, sink.count());
}

// A text written by the service's trace object that begins with `text`, with
// the call code `code` (level << 28 | classes).
::testing::AssertionResult traced(const RyTrcCapture& capture, const std::string& text, unsigned int code)
{
    return rykovvartest::traced(capture, text, code, true);
}

// The texts of a start and a stop, each with its level and classes; the stop's
// error texts are tested against the library's default object, so they are
// written while the service's own module is quiet.
TEST_F(ServiceLifecycle, StartAndStopTraceTheirStepsWithTheirCodes)
{
    struct Trace
    {
        std::string text;
        unsigned int code;
    };
    {
        RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
        RyTrcCapture capture;
        ServiceUnderTest svc;
        ASSERT_EQ(0, svc.init());
        CORBA::Long sinkId = 0;
        RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();
        ASSERT_EQ(0, svc.sync()->registerClient(gone.in(), sinkId));
        ASSERT_EQ(0, svc.fini());
        const std::string id = std::to_string(sinkId);
        const Trace expected[] = {
            {"Service RyKovVarService::init() m_pKovBase for ryKovVarFunctions = 0x", 0x20010001},
            {"Service RyKovVarService::init() m_pCallBackAdmin, m_pKovVarFunctions, m_pKovVarCommon is ok",
             0x20010001},
            {"Service RyKovVarService::init() m_pCallBackAdmin bSuccess = 1", 0x20010001},
            {"Service RyKovVarService::init() m_pCallBackAdmin bSuccess after activatePersistentObject() = 1",
             0x20010001},
            {"Service RyKovVarService::fini() >>>>>", 0x10001},
            {"Service RyKovVarService::fini() number of active sinkObjects = 1", 0x20010001},
            {"Service RyKovVarService::fini() next svcSinkId = " + id, 0x20010001},
            {"Service RyKovVarService::fini() - delete m_pVarSvcSyncImpl", 0x10001},
            {"Service RyKovVarService::fini() - delete m_pVarSvcAsyncImpl", 0x10001},
            {"Service RyKovVarService::fini() <<<<<", 0x10001},
        };
        for (const Trace& t : expected)
            EXPECT_TRUE(traced(capture, t.text, t.code));
        RyTrc::setModuleConfig("RyKovVarService", 0u);
    }

    RyTrc::setModuleConfig("default", 0x7FFFFFFFu);
    const Trace failures[] = {
        {"Service RyKovVarService::fini() unbinds/deactivate persistent Object: RyKovVarISvcSync failed",
         0x2},
        {"Service RyKovVarService::fini() unbinds/deactivate persistent Object: RyKovVarISvcAsync failed",
         0x2},
    };
    const char* names[] = {SYNC, ASYNC};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        RyZefTestControl::reset();
        ServiceUnderTest svc;
        ASSERT_EQ(0, svc.init());
        RyZefTestControl::setFault(Op::Unbind, names[i], Fault::Fail);
        RyTrcCapture capture;
        EXPECT_EQ(-1, svc.fini());
        EXPECT_TRUE(traced(capture, failures[i].text, failures[i].code));
        EXPECT_FALSE(traced(capture, failures[1 - i].text, failures[1 - i].code));
        RyZefTestControl::setFault(Op::Unbind, names[i], Fault::None);
        EXPECT_EQ(0, svc.fini());
    }
    RyTrc::setModuleConfig("default", 0u);
}

// ---------------------------------------------------------------------------
// Stop while the service is busy

// Holds the first call whose trace text contains a given part inside the
// service until release(): the trace sink runs on the caller's thread, in the
// middle of the servant's operation.
class TraceGate
{
public:
    explicit TraceGate(std::string textPart) : m_part(std::move(textPart))
    {
        m_previous = RyTrc::setSink([this](const RyTrcEntry& e) {
            if (e.text.find(m_part) == std::string::npos)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_used)
                return;
            m_used = true;
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            m_held = false;
        });
    }
    ~TraceGate()
    {
        release();
        RyTrc::setSink(m_previous);
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::string m_part;
    RyTrcSink m_previous;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_used = false;
    bool m_held = false;
    bool m_released = false;
};

// The stop deletes neither servant, nor what the servants reach, while a call
// still runs on one of them. The held call is on the asynchronous servant,
// whose command context leads to the variable-access object that the
// synchronous servant deletes: the communication base (and its PLC session)
// must outlive the call.
TEST_F(ServiceLifecycle, StopWaitsForACallInProgressBeforeDeletingAnything)
{
    ServiceUnderTest svc;
    ASSERT_EQ(0, svc.init());
    // Connected, so that the base's end is visible as the end of the session.
    RyKovVarSingleReadRequestItem request;
    request.target = QStringLiteral("PLC1");
    request.varString = QStringLiteral("Line.speed");
    QByteArray bytes;
    {
        bool ok = false;
        RyKovVarDataQBAOutStreamer out(&bytes, &ok);
        ASSERT_TRUE(ok);
        int code = -1;
        request.exportItem(*out.getStream(), code);
    }
    CORBA::Long codeOut = 0;
    RyKovVarCorbaBinarySeq_var reply;
    ASSERT_EQ(0, svc.sync()->allSync(1, -1, servicetest::toSeq(bytes), codeOut, reply, 1, 0));
    ASSERT_EQ(1, settings.plc()->sessionCount());

    CORBA::Long sinkId = 0;
    RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();
    ASSERT_EQ(0, svc.sync()->registerClient(gone.in(), sinkId));
    RyKovVarISvcAsync_var async = RyKovVarISvcAsync::_duplicate(svc.async());

    // Only the servants' call traces are written; the gate holds allAsync at its
    // entry trace, inside the servant.
    RyTrc::setModuleConfig("RyKovVarService", 0x00802001u);
    TraceGate gate("RyKovVarISvcAsyncImpl::allAsync() funcNo=");
    std::atomic<CORBA::Long> asyncResult{0};
    std::thread client([&] {
        CORBA::Long requestId = 0;
        asyncResult = async->allAsync(1, 0, RyKovVarCorbaBinarySeq(), 9, requestId, sinkId);
    });
    ASSERT_TRUE(gate.waitUntilHeld());

    std::atomic<bool> finished{false};
    std::atomic<int> finiResult{1};
    std::thread stopper([&] {
        finiResult = svc.service().fini();
        finished = true;
    });
    // Both names are unbound first; then the stop waits for the call.
    ASSERT_TRUE(rykovvartest::waitUntil([&] { return !svc.manager()->isBound(ASYNC); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(1, settings.plc()->sessionCount());

    gate.release();
    client.join();
    stopper.join();
    EXPECT_EQ(0, finiResult.load());
    // The stop removed the client's sink while the call waited; the call then
    // found no sink to register its request for.
    EXPECT_EQ(-1, asyncResult.load());
    EXPECT_EQ(0, settings.plc()->sessionCount());
    EXPECT_EQ(nullptr, Access::syncServant(svc.service()));
    svc.fini(); // already stopped: marks the fixture stopped
}

// A call that does not end in time keeps its servant alive: the stop fails
// rather than freeing what the call runs on, and a stop repeated once the call
// has ended finishes the work.
TEST_F(ServiceLifecycle, StopThatCannotWaitForACallKeepsTheServantAndCanBeRepeated)
{
    ServiceUnderTest svc;
    ASSERT_EQ(0, svc.init());
    RyKovVarISvcSync_var sync = RyKovVarISvcSync::_duplicate(svc.sync());
    RyKovVarISvcAsyncSink_var gone = rykovvartest::goneSinkReference();

    RyTrc::setModuleConfig("RyKovVarService", 0x00002001u);
    TraceGate gate("RyKovVarISvcSyncImpl::registerClient() sink=");
    std::atomic<CORBA::Long> result{1};
    std::atomic<CORBA::Long> sinkId{0};
    std::thread client([&] {
        CORBA::Long id = 0;
        result = sync->registerClient(gone.in(), id);
        sinkId = id;
    });
    ASSERT_TRUE(gate.waitUntilHeld());

    RyZefTestControl::setDeactivationTimeoutMs(100);
    RyKovVarISvcSyncImpl* servant = Access::syncServant(svc.service());
    EXPECT_EQ(-1, svc.fini());
    EXPECT_EQ(servant, Access::syncServant(svc.service()));
    EXPECT_NE(nullptr, Access::admin(svc.service()));
    EXPECT_TRUE(svc.service().isStarted());
    // Still held: the repeated stop fails the same way and keeps everything.
    EXPECT_EQ(-1, svc.fini());
    EXPECT_EQ(servant, Access::syncServant(svc.service()));

    // The held call finishes on live objects.
    gate.release();
    client.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(1, sinkId.load());
    EXPECT_EQ(1, Access::admin(svc.service())->sinkCount());

    // Now the stop goes through: the sink that the held call registered is
    // removed, the servants and what they reach are deleted, the framework
    // is stopped.
    RyZefTestControl::setDeactivationTimeoutMs(30000);
    EXPECT_EQ(0, svc.fini());
    EXPECT_EQ(nullptr, Access::syncServant(svc.service()));
    EXPECT_EQ(nullptr, Access::asyncServant(svc.service()));
    EXPECT_EQ(nullptr, Access::admin(svc.service()));
    EXPECT_FALSE(svc.service().isStarted());
    EXPECT_EQ(1, RyZefTestControl::finiCalls());
    EXPECT_EQ(0, settings.plc()->sessionCount());
}

// A host may stop the service itself before its removal calls fini once more:
// that second call changes nothing and writes nothing.
TEST_F(ServiceLifecycle, StopAfterACompletedStopDoesNothing)
{
    ServiceUnderTest svc;
    ASSERT_EQ(0, svc.init());
    ASSERT_EQ(0, svc.service().fini());
    RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFFu);
    RyTrc::setModuleConfig("default", 0x7FFFFFFFu);
    RyTrcCapture capture;
    EXPECT_EQ(0, svc.fini());
    EXPECT_TRUE(capture.texts().empty()) << capture.texts().front();
    EXPECT_EQ(1, RyZefTestControl::finiCalls());
    RyTrc::setModuleConfig("RyKovVarService", 0u);
    RyTrc::setModuleConfig("default", 0u);
}

// The communication base reports PLC states on its own thread; the stop
// unregisters the variable-access object before it deletes it, so a report
// never reaches freed memory (the sanitizer build would see it).
TEST_F(ServiceLifecycle, StopDuringPlcStateReports)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ServiceUnderTest svc;
        ASSERT_EQ(0, svc.init());
        ryKOVBase* base = Access::base(svc.service());
        base->setStateRepeatInterval(1);
        ASSERT_EQ(0, Access::common(svc.service())->EnsureOnline(QStringLiteral("PLC1")));
        std::atomic<bool> stop{false};
        std::thread toggler([&] {
            while (!stop) {
                settings.plc()->stop();
                settings.plc()->start();
            }
        });
        EXPECT_EQ(0, svc.fini());
        stop = true;
        toggler.join();
        EXPECT_EQ(0, settings.plc()->sessionCount());
    }
}

} // namespace
