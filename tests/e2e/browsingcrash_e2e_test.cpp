// Crash safety of the data-model file with rykovvar-host as its own process:
// the host browses a PLC program again and again (a read connects it, then
// SIGUSR1/SIGUSR2 stop and start the PLC, each start a new browsing run) and
// is killed with SIGKILL at a random moment, a hundred times. After each kill
// the data-model file is either absent or a complete, well-formed document
// of the whole program, never a torn one.
#include <gtest/gtest.h>

#include "client_e2e_support.h"

#include <QElapsedTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>

namespace {

using clientE2e::freeLoopbackPort;
using clientE2e::hostProgram;
using clientE2e::programLaunch;
using clientE2e::runClient;

constexpr int kBlocks = 60;
constexpr int kMembers = 20;
constexpr int kKills = 100;

// Blocks of scalar members and a struct, enough text that a kill can land
// while it is being written.
QByteArray program()
{
    QByteArray json = R"({"format": "kovsim-plc-program/1",
        "types": {"Pair": {"members": [{"name": "a", "type": "INT"}, {"name": "b", "type": "REAL"}]}},
        "blocks": [)";
    for (int b = 1; b <= kBlocks; ++b) {
        json += QStringLiteral(R"(%1{"number": %2, "name": "Block%2", "optimized": true, "members": [)")
                    .arg(b > 1 ? QStringLiteral(",") : QString())
                    .arg(b)
                    .toUtf8();
        for (int m = 0; m < kMembers; ++m)
            json += QStringLiteral(R"(%1{"name": "member%2", "type": "%3"})")
                        .arg(m > 0 ? QStringLiteral(",") : QString())
                        .arg(m)
                        .arg(m == 0 ? QStringLiteral("Pair") : QStringLiteral("DINT"))
                        .toUtf8();
        json += "]}";
    }
    json += "]}";
    return json;
}

// Empty when the text is one complete data-model document of the program,
// else what is wrong with it.
QString incompleteness(const QByteArray& text)
{
    if (!text.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"))
        return QStringLiteral("no declaration line");
    if (!text.endsWith("</BrowsingResult>\n"))
        return QStringLiteral("does not end with the root's end tag");
    QXmlStreamReader reader(text);
    int blocks = 0, members = 0, depth = 0;
    bool duration = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            ++depth;
            if (depth == 1 && reader.name() != QLatin1String("BrowsingResult"))
                return QStringLiteral("root is ") + reader.name().toString();
            if (reader.name() == QLatin1String("Duration"))
                duration = reader.attributes().hasAttribute(QLatin1String("msec"));
            if (reader.name() == QLatin1String("DB"))
                ++blocks;
            if (reader.name() == QLatin1String("Variable") && depth == 7)
                ++members;
        } else if (reader.isEndElement()) {
            --depth;
        }
    }
    if (reader.hasError())
        return QStringLiteral("not well-formed: ") + reader.errorString();
    if (!duration)
        return QStringLiteral("no duration");
    if (blocks != kBlocks || members != kBlocks * kMembers)
        return QStringLiteral("%1 blocks and %2 members").arg(blocks).arg(members);
    return QString();
}

class CrashHost
{
public:
    ~CrashHost() { kill(); }

    // Starts the host and makes it connect with one read (which starts the
    // first browsing run); false when it never answered. Each host writes its
    // output to a log of its own (<log>.<n>), kept for a failure's reader.
    bool start(const QString& settings, const QString& log)
    {
        static int started = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int port = freeLoopbackPort();
            m_process = std::make_unique<rykovvartest::TestProcess>();
            rykovvartest::TestProcess::Launch launch = programLaunch(
                hostProgram(), {QStringLiteral("--settings"), settings, QStringLiteral("-ORBendPoint"),
                                QStringLiteral("giop:tcp:127.0.0.1:%1").arg(port)});
            launch.outputFile = QStringLiteral("%1.%2").arg(log).arg(++started).toStdString();
            if (!m_process->start(launch))
                continue;
            const QDeadlineTimer deadline(60000);
            while (!deadline.hasExpired() && m_process->running()) {
                if (runClient({QStringLiteral("--endpoint"), QStringLiteral("127.0.0.1:%1").arg(port),
                               QStringLiteral("--timeout"), QStringLiteral("5"), QStringLiteral("read"),
                               QStringLiteral("PLC1"), QStringLiteral("Block1.member1")})
                        .exitCode == 0)
                    return true;
                m_process->waitForFinished(std::chrono::milliseconds(5));
            }
            kill(); // the port was taken meanwhile: another one
        }
        return false;
    }

    void signal(int sig)
    {
        if (m_process && m_process->running())
            m_process->signal(sig);
    }

    void kill()
    {
        if (m_process && m_process->running()) {
            m_process->kill();
            m_process->waitForFinished(std::chrono::seconds(30));
        }
        m_process.reset();
    }

