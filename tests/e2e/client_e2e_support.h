#pragma once

// What the client's end-to-end tests share: the programs of the build, free
// loopback ports, a temporary copy of the settings and PLC program, a
// rykovvar-host started as its own process, omniNames, and runs of
// rykovvar-client.
//
// Threads: every object here belongs to the test thread that made it; the
// programs run as child processes, started with fork and exec.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testprocess.h"

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace clientE2e {

// The test binaries, rykovvar-host and rykovvar-client all land in <build>/bin.
inline QString binDir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return QStringLiteral(".");
    }
    return QFileInfo(QString::fromLocal8Bit(buf, static_cast<int>(n))).absolutePath();
}

inline QString clientProgram()
{
    return binDir() + QStringLiteral("/rykovvar-client");
}
inline QString hostProgram()
{
    return binDir() + QStringLiteral("/rykovvar-host");
}

inline QString sourceDir()
{
#ifdef RYKOVVAR_SOURCE_DIR
    return QStringLiteral(RYKOVVAR_SOURCE_DIR);
#else
    // This header is tests/e2e/client_e2e_support.h of the source tree.
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral("../.."));
#endif
}

// A loopback port that nothing listens on at this moment. Another process may
// take it before it is used, so whoever binds it retries with a new one.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// A socket bound to a free loopback port, listening or not, closed with the
// object; its port, 0 when it could not be bound.
class LoopbackSocket
{
public:
    explicit LoopbackSocket(bool listening)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (!listening || ::listen(m_fd, 64) == 0) &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_port = ntohs(a.sin_port);
        }
    }
    ~LoopbackSocket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int port() const { return m_port; }
    // An object reference's address behind this port.
    std::string corbaloc(const char* key) const
    {
        return "corbaloc::127.0.0.1:" + std::to_string(m_port) + "/" + key;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback listener that the kernel completes connections for but that
// never accepts or reads one: a client that is stopped, in a debugger or
// stuck, as the service sees it.
class FrozenListener : public LoopbackSocket
{
public:
    FrozenListener() : LoopbackSocket(true) {}
    std::string corbaloc() const { return LoopbackSocket::corbaloc("FrozenSink"); }
};

// An address at which nobody listens, for as long as this object lives:
// bound, never listening, so a connect to it is refused at once, as to the
// sink of a client process that was killed.
class DeadAddress : public LoopbackSocket
{
public:
    DeadAddress() : LoopbackSocket(false) {}
    std::string corbaloc() const { return LoopbackSocket::corbaloc("DeadSink"); }
};

struct ClientRun
{
    int exitCode = -1;
    QString out;
    QStringList errLines;
    QString describe() const
    {
        return QStringLiteral("exit %1\nstdout:\n%2stderr:\n%3\n")
            .arg(QString::number(exitCode), out, errLines.join('\n'));
    }
};

// Both programs run in UTC, so that the local date-times they show do not
// depend on the machine's zone; otherwise in the test's own environment.
inline rykovvartest::TestProcess::Launch programLaunch(const QString& program, const QStringList& args)
{
    rykovvartest::TestProcess::Launch launch;
    launch.program = program.toStdString();
    for (const QString& a : args) {
        launch.args.push_back(a.toStdString());
    }
    launch.env.push_back("TZ=UTC");
    return launch;
}

inline ClientRun runClient(const QStringList& args)
{
    rykovvartest::TestProcess p;
    ClientRun r;
    std::string error;
    if (!p.start(programLaunch(clientProgram(), args), &error)) {
        r.errLines.append(
            QStringLiteral("(rykovvar-client did not start: %1)").arg(QString::fromStdString(error)));
        return r;
    }
    if (!p.waitForFinished(std::chrono::minutes(2))) {
        p.kill();
        p.waitForFinished(std::chrono::seconds(30));
        r.errLines.append(QStringLiteral("(rykovvar-client did not end)"));
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = QString::fromStdString(p.standardOutput());
    r.errLines = QString::fromStdString(p.standardError()).split('\n', Qt::SkipEmptyParts);
    return r;
}

// A temporary directory with copies of a settings file and the PLC program
// files beside it, so that writes never change the files of the source tree.
class SettingsCopy
{
public:
    // <settings> and <programs> are paths relative to the source tree.
    bool make(const QString& settings, const QStringList& programs)
    {
        if (!m_dir.isValid()) {
            return false;
        }
        const QString src = sourceDir();
        m_settings = m_dir.filePath(QFileInfo(settings).fileName());
        if (!QFile::copy(src + QLatin1Char('/') + settings, m_settings)) {
            return false;
        }
        for (const QString& p : programs) {
            if (!QFile::copy(src + QLatin1Char('/') + p, m_dir.filePath(QFileInfo(p).fileName()))) {
                return false;
            }
        }
        // The host may browse: its HMI system cache is a directory of this copy.
        QFile ini(m_settings);
        if (!ini.open(QIODevice::Append)) {
            return false;
        }
        ini.write("\n[ryhmi/directories]\nsyscache=" + QFile::encodeName(cacheDirectory()) + "\n");
        return true;
    }
    // The HMI system cache of the host started on these settings.
    QString cacheDirectory() const { return m_dir.filePath(QStringLiteral("syscache")); }
    QString settingsPath() const { return m_settings; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_settings;
};

// rykovvar-host as its own process on a free loopback port.
class HostProcess
{
public:
    ~HostProcess()
    {
        if (m_process && m_process->running()) {
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
        }
    }

    // Starts the host and waits until its service answers. A port taken in
    // the meantime ends the host at once; then another port is tried.
    bool start(const QString& settingsPath, const QStringList& extraArgs = {}, QString* error = nullptr)
    {
        QString why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            if (m_port <= 0) {
                why = QStringLiteral("no free loopback port");
                continue;
            }
            m_process = std::make_unique<rykovvartest::TestProcess>();
            QStringList args{QStringLiteral("--settings"), settingsPath, QStringLiteral("-ORBendPoint"),
                             QStringLiteral("giop:tcp:127.0.0.1:%1").arg(m_port)};
            rykovvartest::TestProcess::Launch launch = programLaunch(hostProgram(), args + extraArgs);
            // Into a file: a pipe that nobody reads would stop a talkative host.
            launch.outputFile = logPath().toStdString();
            std::string error;
            if (!m_process->start(launch, &error)) {
                why = QStringLiteral("rykovvar-host did not start: ") + QString::fromStdString(error);
                continue;
            }
            const QDeadlineTimer deadline(60000);
            while (!deadline.hasExpired()) {
                if (!m_process->running()) {
                    break;
                }
                if (runClient({QStringLiteral("--endpoint"), endpoint(), QStringLiteral("--timeout"),
                               QStringLiteral("5"), QStringLiteral("info")})
                        .exitCode == 0) {
                    return true;
                }
                QThread::msleep(50);
            }
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
            why = QStringLiteral("rykovvar-host on port %1 did not answer; its output:\n%2")
                      .arg(QString::number(m_port), output());
        }
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }

    // SIGTERM, then the exit status (-1 when it did not end normally).
    int stop()
    {
        if (!m_process) {
            return -1;
        }
        m_process->terminate();
        if (!m_process->waitForFinished(std::chrono::minutes(1))) {
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
            return -1;
        }
        return m_process->exitCode();
    }

    // SIGUSR1 stops, SIGUSR2 starts the host's simulated PLC.
    void signal(int sig)
    {
        if (m_process && m_process->running()) {
            m_process->signal(sig);
        }
    }

    int port() const { return m_port; }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    // What the host has written so far (standard output and error).
    QString output() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

private:
    QString logPath() const { return m_logDir.filePath(QStringLiteral("rykovvar-host.log")); }

    QTemporaryDir m_logDir;
    std::unique_ptr<rykovvartest::TestProcess> m_process;
    int m_port = 0;
};

// omniNames on a free loopback port, its data in a directory of its own.
class NamingService
{
public:
    ~NamingService() { stop(); }

    bool start(QString* error = nullptr)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freeLoopbackPort();
            m_process = std::make_unique<rykovvartest::TestProcess>();
            rykovvartest::TestProcess::Launch launch;
            launch.program = "omniNames";
            for (const QString& a :
                 {QStringLiteral("-start"), QString::number(m_port), QStringLiteral("-always"),
                  QStringLiteral("-datadir"), m_dir.path(), QStringLiteral("-ORBendPoint"),
                  QStringLiteral("giop:tcp:127.0.0.1:%1").arg(m_port)}) {
                launch.args.push_back(a.toStdString());
            }
            launch.outputFile = m_dir.filePath(QStringLiteral("omniNames.log")).toStdString();
            std::string why;
            if (!m_process->start(launch, &why)) {
                if (error != nullptr) {
                    *error = QStringLiteral("omniNames did not start: ") + QString::fromStdString(why);
                }
                return false;
            }
            // Ready once it has written its root context.
            const QDeadlineTimer deadline(30000);
            QByteArray out;
            while (!deadline.hasExpired() && m_process->running()) {
                QFile log(m_dir.filePath(QStringLiteral("omniNames.log")));
                if (log.open(QIODevice::ReadOnly)) {
                    out = log.readAll();
                }
                if (out.contains("Root context is")) {
                    return true;
                }
                m_process->waitForFinished(std::chrono::milliseconds(100));
            }
            if (error != nullptr) {
                *error = QString::fromLocal8Bit(out);
            }
            stop();
        }
        return false;
    }

    void stop()
    {
        if (m_process && m_process->running()) {
            m_process->terminate();
            if (!m_process->waitForFinished(std::chrono::seconds(30))) {
                m_process->kill();
                m_process->waitForFinished(std::chrono::seconds(30));
            }
        }
    }

    int port() const { return m_port; }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString initRef() const
    {
        return QStringLiteral("NameService=corbaloc::127.0.0.1:%1/NameService").arg(m_port);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<rykovvartest::TestProcess> m_process;
    int m_port = 0;
};

} // namespace clientE2e
