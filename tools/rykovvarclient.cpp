// rykovvar-client: reads and writes PLC variables through the variable
// service of a running rykovvar-host.

#include "rykovvarclientargs.h"
#include "rykovvarclientcommands.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientoutput.h"

#include <QString>
#include <QStringList>

#include <cstdio>

using namespace rykovvarclient;

namespace {

void printOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void printError(const QString& line)
{
    const QByteArray bytes = (QStringLiteral("rykovvar-client: ") + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

int run(const ClientOptions& options)
{
    switch (options.command) {
    case Command::Help:
        printOut(usageText());
        return ExitSuccess;
    case Command::Codes:
        printOut(codeTableText(options.json));
        return ExitSuccess;
    default:
        break;
    }

    // Values are typed before anything is sent, so a typo never half-runs.
    QVector<QVariant> values;
    QString error;
    if (!typeWriteValues(options, &values, &error)) {
        printError(error);
        return ExitUsage;
    }

    ServiceConnection connection(options);
    connection.open();
    if (options.command == Command::Info) {
        const ServiceInfo info = connection.describe();
        printOut(infoText(info, options.json));
        return infoSucceeded(info) ? ExitSuccess : ExitFailed;
    }
    // The sink is registered for every command, so that the service knows the
    // client as it will for subscriptions; a refusal does not stop a read.
    connection.registerSink();
    const CommandResult result = runCommand(connection, options, values);
    printOut(options.json ? jsonText(result) : readableText(result));
    const QString failure = failureLine(result);
    if (!failure.isEmpty()) {
        printError(failure);
        return ExitFailed;
    }
    return ExitSuccess;
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    const ParseResult parsed = parseArguments(args);
    if (!parsed.ok) {
        printError(parsed.error);
        return ExitUsage;
    }
    try {
        return run(parsed.options);
    } catch (const ClientFailure& failure) {
        printError(failure.message());
        return failure.exitStatus();
    } catch (const CORBA::Exception& ex) {
        printError(QStringLiteral("unexpected ORB exception %1").arg(QString::fromLatin1(ex._name())));
        return ExitUnreachable;
    } catch (const std::exception& ex) {
        printError(QString::fromLocal8Bit(ex.what()));
        return ExitFailed;
    }
}
