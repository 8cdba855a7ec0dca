/*
 * Turns the argument words into a ParseResult and refuses a bad command line before any connection
 * is attempted. parseArguments runs two passes over the same words: parseWords does the strict
 * parse and stops at the first mistake, then scanIntent fills in the JSON wish and the command
 * word even when the parse was refused. Both passes depend on isOptionWord and optionTakesValue
 * agreeing with parseWords about which words are options and which take a value. Within
 * parseWords, options are separated from positional words first, the command then consumes the
 * positionals, and checks that span several options come last.
 */
#include "rykovvarclientargs.h"

#include "rykovvarclientvalue.h"

namespace rykovvarclient {

// The extern declaration in the header is what gives this const array external linkage; without it
// a namespace-scope const would be private to this translation unit.
const char PlcStateVariable[] = "RY_KOVP_PLC_CONNECT_STATE";

namespace {

bool validHostName(const QString& host)
{
    // 253 characters is the longest a DNS name can be in text form.
    if (host.isEmpty() || host.size() > 253) {
        return false;
    }
    // A colon is not in the accepted set, so an IPv6 address without brackets is refused:
    // "::1:4711" is split at its last colon and leaves "::1" as the host, which fails here.
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '.' || u == '-' || u == '_';
        if (!ok) {
            return false;
        }
    }
    // A trailing dot, as in a fully qualified "host.", passes; only the first character is
    // restricted further.
    return !host.startsWith(QLatin1Char('-')) && !host.startsWith(QLatin1Char('.'));
}

bool validIpv6(const QString& host)
{
    if (host.isEmpty() || !host.contains(QLatin1Char(':'))) {
        return false;
    }
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || (u >= '0' && u <= '9') ||
                        u == ':' || u == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An argument as an error message repeats it: escaped and cut.
QString quoted(const QString& text)
{
    return shownText(text, ShownTextLength);
}

// "ADDR=VALUE" or "ADDR:TYPE=VALUE" (TYPE one of the --type names).
bool parseWriteItem(const QString& text, const QString& defaultType, WriteItem* item, QString* error)
{
    // The first '=' separates address and value, so the value may hold more of them: "Tag=a=b"
    // gives address "Tag" and value "a=b".
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) {
        *error = QStringLiteral("\"%1\" is not ADDR=VALUE").arg(quoted(text));
        return false;
    }
    QString address = text.left(eq);
    QString type = defaultType;
    // The suffix after the last colon is a type only when it is a known type name. "MW10:int=5"
    // gives address "MW10" and type "int", while for a suffix that is no type name the colon stays
    // in the address and the default type applies.
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && isValueTypeName(address.mid(colon + 1))) {
        type = address.mid(colon + 1);
        address = address.left(colon);
    }
    if (address.isEmpty()) {
        *error = QStringLiteral("\"%1\" has no address before '='").arg(quoted(text));
        return false;
    }
    // The item is filled only once the whole text is accepted. An empty value is allowed: "MW10="
    // writes an empty text.
    item->address = address;
    item->valueText = text.mid(eq + 1);
    item->type = type;
    return true;
}

