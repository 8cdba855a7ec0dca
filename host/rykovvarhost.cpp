// rykovvar-host: the service host. Loads one service module through ACE's
// Service Configurator, serves until SIGINT or SIGTERM, then stops the service
// (its fini, repeated for a bounded time while it answers -1), removes it (its
// destroy function, then the module is unloaded) and exits 0. A service that
// does not stop in time is left as it is: the host exits 1 at once, without
// the destroy function and without unloading the module, since the service's
// objects and threads may still run code of the module.
//
// Threads: everything here runs on the main thread; the signals are blocked
// in every thread and taken with sigwait, so no handler runs anywhere.
#include <ace/ACE.h>
#include <ace/DLL.h>
#include <ace/Init_ACE.h>
#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>

#include "ryzeforbdefaults.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kServiceName[] = "RyKovVarService";
const char kFactory[] = "_make_RyKovVarService";
const char kModuleFile[] = "librykovvarservice.so";
// How long a service whose stop failed gets to finish it.
const int kDefaultStopTimeoutSeconds = 60;

enum ExitCode
{
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: rykovvar-host [--settings FILE] [--module PATH] [--stop-timeout SECONDS]\n"
                 "                     [-ORB<option> <value>]...\n"
                 "  --settings FILE         HMI settings file, handed to the module as RYHMI_SETTINGS\n"
                 "  --module PATH           service module (default: %s next to this program,\n"
                 "                          in ../lib, or in the build's library directory)\n"
                 "  --stop-timeout SECONDS  how long a service whose stop failed may take to finish it\n"
                 "                          (default %d); then the host exits 1 without unloading it\n"
                 "  -ORB...                 ORB options, passed to the service unchanged\n"
                 "                          (default endpoint %s)\n"
                 "Signals: SIGINT, SIGTERM stop (a second one while the stop is retried gives up at\n"
                 "once); SIGUSR1 stops and SIGUSR2 starts the simulated PLC.\n",
                 kModuleFile, kDefaultStopTimeoutSeconds, RyZefOrbDefaults::kEndPoint);
}

std::string absolutePath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string executableDir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    buf[n] = '\0';
    std::string dir(buf);
    const std::string::size_type slash = dir.rfind('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

std::string defaultModulePath()
{
    const std::string dir = executableDir();
    const std::vector<std::string> candidates = {dir + "/../lib/" + kModuleFile, dir + "/" + kModuleFile,
                                                 std::string(RYKOVVAR_BUILD_LIB_DIR) + "/" + kModuleFile};
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0)
            return absolutePath(c);
    }
    return std::string();
}

// The directive language and ACE's argument splitting give quotes,
// backslashes, '$' (environment substitution) and blanks a meaning of their
// own; such an argument would not reach the service as given, so it is refused.
bool isPlainArgument(const std::string& arg)
{
    if (arg.empty())
        return false;
    for (unsigned char c : arg) {
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$')
            return false;
    }
    return true;
}

// The directive names the module as a bare path token, which ends at a blank
// and cannot be quoted; only the characters below pass through it unchanged.
bool isPlainPath(const std::string& path)
{
    for (unsigned char c : path) {
        if (!std::isalnum(c) && !std::strchr("/._-+~@,=", c))
            return false;
    }
    return !path.empty();
}

struct Options
{
    std::string settings;
    std::string module;
    int stopTimeoutSeconds = kDefaultStopTimeoutSeconds;
    std::vector<std::string> serviceArgs;
};

// Returns -1 to go on, else the exit code.
int parseOptions(int argc, char** argv, Options& opts)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, std::string& out) {
            const std::string prefix = std::string(name) + "=";
            if (arg.compare(0, prefix.size(), prefix) == 0) {
                out = arg.substr(prefix.size());
                return true;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "rykovvar-host: %s needs a value\n", name);
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--settings" || arg.rfind("--settings=", 0) == 0) {
            if (!value("--settings", opts.settings))
                return kExitUsage;
        } else if (arg == "--module" || arg.rfind("--module=", 0) == 0) {
            if (!value("--module", opts.module))
                return kExitUsage;
        } else if (arg == "--stop-timeout" || arg.rfind("--stop-timeout=", 0) == 0) {
            std::string text;
            if (!value("--stop-timeout", text))
                return kExitUsage;
            char* end = nullptr;
            errno = 0;
            const long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 86400) {
                std::fprintf(stderr,
                             "rykovvar-host: --stop-timeout takes a number of seconds from 0 to 86400\n");
                return kExitUsage;
            }
            opts.stopTimeoutSeconds = static_cast<int>(seconds);
        } else if (arg.rfind("-ORB", 0) == 0) {
            opts.serviceArgs.push_back(arg);
            if (i + 1 < argc)
                opts.serviceArgs.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "rykovvar-host: unknown option '%s'\n", arg.c_str());
            usage(stderr);
            return kExitUsage;
        }
    }
    for (const std::string& a : opts.serviceArgs) {
        if (!isPlainArgument(a)) {
            std::fprintf(stderr,
                         "rykovvar-host: ORB option '%s' holds a blank, quote, backslash or '$'; refused\n",
                         a.c_str());
            return kExitUsage;
        }
    }
    return -1;
}

