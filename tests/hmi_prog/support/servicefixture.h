#pragma once

// The service module in-process for tests: settings with the demo PLC behind
// "PLC1", the service object made through its exported factory and started in
// the framework on an ephemeral loopback port, and object references to its
// two servants by their corbaloc names.
//
//   servicetest::TestSettings settings;
//   servicetest::ServiceUnderTest svc;
//   ASSERT_EQ(0, svc.init());
//   RyKovVarISvcSync_var sync = svc.sync();
//   ... EXPECT_EQ(0, svc.fini());

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "kovsim.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarservice.h"
#include "rykovvarserviceimpl.h"
#include "rykovvarsvc.hh"
#include "rykovvarsvccmd.h"
#include "rytrc.h"
#include "ryzeforbmanager.h"
#include "ryzeftestcontrol.h"

// The service's insides, for checks that the remote interface cannot make.
class RyKovVarServiceTestAccess
{
public:
    static RyKovVarCallBackAdmin* admin(const RyKovVarService& s) { return s.m_pCallBackAdmin; }
    static ryKOVBase* base(const RyKovVarService& s) { return s.m_pKovBase; }
    static ryKovVarFunctions* functions(const RyKovVarService& s) { return s.m_pKovVarFunctions; }
    static RyKovVarSvcCommon* common(const RyKovVarService& s) { return s.m_pKovVarCommon; }
    static RyKovVarISvcSyncImpl* syncServant(const RyKovVarService& s) { return s.m_pVarSvcSyncImpl; }
    static RyKovVarISvcAsyncImpl* asyncServant(const RyKovVarService& s) { return s.m_pVarSvcAsyncImpl; }
    static CORBA::Object_ptr syncRef(const RyKovVarService& s) { return s.m_pVarSvcSyncObjRef; }
    static CORBA::Object_ptr asyncRef(const RyKovVarService& s) { return s.m_pVarSvcAsyncObjRef; }
};