// Digits only: QString's number parsers also take signs and blanks.
bool isDecimal(const QString& text)
{
    // Ten digits are enough for 4294967295, the largest value --rate takes. The length alone does
    // not bound the number: 4294967296 passes here and is refused by the caller's conversion.
    if (text.isEmpty() || text.size() > 10) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// The options of a refused parse keep their defaults, so a caller must test ok before using them.
// The json and commandWord fields are filled in later by parseArguments.
ParseResult failure(const QString& error)
{
    ParseResult r;
    r.ok = false;
    r.error = error;
    return r;
}

// These words must match the command chain in parseWords. A command missing here would still run,
// but a refused command line naming it would be reported without its command word.
const QStringList& commandWords()
{
    static const QStringList words = {
        QStringLiteral("read"),       QStringLiteral("write"),     QStringLiteral("read-many"),
        QStringLiteral("write-many"), QStringLiteral("subscribe"), QStringLiteral("info"),
        QStringLiteral("codes"),      QStringLiteral("help"),
    };
    return words;
}

bool isOptionWord(const QString& a)
{
    // Only "--..." options, "-ORB..." and "-h" are options: a value such as
    // "-5" stays a positional argument.
    return a.startsWith(QLatin1String("--")) || a.startsWith(QLatin1String("-ORB")) ||
           a == QLatin1String("-h");
}

// Must name every option for which parseWords calls needValue. Were --timeout missing, scanIntent
// would take the "5" of "--timeout 5 read" for the command and report none.
bool optionTakesValue(const QString& a)
{
    return a == QLatin1String("--endpoint") || a == QLatin1String("--ior") ||
           a == QLatin1String("--naming") || a == QLatin1String("--type") ||
           a == QLatin1String("--timeout") || a == QLatin1String("--rate") || a == QLatin1String("--count") ||
           a.startsWith(QLatin1String("-ORB"));
}

// Whether the arguments ask for JSON and which command they name, read as the
// parser reads them but without stopping at the first mistake.
void scanIntent(const QStringList& args, bool* json, QString* commandWord)
{
    *json = false;
    commandWord->clear();
    bool optionsEnded = false;
    bool commandSeen = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (optionsEnded || !isOptionWord(a)) {
            if (!commandSeen) {
                // Set even when the word is no command, because only the first positional can be
                // one: in "foo read" the later "read" must not be reported as the command.
                commandSeen = true;
                if (commandWords().contains(a)) {
                    *commandWord = a;
                }
            }
            continue;
        }
        if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("--json")) {
            *json = true;
        } else if (optionTakesValue(a)) {
            // Skips the value, so that in "--ior --json" the second word counts as the reference
            // and not as a wish for JSON, just as parseWords reads it. Stepping past the end
            // merely ends the loop.
            ++i;
        }
    }
}

} // namespace

// Host and port are written only on success, and an IPv6 host is returned without its brackets;
// corbalocFor puts them back.
bool parseHostPort(const QString& text, QString* host, int* port)
{
    QString h;
    QString p;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        // The bracket must be followed directly by a colon. For "[::1]:4711" the closing bracket
        // is at index 4, the host is the three characters from index 1, and the port text starts
        // at index 6.
        if (close < 0 || close + 1 >= text.size() || text[close + 1] != QLatin1Char(':')) {
            return false;
        }
        h = text.mid(1, close - 1);
        p = text.mid(close + 2);
        if (!validIpv6(h)) {
            return false;
        }
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            return false;
        }
        h = text.left(colon);
        p = text.mid(colon + 1);
        if (!validHostName(h)) {
            return false;
        }
    }
    // At most five digits keeps toInt far from overflow; the range test below then sorts out
    // values such as 0 and 65536.
    if (p.isEmpty() || p.size() > 5) {
        return false;
    }
    for (const QChar c : p) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    const int n = p.toInt();
    if (n < 1 || n > 65535) {
        return false;
    }
    *host = h;
    *port = n;
    return true;
}

// The empty protocol between the two colons of "corbaloc::" stands for IIOP. A host with a colon
// must be bracketed, or its colons would run into the port: "::1" and 4711 give
// "corbaloc::[::1]:4711/" followed by the object name.
QString corbalocFor(const QString& host, int port, const QString& objectName)
{
    const QString h = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("corbaloc::%1:%2/%3").arg(h, QString::number(port), objectName);
}