class SimulatedPlc
{
public:
    static void stop();
    static void start();
};

} // namespace

#if defined(RYKOVVAR_HOST_HAS_KOVSIM)
#include "kovsim.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#endif

namespace {

#if defined(RYKOVVAR_HOST_HAS_KOVSIM)
// Every connection target of the settings, attached the way the communication
// base attaches it (program file relative to the settings file), so that a PLC
// stopped before the first client connects is found stopped by that client.
template <typename Action> void forEachTarget(const char* what, Action action)
{
    const char* file = std::getenv("RYHMI_SETTINGS");
    if (!file || !*file) {
        std::printf("rykovvar-host: simulated PLC: no settings file, no connection target to %s\n", what);
        std::fflush(stdout);
        return;
    }
    const QString settingsFile = QString::fromLocal8Bit(file);
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("kov/targets"));
    const QStringList names = settings.childKeys();
    if (names.isEmpty()) {
        std::printf("rykovvar-host: simulated PLC: no connection target to %s\n", what);
        std::fflush(stdout);
    }
    for (const QString& name : names) {
        const QString programFile =
            QDir(QFileInfo(settingsFile).absolutePath())
                .filePath(QDir::fromNativeSeparators(settings.value(name).toString().trimmed()));
        KOVSim::LoadError error;
        KOVSim::PlcPtr plc = KOVSim::attachTarget(name, programFile, &error);
        if (!plc) {
            std::printf("rykovvar-host: simulated PLC %s: %s\n", qPrintable(name),
                        qPrintable(error.toString()));
        } else {
            action(*plc);
            std::printf("rykovvar-host: simulated PLC %s %s\n", qPrintable(name),
                        what == std::string("stop") ? "stopped" : "started");
        }
        std::fflush(stdout);
    }
}

void SimulatedPlc::stop()
{
    forEachTarget("stop", [](KOVSim::Plc& plc) { plc.stop(); });
}

void SimulatedPlc::start()
{
    forEachTarget("start", [](KOVSim::Plc& plc) { plc.start(); });
}
#else
void SimulatedPlc::stop()
{
    std::printf("rykovvar-host: no simulated PLC in this build; SIGUSR1 ignored\n");
    std::fflush(stdout);
}

void SimulatedPlc::start()
{
    std::printf("rykovvar-host: no simulated PLC in this build; SIGUSR2 ignored\n");
    std::fflush(stdout);
}
#endif

typedef const char* (*TextFunction)();

// The listening TCP endpoints that the service's ORB opens: those named by
// the ORB options, else the framework's default.
std::vector<std::string> listeningEndpoints(const std::vector<std::string>& serviceArgs)
{
    std::vector<std::string> endpoints;
    for (std::size_t i = 0; i + 1 < serviceArgs.size(); ++i) {
        if (serviceArgs[i] == "-ORBendPoint" || serviceArgs[i] == "-ORBendPointNoPublish")
            endpoints.push_back(serviceArgs[++i]);
    }
    if (endpoints.empty())
        endpoints.emplace_back(RyZefOrbDefaults::kEndPoint);
    return endpoints;
}

// Binds <host>:<port> the way the ORB does (with address reuse, so that
// connections still closing do not count) and answers the errno, or 0.
int bindError(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return EADDRNOTAVAIL;
    int error = 0;
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        error = errno;
    } else {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
            error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return error;
}

