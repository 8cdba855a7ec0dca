// rykovvar-host: the service host. Loads one service module through ACE's
// Service Configurator, serves until SIGINT or SIGTERM, then removes the
// service again (its fini, then its destroy function) and exits 0.
#include <ace/ACE.h>
#include <ace/DLL.h>
#include <ace/Init_ACE.h>
#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <cctype>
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

enum ExitCode
{
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: rykovvar-host [--settings FILE] [--module PATH] [-ORB<option> <value>]...\n"
                 "  --settings FILE  HMI settings file, handed to the module as RYHMI_SETTINGS\n"
                 "  --module PATH    service module (default: %s next to this program,\n"
                 "                   in ../lib, or in the build's library directory)\n"
                 "  -ORB...          ORB options, passed to the service unchanged\n"
                 "Signals: SIGINT, SIGTERM stop; SIGUSR1 stops and SIGUSR2 starts the simulated PLC.\n",
                 kModuleFile);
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
