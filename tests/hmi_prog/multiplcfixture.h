#pragma once

// A simulated PLC behind the connection name "PLC1", with the communication
// base, the variable-access object and the command context of the service
// around it, for the tests of the batch reads and writes.
//
//   multitest::SimulatedPlc plc;                 // loaded, not yet connected
//   ASSERT_EQ(plc.connect(), 0);                 // EnsureOnline("PLC1")
//   plc.sim()->callCount(KOVSim::Op::GetVariables);
//
// Each fixture writes its own settings file (RYHMI_SETTINGS) and installs its
// own PLC under "PLC1"; both are undone by the destructor.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

#include "kovsim.h"
#include "rykovbase.h"
#include "rykovvarfunctions.h"
#include "rykovvarstreamers.h"
#include "rykovvarsvccmd.h"
#include "rykovvartypes.h"
#include "rytrc.h"

namespace multitest {

// DB1 "Data" is classic, so its members are also reachable by absolute
// addresses (DB1.DBW0 is Level, DB1.DBD2 is Count).
inline const char* const kProgram = R"({
  "format": "kovsim-plc-program/1",
  "name": "batch tests",
  "blocks": [
    {
      "number": 1, "name": "Data", "kind": "global", "optimized": false,
      "members": [
        { "name": "Level", "type": "INT", "offset": 0, "initial": 42 },
        { "name": "Count", "type": "UDINT", "offset": 2, "initial": 7 },
        { "name": "Name", "type": "STRING", "length": 10, "offset": 6, "initial": "abc" },
        { "name": "WName", "type": "WSTRING", "length": 8, "offset": 18, "initial": "AB" },
        { "name": "Stamp", "type": "DATE_AND_TIME", "offset": 38, "initial": "2023-10-05 14:30:59.123" },
        { "name": "Raw", "type": "USINT", "array": [0, 3], "offset": 46, "initial": [1, 2, 3, 4] },
        { "name": "Speed", "type": "REAL", "offset": 50, "initial": 1.5 }
      ]
    }
  ],
  "areas": {
    "M": { "size": 64 },
    "I": { "size": 16 },
    "Q": { "size": 16 }
  },
  "safety": { "overallSignature": 305419896 },
  "programChange": { "changeCounterPersistent": 17 }
})";

class SimulatedPlc
{
public:
    explicit SimulatedPlc(const QByteArray& program = QByteArray(kProgram), bool connectIdCache = true)
    {
        static int serial = 0;
        m_settingsPath = m_dir.path() + QStringLiteral("/settings%1.ini").arg(++serial);
        QFile f(m_settingsPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The program file named here is not read: the PLC installed below
        // under the same name was not loaded from a file.
        f.write("[kov]\ntargets\\PLC1=batch.json\n\n[rykovvar]\nCACHE_MODE\\cache_mode=");
        f.write(connectIdCache ? "1\n" : "0\n");
        // Browsing is not what these tests are about.
        f.write("\n[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n");
        f.close();
        m_oldSettings = qgetenv("RYHMI_SETTINGS");
        qputenv("RYHMI_SETTINGS", m_settingsPath.toLocal8Bit());
        // Quiet unless a test switches the texts on (and captures them).
        RyTrc::setModuleConfig("RyKovVarService", 0u);

        KOVSim::LoadError error;
        m_plc = KOVSim::loadProgramText(program, QStringLiteral("batch tests"), &error);
        EXPECT_TRUE(m_plc) << error.toString().toStdString();
        KOVSim::setTarget(QStringLiteral("PLC1"), m_plc);

        m_base = std::make_unique<ryKOVBase>(QStringLiteral("KovVarSvc"));
        m_functions = std::make_unique<ryKovVarFunctions>(m_base.get());
        m_common = std::make_unique<RyKovVarSvcCommon>(m_functions.get());
    }

    ~SimulatedPlc()
    {
        m_common.reset();
        m_base->unregisterToPLCState(m_functions.get());
        m_functions.reset();
        m_base.reset();
        KOVSim::removeTarget(QStringLiteral("PLC1"));
        RyTrc::clearModuleConfig("RyKovVarService");
        qputenv("RYHMI_SETTINGS", m_oldSettings);
    }

    SimulatedPlc(const SimulatedPlc&) = delete;
    SimulatedPlc& operator=(const SimulatedPlc&) = delete;

    long connect() { return m_common->EnsureOnline(QStringLiteral("PLC1")); }

    KOVSim::Plc* sim() const { return m_plc.get(); }
    ryKOVBase* base() const { return m_base.get(); }
    ryKovVarFunctions* functions() const { return m_functions.get(); }
    RyKovVarSvcCommon* common() const { return m_common.get(); }

    // Library calls that could change the PLC.
    int writeCalls() const
    {
        return m_plc->callCount(KOVSim::Op::SetVariables) + m_plc->callCount(KOVSim::Op::SetVariableSubrange);
    }
    // Library calls that read values.
    int readCalls() const
    {
        return m_plc->callCount(KOVSim::Op::GetVariables) + m_plc->callCount(KOVSim::Op::GetVariableSubrange);
    }

    // The PLC's bytes of DB1 from offset on.
    QByteArray db1Bytes(uint32_t offset, uint32_t length) const
    {
        QByteArray bytes;
        EXPECT_EQ(m_plc->readBytes(KOVSim::Area::DataBlock, 1, offset, length, bytes), 0);
        return bytes;
    }
    QByteArray flagBytes(uint32_t offset, uint32_t length) const
    {
        QByteArray bytes;
        EXPECT_EQ(m_plc->readBytes(KOVSim::Area::Flags, 0, offset, length, bytes), 0);
        return bytes;
    }

private:
    QTemporaryDir m_dir;
    QString m_settingsPath;
    QByteArray m_oldSettings;
    KOVSim::PlcPtr m_plc;
    std::unique_ptr<ryKOVBase> m_base;
    std::unique_ptr<ryKovVarFunctions> m_functions;
    std::unique_ptr<RyKovVarSvcCommon> m_common;
};

// Request payloads as a client writes them.
inline QByteArray readRequest(const QString& target, const QStringList& addresses)
{
    QVector<RyKovVarReadSpecType> specs;
    for (int i = 0; i < addresses.size(); ++i)
        specs.append(RyKovVarReadSpecType(addresses[i], static_cast<quint64>(i)));
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(RyKovVarStreamVersion);
    s << target << specs;
    return bytes;
}

inline QByteArray writeRequest(const QString& target, const QVector<RyKovVarWriteSpecType>& specs)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(RyKovVarStreamVersion);
    s << target << specs;
    return bytes;
}

template <class Result> QVector<Result> decodeReply(const QByteArray& bytes)
{
    QVector<Result> results;
    QDataStream s(bytes);
    s.setVersion(RyKovVarStreamVersion);
    s >> results;
    EXPECT_EQ(s.status(), QDataStream::Ok);
    EXPECT_TRUE(s.atEnd());
    return results;
}

} // namespace multitest