// After a failed start: when one of the service's TCP endpoints cannot be
// bound, prints one line saying why and how to choose another, and answers
// true. The ORB's own messages name the endpoint but not the way out.
bool reportUnusableEndpoint(const std::vector<std::string>& serviceArgs)
{
    for (const std::string& endpoint : listeningEndpoints(serviceArgs)) {
        // giop:tcp:HOST:PORT or giop:ssl:HOST:PORT; HOST may be empty or an
        // IPv6 address in brackets, PORT empty for a port of the ORB's choice.
        const std::string::size_type colon = endpoint.rfind(':');
        std::string prefix;
        for (const char* p : {"giop:tcp:", "giop:ssl:"}) {
            if (endpoint.compare(0, std::strlen(p), p) == 0)
                prefix = p;
        }
        if (prefix.empty() || colon == std::string::npos || colon < prefix.size())
            continue;
        std::string host = endpoint.substr(prefix.size(), colon - prefix.size());
        const std::string port = endpoint.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port == "0")
            continue;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        const std::string where = (host.empty() ? std::string("every interface") : host);
        const std::string hint = prefix + endpoint.substr(prefix.size(), colon - prefix.size()) + ":PORT";
        switch (bindError(host, port)) {
        case 0:
            continue;
        case EADDRINUSE:
            std::fprintf(stderr,
                         "rykovvar-host: the service did not start: port %s on %s is already in use by "
                         "another program; choose another port with -ORBendPoint %s\n",
                         port.c_str(), where.c_str(), hint.c_str());
            return true;
        case EACCES:
            std::fprintf(stderr,
                         "rykovvar-host: the service did not start: port %s on %s needs privileges this "
                         "program lacks; choose a port from 1024 on with -ORBendPoint %s\n",
                         port.c_str(), where.c_str(), hint.c_str());
            return true;
        case EADDRNOTAVAIL:
            std::fprintf(stderr,
                         "rykovvar-host: the service did not start: %s is not an address of this machine; "
                         "choose another with -ORBendPoint %sHOST:%s\n",
                         where.c_str(), prefix.c_str(), port.c_str());
            return true;
        default:
            continue;
        }
    }
    return false;
}

// The service object that the configurator holds under <name>, or null.
ACE_Service_Object* serviceObject(const char* name)
{
    const ACE_Service_Type* type = nullptr;
    if (ACE_Service_Repository::instance()->find(name, &type) != 0 || !type || !type->type())
        return nullptr;
    return static_cast<ACE_Service_Object*>(type->type()->object());
}

// Stops the service itself, so that its answer counts: the configurator's
// removal calls fini too but ignores what it answers, and would then delete
// the object and unload the module under a service that has not stopped.
// While fini answers -1, it is called again once a second, for at most
// <timeoutSeconds> or until a further SIGINT or SIGTERM. True once it answered
// 0 (the removal's own fini then finds the service stopped).
bool stopService(const char* name, int timeoutSeconds, const sigset_t& waitedSignals)
{
    ACE_Service_Object* service = serviceObject(name);
    if (!service)
        return true;
    int rc = service->fini();
    if (rc == 0)
        return true;
    std::printf("rykovvar-host: the service has not stopped (fini answered %d; a call may still run in it); "
                "trying again every second for up to %d s\n",
                rc, timeoutSeconds);
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const timespec pause{1, 0};
        const int sig = sigtimedwait(&waitedSignals, nullptr, &pause);
        if (sig == SIGINT || sig == SIGTERM) {
            std::printf("rykovvar-host: %s received, giving up the stop\n",
                        sig == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stdout);
            return false;
        }
        if (sig == SIGUSR1)
            SimulatedPlc::stop();
        else if (sig == SIGUSR2)
            SimulatedPlc::start();
        rc = service->fini();
        if (rc == 0) {
            std::printf("rykovvar-host: the service has stopped\n");
            std::fflush(stdout);
            return true;
        }
    }
    return false;
}

