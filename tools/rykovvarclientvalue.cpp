#include "rykovvarclientvalue.h"

#include <QBitArray>
#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace rykovvarclient {

namespace {

// Decimal or 0x-hex; no octal, so that a leading zero does not change a value.
bool parseUnsigned(const QString& text, quint64* out)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1Char('+'))) {
        t.remove(0, 1);
    }
    if (t.isEmpty() || t.startsWith(QLatin1Char('-'))) {
        return false;
    }
    bool ok = false;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = t.mid(2);
        if (digits.isEmpty() || digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
            return false;
        }
        *out = digits.toULongLong(&ok, 16);
    } else {
        *out = t.toULongLong(&ok, 10);
    }
    return ok;
}

bool parseSigned(const QString& text, qint64* out)
{
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(QLatin1Char('-'))) {
        negative = true;
        t.remove(0, 1);
    } else if (t.startsWith(QLatin1Char('+'))) {
        t.remove(0, 1);
    }
    quint64 magnitude = 0;
    if (!parseUnsigned(t, &magnitude)) {
        return false;
    }
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    if (magnitude > limit) {
        return false;
    }
    *out = negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
    return true;
}

bool parseBool(const QString& text, bool* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("on") ||
        t == QLatin1String("yes")) {
        *out = true;
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("off") ||
        t == QLatin1String("no")) {
        *out = false;
        return true;
    }
    return false;
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

bool parseHexBytes(const QString& text, QByteArray* out)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        t.remove(0, 2);
    }
    QByteArray bytes;
    int i = 0;
    while (i < t.size()) {
        if (i > 0 && (t[i] == QLatin1Char(' ') || t[i] == QLatin1Char(':'))) {
            ++i;
        }
        if (i + 2 > t.size()) {
            return false;
        }
        const int hi = hexDigit(t[i]);
        const int lo = hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    *out = bytes;
    return true;
}

bool parseDateTime(const QString& text, QDateTime* out)
{
    QString t = text.trimmed();
    // "2023-10-05 14:30:59" reads as well as the 'T' form.
    if (t.size() > 10 && t[10] == QLatin1Char(' ')) {
        t[10] = QLatin1Char('T');
    }
    if (t.size() < 19 || t[10] != QLatin1Char('T')) {
        return false;
    }
    const QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid()) {
        return false;
    }
    // The service's data stream carries a date-time as date, time and "local"
    // or "UTC", never an offset: a value with an offset would arrive as its
    // wall-clock time taken as local time. As UTC it names the same instant.
    *out = dt.timeSpec() == Qt::LocalTime ? dt : dt.toUTC();
    return true;
}

QString floatText(float f)
{
    if (std::isnan(f)) {
        return QStringLiteral("nan");
    }
    if (std::isinf(f)) {
        return f > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    return QString::fromLatin1(buf, static_cast<int>(r.ptr - buf));
}

QString doubleText(double d)
{
    if (std::isnan(d)) {
        return QStringLiteral("nan");
    }
    if (std::isinf(d)) {
        return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, static_cast<int>(r.ptr - buf));
}

QString bitText(const QBitArray& bits)
{
    QString s;
    s.reserve(bits.size());
    for (qsizetype i = 0; i < bits.size(); ++i) {
        s.append(bits.testBit(i) ? QLatin1Char('1') : QLatin1Char('0'));
    }
    return s;
}

} // namespace

const QStringList& valueTypeNames()
{
    static const QStringList names = {
        QStringLiteral("bool"),   QStringLiteral("int"),    QStringLiteral("uint"),
        QStringLiteral("long"),   QStringLiteral("ulong"),  QStringLiteral("float"),
        QStringLiteral("double"), QStringLiteral("string"), QStringLiteral("datetime"),
        QStringLiteral("bytes"),
    };
    return names;
}

bool isValueTypeName(const QString& name)
{
    return valueTypeNames().contains(name);
}

