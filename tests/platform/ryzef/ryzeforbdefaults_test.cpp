// The framework's ORB defaults: the default endpoint unless a listening one is
// given, the bounds on the server's threads, the closing of idle connections
// (incoming ones later than a client ORB with omniORB's own settings closes
// its own) and the bounds on the service's calls to sinks, each replaced by
// the same -ORB option among the service's arguments; and a call in progress
// is not taken for an idle connection.
#include <gtest/gtest.h>

#include "ryzefhmiservice.h"
#include "ryzeforbdefaults.h"
#include "ryzeforbmanager.h"
#include "ryzeftestcontrol.h"
#include "ryzeftesthelpers.h"

#include <omniORB4/omniORB.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <regex>

using ryzeftest::Args;

namespace {

constexpr std::chrono::seconds kGenerous(30);

std::map<std::string, std::string> optionMap(std::vector<std::string> args)
{
    Args a(std::move(args));
    std::map<std::string, std::string> out;
    for (const auto& o : RyZefOrbDefaults::orbInitOptions(a.argc(), a.argv()))
        out[o.first] = o.second;
    return out;
}

TEST(OrbDefaultsTest, DefaultEndpointIsLoopbackPort4711UnlessAListeningEndpointIsGiven)
{
    struct Case
    {
        std::vector<std::string> args;
        bool defaultEndpoint;
    };
    const Case cases[] = {
        {{}, true},
        // These only shape what references carry; the ORB would otherwise
        // listen on every interface.
        {{"-ORBendPointNoListen", "giop:tcp:127.0.0.1:9"}, true},
        {{"-ORBendPointPublish", "addr"}, true},
        {{"-ORBendPoint", "giop:tcp:127.0.0.1:"}, false},
        {{"-ORBendPointNoPublish", "giop:tcp:127.0.0.1:"}, false},
        {{"-ORBtraceLevel", "1", "-ORBendPoint", "giop:unix:"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        const auto options = optionMap(c.args);
        if (c.defaultEndpoint) {
            ASSERT_EQ(1u, options.count("endPoint"));
            EXPECT_EQ("giop:tcp:127.0.0.1:4711", options.at("endPoint"));
        } else {
            EXPECT_EQ(0u, options.count("endPoint"));
        }
    }
}

// omniORB's configuration dump, through its log function.
class OrbLog
{
public:
    OrbLog()
    {
        s_text.clear();
        omniORB::setLogFunction(&OrbLog::collect);
    }
    ~OrbLog() { omniORB::setLogFunction(nullptr); }

    // The value that the dump gives <name>, or "" when it names none.
    static std::string value(const std::string& name)
    {
        std::smatch m;
        const std::regex re("\\b" + name + " = (\\S+)");
        return std::regex_search(s_text, m, re) ? m[1].str() : std::string();
    }
    static const std::string& text() { return s_text; }

private:
    static void collect(const char* text) { s_text += text; }
    static std::string s_text;
};
std::string OrbLog::s_text;

TEST(OrbDefaultsTest, TheOrbRunsWithTheDefaultsAndEachOrbArgumentWins)
{
    RyZefTestControl::reset();
    struct Expected
    {
        const char* name;
        const char* value;
    };
    int serviceInPeriod = 0;
    {
        OrbLog log;
        RyZefHmiService service;
        Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBdumpConfiguration", "1"});
        ASSERT_EQ(0, service.init(args.argc(), args.argv()));
        EXPECT_EQ(0, service.fini());
        for (const Expected& e :
             {Expected{"threadPerConnectionPolicy", "1"}, Expected{"threadPerConnectionUpperLimit", "1000"},
              Expected{"threadPerConnectionLowerLimit", "900"}, Expected{"maxServerThreadPoolSize", "1000"},
              Expected{"inConScanPeriod", "180"}, Expected{"outConScanPeriod", "15"},
              Expected{"scanGranularity", "5"}, Expected{"clientConnectTimeOutPeriod", "2000"},
              Expected{"clientCallTimeOutPeriod", "2000"}, Expected{"maxGIOPConnectionPerServer", "64"}}) {
            EXPECT_EQ(e.value, OrbLog::value(e.name)) << e.name << "\n" << OrbLog::text();
        }
        serviceInPeriod = std::stoi(OrbLog::value("inConScanPeriod"));
    }
    {
        // An ORB with omniORB's own settings, as a client program has it: it
        // closes its idle connections to the service before the service would.
        OrbLog log;
        Args args({"orbdefaults_test", "-ORBdumpConfiguration", "1", "-ORBendPoint", "giop:tcp:127.0.0.1:"});
        int argc = args.argc();
        CORBA::ORB_var orb = CORBA::ORB_init(argc, args.argv());
        orb->destroy();
        const std::string clientOutPeriod = OrbLog::value("outConScanPeriod");
        ASSERT_FALSE(clientOutPeriod.empty()) << OrbLog::text();
        EXPECT_GT(serviceInPeriod, std::stoi(clientOutPeriod));
    }
    {
        OrbLog log;
        RyZefHmiService service;
        Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBdumpConfiguration", "1",
                   "-ORBthreadPerConnectionUpperLimit", "8", "-ORBmaxServerThreadPoolSize", "4",
                   "-ORBinConScanPeriod", "0", "-ORBclientCallTimeOutPeriod", "500"});
        ASSERT_EQ(0, service.init(args.argc(), args.argv()));
        EXPECT_EQ(0, service.fini());
        for (const Expected& e :
             {Expected{"threadPerConnectionUpperLimit", "8"},
              Expected{"threadPerConnectionLowerLimit", "900"}, Expected{"maxServerThreadPoolSize", "4"},
              Expected{"inConScanPeriod", "0"}, Expected{"clientCallTimeOutPeriod", "500"},
              Expected{"clientConnectTimeOutPeriod", "2000"}}) {
            EXPECT_EQ(e.value, OrbLog::value(e.name)) << e.name << "\n" << OrbLog::text();
        }
    }
}

// Big-endian CDR, enough for one GIOP 1.2 request on a raw connection.
class Cdr
{
public:
    void align(std::size_t n)
    {
        while ((kHeader + m_bytes.size()) % n)
            m_bytes.push_back('\0');
    }
    void ulong(std::uint32_t v)
    {
        align(4);
        for (int shift = 24; shift >= 0; shift -= 8)
            m_bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    void octets(const std::string& s) { m_bytes += s; }
    // The whole message: the GIOP header, then the body.
    std::string message(char type) const
    {
        std::string m("GIOP\x01\x02\x00", 7);
        m.push_back(type);
        const auto size = static_cast<std::uint32_t>(m_bytes.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            m.push_back(static_cast<char>((size >> shift) & 0xff));
        return m + m_bytes;
    }

private:
    static constexpr std::size_t kHeader = 12;
    std::string m_bytes;
};

// allSync(funcNo, 0, <empty>, 0, 0) on the object <key>.
std::string allSyncRequest(const std::string& key, std::uint32_t funcNo)
{
    Cdr c;
    c.ulong(7);                             // request id
    c.octets(std::string("\x03\0\0\0", 4)); // response expected, reserved
    c.octets(std::string("\0\0", 2));       // KeyAddr
    c.ulong(static_cast<std::uint32_t>(key.size()));
    c.octets(key);
    c.ulong(8);
    c.octets(std::string("allSync", 8));
    c.ulong(0); // no service contexts
    c.align(8);
    c.ulong(funcNo);
    c.ulong(0); // stream code
    c.ulong(0); // empty sequence
    c.ulong(0); // command id
    c.ulong(0); // request id
    return c.message(0);
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes; false when it is still open at the deadline.
bool waitForClose(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// The 32-bit number at <at> of a GIOP message, in the message's byte order.
std::uint32_t readULong(const std::string& message, std::size_t at)
{
    const bool little = message[6] & 1;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(message[at + (little ? 3 - i : i)]);
    return v;
}

// One GIOP message, or "" when the connection ended first.
std::string readMessage(int fd, std::chrono::milliseconds timeout)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto need = [&] {
        return got.size() < 12 ? std::size_t(12) : 12 + static_cast<std::size_t>(readULong(got, 8));
    };
    while (got.size() < need()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::string();
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::string();
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(OrbDefaultsTest, IdleIncomingConnectionsAreClosedButNotOnesWithACallInProgress)
{
    RyZefTestControl::reset();
    RyZefHmiService service;
    Args args({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBinConScanPeriod", "1", "-ORBscanGranularity", "1",
               "-ORBdumpConfiguration", "0"});
    ASSERT_EQ(0, service.init(args.argc(), args.argv()));
    RyZefOrbManager* manager = service.getOrbManager();
    ryzeftest::BlockingSyncServant servant;
    CORBA::Object_var ref;
    ASSERT_EQ(0, manager->activatePersistentObject(&servant, "A", ref.out()));
    const int port = RyZefTestControl::iiopPortOf(ref);

    const int busy = connectLoopback(port);
    ASSERT_GE(busy, 0);
    const std::string request = allSyncRequest("A", 99);
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(busy, request.data(), request.size(), 0));
    ASSERT_TRUE(servant.waitBlocked(kGenerous));

    // Opened after the call began: once the scan has closed it, the call's
    // connection has been without traffic at least as long.
    const int idle = connectLoopback(port);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(waitForClose(idle, kGenerous)) << "an idle connection stays open";
    ::close(idle);

    servant.release();
    const std::string reply = readMessage(busy, kGenerous);
    ASSERT_GE(reply.size(), 20u) << "the call's connection was closed";
    EXPECT_EQ(1, reply[7]) << "GIOP Reply";
    EXPECT_EQ(0, readULong(reply, 16)) << "reply status NO_EXCEPTION";
    ::close(busy);

    EXPECT_EQ(0, manager->deactivatePersistentObject(ref));
    EXPECT_EQ(0, service.fini());
}

} // namespace
