// rykovvar-client: reads and writes PLC variables and subscribes to their
// changes through the variable service of a running rykovvar-host.

#include "rykovvarclientargs.h"
#include "rykovvarclientcommands.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientoutput.h"
#include "rykovvarclientsubscribe.h"
#include "rykovvarclientvalue.h"

#include <QString>
#include <QStringList>

#include <cstdio>

using namespace rykovvarclient;

namespace {

// False when standard output could not take the text (a closed pipe).
bool printOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const size_t written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    return std::fflush(stdout) == 0 && written == static_cast<size_t>(bytes.size());
}

void printError(const QString& line)
{
    // One line, whatever the texts it repeats hold.
    const QByteArray bytes =
        (QStringLiteral("rykovvar-client: ") + terminalText(line) + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

// How a run that ends without a result reports it: one line on standard
// error, and with --json also one JSON object on standard output.
struct FailureReport
{
    bool json = false;
    QString command; // empty when the command line named none

    int operator()(const QString& message, int exitStatus) const
    {
        if (json) {
            printOut(jsonErrorText(command, exitStatus, message));
        }
        printError(message);
        return exitStatus;
    }
};

int run(const ClientOptions& options, const FailureReport& report)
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
        return report(error, ExitUsage);
    }

    ServiceConnection connection(options);
    if (options.command == Command::Info) {
        ServiceInfo info;
        try {
            connection.open();
            info = connection.describe();
        } catch (const ClientFailure& failure) {
            // The report names the object that did not answer, and why.
            if (failure.exitStatus() == ExitUnreachable && !options.json) {
                info.sync = connection.syncObject();
                info.sync.problem = failure.message();
                printOut(infoText(info, false));
            }
            throw;
        }
        printOut(infoText(info, options.json));
        return infoSucceeded(info) ? ExitSuccess : ExitFailed;
    }
    connection.open();
    if (options.command == Command::Subscribe) {
        SubscribeOutput output;
        output.out = printOut;
        output.error = printError;
        return runSubscription(connection, options, output);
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
    FailureReport report;
    report.json = parsed.json;
    report.command = parsed.ok ? commandName(parsed.options.command) : parsed.commandWord;
    if (!parsed.ok) {
        return report(parsed.error, ExitUsage);
    }
    try {
        return run(parsed.options, report);
    } catch (const ClientFailure& failure) {
        return report(failure.message(), failure.exitStatus());
    } catch (const CORBA::Exception& ex) {
        return report(QStringLiteral("unexpected ORB exception %1").arg(QString::fromLatin1(ex._name())),
                      ExitUnreachable);
    } catch (const std::exception& ex) {
        return report(QString::fromLocal8Bit(ex.what()), ExitFailed);
    }
}
