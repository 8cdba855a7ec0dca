// Shared test fixture: a simulated PLC behind a connected communication base.
#include "simplc_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>

#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"

const char kSimPlcDefaultProgram[] = R"json({
  "format": "kovsim-plc-program/1",
  "name": "Test PLC",
  "blocks": [
    {
      "number": 5, "name": "Data5", "kind": "global", "optimized": false,
      "members": [
        { "name": "w0", "type": "INT", "offset": 0, "initial": 1234 },
        { "name": "b2", "type": "USINT", "offset": 2, "initial": 7 },
        { "name": "flag", "type": "BOOL", "offset": 3, "bit": 0, "initial": true },
        { "name": "d4", "type": "DINT", "offset": 4, "initial": -100000 },
        { "name": "r8", "type": "REAL", "offset": 8, "initial": 1.5 },
        { "name": "text", "type": "STRING", "length": 10, "offset": 12, "initial": "abc" },
        { "name": "wtext", "type": "WSTRING", "length": 4, "offset": 24, "initial": "ab" },
        { "name": "stamp", "type": "DATE_AND_TIME", "offset": 36, "initial": "2023-10-05 14:30:59.123" },
        { "name": "reals", "type": "REAL", "array": [0, 9], "offset": 44 },
        { "name": "one", "type": "REAL", "array": [0, 0], "offset": 84 }
      ]
    },
    {
      "number": 6, "name": "Data6", "kind": "global", "optimized": true,
      "members": [
        { "name": "speed", "type": "REAL", "initial": 2.5 },
        { "name": "count", "type": "UDINT", "initial": 42 }
      ]
    }
  ],
  "areas": {
    "M": { "size": 32, "tags": [
      { "name": "MotorOn", "offset": 4, "bit": 1, "initial": true },
      { "name": "Speed", "offset": 10, "type": "WORD", "initial": "0x1234" } ] },
    "I": { "size": 8, "tags": [ { "name": "StartButton", "offset": 0, "bit": 0 } ] },
    "Q": { "size": 8, "tags": [
      { "name": "Lamp", "offset": 0, "bit": 1 },
      { "name": "Level", "offset": 2, "type": "WORD" } ] }
  },
  "counters": [ { "name": "Pieces", "number": 1, "initial": 5 } ],
  "timers": [ { "name": "Delay", "number": 1, "initial": 300 } ],
  "status": {
    "identification": "TEST-PLC-0001",
    "changeCounters": { "asRoot": 3, "plcProgram": 12, "textContainer": 2, "hwConfiguration": 4 }
  },
  "safety": { "overallSignature": 439041101 },
  "programChange": { "changeCounterPersistent": 7 },
  "running": true
})json";

namespace {

QString uniqueConnectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("SIMPLC%1_%2").arg(QCoreApplication::applicationPid()).arg(serial.fetch_add(1) + 1);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

} // namespace

SimPlc::SimPlc() : m_name(uniqueConnectionName()), m_hadSettings(qEnvironmentVariableIsSet("RYHMI_SETTINGS"))
{
    m_oldSettings = qgetenv("RYHMI_SETTINGS");
}

SimPlc::~SimPlc()
{
    // A test may have registered the access object for PLC state reports.
    if (m_base && m_functions)
        m_base->unregisterToPLCState(m_functions.get());
    m_functions.reset();
    m_base.reset();
    m_plc.reset();
    KOVSim::removeTarget(m_name);
    if (m_hadSettings)
        qputenv("RYHMI_SETTINGS", m_oldSettings);
    else
        qunsetenv("RYHMI_SETTINGS");
}

bool SimPlc::start(const QByteArray& programJson, const QByteArray& extraSettings)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    const QString programPath = QDir(m_dir.path()).filePath(QStringLiteral("program.json"));
    m_settingsPath = QDir(m_dir.path()).filePath(QStringLiteral("settings.ini"));
    // The HMI system cache is a directory of this SimPlc, never the user's.
    const QByteArray ini = "[ryhmi]\ndirectories\\syscache=" +
                           QFile::encodeName(QDir(m_dir.path()).filePath(QStringLiteral("syscache"))) +
                           "\n\n[kov]\ntargets\\" + m_name.toLatin1() + "=program.json\n\n" + extraSettings +
                           "\n";
    if (!writeFile(programPath, programJson) || !writeFile(m_settingsPath, ini)) {
        m_error = QStringLiteral("cannot write the program or the settings into %1").arg(m_dir.path());
        return false;
    }
    qputenv("RYHMI_SETTINGS", QFile::encodeName(m_settingsPath));

    KOVSim::LoadError loadError;
    if (!KOVSim::loadProgramText(programJson, QStringLiteral("program.json"), &loadError)) {
        m_error = QStringLiteral("program does not load: %1").arg(loadError.toString());
        return false;
    }

    m_base = std::make_unique<ryKOVBase>(QStringLiteral("KovVarSvc"));
    KOV::LoginData login;
    const QByteArray name = m_name.toLatin1();
    const long r = m_base->connect(name.constData(), name.size(), "", 0, login);
    if (r != 0) {
        m_error = QStringLiteral("connect of %1 failed: %2").arg(m_name).arg(r);
        return false;
    }
    m_plc = KOVSim::target(m_name);
    if (!m_plc || session() == nullptr) {
        m_error = QStringLiteral("connected, but no PLC or session for %1").arg(m_name);
        return false;
    }
    return true;
}

ryKovVarFunctions& SimPlc::functions()
{
    if (!m_functions)
        m_functions = std::make_unique<ryKovVarFunctions>(m_base.get());
    return *m_functions;
}

int SimPlc::totalCalls() const
{
    int n = 0;
    for (int op = 0; op < static_cast<int>(KOVSim::Op::Count_); ++op)
        n += m_plc->callCount(static_cast<KOVSim::Op>(op));
    return n;
}

void SimPlcTest::SetUp()
{
    m_sim = std::make_unique<SimPlc>();
    ASSERT_TRUE(m_sim->start(programJson(), extraSettings())) << m_sim->error().toStdString();
}

void SimPlcTest::TearDown()
{
    m_sim.reset();
}

SimPlcService::SimPlcService(const QByteArray& program)
{
    EXPECT_TRUE(sim.start(program)) << sim.error().toStdString();
    plc = &sim.plc();
    common = std::make_unique<RyKovVarSvcCommon>(&sim.functions());
    target = sim.connectionName();
}

SimPlcService::~SimPlcService() = default;
