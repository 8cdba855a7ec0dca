// The naming-service road: rykovvar-host binds both service names in
// omniNames, rykovvar-client finds the service by name, and both names are
// gone once the host has stopped.

#include "client_e2e_support.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <gtest/gtest.h>

using namespace clientE2e;

namespace {

CosNaming::Name nameOf(const char* id)
{
    CosNaming::Name n;
    n.length(1);
    n[0].id = CORBA::string_dup(id);
    n[0].kind = CORBA::string_dup("");
    return n;
}

// Whether <name> is bound in the naming service, asked by this process itself.
bool isBound(CORBA::ORB_ptr orb, const NamingService& ns, const char* name)
{
    const QByteArray loc = QStringLiteral("corbaloc::%1/NameService").arg(ns.endpoint()).toLatin1();
    CORBA::Object_var obj = orb->string_to_object(loc.constData());
    CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
    try {
        CORBA::Object_var bound = ctx->resolve(nameOf(name));
        return !CORBA::is_nil(bound);
    } catch (const CosNaming::NamingContext::NotFound&) {
        return false;
    }
}

} // namespace

TEST(NamingRoad, BothNamesResolveThroughOmniNamesAndAreUnboundWhenTheHostStops)
{
    NamingService ns;
    QString error;
    ASSERT_TRUE(ns.start(&error)) << error.toStdString();

    SettingsCopy files;
    ASSERT_TRUE(files.make(QStringLiteral("examples/demo.ini"), {QStringLiteral("examples/demo-plc.json")}));
    HostProcess host;
    ASSERT_TRUE(host.start(files.settingsPath(), {QStringLiteral("-ORBInitRef"), ns.initRef()}, &error))
        << error.toStdString();

    int argc = 3;
    static char a0[] = "e2e_naming", a1[] = "-ORBtraceLevel", a2[] = "0";
    static char* argv[] = {a0, a1, a2, nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    EXPECT_TRUE(isBound(orb, ns, "RyKovVarISvcSync"));
    EXPECT_TRUE(isBound(orb, ns, "RyKovVarISvcAsync"));

    // The client resolves both names, through --naming and through -ORBInitRef.
    ClientRun r = runClient({QStringLiteral("--naming"), ns.endpoint(), QStringLiteral("info")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("name RyKovVarISvcSync  IDL:RyKovVarISvcSync:1.0  reachable"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("name RyKovVarISvcAsync  IDL:RyKovVarISvcAsync:1.0  reachable"))
        << r.out.toStdString();

    r = runClient({QStringLiteral("--name"), QStringLiteral("-ORBInitRef"), ns.initRef(),
                   QStringLiteral("read"), QStringLiteral("PLC1"), QStringLiteral("\"Line\".speed")});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("= 1500")) << r.out.toStdString();

    // The naming service's own port is a wrong endpoint for the service.
    r = runClient({QStringLiteral("--endpoint"), ns.endpoint(), QStringLiteral("read"),
                   QStringLiteral("PLC1"), QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
    EXPECT_EQ(r.errLines[0],
              QStringLiteral("rykovvar-client: the service at %1 does not exist (wrong endpoint?)")
                  .arg(ns.endpoint()));

    EXPECT_EQ(host.stop(), 0) << host.output().toStdString();
    EXPECT_FALSE(isBound(orb, ns, "RyKovVarISvcSync"));
    EXPECT_FALSE(isBound(orb, ns, "RyKovVarISvcAsync"));

    r = runClient({QStringLiteral("--naming"), ns.endpoint(), QStringLiteral("read"), QStringLiteral("PLC1"),
                   QStringLiteral("MW2")});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(r.errLines.size(), 1) << r.describe().toStdString();
    EXPECT_EQ(r.errLines[0],
              QStringLiteral("rykovvar-client: RyKovVarISvcSync is not bound in the naming service at %1")
                  .arg(ns.endpoint()));
    orb->destroy();
}