int serve(const Options& opts, const char* programName)
{
    if (ACE_Service_Config::open(programName, ACE_DEFAULT_LOGGER_KEY, true, true, false) != 0) {
        std::fprintf(stderr, "rykovvar-host: the service configurator did not open\n");
        return kExitFailure;
    }

    // The module stays open through our own handle until the service is gone,
    // so that the texts printed here and the service's code stay mapped.
    ACE_DLL dll;
    if (dll.open(opts.module.c_str()) != 0) {
        std::fprintf(stderr, "rykovvar-host: cannot load %s: %s\n", opts.module.c_str(), dll.error());
        ACE_Service_Config::close();
        return kExitFailure;
    }
    auto classInfo = reinterpret_cast<TextFunction>(dll.symbol("getServiceClassInfo"));
    auto version = reinterpret_cast<TextFunction>(dll.symbol("ryVerGetVersion"));
    void* factory = dll.symbol(kFactory);
    if (!classInfo || !version || !factory) {
        std::fprintf(stderr, "rykovvar-host: %s lacks getServiceClassInfo, ryVerGetVersion or %s\n",
                     opts.module.c_str(), kFactory);
        dll.close();
        ACE_Service_Config::close();
        return kExitFailure;
    }
    std::printf("rykovvar-host: module %s\n", opts.module.c_str());
    std::printf("rykovvar-host: service class %s\n", classInfo());
    std::printf("%s\n", version());
    std::fflush(stdout);

    std::string params;
    for (const std::string& a : opts.serviceArgs)
        params += (params.empty() ? "" : " ") + a;
    const std::string directive = std::string("dynamic ") + kServiceName + " Service_Object * " +
                                  opts.module + ":" + kFactory + "() \"" + params + "\"";
    // A directive the configurator cannot parse is only logged, so the
    // repository is asked whether the service is really there.
    if (ACE_Service_Config::process_directive(directive.c_str()) != 0 ||
        ACE_Service_Repository::instance()->find(kServiceName) != 0) {
        if (!reportUnusableEndpoint(opts.serviceArgs))
            std::fprintf(stderr, "rykovvar-host: the service did not start\n");
        ACE_Service_Config::remove(kServiceName);
        dll.close();
        ACE_Service_Config::close();
        return kExitFailure;
    }
    std::printf("rykovvar-host: serving; SIGINT or SIGTERM stops\n");
    std::fflush(stdout);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGUSR1) {
            SimulatedPlc::stop();
        } else if (sig == SIGUSR2) {
            SimulatedPlc::start();
        } else {
            std::printf("rykovvar-host: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stdout);
            break;
        }
    }

    if (!stopService(kServiceName, opts.stopTimeoutSeconds, set)) {
        std::fprintf(stderr,
                     "rykovvar-host: the service did not stop within %d s; exiting without removing it and "
                     "without unloading the module\n",
                     opts.stopTimeoutSeconds);
        std::fflush(stdout);
        std::fflush(stderr);
        // No destructors, no exit handlers: they would end the ORB and unload
        // what the service's threads still run on.
        std::_Exit(kExitFailure);
    }

    int rc = kExitOk;
    if (ACE_Service_Config::remove(kServiceName) != 0) {
        std::fprintf(stderr, "rykovvar-host: the service did not stop cleanly\n");
        rc = kExitFailure;
    }
    ACE_Service_Config::close();
    dll.close();
    std::printf("rykovvar-host: stopped\n");
    std::fflush(stdout);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that every thread the module starts
    // inherits the mask and the signals reach only the sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Options opts;
    const int parsed = parseOptions(argc, argv, opts);
    if (parsed >= 0)
        return parsed;

    if (!opts.settings.empty()) {
        const std::string settings = absolutePath(opts.settings);
        if (settings.empty() || ::access(settings.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "rykovvar-host: cannot read the settings file %s\n", opts.settings.c_str());
            return kExitUsage;
        }
        ::setenv("RYHMI_SETTINGS", settings.c_str(), 1);
    }

    if (opts.module.empty()) {
        opts.module = defaultModulePath();
        if (opts.module.empty()) {
            std::fprintf(stderr, "rykovvar-host: %s not found next to the program or in %s\n", kModuleFile,
                         RYKOVVAR_BUILD_LIB_DIR);
            return kExitFailure;
        }
    } else {
        const std::string module = absolutePath(opts.module);
        if (module.empty()) {
            std::fprintf(stderr, "rykovvar-host: module %s not found\n", opts.module.c_str());
            return kExitFailure;
        }
        opts.module = module;
    }
    if (!isPlainPath(opts.module)) {
        std::fprintf(stderr,
                     "rykovvar-host: module path %s holds characters other than letters, digits and "
                     "/._-+~@,=; refused\n",
                     opts.module.c_str());
        return kExitUsage;
    }

    ACE::init();
    const int rc = serve(opts, argv[0]);
    ACE::fini();
    return rc;
}
