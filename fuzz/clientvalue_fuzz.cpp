// Fuzz target of rykovvar-client's value parsers: the value texts of write
// and write-many typed by --type, the command line itself, and the readable
// and JSON texts the client shows of a value. The first input byte selects
// the type (by its value modulo the type names and the untyped form) or, for
// 0xFF, the command line; the rest is the text in UTF-8 (for the command
// line: arguments separated by NUL bytes).
//
// Checked beyond "no crash, no sanitizer report":
// - a refused text gives one line of reason, a taken one a valid value;
// - a value of an exact type (integers, bool, bytes, string) parses again
//   from the text the client shows of it as the same value;
// - the terminal text of anything holds no control character.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rykovvarclientargs.h"
#include "rykovvarclientvalue.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "clientvalue_fuzz: %s\n", what);
    std::abort();
}

void checkTerminalText(const QString& text)
{
    const QString shown = rykovvarclient::terminalText(text);
    for (const QChar c : shown) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            fail("a terminal text holds a control character");
    }
    (void)rykovvarclient::shownText(text, rykovvarclient::ShownTextLength);
    (void)rykovvarclient::jsonString(text);
}

bool exactType(const QString& type)
{
    static const QStringList exact = {
        QStringLiteral("bool"),  QStringLiteral("int"),    QStringLiteral("uint"), QStringLiteral("long"),
        QStringLiteral("ulong"), QStringLiteral("string"), QStringLiteral("bytes")};
    return exact.contains(type);
}

void typedValue(const QString& text, const QString& type)
{
    QVariant value;
    QString error;
    if (!rykovvarclient::makeTypedValue(text, type, &value, &error)) {
        if (error.isEmpty() || error.contains(QLatin1Char('\n')))
            fail("a refused value text gives no reason of one line");
        checkTerminalText(error);
        return;
    }
    if (!value.isValid())
        fail("a value text was taken as an invalid value");
    const QString shown = rykovvarclient::valueText(value);
    (void)rykovvarclient::valueJson(value);
    (void)rykovvarclient::valueTypeName(value);
    checkTerminalText(shown);
    if (exactType(type)) {
        QVariant again;
        QString againError;
        if (!rykovvarclient::makeTypedValue(shown, type, &again, &againError))
            fail("the text the client shows of a value does not parse again");
        if (again != value)
            fail("the text the client shows of a value parses as another value");
    }
}

void commandLine(const QByteArray& bytes)
{
    QStringList args;
    for (const QByteArray& part : bytes.split('\0'))
        args.append(QString::fromUtf8(part));
    const rykovvarclient::ParseResult r = rykovvarclient::parseArguments(args);
    if (!r.ok && (r.error.isEmpty() || r.error.contains(QLatin1Char('\n'))))
        fail("a refused command line gives no reason of one line");
    for (const rykovvarclient::WriteItem& item : r.options.writes)
        typedValue(item.valueText, item.type);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] == 0xFF) {
        commandLine(rest);
        return 0;
    }
    const QStringList& names = rykovvarclient::valueTypeNames();
    const int pick = data[0] % (names.size() + 1);
    const QString type = pick < names.size() ? names[pick] : QString();
    const QString text = QString::fromUtf8(rest);
    typedValue(text, type);
    checkTerminalText(text);
    return 0;
}
