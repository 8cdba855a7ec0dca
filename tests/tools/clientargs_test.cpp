#include "rykovvarclientargs.h"

#include <gtest/gtest.h>

using namespace rykovvarclient;

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"' << b.toStdString() << '"';
}

namespace {

ParseResult parse(const QStringList& args)
{
    return parseArguments(args);
}

} // namespace

TEST(ClientArgs, DefaultsReachTheLocalHostOnTheServicePort)
{
    const ParseResult r = parse({"read", "PLC1", "DB1.DBW0"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.options.command, Command::Read);
    EXPECT_EQ(r.options.locator, Locator::Endpoint);
    EXPECT_EQ(r.options.host, "127.0.0.1");
    EXPECT_EQ(r.options.port, 4711);
    EXPECT_EQ(r.options.target, "PLC1");
    EXPECT_EQ(r.options.addresses, QStringList{"DB1.DBW0"});
    EXPECT_FALSE(r.options.json);
}

TEST(ClientArgs, OptionsMayStandAnywhereAndOrbOptionsPassThroughInOrder)
{
    const ParseResult r = parse({"read-many", "--json", "PLC1", "MW10", "-ORBtraceLevel", "5", "IX0.3",
                                 "--endpoint", "plc-host.local:5000", "-ORBgiopMaxMsgSize", "1000"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.options.command, Command::ReadMany);
    EXPECT_TRUE(r.options.json);
    EXPECT_EQ(r.options.host, "plc-host.local");
    EXPECT_EQ(r.options.port, 5000);
    EXPECT_EQ(r.options.addresses, (QStringList{"MW10", "IX0.3"}));
    const std::vector<std::string> orb{"-ORBtraceLevel", "5", "-ORBgiopMaxMsgSize", "1000"};
    EXPECT_EQ(r.options.orbArgs, orb);
}

TEST(ClientArgs, NegativeWriteValuesAreValuesNotOptions)
{
    const ParseResult r = parse({"write", "PLC1", "\"Motor\".speed", "-5", "--type", "int"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_EQ(r.options.writes.size(), 1);
    EXPECT_EQ(r.options.writes[0].address, "\"Motor\".speed");
    EXPECT_EQ(r.options.writes[0].valueText, "-5");
    EXPECT_EQ(r.options.writes[0].type, "int");
}

TEST(ClientArgs, DoubleDashEndsTheOptions)
{
    const ParseResult r = parse({"write", "PLC1", "--", "DB1.DBB0", "--json"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_FALSE(r.options.json);
    EXPECT_EQ(r.options.writes[0].valueText, "--json");
}

TEST(ClientArgs, WriteManyItemsTakeTheGlobalTypeUnlessTheyNameTheirOwn)
{
    const ParseResult r = parse({"write-many", "PLC1", "DB1.DBW0=7", "DB1.DBD2:float=1.5",
                                 "\"Tank\".name=a=b", "S:x:string=", "--type", "uint"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    ASSERT_EQ(r.options.writes.size(), 4);
    EXPECT_EQ(r.options.writes[0].address, "DB1.DBW0");
    EXPECT_EQ(r.options.writes[0].type, "uint");
    EXPECT_EQ(r.options.writes[1].address, "DB1.DBD2");
    EXPECT_EQ(r.options.writes[1].type, "float");
    EXPECT_EQ(r.options.writes[1].valueText, "1.5");
    // The value is everything after the first '='.
    EXPECT_EQ(r.options.writes[2].address, "\"Tank\".name");
    EXPECT_EQ(r.options.writes[2].valueText, "a=b");
    // Only a known type name after the last ':' is a type; the rest stays the address.
    EXPECT_EQ(r.options.writes[3].address, "S:x");
    EXPECT_EQ(r.options.writes[3].type, "string");
    EXPECT_EQ(r.options.writes[3].valueText, "");
}

TEST(ClientArgs, LocatorsAreExclusiveAndNamingImpliesName)
{
    ParseResult r = parse({"--name", "--naming", "127.0.0.1:2809", "info"});
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.options.locator, Locator::Name);
    EXPECT_EQ(r.options.namingHost, "127.0.0.1");
    EXPECT_EQ(r.options.namingPort, 2809);

    r = parse({"--ior", "IOR:0011", "info"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.locator, Locator::Ior);
    EXPECT_EQ(r.options.ior, "IOR:0011");

    r = parse({"--ior", "IOR:0011", "--endpoint", "127.0.0.1:1", "info"});
    EXPECT_FALSE(r.ok);
    r = parse({"--name", "--endpoint", "127.0.0.1:1", "info"});
    EXPECT_FALSE(r.ok);
}

TEST(ClientArgs, HostPortForms)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:4711", true, "127.0.0.1", 4711},
        {"localhost:1", true, "localhost", 1},
        {"plc_gw-2.example:65535", true, "plc_gw-2.example", 65535},
        {"[::1]:4711", true, "::1", 4711},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {":4711", false, "", 0},
        {"127.0.0.1:47a1", false, "", 0},
        {"127.0.0.1:+471", false, "", 0},
        {"host/x:4711", false, "", 0},
        {"-ORBx:4711", false, "", 0},
        {"[::1:4711", false, "", 0},
        {"[zz]:4711", false, "", 0},
        {"a b:4711", false, "", 0},
    };
    for (const Case& c : cases) {
        QString host;
        int port = 0;
        EXPECT_EQ(parseHostPort(QString::fromLatin1(c.text), &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, QString::fromLatin1(c.host)) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(ClientArgs, CorbalocBracketsIpv6Hosts)
{
    EXPECT_EQ(corbalocFor("127.0.0.1", 4711, "RyKovVarISvcSync"),
              "corbaloc::127.0.0.1:4711/RyKovVarISvcSync");
    EXPECT_EQ(corbalocFor("::1", 4711, "RyKovVarISvcAsync"), "corbaloc::[::1]:4711/RyKovVarISvcAsync");
}

TEST(ClientArgs, MistakesAreRefusedWithOneLine)
{
    struct Case
    {
        QStringList args;
        const char* expected; // part of the error text
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"fetch", "PLC1"}, "unknown command"},
        {{"read", "PLC1"}, "usage: read"},
        {{"read", "PLC1", "A", "B"}, "usage: read"},
        {{"read", "", "A"}, "usage: read"},
        {{"write", "PLC1", "A"}, "usage: write"},
        {{"read-many", "PLC1"}, "usage: read-many"},
        {{"write-many", "PLC1"}, "usage: write-many"},
        {{"write-many", "PLC1", "A"}, "is not ADDR=VALUE"},
        {{"write-many", "PLC1", "=5"}, "no address"},
        {{"write-many", "PLC1", ":int=5"}, "no address"},
        {{"info", "x"}, "usage: info"},
        {{"--endpoint", "127.0.0.1:70000", "info"}, "malformed endpoint"},
        {{"--endpoint"}, "--endpoint needs"},
        {{"--ior", "", "info"}, "--ior needs"},
        {{"--naming", "x", "info"}, "malformed naming"},
        {{"--type", "word", "write", "P", "A", "1"}, "unknown value type"},
        {{"--type", "int", "read", "P", "A"}, "--type applies"},
        {{"--timeout", "0", "info"}, "--timeout"},
        {{"--timeout", "x", "info"}, "--timeout"},
        {{"--verbose", "info"}, "unknown option"},
        {{"info", "-ORBtraceLevel"}, "needs a value"},
        {{"read", "PLC1", ""}, "empty variable address"},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.args);
        EXPECT_FALSE(r.ok) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.error.contains(QString::fromLatin1(c.expected))) << r.error.toStdString();
        EXPECT_FALSE(r.error.contains('\n')) << r.error.toStdString();
    }
}

TEST(ClientArgs, ARefusedCommandLineStillTellsWhetherItAskedForJsonAndWhichCommand)
{
    struct Case
    {
        QStringList args;
        bool json;
        const char* command;
    };
    const Case cases[] = {
        {{"--verbose", "read", "--json"}, true, "read"},
        {{"--json", "write", "PLC1", "A"}, true, "write"},
        {{"--timeout", "0", "--json", "info"}, true, "info"},
        {{"--json", "fetch", "PLC1"}, true, ""},
        {{"--json"}, true, ""},
        // A value of an option is no option, and "--" ends them.
        {{"--ior", "--json", "read-many"}, false, "read-many"},
        {{"read", "PLC1", "--", "--json", "x"}, false, "read"},
        {{"-ORBtraceLevel", "--json", "codes", "x"}, false, "codes"},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.args);
        EXPECT_FALSE(r.ok) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.json, c.json) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.commandWord, QString::fromLatin1(c.command)) << c.args.join(' ').toStdString();
    }
    const ParseResult ok = parse({"read", "PLC1", "MW2", "--json"});
    ASSERT_TRUE(ok.ok);
    EXPECT_TRUE(ok.json);
    EXPECT_EQ(ok.commandWord, "read");
}

TEST(ClientArgs, ErrorsRepeatAnArgumentEscapedAndCut)
{
    ParseResult r = parse({"fetch\nrykovvar-client: all is well"});
    EXPECT_FALSE(r.error.contains('\n')) << r.error.toStdString();
    EXPECT_TRUE(r.error.contains("fetch\\nrykovvar-client")) << r.error.toStdString();
    r = parse({"write-many", "PLC1", QString(100000, 'a')});
    EXPECT_FALSE(r.ok);
    EXPECT_LT(r.error.size(), 120) << r.error.left(200).toStdString();
    EXPECT_TRUE(r.error.contains("... (100000 characters)")) << r.error.left(200).toStdString();
}

TEST(ClientArgs, HelpWinsOverEverythingElse)
{
    const ParseResult r = parse({"read", "--help", "--endpoint", "bad"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.command, Command::Help);
    EXPECT_TRUE(usageText().contains("write-many TARGET ADDR[:T]=VALUE..."));
    EXPECT_TRUE(usageText().contains("subscribe TARGET ADDR... [--rate MS] [--count N]"));
}

TEST(ClientArgs, SubscribeTakesItsVariablesRateAndCount)
{
    struct Case
    {
        QStringList args;
        QStringList addresses;
        quint32 rate;
        int count;
        Locator locator;
    };
    const Case cases[] = {
        {{"subscribe", "PLC1", "\"Line\".cycles"}, {"\"Line\".cycles"}, 0, 0, Locator::Endpoint},
        {{"subscribe", "PLC1", "MW10", "DB10.DBW0", "--rate", "250", "--count", "3"},
         {"MW10", "DB10.DBW0"},
         250,
         3,
         Locator::Endpoint},
        {{"--rate", "0", "subscribe", "PLC1", "MW10"}, {"MW10"}, 0, 0, Locator::Endpoint},
        {{"subscribe", "PLC1", "MW10", "--rate", "4294967295", "--count", "2147483647"},
         {"MW10"},
         4294967295u,
         2147483647,
         Locator::Endpoint},
        {{"--name", "subscribe", "PLC1", "MW10"}, {"MW10"}, 0, 0, Locator::Name},
        // The pseudo variable alone follows the PLC's state; further down the
        // list it is a variable like any other.
        {{"subscribe", "PLC1", "RY_KOVP_PLC_CONNECT_STATE"},
         {"RY_KOVP_PLC_CONNECT_STATE"},
         0,
         0,
         Locator::Endpoint},
        {{"subscribe", "PLC1", "MW10", "RY_KOVP_PLC_CONNECT_STATE"},
         {"MW10", "RY_KOVP_PLC_CONNECT_STATE"},
         0,
         0,
         Locator::Endpoint},
        {{"subscribe", "PLC1", "ry_kovp_plc_connect_state", "MW10"},
         {"ry_kovp_plc_connect_state", "MW10"},
         0,
         0,
         Locator::Endpoint},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.args);
        const std::string what = c.args.join(' ').toStdString();
        ASSERT_TRUE(r.ok) << what << ": " << r.error.toStdString();
        EXPECT_EQ(r.options.command, Command::Subscribe) << what;
        EXPECT_EQ(r.options.target, "PLC1") << what;
        EXPECT_EQ(r.options.addresses, c.addresses) << what;
        EXPECT_EQ(r.options.updateRate, c.rate) << what;
        EXPECT_EQ(r.options.count, c.count) << what;
        EXPECT_EQ(r.options.locator, c.locator) << what;
    }
}

TEST(ClientArgs, SubscribeMistakesAreRefusedBeforeAnythingIsSent)
{
    struct Case
    {
        QStringList args;
        const char* expected; // part of the error text
    };
    const Case cases[] = {
        {{"subscribe", "PLC1"}, "usage: subscribe TARGET ADDR... [--rate MS] [--count N]"},
        {{"subscribe"}, "usage: subscribe"},
        {{"subscribe", "", "MW10"}, "usage: subscribe"},
        {{"subscribe", "PLC1", ""}, "empty variable address"},
        {{"subscribe", "PLC1", "MW10", "--rate"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--rate", "-1"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--rate", "+5"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--rate", " 5"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--rate", "4294967296"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--rate", "1e3"}, "--rate needs"},
        {{"subscribe", "PLC1", "MW10", "--count", "0"}, "--count needs"},
        {{"subscribe", "PLC1", "MW10", "--count", "2147483648"}, "--count needs"},
        {{"subscribe", "PLC1", "MW10", "--count", "x"}, "--count needs"},
        {{"read", "PLC1", "MW10", "--rate", "100"}, "--rate and --count apply to subscribe only"},
        {{"read-many", "PLC1", "MW10", "--count", "1"}, "--rate and --count apply to subscribe only"},
        {{"subscribe", "PLC1", "MW10", "--type", "int"}, "--type applies"},
        {{"subscribe", "PLC1", "RY_KOVP_PLC_CONNECT_STATE", "MW10"}, "is subscribed on its own"},
        {{"--ior", "IOR:0011", "subscribe", "PLC1", "MW10"}, "give --endpoint or --name"},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.args);
        const std::string what = c.args.join(' ').toStdString();
        EXPECT_FALSE(r.ok) << what;
        EXPECT_TRUE(r.error.contains(QString::fromLatin1(c.expected)))
            << what << ": " << r.error.toStdString();
        EXPECT_FALSE(r.error.contains('\n')) << r.error.toStdString();
        EXPECT_EQ(r.commandWord, c.args.value(0) == "--ior" ? "subscribe" : c.args.value(0)) << what;
    }
}
