// Shared test fixture of the service module's tests: a simulated PLC loaded
// from a small program, a communication base (ryKOVBase) connected to it, and
// a settings file in force while the test runs.
//
// Use it as a gtest fixture:
//
//   class ReadTest : public SimPlcTest {};           // the default program below
//   TEST_F(ReadTest, Word) {
//       plc().resetCallCounts();
//       ryKovVarFunctions& f = functions();            // made on base() when first asked for
//       ...
//       EXPECT_EQ(plc().callCount(KOVSim::Op::GetVariableSubrange), 1);
//   }
//
// or pick the program and settings per fixture by overriding programJson()
// and/or extraSettings() (INI text appended to the generated settings file):
//
//   class NoCacheTest : public SimPlcTest {
//       QByteArray extraSettings() const override { return "[rykovvar]\nCACHE_MODE\\cache_mode=0\n"; }
//   };
//
// or use SimPlc directly inside a test body:
//
//   SimPlc sim;
//   ASSERT_TRUE(sim.start(myProgramJson, "[rykovvar]\nCACHE_MODE\\cache_mode=0\n")) << sim.error();
//
// What start() does:
//   1. writes the program to program.json and a settings file (section
//      "kov/targets": a connection name unique to this SimPlc = program.json,
//      then the extra INI text) into a temporary directory;
//   2. points RYHMI_SETTINGS at that file (the previous value comes back when
//      the SimPlc is destroyed), so everything created meanwhile reads these
//      settings: ryKovVarFunctions reads its cache and browsing settings in its
//      constructor, so create it after start();
//   3. creates a ryKOVBase("KovVarSvc") and connects it by the connection name,
//      exactly as the service does; plc() is the simulated PLC behind it.
// The destructor deletes the variable-access object (if made), then the base,
// and forgets the connection target.
//
// SimPlcService adds the service's command context on the variable-access
// object of a started SimPlc; a request names the PLC by `target`. Programs: the format is the simulator's
// (docs/plc-program-format.md); kSimPlcDefaultProgram shows what it holds.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "kov.h"
#include "kovsim.h"
#include "rykovbase.h"

class ryKovVarFunctions;
class RyKovVarSvcCommon;

// The default program. Data block 5 "Data5" (classic layout, so absolute
// addresses DB5.DBx follow the offsets):
//   w0 INT @0 = 1234, b2 USINT @2 = 7, flag BOOL @3.0 = true, d4 DINT @4,
//   r8 REAL @8 = 1.5, text STRING[10] @12 = "abc", wtext WSTRING[4] @24 = "ab",
//   stamp DATE_AND_TIME @36, reals REAL[0..9] @44, one REAL[0..0] @84
// Data block 6 "Data6" (optimized): speed REAL = 2.5, count UDINT = 42.
// Flag area (32 bytes): tags MotorOn @4.1 = true, Speed WORD @10 = 0x1234.
// Inputs (8 bytes): StartButton @0.0; outputs (8 bytes): Lamp @0.1, Level WORD @2.
// Counter Pieces (1) = 5, timer Delay (1) = 300. Safety signature 439041101,
// persistent program change counter 7, szl change counters 3/12/2/4. Running.
extern const char kSimPlcDefaultProgram[];

class SimPlc
{
public:
    SimPlc();
    ~SimPlc();
    SimPlc(const SimPlc&) = delete;
    SimPlc& operator=(const SimPlc&) = delete;

    // See the top of the file. false (and error() says why) when the program
    // does not load or the base does not connect.
    bool start(const QByteArray& programJson = QByteArray(kSimPlcDefaultProgram),
               const QByteArray& extraSettings = QByteArray());
    QString error() const { return m_error; }

    KOVSim::Plc& plc() const { return *m_plc; }
    KOVSim::PlcPtr plcPtr() const { return m_plc; }
    ryKOVBase* base() const { return m_base.get(); }
    KOV::ClientSession* session() const { return m_base ? m_base->getSessionPtr() : nullptr; }
    QString connectionName() const { return m_name; }
    QString settingsPath() const { return m_settingsPath; }
    QString directory() const { return m_dir.path(); }

    // The variable-access object on base(), made on first use (after start(),
    // so that it reads this SimPlc's settings).
    ryKovVarFunctions& functions();

    // Sum of the call counters of every library operation.
    int totalCalls() const;

private:
    QTemporaryDir m_dir;
    QString m_name;
    QString m_settingsPath;
    QString m_error;
    QByteArray m_oldSettings;
    bool m_hadSettings;
    KOVSim::PlcPtr m_plc;
    std::unique_ptr<ryKOVBase> m_base;
    std::unique_ptr<ryKovVarFunctions> m_functions;
};

class SimPlcTest : public ::testing::Test
{
protected:
    virtual QByteArray programJson() const { return QByteArray(kSimPlcDefaultProgram); }
    virtual QByteArray extraSettings() const { return QByteArray(); }

    void SetUp() override;
    void TearDown() override;

    KOVSim::Plc& plc() const { return m_sim->plc(); }
    ryKOVBase* base() const { return m_sim->base(); }
    KOV::ClientSession* session() const { return m_sim->session(); }
    ryKovVarFunctions& functions() { return m_sim->functions(); }
    SimPlc& sim() { return *m_sim; }

private:
    std::unique_ptr<SimPlc> m_sim;
};

// The service's command context over a SimPlc started with `program` (the
// base connected under a name of its own, which is the request's target).
// Owns the context, which goes before the SimPlc.
struct SimPlcService
{
    explicit SimPlcService(const QByteArray& program);
    ~SimPlcService();
    SimPlcService(const SimPlcService&) = delete;
    SimPlcService& operator=(const SimPlcService&) = delete;

    SimPlc sim;
    KOVSim::Plc* plc = nullptr;
    std::unique_ptr<RyKovVarSvcCommon> common;
    QString target;
};
