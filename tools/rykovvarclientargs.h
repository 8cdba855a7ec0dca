#pragma once

// The command line of rykovvar-client.

#include <QString>
#include <QStringList>
#include <QVector>

#include <string>
#include <vector>

namespace rykovvarclient {

enum class Command
{
    Read,
    Write,
    ReadMany,
    WriteMany,
    Subscribe,
    Info,
    Codes,
    Help,
};

// How the service objects are found.
enum class Locator
{
    Endpoint, // corbaloc::HOST:PORT/RyKovVarISvcSync (and .../RyKovVarISvcAsync)
    Ior,      // a stringified reference of the synchronous object
    Name,     // the names "RyKovVarISvcSync" and "RyKovVarISvcAsync" in the naming service
};

struct WriteItem
{
    QString address;
    QString valueText;
    QString type; // empty: the value is sent as its text
};

struct ClientOptions
{
    Command command = Command::Help;
    Locator locator = Locator::Endpoint;
    QString host = QStringLiteral("127.0.0.1");
    int port = 4711;
    QString ior;
    QString namingHost; // with namingPort: the naming service given by --naming
    int namingPort = 0;
    bool json = false;
    int timeoutSeconds = 10;
    QString target;
    QStringList addresses;     // read, read-many, subscribe
    QVector<WriteItem> writes; // write, write-many
    // subscribe: the update rate in milliseconds (0: the service's own, 100 ms)
    // and how many notifications end the run (0: until Ctrl-C).
    quint32 updateRate = 0;
    int count = 0;
    // -ORB options for the client's ORB, in the order given, names and values.
    std::vector<std::string> orbArgs;
};

struct ParseResult
{
    bool ok = false;
    ClientOptions options;
    QString error; // one line, when !ok
    // Known also when !ok, so that a refused command line is answered in the
    // form it asked for: whether --json was given, and the command word when
    // it is one of the commands (else empty).
    bool json = false;
    QString commandWord;
};

// Parses the arguments after the program name. Options may stand anywhere;
// "--" ends them, so that a value such as "--x" can be written.
ParseResult parseArguments(const QStringList& args);

// Splits "HOST:PORT" or "[IPv6]:PORT"; false for anything else, a port outside
// 1..65535 included.
bool parseHostPort(const QString& text, QString* host, int* port);

// The corbaloc text of a named object on HOST:PORT.
QString corbalocFor(const QString& host, int port, const QString& objectName);

// The pseudo variable whose subscription reports the PLC's state.
extern const char PlcStateVariable[];

QString usageText();

} // namespace rykovvarclient
