// Communication base: connect by settings name, failures that say why, PLC state reports on the
// base's own thread, observer registration.

#include "rykovbase.h"

#include "kovsim.h"
#include "rytrc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Recorder : public IPLCState
{
public:
    void onPLCStateNotify(long state) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_block; });
    }
    // Waits until at least n reports arrived.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_states.size() >= n; });
    }
    std::vector<long> states()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    void setBlocking(bool block)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_block = block;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<long> m_states;
    std::vector<std::thread::id> m_threads;
    bool m_block = false;
};

class BaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        KOVSim::clearTargets();
        QDir(dir.path()).mkpath("plc");
        ASSERT_TRUE(QFile::copy(QStringLiteral(RYKOVVAR_SOURCE_DIR "/examples/demo-plc.json"),
                                dir.filePath("plc/demo.json")));
        writeFile("plc/overlap.json", R"({"blocks": [{"number": 1, "name": "A", "members": [
                      {"name": "x", "type": "INT", "offset": 0}, {"name": "y", "type": "INT", "offset": 1}]}]})");
        writeFile("settings.ini", "[kov]\n"
                                  "targets\\PLC1=plc/demo.json\n"
                                  "targets\\BAD=plc/overlap.json\n"
                                  "targets\\GONE=plc/missing.json\n");
        qputenv("RYHMI_SETTINGS", dir.filePath("settings.ini").toLocal8Bit());
        RyTrc::setModuleConfig("ryKOVBase", 0x7FFFFFFFu);
        capture = std::make_unique<RyTrcCapture>();
        base = std::make_unique<ryKOVBase>(name);
        base->setStateRepeatInterval(0);
    }
    void TearDown() override
    {
        base.reset();
        capture.reset();
        RyTrc::clearModuleConfig("ryKOVBase");
        qunsetenv("RYHMI_SETTINGS");
        KOVSim::clearTargets();
    }
    void writeFile(const QString& rel, const QByteArray& text)
    {
        QFile f(dir.filePath(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    long connect(const std::string& target, const std::string& rest = std::string())
    {
        KOV::LoginData login;
        login.m_productName = KOV::String("RyKovVar HMI");
        login.m_applicationName = KOV::String("RyKovVarSvc");
        return base->connect(target.c_str(), int(target.size()), rest.c_str(), int(rest.size()), login);
    }

    QTemporaryDir dir;
    QString name = QStringLiteral("KovVarSvc");
    std::unique_ptr<RyTrcCapture> capture;
    std::unique_ptr<ryKOVBase> base;
};

TEST_F(BaseTest, ConnectsByTheSettingsNameAndReportsRunningOnItsOwnThread)
{
    EXPECT_FALSE(base->isOnline());
    EXPECT_EQ(nullptr, base->getSessionPtr());
    Recorder r;
    ASSERT_EQ(0, connect("PLC1", "abc"));
    base->registerToPLCState(&r);
    EXPECT_TRUE(base->isOnline());
    KOV::ClientSession* s = base->getSessionPtr();
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(8, r.states()[0]);
    EXPECT_NE(std::this_thread::get_id(), r.threads()[0]);

    // The session works: the program named in the settings is behind it.
    KOV::AddressResolveList list;
    int handle = -1;
    ASSERT_EQ(0, s->resolve_address(KOV::String("ASRoot.PLCProgram.Line:ValueActual.speed"), list, &handle));
    EXPECT_EQ(1u, list.getNumber());
    ASSERT_TRUE(KOVSim::target("PLC1"));
    EXPECT_EQ(KOVSim::target("PLC1"), KOVSim::plcOf(s));
    base->unregisterToPLCState(&r);
}

TEST_F(BaseTest, ConnectWhileOnlineKeepsTheSession)
{
    ASSERT_EQ(0, connect("PLC1"));
    KOV::ClientSession* s = base->getSessionPtr();
    EXPECT_EQ(0, connect("PLC1"));
    EXPECT_EQ(s, base->getSessionPtr());
    EXPECT_EQ(1, KOVSim::target("PLC1")->sessionCount());
}

TEST_F(BaseTest, FailedConnectsAreNegativeAndTraceWhy)
{
    struct Case
    {
        std::string target;
        long result;
        std::vector<std::string> trace;
    } cases[] = {
        {"PLC9", ryKOVBase::Connect_UnknownTarget, {"\"PLC9\"", "kov/targets", "settings.ini"}},
        {"BAD", ryKOVBase::Connect_BadProgram, {"overlap.json", "blocks[0](A).members[1](y)", "overlaps"}},
        {"GONE", ryKOVBase::Connect_BadProgram, {"missing.json", "cannot read"}},
        {"../plc/demo.json", ryKOVBase::Connect_BadName, {"refused"}},
        {"kov/targets/PLC1", ryKOVBase::Connect_BadName, {"refused"}},
        {"", ryKOVBase::Connect_BadName, {"refused"}},
    };
    for (const Case& c : cases) {
        capture->clear();
        const long r = connect(c.target);
        EXPECT_EQ(c.result, r) << c.target;
        EXPECT_LT(r, 0) << c.target;
        EXPECT_FALSE(base->isOnline()) << c.target;
        for (const std::string& part : c.trace)
            EXPECT_TRUE(capture->contains(part)) << c.target << " should trace " << part;
    }
}

TEST_F(BaseTest, ARefusingPlcFailsTheConnect)
{
    ASSERT_EQ(0, connect("PLC1"));
    KOVSim::PlcPtr plc = KOVSim::target("PLC1");
    KOVSim::dropSession(base->getSessionPtr());
    plc->setRefuseConnects(true);
    EXPECT_EQ(ryKOVBase::Connect_Refused, connect("PLC1"));
    EXPECT_TRUE(capture->contains("refused the session"));
    plc->setRefuseConnects(false);
    EXPECT_EQ(0, connect("PLC1"));
}

TEST_F(BaseTest, StopStartAndSessionLossAreReportedInOrder)
{
    Recorder r;
    ASSERT_EQ(0, connect("PLC1"));
    base->registerToPLCState(&r);
    ASSERT_TRUE(r.waitFor(1));
    KOV::ClientSession* first = base->getSessionPtr();
    KOVSim::PlcPtr plc = KOVSim::target("PLC1");
    plc->stop();
    plc->start();
    KOVSim::dropSession(first);
    ASSERT_TRUE(r.waitFor(4));
    EXPECT_EQ((std::vector<long>{8, 0x80000118L, 8, 255}), r.states());
    const std::vector<std::thread::id> threads = r.threads();
    for (std::thread::id t : threads)
        EXPECT_EQ(threads[0], t) << "one reporting thread";
    EXPECT_FALSE(base->isOnline());
    EXPECT_EQ(nullptr, base->getSessionPtr());

    // The old session stays allocated and answers "disconnected"; a reconnect is a new session.
    KOV::Value v;
    const uint32_t lid = 0x9AF;
    int handle = -1;
    EXPECT_EQ(0x11u,
              KOV::error_category(first->get_variable_subrange_remote(3, 1, &lid, &v, &handle, 0, 0, 0, 1)));
    ASSERT_EQ(0, connect("PLC1"));
    KOV::ClientSession* second = base->getSessionPtr();
    EXPECT_NE(first, second);
    EXPECT_EQ(0, second->get_variable_subrange_remote(3, 1, &lid, &v, &handle, 0, 0, 0, 1));
    ASSERT_TRUE(r.waitFor(5));
    EXPECT_EQ(8, r.states()[4]);
    base->unregisterToPLCState(&r);
}

TEST_F(BaseTest, AConnectToAStoppedPlcReportsStopped)
{
    Recorder r;
    base->registerToPLCState(&r);
    ASSERT_EQ(0, connect("PLC1"));
    KOVSim::PlcPtr plc = KOVSim::target("PLC1");
    KOVSim::dropSession(base->getSessionPtr());
    plc->stop(); // nobody is connected: no report
    ASSERT_EQ(0, connect("PLC1"));
    ASSERT_TRUE(r.waitFor(3));
    EXPECT_EQ((std::vector<long>{8, 255, 0x80000118L}), r.states());
    base->unregisterToPLCState(&r);
}

TEST_F(BaseTest, RegisteringTwiceReportsOnce)
{
    Recorder r;
    ASSERT_EQ(0, connect("PLC1"));
    base->registerToPLCState(&r);
    ASSERT_TRUE(r.waitFor(1));
    base->registerToPLCState(&r);
    base->registerToPLCState(&r);
    KOVSim::target("PLC1")->reportState(42);
    ASSERT_TRUE(r.waitFor(2));
    KOVSim::target("PLC1")->stop();
    ASSERT_TRUE(r.waitFor(3));
    EXPECT_EQ((std::vector<long>{8, 42, 0x80000118L}), r.states());
    base->unregisterToPLCState(&r);
}

TEST_F(BaseTest, UnregisterWaitsForTheReportInFlight)
{
    Recorder r;
    r.setBlocking(true);
    ASSERT_EQ(0, connect("PLC1"));
    base->registerToPLCState(&r);
    ASSERT_TRUE(r.waitFor(1)); // the reporting thread is now inside onPLCStateNotify
    std::atomic<bool> returned{false};
    std::thread t([&] {
        base->unregisterToPLCState(&r);
        returned = true;
    });
    std::this_thread::sleep_for(100ms); // only to give a wrong implementation the chance to return
    EXPECT_FALSE(returned.load());
    r.setBlocking(false);
    t.join();
    EXPECT_TRUE(returned.load());
    KOVSim::target("PLC1")->stop();
    Recorder other;
    base->registerToPLCState(&other);
    KOVSim::target("PLC1")->start();
    ASSERT_TRUE(other.waitFor(1));
    EXPECT_EQ(1u, r.states().size()) << "nothing after unregistering";
    base->unregisterToPLCState(&other);
}

TEST_F(BaseTest, TheCurrentStateIsRepeatedWhileOnline)
{
    Recorder r;
    base->setStateRepeatInterval(20);
    ASSERT_EQ(0, connect("PLC1"));
    base->registerToPLCState(&r);
    ASSERT_TRUE(r.waitFor(4));
    for (long s : r.states())
        EXPECT_EQ(8, s);
    base->unregisterToPLCState(&r);
}

TEST_F(BaseTest, DestroyingTheBaseFreesEverySession)
{
    ASSERT_EQ(0, connect("PLC1"));
    KOVSim::PlcPtr plc = KOVSim::target("PLC1");
    KOVSim::dropSession(base->getSessionPtr());
    ASSERT_EQ(0, connect("PLC1"));
    EXPECT_EQ(2, plc->sessionCount());
    base.reset();
    EXPECT_EQ(0, plc->sessionCount());
    plc->stop(); // no listener of a destroyed base is called
}

} // namespace