private:
    std::unique_ptr<rykovvartest::TestProcess> m_process;
};

} // namespace

TEST(BrowsingCrash, AKilledHostLeavesTheDataModelFileAbsentOrComplete)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cache = dir.filePath(QStringLiteral("syscache"));
    const QString settings = dir.filePath(QStringLiteral("crash.ini"));
    {
        QFile p(dir.filePath(QStringLiteral("crash-plc.json")));
        ASSERT_TRUE(p.open(QIODevice::WriteOnly));
        p.write(program());
        QFile s(settings);
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        s.write("[kov]\ntargets\\PLC1=crash-plc.json\n\n"
                "[ryhmi]\ndirectories\\syscache=" +
                QFile::encodeName(cache) +
                "\n\n[systemconfiguration]\nmiscellaneous\\doBrowsing=true\n"
                "miscellaneous\\waitforMSecBrowsing=0\n\n"
                "[trace/RyKovVarService]\noff=true\n");
    }
    const QString file = cache + QStringLiteral("/quendarisdatamodel/quendarisdatamodel.xml");
    const QString outdated = file + QStringLiteral(".outdated.tmp");
    const QString rising = file + QStringLiteral(".rising.tmp");
    const QString log = dir.filePath(QStringLiteral("hosts.log"));

    // Reproducible moments: the seed is printed, and may be given.
    const unsigned seed = qEnvironmentVariableIsSet("RYKOVVAR_CRASH_SEED")
                              ? static_cast<unsigned>(qEnvironmentVariableIntValue("RYKOVVAR_CRASH_SEED"))
                              : std::random_device{}();
    std::printf("crash test seed %u (RYKOVVAR_CRASH_SEED)\n", seed);
    std::mt19937 random(seed);

    // How long one run takes on this machine and build, from the read that
    // starts it to the file: the kills are spread over one and a half times that.
    qint64 runMs = 0;
    {
        CrashHost host;
        ASSERT_TRUE(host.start(settings, log)) << "the first host did not answer";
        QElapsedTimer clock;
        clock.start();
        const QDeadlineTimer deadline(120000);
        while (!QFile::exists(file) && !deadline.hasExpired())
            QThread::usleep(500);
        ASSERT_TRUE(QFile::exists(file)) << "no browsing run ended";
        runMs = std::max<qint64>(clock.elapsed(), 10);
    }
    std::printf("one run takes about %lld ms\n", static_cast<long long>(runMs));

    int absent = 0, complete = 0, midRun = 0, whileWriting = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // Every fourth host is killed only after its first run has written
        // its file, however slow the machine is at that moment, so that kills
        // also land on finished files and on the runs begun after them.
        const bool afterARun = kill % 4 == 3;
        if (afterARun) {
            QFile::remove(file);
            QFile::remove(outdated);
        }
        CrashHost host;
        ASSERT_TRUE(host.start(settings, log)) << "host " << kill << " did not answer";
        if (afterARun) {
            const QDeadlineTimer deadline(120000);
            while (!QFile::exists(file) && !deadline.hasExpired())
                QThread::usleep(500);
            ASSERT_TRUE(QFile::exists(file)) << "host " << kill << ": no browsing run ended";
        }
        // A kill anywhere in the next runs: while the first run goes on, or
        // after stops and starts of the PLC have begun new ones.
        const int delay = std::uniform_int_distribution<int>(0, static_cast<int>(3 * runMs / 2))(random);
        const int toggleEvery =
            std::uniform_int_distribution<int>(0, 1)(random) == 0 ? 0 : static_cast<int>(runMs / 2 + 1);
        QElapsedTimer clock;
        clock.start();
        qint64 nextToggle = toggleEvery;
        while (clock.elapsed() < delay) {
            if (toggleEvery > 0 && clock.elapsed() >= nextToggle) {
                host.signal(SIGUSR1);
                host.signal(SIGUSR2);
                nextToggle += toggleEvery;
            }
            QThread::usleep(500);
        }
        host.kill();

        if (QFile::exists(outdated) || QFile::exists(rising))
            ++midRun;
        if (QFile::exists(rising))
            ++whileWriting;
        if (!QFile::exists(file)) {
            ++absent;
            continue;
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString why = incompleteness(f.readAll());
        ASSERT_TRUE(why.isEmpty()) << "after kill " << kill << " (seed " << seed
                                   << "): " << why.toStdString();
        ++complete;
    }
    std::printf("after %d kills: %d complete files, %d without file, %d kills during a run (%d with a "
                "rising file left)\n",
                kKills, complete, absent, midRun, whileWriting);
    // The kills landed both between runs and inside them.
    EXPECT_GT(complete, 0);
    EXPECT_GT(midRun, 0);
}
