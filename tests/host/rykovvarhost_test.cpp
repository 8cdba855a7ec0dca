// rykovvar-host as a separate process: it loads a module through the service
// configurator, passes the ORB options through, exports the settings file,
// serves until SIGINT or SIGTERM and then stops the service (repeating a stop
// that failed, for a bounded time), removes it and exits 0; a service that
// does not stop is left loaded. A start that failed on a taken port says so.
#include <gtest/gtest.h>

#include "hostprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kGenerous(30);

HostProcess::Launch hostWith(std::vector<std::string> args, std::vector<std::string> env = {})
{
    HostProcess::Launch launch;
    launch.binary = RYKOVVAR_HOST_BINARY;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return launch;
}

// Asserts that the texts appear in the output in the given order.
void expectInOrder(const std::string& output, const std::vector<std::string>& texts)
{
    std::string::size_type at = 0;
    for (const std::string& t : texts) {
        const auto found = output.find(t, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << t << "\n--- output:\n"
                                            << output;
        at = found + t.size();
    }
}

class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "rykovvarhost_test.XXXXXX").string();
        m_path = ::mkdtemp(&tmpl[0]);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(RykovvarHostTest, ServesUntilStopSignalThenRemovesTheService)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        HostProcess host(
            hostWith({"--module", RYKOVVAR_HOST_TESTMODULE, "-ORBendPoint", "giop:tcp:127.0.0.1:0",
                      "-ORBInitRef", "NameService=corbaname::127.0.0.1:2809#a/b"}));
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
        host.signal(sig);
        EXPECT_EQ(0, host.waitExit(kGenerous));
        expectInOrder(host.output(),
                      {"service class TestModuleService",
                       "@(#) $program_version_id:\n01.00.00.00\ntestmodule", "testmodule make",
                       "testmodule init argc=4", "arg[0]=-ORBendPoint", "arg[1]=giop:tcp:127.0.0.1:0",
                       "arg[2]=-ORBInitRef", "arg[3]=NameService=corbaname::127.0.0.1:2809#a/b", "serving",
                       "testmodule fini", "testmodule destroyed", "stopped"});
    }
}

TEST(RykovvarHostTest, SettingsFileIsExportedWithItsAbsolutePath)
{
    TempDir dir;
    std::ofstream(dir.path() / "demo.ini") << "[rykovvar]\n";
    HostProcess::Launch launch = hostWith({"--settings", "demo.ini", "--module", RYKOVVAR_HOST_TESTMODULE},
                                          {"RYHMI_SETTINGS=/somewhere/else.ini"});
    launch.workDir = dir.path().string();
    HostProcess host(launch);
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous));
    const std::string expected =
        "testmodule settings=" + fs::canonical(dir.path() / "demo.ini").string() + "\n";
    EXPECT_NE(std::string::npos, host.find(expected)) << host.output();
}

TEST(RykovvarHostTest, WithoutSettingsOptionTheEnvironmentIsLeftAlone)
{
    HostProcess host(
        hostWith({"--module", RYKOVVAR_HOST_TESTMODULE}, {"RYHMI_SETTINGS=/given/by/caller.ini"}));
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous));
    EXPECT_NE(std::string::npos, host.find("testmodule settings=/given/by/caller.ini\n")) << host.output();
}

TEST(RykovvarHostTest, RefusedCommandLinesLoadNothing)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
    };
    const std::string module = RYKOVVAR_HOST_TESTMODULE;
    const std::vector<Case> cases = {
        {"missing settings file", {"--settings", "/nonexistent/demo.ini", "--module", module}, 2},
        {"settings without value", {"--module", module, "--settings"}, 2},
        {"unknown option", {"--module", module, "--bogus"}, 2},
        {"blank in an ORB value", {"--module", module, "-ORBInitRef", "NameService=a b"}, 2},
        {"quote in an ORB value", {"--module", module, "-ORBInitRef", "NameService=a\"b"}, 2},
        {"environment reference", {"--module", module, "-ORBInitRef", "NameService=$HOME"}, 2},
        {"negative stop timeout", {"--module", module, "--stop-timeout", "-1"}, 2},
        {"stop timeout not a number", {"--module", module, "--stop-timeout=10s"}, 2},
        {"missing module", {"--module", "/nonexistent/librykovvarservice.so"}, 1},
        {"module without the exports", {"--module", RYKOVVAR_HOST_EMPTYMODULE}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host(hostWith(c.args));
        EXPECT_EQ(c.exitCode, host.waitExit(kGenerous)) << host.output();
        EXPECT_EQ(std::string::npos, host.find("testmodule make")) << host.output();
        EXPECT_EQ(std::string::npos, host.find("serving")) << host.output();
    }
}

TEST(RykovvarHostTest, FailedServiceStartEndsTheHost)
{
    HostProcess host(hostWith({"--module", RYKOVVAR_HOST_TESTMODULE}, {"RYKOVVAR_TESTMODULE_FAIL_INIT=1"}));
    EXPECT_EQ(1, host.waitExit(kGenerous)) << host.output();
    EXPECT_NE(std::string::npos, host.find("did not start")) << host.output();
    EXPECT_EQ(std::string::npos, host.find("serving")) << host.output();
}