namespace {

ParseResult parseWords(const QStringList& args)
{
    ClientOptions o;
    QStringList positional;
    QString globalType;
    bool typeGiven = false;
    bool subscribeOptionGiven = false;
    // Counts the locators given explicitly. The locator field alone could not reveal a conflict,
    // since it starts as Endpoint and the last option overwrites it.
    int locatorsGiven = 0;
    bool optionsEnded = false;

    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        if (optionsEnded || !isOptionWord(a)) {
            positional.append(a);
            continue;
        }
        // Takes the next word whatever it looks like, even one starting with "--", and advances
        // the loop index past it. At the end of the arguments it returns false and changes
        // nothing.
        auto needValue = [&](QString* value) {
            if (i + 1 >= args.size()) {
                return false;
            }
            *value = args[++i];
            return true;
        };
        QString v;
        if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            // Ends the parse at once, so later mistakes and a missing command do not matter; a
            // mistake before this word has already been reported.
            o.command = Command::Help;
            ParseResult r;
            r.ok = true;
            r.options = o;
            return r;
        } else if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--endpoint")) {
            if (!needValue(&v)) {
                return failure(QStringLiteral("--endpoint needs HOST:PORT"));
            }
            if (!parseHostPort(v, &o.host, &o.port)) {
                return failure(
                    QStringLiteral(
                        "malformed endpoint \"%1\": expected HOST:PORT with a port from 1 to 65535")
                        .arg(quoted(v)));
            }
            o.locator = Locator::Endpoint;
            ++locatorsGiven;
        } else if (a == QLatin1String("--ior")) {
            if (!needValue(&v) || v.isEmpty()) {
                return failure(QStringLiteral("--ior needs an object reference"));
            }
            o.ior = v;
            o.locator = Locator::Ior;
            ++locatorsGiven;
        } else if (a == QLatin1String("--name")) {
            // --name and --naming choose the same locator and may be combined, so the count rises
            // only when the locator changes. --endpoint and --ior count each time, which also
            // refuses giving one of them twice.
            if (o.locator != Locator::Name) {
                ++locatorsGiven;
            }
            o.locator = Locator::Name;
        } else if (a == QLatin1String("--naming")) {
            if (!needValue(&v)) {
                return failure(QStringLiteral("--naming needs HOST:PORT"));
            }
            if (!parseHostPort(v, &o.namingHost, &o.namingPort)) {
                return failure(QStringLiteral("malformed naming service endpoint \"%1\": expected HOST:PORT")
                                   .arg(quoted(v)));
            }
            if (o.locator != Locator::Name) {
                ++locatorsGiven;
            }
            o.locator = Locator::Name;
        } else if (a == QLatin1String("--type")) {
            if (!needValue(&v)) {
                return failure(QStringLiteral("--type needs one of %1")
                                   .arg(valueTypeNames().join(QStringLiteral(", "))));
            }
            if (!isValueTypeName(v)) {
                return failure(QStringLiteral("unknown value type \"%1\" (one of %2)")
                                   .arg(quoted(v), valueTypeNames().join(QStringLiteral(", "))));
            }
            // Applied to the write items after the loop, so --type may stand behind the values:
            // "write PLC1 MW10 5 --type int". The last one given wins.
            globalType = v;
            typeGiven = true;
        } else if (a == QLatin1String("--timeout")) {
            bool ok = false;
            // The comma expression stores the number and then tests the conversion flag, so the
            // range checks after it see a converted value.
            if (!needValue(&v) || (o.timeoutSeconds = v.toInt(&ok), !ok) || o.timeoutSeconds < 1 ||
                o.timeoutSeconds > 3600) {
                return failure(QStringLiteral("--timeout needs a number of seconds from 1 to 3600"));
            }
        } else if (a == QLatin1String("--rate")) {
            bool ok = false;
            if (!needValue(&v) || !isDecimal(v) || (o.updateRate = v.toUInt(&ok), !ok)) {
                return failure(
                    QStringLiteral("--rate needs an update rate in milliseconds from 0 to 4294967295"));
            }
            // A flag is needed because the value cannot show that the option was given: "--rate 0"
            // equals the default, yet must be refused for other commands.
            subscribeOptionGiven = true;
        } else if (a == QLatin1String("--count")) {
            bool ok = false;
            if (!needValue(&v) || !isDecimal(v) || (o.count = v.toInt(&ok), !ok) || o.count < 1) {
                return failure(
                    QStringLiteral("--count needs a number of notifications from 1 to 2147483647"));
            }
            subscribeOptionGiven = true;
        } else if (a.startsWith(QLatin1String("-ORB"))) {
            if (!needValue(&v)) {
                return failure(QStringLiteral("ORB option %1 needs a value").arg(quoted(a)));
            }
            // Name and value go in as neighbours, and that order has to be kept for the ORB to
            // pair them.
            o.orbArgs.push_back(a.toStdString());
            o.orbArgs.push_back(v.toStdString());
        } else {
            return failure(QStringLiteral("unknown option %1 (see --help)").arg(quoted(a)));
        }
    }

    if (locatorsGiven > 1) {
        return failure(QStringLiteral("give only one of --endpoint, --ior and --name"));
    }
    if (positional.isEmpty()) {
        return failure(QStringLiteral("no command given (see --help)"));
    }

    const QString cmd = positional.takeFirst();
    auto needTarget = [&]() -> bool {
        // Callers test this first, so the positional count they check afterwards no longer
        // includes the target: "read PLC1 MW10" leaves exactly one word.
        if (positional.isEmpty() || positional.first().isEmpty()) {
            return false;
        }
        o.target = positional.takeFirst();
        return true;
    };

    if (cmd == QLatin1String("read")) {
        o.command = Command::Read;
        if (!needTarget() || positional.size() != 1) {
            return failure(QStringLiteral("usage: read TARGET ADDR"));
        }
        o.addresses = positional;
    } else if (cmd == QLatin1String("write")) {
        o.command = Command::Write;
        if (!needTarget() || positional.size() != 2) {
            return failure(QStringLiteral("usage: write TARGET ADDR VALUE [--type T]"));
        }
        // The address is taken whole here; a ":TYPE" suffix is split off for write-many only.
        // Without --type the type is empty and the value goes out as text.
        WriteItem item{positional[0], positional[1], globalType};
        o.writes.append(item);
    } else if (cmd == QLatin1String("read-many")) {
        o.command = Command::ReadMany;
        if (!needTarget() || positional.isEmpty()) {
            return failure(QStringLiteral("usage: read-many TARGET ADDR..."));
        }
        o.addresses = positional;
    } else if (cmd == QLatin1String("write-many")) {
        o.command = Command::WriteMany;
        if (!needTarget() || positional.isEmpty()) {
            return failure(QStringLiteral("usage: write-many TARGET ADDR[:TYPE]=VALUE... [--type T]"));
        }
        // One malformed item refuses the whole command, so no part of the list is written.
        for (const QString& p : positional) {
            WriteItem item;
            QString error;
            if (!parseWriteItem(p, globalType, &item, &error)) {
                return failure(error);
            }
            o.writes.append(item);
        }
    } else if (cmd == QLatin1String("subscribe")) {
        o.command = Command::Subscribe;
        if (!needTarget() || positional.isEmpty()) {
            return failure(QStringLiteral("usage: subscribe TARGET ADDR... [--rate MS] [--count N]"));
        }
        o.addresses = positional;
        if (o.addresses.first() == QLatin1String(PlcStateVariable) && o.addresses.size() > 1) {
            // The service answers such a request with the PLC state alone and
            // never looks at the other variables.
            return failure(QStringLiteral("%1 is subscribed on its own: give no other variable with it")
                               .arg(QLatin1String(PlcStateVariable)));
        }
        if (o.locator == Locator::Ior) {
            return failure(QStringLiteral("subscribe needs the asynchronous service object, which an "
                                          "object reference of the synchronous one does not name: give "
                                          "--endpoint or --name"));
        }
    } else if (cmd == QLatin1String("info")) {
        o.command = Command::Info;
        if (!positional.isEmpty()) {
            return failure(QStringLiteral("usage: info"));
        }
    } else if (cmd == QLatin1String("codes")) {
        o.command = Command::Codes;
        if (!positional.isEmpty()) {
            return failure(QStringLiteral("usage: codes"));
        }
    } else if (cmd == QLatin1String("help")) {
        o.command = Command::Help;
    } else {
        return failure(QStringLiteral("unknown command \"%1\" (see --help)").arg(quoted(cmd)));
    }

    for (const QString& addr : o.addresses) {
        if (addr.isEmpty()) {
            return failure(QStringLiteral("empty variable address"));
        }
    }
    // Catches an empty address given to write; parseWriteItem has already refused one for
    // write-many.
    for (const WriteItem& w : o.writes) {
        if (w.address.isEmpty()) {
            return failure(QStringLiteral("empty variable address"));
        }
    }
    // Checked after the command is known, since options may precede it. The word "help" is subject
    // to this as well, while --help returned long before.
    if (typeGiven && o.command != Command::Write && o.command != Command::WriteMany) {
        return failure(QStringLiteral("--type applies to write and write-many only"));
    }
    if (subscribeOptionGiven && o.command != Command::Subscribe) {
        return failure(QStringLiteral("--rate and --count apply to subscribe only"));
    }

    ParseResult r;
    r.ok = true;
    r.options = o;
    return r;
}

} // namespace

