// The browsing control of the variable-access object and its reaction to PLC
// state changes: up starts a job, down stops every job, equal reports change
// nothing, a newer start cancels the older jobs, a start during a stop is
// refused, the destructor waits for its jobs, and the settings "doBrowsing"
// and "waitforMSecBrowsing" decide whether and how jobs run.
#include "browsingfixture.h"

#include <QRecursiveMutex>

#include <memory>
#include <thread>

#include "rykovvarfunctions.h"

using namespace browsingtest;
using KOVSim::Op;

namespace {

constexpr unsigned int kBrowsing = 0x00008001;
constexpr unsigned int kBrowsingInfo = 0x20008001;

class BrowsingControl : public SimPlcTest
{
protected:
    QByteArray extraSettings() const override
    {
        return "[systemconfiguration]\nmiscellaneous\\waitforMSecBrowsing=0\n";
    }

    void TearDown() override
    {
        // Nothing may stay held when the jobs are stopped with the fixture.
        m_gate.open();
        functions().stopBrowsing();
        plc().clearExploreControls();
        SimPlcTest::TearDown();
    }

    // The first library call that explores a type info waits at the gate:
    // the first job stays inside its exploration until the test opens it.
    void holdTheFirstJob()
    {
        plc().setCallHook(Op::ExploreRid, [this](int call) {
            if (call == 1)
                m_gate.pass();
        });
    }

    Gate m_gate;
};

const char kJobSucceeded[] = "RyKovVarBrowsing::doBrowsingForPlcData() returns 0,";
const char kJobFailed[] = "RyKovVarBrowsing::doBrowsingForPlcData() returns -1,";

} // namespace

TEST_F(BrowsingControl, UpReportsOfTheBaseStartAJobAndDownReportsStopEveryJob)
{
    AllTraces traces;
    // A newly registered observer hears the current state: the PLC runs.
    base()->registerToPLCState(&functions());
    ASSERT_TRUE(traces.capture.waitFor(kJobSucceeded));
    EXPECT_TRUE(QFile::exists(dataModelFile()));

    plc().stop();
    ASSERT_TRUE(traces.capture.waitFor("ryKovVarFunctions::onPLCStateNotify(): stopBrowsing() returned 0"));
    EXPECT_EQ(0, functions().getBrowsingJobCount());

    traces.capture.clear();
    QFile::remove(dataModelFile());
    plc().start();
    ASSERT_TRUE(traces.capture.waitFor(kJobSucceeded));
    EXPECT_TRUE(QFile::exists(dataModelFile()));
    base()->unregisterToPLCState(&functions());
}

TEST_F(BrowsingControl, OnlyChangesOfTheStateToUpOrDownStartOrStopBrowsing)
{
    AllTraces traces;
    const struct
    {
        long state;
        int jobs;
    } steps[] = {
        {0, 0},           // the state held at start: no change
        {8, 1},           // up
        {8, 1},           // the same again
        {3, 1},           // another state: neither up nor down
        {255, 0},         // down (session lost)
        {8, 1},           // up
        {0x80000118L, 0}, // down (PLC stopped)
        {0x80000118L, 0},
    };
    for (const auto& s : steps) {
        functions().onPLCStateNotify(s.state);
        EXPECT_EQ(s.jobs, functions().getBrowsingJobCount()) << std::hex << s.state;
    }
    EXPECT_EQ(2, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): call startBrowsing()",
                              kBrowsingInfo));
    EXPECT_EQ(2, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): m_pKOVVarFunctions->"
                              "startBrowsing() returned 0",
                              kBrowsingInfo));
    EXPECT_EQ(2, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): call stopBrowsing()",
                              kBrowsingInfo));
    EXPECT_EQ(2,
              traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): stopBrowsing() returned 0",
                           kBrowsingInfo));
    EXPECT_EQ(1,
              traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): nState=255/0x      ff - "
                           "m_saveOldPlcState=3/0x       3",
                           kBrowsing));
    EXPECT_EQ(1, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): nState=-2147483368/"
                              "0x80000118 - m_saveOldPlcState=8/0x       8",
                              kBrowsing));
}

TEST_F(BrowsingControl, StartsWhileAJobRunsCancelTheOlderJobsAndOnlyTheNewestWritesTheFile)
{
    holdTheFirstJob();
    AllTraces traces;
    ASSERT_TRUE(writeFile(dataModelFile(), "<previous/>\n"));
    ASSERT_EQ(0, functions().startBrowsing(true, 20));
    ASSERT_TRUE(m_gate.waitUntilHeld());
    ASSERT_EQ(0, functions().startBrowsing(true, 20));
    ASSERT_EQ(0, functions().startBrowsing(true, 20));
    EXPECT_EQ(3, functions().getBrowsingJobCount());
    EXPECT_GE(
        traces.capture.count("ryKovVarFunctions::startBrowsing(): old Browsing (item 0) is not finished: "
                             "cancel is ordered"),
        2);

    m_gate.open();
    ASSERT_TRUE(traces.capture.waitFor(kJobSucceeded));
    EXPECT_EQ(0, functions().stopBrowsing());
    EXPECT_EQ(0, functions().getBrowsingJobCount());
    EXPECT_EQ(1, traces.capture.count(kJobSucceeded));
    EXPECT_EQ(2, traces.capture.count(kJobFailed));

    QString error;
    const QString text = outline(readFile(dataModelFile()), &error);
    EXPECT_EQ(2, text.count(QStringLiteral("    DB "))) << error.toStdString();
    EXPECT_FALSE(QFile::exists(outdatedFile()));
    EXPECT_FALSE(QFile::exists(risingFile()));
    EXPECT_EQ(10u, sessionTimeout(session()));
    EXPECT_EQ(0, configuredTypeCount(session()));
}