// The host stops the service itself and repeats the stop while it fails; only
// a service that has stopped is removed and its module unloaded.
TEST(RykovvarHostTest, FailedStopIsRepeatedUntilTheServiceStops)
{
    HostProcess host(hostWith({"--module", RYKOVVAR_HOST_TESTMODULE}, {"RYKOVVAR_TESTMODULE_FAIL_FINI=2"}));
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous)) << host.output();
    expectInOrder(host.output(), {"testmodule fini\n", "the service has not stopped (fini answered -1",
                                  "testmodule fini\n", "testmodule fini\n", "the service has stopped",
                                  "testmodule fini (already stopped)", "testmodule destroyed", "stopped"});
}

TEST(RykovvarHostTest, ServiceThatDoesNotStopIsNeitherDestroyedNorUnloaded)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        bool secondSignal;
    };
    const std::string module = RYKOVVAR_HOST_TESTMODULE;
    const Case cases[] = {
        {"stop timeout over", {"--module", module, "--stop-timeout", "1"}, false},
        {"a second SIGTERM gives up", {"--module", module, "--stop-timeout", "600"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host(hostWith(c.args, {"RYKOVVAR_TESTMODULE_FAIL_FINI=always"}));
        ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
        host.signal(SIGTERM);
        ASSERT_TRUE(host.waitForLine("the service has not stopped", kGenerous)) << host.output();
        if (c.secondSignal)
            host.signal(SIGTERM);
        EXPECT_EQ(1, host.waitExit(kGenerous)) << host.output();
        EXPECT_NE(std::string::npos,
                  host.find("exiting without removing it and without unloading the module"))
            << host.output();
        EXPECT_EQ(std::string::npos, host.find("testmodule destroyed")) << host.output();
        EXPECT_EQ(std::string::npos, host.find("rykovvar-host: stopped")) << host.output();
    }
}

// A start that failed because the endpoint's port is taken ends with one line
// that says so and names the option to choose another.
TEST(RykovvarHostTest, StartFailingOnATakenPortSaysSoInOneLine)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(fd, 1));
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    const std::string port = std::to_string(ntohs(addr.sin_port));

    HostProcess host(
        hostWith({"--module", RYKOVVAR_HOST_TESTMODULE, "-ORBendPoint", "giop:tcp:127.0.0.1:" + port},
                 {"RYKOVVAR_TESTMODULE_FAIL_INIT=1"}));
    EXPECT_EQ(1, host.waitExit(kGenerous)) << host.output();
    ::close(fd);
    const std::string line = "rykovvar-host: the service did not start: port " + port +
                             " on 127.0.0.1 is already in use by another program; choose another port with "
                             "-ORBendPoint giop:tcp:127.0.0.1:PORT\n";
    EXPECT_NE(std::string::npos, host.find(line)) << host.output();
    EXPECT_EQ(std::string::npos, host.find("did not start\n")) << "one line, not two\n" << host.output();
}

TEST(RykovvarHostTest, FindsTheModuleInTheLibDirNextToTheProgram)
{
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "lib");
    fs::copy_file(RYKOVVAR_HOST_BINARY, dir.path() / "bin" / "rykovvar-host");
    fs::copy_file(RYKOVVAR_HOST_TESTMODULE, dir.path() / "lib" / "librykovvarservice.so");
    HostProcess::Launch launch = hostWith({});
    launch.binary = (dir.path() / "bin" / "rykovvar-host").string();
    HostProcess host(launch);
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous));
    const std::string expected =
        "module " + fs::canonical(dir.path() / "lib" / "librykovvarservice.so").string() + "\n";
    EXPECT_NE(std::string::npos, host.find(expected)) << host.output();
}

TEST(RykovvarHostTest, PlcSignalsDoNotStopTheHost)
{
    HostProcess host(hostWith({"--module", RYKOVVAR_HOST_TESTMODULE}));
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGUSR1);
    ASSERT_TRUE(host.waitForLine("simulated PLC", kGenerous)) << host.output();
    const auto first = host.output().size();
    host.signal(SIGUSR2);
    EXPECT_TRUE(host.waitForLine("simulated PLC", kGenerous, first)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous));
    EXPECT_NE(std::string::npos, host.find("testmodule fini")) << host.output();
}

#if defined(RYKOVVAR_HOST_HAS_KOVSIM)
TEST(RykovvarHostTest, PlcSignalsStopAndStartTheConfiguredTargets)
{
    TempDir dir;
    std::ofstream(dir.path() / "plc.ini") << "[kov]\ntargets\\PLC1=" << RYKOVVAR_DEMO_PLC_PROGRAM << "\n";
    HostProcess host(
        hostWith({"--module", RYKOVVAR_HOST_TESTMODULE, "--settings", (dir.path() / "plc.ini").string()}));
    ASSERT_TRUE(host.waitForLine("serving", kGenerous)) << host.output();
    host.signal(SIGUSR1);
    EXPECT_TRUE(host.waitForLine("simulated PLC PLC1 stopped", kGenerous)) << host.output();
    host.signal(SIGUSR2);
    EXPECT_TRUE(host.waitForLine("simulated PLC PLC1 started", kGenerous)) << host.output();
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(kGenerous));
}
#endif

TEST(RykovvarHostTest, HelpExitsWithoutLoading)
{
    HostProcess host(hostWith({"--help"}));
    EXPECT_EQ(0, host.waitExit(kGenerous));
    EXPECT_NE(std::string::npos, host.find("usage: rykovvar-host")) << host.output();
}

} // namespace