bool makeTypedValue(const QString& text, const QString& type, QVariant* value, QString* error)
{
    auto fail = [&](const QString& what) {
        *error = QStringLiteral("value \"%1\" is not %2").arg(shownText(text, ShownTextLength), what);
        return false;
    };
    if (type.isEmpty() || type == QLatin1String("string")) {
        *value = QVariant(text);
        return true;
    }
    if (type == QLatin1String("bool")) {
        bool b = false;
        if (!parseBool(text, &b)) {
            return fail(QStringLiteral("a bool (true/false, 1/0, on/off, yes/no)"));
        }
        *value = QVariant(b);
        return true;
    }
    if (type == QLatin1String("int")) {
        qint64 n = 0;
        if (!parseSigned(text, &n) || n < std::numeric_limits<qint32>::min() ||
            n > std::numeric_limits<qint32>::max()) {
            return fail(QStringLiteral("a 32-bit signed integer"));
        }
        *value = QVariant(static_cast<qint32>(n));
        return true;
    }
    if (type == QLatin1String("uint")) {
        quint64 n = 0;
        if (!parseUnsigned(text, &n) || n > std::numeric_limits<quint32>::max()) {
            return fail(QStringLiteral("a 32-bit unsigned integer"));
        }
        *value = QVariant(static_cast<quint32>(n));
        return true;
    }
    if (type == QLatin1String("long")) {
        qint64 n = 0;
        if (!parseSigned(text, &n)) {
            return fail(QStringLiteral("a 64-bit signed integer"));
        }
        *value = QVariant(static_cast<qlonglong>(n));
        return true;
    }
    if (type == QLatin1String("ulong")) {
        quint64 n = 0;
        if (!parseUnsigned(text, &n)) {
            return fail(QStringLiteral("a 64-bit unsigned integer"));
        }
        *value = QVariant(static_cast<qulonglong>(n));
        return true;
    }
    if (type == QLatin1String("float")) {
        bool ok = false;
        const float f = text.trimmed().toFloat(&ok);
        if (!ok) {
            return fail(QStringLiteral("a 32-bit floating-point number"));
        }
        *value = QVariant(f);
        return true;
    }
    if (type == QLatin1String("double")) {
        bool ok = false;
        const double d = text.trimmed().toDouble(&ok);
        if (!ok) {
            return fail(QStringLiteral("a floating-point number"));
        }
        *value = QVariant(d);
        return true;
    }
    if (type == QLatin1String("datetime")) {
        QDateTime dt;
        if (!parseDateTime(text, &dt)) {
            return fail(QStringLiteral("a date-time (yyyy-MM-ddThh:mm:ss[.zzz])"));
        }
        *value = QVariant(dt);
        return true;
    }
    if (type == QLatin1String("bytes")) {
        QByteArray bytes;
        if (!parseHexBytes(text, &bytes)) {
            return fail(QStringLiteral("hex bytes (two hex digits per byte)"));
        }
        *value = QVariant(bytes);
        return true;
    }
    *error = QStringLiteral("unknown value type \"%1\" (one of %2)")
                 .arg(shownText(type, ShownTextLength), valueTypeNames().join(QStringLiteral(", ")));
    return false;
}

QString valueText(const QVariant& value)
{
    if (!value.isValid()) {
        return QStringLiteral("(invalid)");
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
        return QString::number(value.toLongLong());
    case QMetaType::Char:
        // Plain char carries a PLC SINT or a character; show the number.
        return QString::number(static_cast<int>(value.value<char>()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return QString::number(value.toULongLong());
    case QMetaType::Float:
        return floatText(value.toFloat());
    case QMetaType::Double:
        return doubleText(value.toDouble());
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime:
        return value.toTime().toString(Qt::ISODateWithMs);
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::QBitArray:
        return bitText(value.toBitArray());
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& v : value.toList()) {
            parts.append(valueText(v));
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    default:
        break;
    }
    if (value.canConvert<QString>()) {
        return value.toString();
    }
    return QStringLiteral("(%1)").arg(valueTypeName(value));
}

QString valueTypeName(const QVariant& value)
{
    if (!value.isValid()) {
        return QStringLiteral("invalid");
    }
    return QString::fromLatin1(value.typeName());
}

QString jsonString(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out.append(QLatin1Char('"'));
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out.append(QLatin1String("\\\""));
            break;
        case '\\':
            out.append(QLatin1String("\\\\"));
            break;
        case '\n':
            out.append(QLatin1String("\\n"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        case '\t':
            out.append(QLatin1String("\\t"));
            break;
        case '\b':
            out.append(QLatin1String("\\b"));
            break;
        case '\f':
            out.append(QLatin1String("\\f"));
            break;
        default:
            if (c.unicode() < 0x20) {
                out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
            } else {
                out.append(c);
            }
        }
    }
    out.append(QLatin1Char('"'));
    return out;
}

namespace {

bool isTerminalControl(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
}

void appendTerminalChar(QString* out, QChar c)
{
    const char16_t u = c.unicode();
    if (!isTerminalControl(u)) {
        out->append(c);
        return;
    }
    switch (u) {
    case '\n':
        out->append(QLatin1String("\\n"));
        break;
    case '\r':
        out->append(QLatin1String("\\r"));
        break;
    case '\t':
        out->append(QLatin1String("\\t"));
        break;
    default:
        if (u <= 0xFF) {
            out->append(QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0')));
        } else {
            out->append(QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0')));
        }
    }
}

} // namespace

QString terminalText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        appendTerminalChar(&out, c);
    }
    return out;
}

QString shownText(const QString& text, int limit)
{
    const QString whole = terminalText(text);
    if (whole.size() <= limit) {
        return whole;
    }
    const QString mark = QStringLiteral("... (%1 characters)").arg(text.size());
    const qsizetype room = std::max<qsizetype>(0, limit - mark.size());
    QString head;
    head.reserve(room);
    for (const QChar c : text) {
        QString piece;
        appendTerminalChar(&piece, c);
        if (head.size() + piece.size() > room) {
            break;
        }
        head.append(piece);
    }
    // Half of a surrogate pair is no character.
    if (!head.isEmpty() && head.back().isHighSurrogate()) {
        head.chop(1);
    }
    return head + mark;
}

QString valueJson(const QVariant& value)
{
    if (!value.isValid()) {
        return QStringLiteral("null");
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return valueText(value);
    case QMetaType::Float:
        return std::isfinite(value.toFloat()) ? valueText(value) : jsonString(valueText(value));
    case QMetaType::Double:
        return std::isfinite(value.toDouble()) ? valueText(value) : jsonString(valueText(value));
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& v : value.toList()) {
            parts.append(valueJson(v));
        }
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    default:
        return jsonString(valueText(value));
    }
}

} // namespace rykovvarclient