TEST_F(BrowsingControl, AStartDuringAStopIsRefusedAndAfterTheStopStartsWork)
{
    holdTheFirstJob();
    AllTraces traces;
    ASSERT_EQ(0, functions().startBrowsing(true, 20));
    ASSERT_TRUE(m_gate.waitUntilHeld());

    int stopped = -1;
    std::thread stopper([&] { stopped = functions().stopBrowsing(); });
    ASSERT_TRUE(traces.capture.waitFor("ryKovVarFunctions::cleanUpBrowsingList(): cancel is ordered and old "
                                       "Browsing (item 0) is not finished"));
    EXPECT_EQ(-1, functions().startBrowsing(true, 20));
    EXPECT_EQ(1, traces.count("ryKovVarFunctions::startBrowsing(): m_isCancelActive=1 -> return, no start "
                              "possible <<<<<",
                              kBrowsing));
    m_gate.open();
    stopper.join();
    EXPECT_EQ(0, stopped);
    EXPECT_EQ(0, functions().getBrowsingJobCount());
    EXPECT_EQ(1, traces.capture.count(kJobFailed));

    // The stop is over; a stop of an empty list changes nothing.
    EXPECT_EQ(0, functions().stopBrowsing());
    EXPECT_EQ(0, functions().startBrowsing(true, 20));
    EXPECT_EQ(1, functions().getBrowsingJobCount());
}

TEST_F(BrowsingControl, TheDestructorWaitsUntilItsRunningJobHasEnded)
{
    holdTheFirstJob();
    AllTraces traces;
    auto owned = std::make_unique<ryKovVarFunctions>(base());
    ASSERT_EQ(0, owned->startBrowsing(true, 20));
    ASSERT_TRUE(m_gate.waitUntilHeld());
    std::thread destroyer([&] { owned.reset(); });
    ASSERT_TRUE(traces.capture.waitFor("ryKovVarFunctions::cleanUpBrowsingList(): cancel is ordered and old "
                                       "Browsing (item 0) is not finished"));
    m_gate.open();
    destroyer.join();
    // The job's last text came before the destructor returned.
    EXPECT_EQ(1, traces.capture.count(kJobFailed));
    EXPECT_EQ(10u, sessionTimeout(session()));
}

namespace {

class BrowsingOff : public BrowsingControl
{
protected:
    QByteArray extraSettings() const override
    {
        return "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n";
    }
};

} // namespace

TEST_F(BrowsingOff, StateChangesStartAndStopNothingAndTheEndStopsNothing)
{
    AllTraces traces;
    auto owned = std::make_unique<ryKovVarFunctions>(base());
    EXPECT_FALSE(owned->isBrowsingOn());
    for (long state : {8L, 0x80000118L, 8L, 255L}) {
        owned->onPLCStateNotify(state);
        EXPECT_EQ(0, owned->getBrowsingJobCount());
    }
    EXPECT_EQ(
        2, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): PLC comes up, browsing not "
                        "active",
                        kBrowsing));
    EXPECT_EQ(
        2, traces.count("RyKovVarService ryKovVarFunctions::onPLCStateNotify(): PLC goes down, browsing not "
                        "active",
                        kBrowsing));
    owned.reset();
    EXPECT_EQ(0, traces.capture.count("ryKovVarFunctions::cleanUpBrowsingList()"));
    EXPECT_FALSE(QFile::exists(dataModelFile()));
}

TEST(BrowsingPause, TheSettingGivesThePauseUnlessTheCallerNamesAnother)
{
    const struct
    {
        const char* setting;
        int pause;
    } cases[] = {{nullptr, 20}, {"0", 0}, {"abc", 0}, {"35", 35}, {"20", 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(none)");
        SimPlc sim;
        const QByteArray ini = c.setting != nullptr ? QByteArray("[systemconfiguration]\nmiscellaneous\\"
                                                                 "waitforMSecBrowsing=") +
                                                          c.setting + "\n"
                                                    : QByteArray();
        ASSERT_TRUE(sim.start(QByteArray(kSimPlcDefaultProgram), ini)) << sim.error().toStdString();
        AllTraces traces;
        ryKovVarFunctions& f = sim.functions();
        EXPECT_EQ(c.pause, f.getWaitforMSecBrowsing());
        ASSERT_EQ(0, f.startBrowsing(true, 20));
        ASSERT_EQ(0, f.startBrowsing(true, 7));
        EXPECT_EQ(0, f.stopBrowsing());
        const std::string first = "ryKovVarFunctions::startBrowsing(): new Browsing (item 0) started, "
                                  "withArrayDetails=1, waitForMsec=" +
                                  std::to_string(c.pause);
        EXPECT_EQ(1, traces.count(first, kBrowsingInfo)) << first;
        EXPECT_EQ(1, traces.capture.count("withArrayDetails=1, waitForMsec=7"));
    }
}