namespace servicetest {

using Access = RyKovVarServiceTestAccess;

// Argument vector that outlives the call.
class Args
{
public:
    explicit Args(std::vector<std::string> args) : m_args(std::move(args))
    {
        for (std::string& a : m_args)
            m_ptrs.push_back(&a[0]);
        m_ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
};

inline QByteArray demoProgram()
{
    QFile f(QStringLiteral(RYKOVVAR_SOURCE_DIR "/examples/demo-plc.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "examples/demo-plc.json";
    return f.readAll();
}

// A settings file of its own (RYHMI_SETTINGS) and a fresh demo PLC as "PLC1",
// so that values written by one test do not reach the next. Browsing is off;
// the service's traces are quiet unless a test switches them on.
class TestSettings
{
public:
    // markers: the level of the servants' marker module, read once per process.
    explicit TestSettings(int markers = 0)
    {
        static int serial = 0;
        const QString path = m_dir.path() + QStringLiteral("/service%1.ini").arg(++serial);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[kov]\ntargets\\PLC1=demo-plc.json\n\n"
                "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n\n"
                "[kemlog]\nhmi_impl=" +
                QByteArray::number(markers) + "\n");
        f.close();
        m_oldSettings = qgetenv("RYHMI_SETTINGS");
        qputenv("RYHMI_SETTINGS", path.toLocal8Bit());

        KOVSim::LoadError error;
        m_plc = KOVSim::loadProgramText(demoProgram(), QStringLiteral("demo"), &error);
        EXPECT_TRUE(m_plc) << error.toString().toStdString();
        KOVSim::setTarget(QStringLiteral("PLC1"), m_plc);

        for (const char* module : kQuietModules)
            RyTrc::setModuleConfig(module, 0u);
        // Markers and whatever a test switches on go to a file, not the console.
        RyTrc::setOutputFile(m_dir.path() + QStringLiteral("/trace.log"));
        RyZefTestControl::reset();
    }
    ~TestSettings()
    {
        RyZefTestControl::reset();
        RyTrc::setOutputFile(QString());
        for (const char* module : kQuietModules)
            RyTrc::clearModuleConfig(module);
        KOVSim::removeTarget(QStringLiteral("PLC1"));
        qputenv("RYHMI_SETTINGS", m_oldSettings);
    }
    TestSettings(const TestSettings&) = delete;
    TestSettings& operator=(const TestSettings&) = delete;

    KOVSim::Plc* plc() const { return m_plc.get(); }

private:
    static constexpr const char* kQuietModules[] = {"RyKovVarService", "ryKOVBase", "KOVp", "default"};
    QTemporaryDir m_dir;
    QByteArray m_oldSettings;
    KOVSim::PlcPtr m_plc;
};

// The service object, made and destroyed through the module's exports.
class ServiceUnderTest
{
public:
    ServiceUnderTest()
    {
        m_object = _make_RyKovVarService(&m_exterminator);
        m_service = dynamic_cast<RyKovVarService*>(m_object);
        EXPECT_TRUE(m_service != nullptr);
    }
    ~ServiceUnderTest()
    {
        m_sync = RyKovVarISvcSync::_nil();
        m_async = RyKovVarISvcAsync::_nil();
        if (m_started && !m_stopped)
            m_service->fini();
        // The destroy function takes what the factory returned, as the host
        // hands it back.
        if (m_exterminator != nullptr)
            m_exterminator(m_object);
    }
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    int init(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"-ORBendPoint", "giop:tcp:127.0.0.1:"};
        args.insert(args.end(), extra.begin(), extra.end());
        Args a(args);
        const int r = m_service->init(a.argc(), a.argv());
        m_started = true;
        return r;
    }
    int fini()
    {
        m_sync = RyKovVarISvcSync::_nil();
        m_async = RyKovVarISvcAsync::_nil();
        const int r = m_service->fini();
        if (r == 0)
            m_stopped = true;
        return r;
    }

    RyKovVarService& service() const { return *m_service; }
    RyZefOrbManager* manager() const { return m_service->getOrbManager(); }
    CORBA::ORB_ptr orb() const { return manager()->orb(); }

    // corbaloc::127.0.0.1:<port>/<name>, the address a client uses.
    std::string corbaloc(const char* name) const
    {
        const int port = RyZefTestControl::iiopPortOf(Access::syncRef(*m_service));
        return "corbaloc::127.0.0.1:" + std::to_string(port) + "/" + name;
    }

    RyKovVarISvcSync_ptr sync()
    {
        if (CORBA::is_nil(m_sync.in())) {
            CORBA::Object_var obj = orb()->string_to_object(corbaloc(RyKovVarService::SYNC_NAME).c_str());
            m_sync = RyKovVarISvcSync::_narrow(obj);
        }
        return m_sync.in();
    }
    RyKovVarISvcAsync_ptr async()
    {
        if (CORBA::is_nil(m_async.in())) {
            CORBA::Object_var obj = orb()->string_to_object(corbaloc(RyKovVarService::ASYNC_NAME).c_str());
            m_async = RyKovVarISvcAsync::_narrow(obj);
        }
        return m_async.in();
    }

private:
    ACE_Service_Object* m_object = nullptr;
    RyKovVarService* m_service = nullptr;
    ACE_Service_Object_Exterminator m_exterminator = nullptr;
    bool m_started = false;
    bool m_stopped = false;
    RyKovVarISvcSync_var m_sync;
    RyKovVarISvcAsync_var m_async;
};

// Version-12, big-endian data streams as every payload of the interface.
inline void setPayloadFormat(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_4_8);
    s.setByteOrder(QDataStream::BigEndian);
}

inline RyKovVarCorbaBinarySeq toSeq(const QByteArray& bytes)
{
    RyKovVarCorbaBinarySeq seq;
    seq.length(static_cast<CORBA::ULong>(bytes.size()));
    for (int i = 0; i < bytes.size(); ++i)
        seq[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(bytes[i]);
    return seq;
}

inline QByteArray fromSeq(const RyKovVarCorbaBinarySeq& seq)
{
    return QByteArray(reinterpret_cast<const char*>(seq.get_buffer()), static_cast<int>(seq.length()));
}

} // namespace servicetest