ParseResult parseArguments(const QStringList& args)
{
    ParseResult r = parseWords(args);
    // Must follow parseWords, whose result leaves both fields at their defaults. It runs on
    // success too, as main takes the report format from here rather than from the options.
    scanIntent(args, &r.json, &r.commandWord);
    return r;
}

QString usageText()
{
    return QStringLiteral(
        "usage: rykovvar-client [--endpoint HOST:PORT | --ior IOR | --name [--naming HOST:PORT]]\n"
        "                       [--json] [--timeout SECONDS] [-ORBoption value ...] COMMAND ...\n"
        "\n"
        "commands:\n"
        "  read TARGET ADDR                      read one variable\n"
        "  write TARGET ADDR VALUE [--type T]    write one variable\n"
        "  read-many TARGET ADDR...              read several variables in one request\n"
        "  write-many TARGET ADDR[:T]=VALUE...   write several variables in one request\n"
        "  subscribe TARGET ADDR... [--rate MS] [--count N]\n"
        "                                        print every change of the variables until Ctrl-C\n"
        "                                        (or N notifications); subscribe TARGET\n"
        "                                        RY_KOVP_PLC_CONNECT_STATE follows the PLC's state\n"
        "  info                                  what the service offers\n"
        "  codes                                 the service's result codes and their meanings\n"
        "\n"
        "TARGET is a connection target of the service's settings (e.g. PLC1); ADDR an absolute\n"
        "address (DB1.DBW0, MW10, IX0.3), a symbolic name (\"Motor\".speed, a tag) or a status name.\n"
        "\n"
        "options:\n"
        "  --endpoint HOST:PORT  the service host (default 127.0.0.1:4711)\n"
        "  --ior IOR             reach the service by an object reference (IOR:..., corbaloc:...)\n"
        "  --name                resolve RyKovVarISvcSync and RyKovVarISvcAsync in the naming service\n"
        "                        (-ORBInitRef NameService=... or --naming HOST:PORT)\n"
        "  --type T              type of the write values: bool, int, uint, long, ulong, float,\n"
        "                        double, string, datetime, bytes (hex); without it a value is sent\n"
        "                        as text and the service converts it for the variable\n"
        "  --rate MS             update rate of a subscription in milliseconds (default 0: the\n"
        "                        service's 100 ms)\n"
        "  --count N             end a subscription after N notifications\n"
        "  --json                print the results as JSON (subscribe: one object per line)\n"
        "  --timeout SECONDS     connect and call timeout (default 10)\n"
        "\n"
        "exit status: 0 when every item succeeded (subscribe: when it was stopped as asked),\n"
        "1 when the service reported a failure or ended a subscription, 2 for a usage error,\n"
        "3 when the service could not be reached.\n");
}

} // namespace rykovvarclient
