// Fuzz target of the conversion of client texts to the values a write sends
// to the PLC: numbers in decimal, 0x hex, octal and binary, floats, bools,
// date-times, strings and byte counts, for every target type a resolved
// variable can have and for the widths of absolute addresses.
//
// Input: one byte that selects the target (by its value modulo the table
// below), one byte that selects how the text travels (even: as a text
// variant, as clients send values without a type; odd: as the date-time
// Qt reads from it as ISO 8601), then the text in UTF-8.
//
// Checked beyond "no crash, no sanitizer report":
// - every conversion answers 0 or a negative code;
// - a canonical decimal text that an integer target takes reads back from
//   the converted value as the same number, a text a string target takes as
//   the same text;
// - the number parser's signed and unsigned results are the same 64 bits;
// - a date-time that becomes DATE_AND_TIME bytes reads back from them as the
//   same date and time.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzztraces.h"
#include "kov.h"
#include "rykovvaraccessdata.h"
#include "rykovvarfunctions.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "textconv_fuzz: %s\n", what);
    std::abort();
}

constexpr quint32 kFixedU8 = KOV::vt_form_Fixed | KOV::vt_USInt;
constexpr quint32 kFixedU16 = KOV::vt_form_Fixed | KOV::vt_UInt;

// A target: an absolute address by its text, or a resolved symbol by its
// type words.
struct Target
{
    const char* absolute; // null: symbolic
    quint32 targetType;
    quint32 softDataType;
    qint32 k4StrLen;
    qint32 arrayLength;
};

const Target kTargets[] = {
    {"MB0", 0, 0, 0, 0},
    {"MW2", 0, 0, 0, 0},
    {"DB1.DBD4", 0, 0, 0, 0},
    {"M0.3", 0, 0, 0, 0},
    {"MB0[4]", 0, 0, 0, 0},
    {"DB1.DBW0[3]", 0, 0, 0, 0},
    {nullptr, KOV::vt_Bool, 0, 0, 0},
    {nullptr, KOV::vt_USInt, 0, 0, 0},
    {nullptr, KOV::vt_UInt, 0, 0, 0},
    {nullptr, KOV::vt_UDInt, 0, 0, 0},
    {nullptr, KOV::vt_ULInt, 0, 0, 0},
    {nullptr, KOV::vt_SInt, 0, 0, 0},
    {nullptr, KOV::vt_Int, 0, 0, 0},
    {nullptr, KOV::vt_DInt, 0, 0, 0},
    {nullptr, KOV::vt_LInt, 0, 0, 0},
    {nullptr, KOV::vt_Bitset8, 0, 0, 0},
    {nullptr, KOV::vt_Bitset16, 0, 0, 0},
    {nullptr, KOV::vt_Bitset32, 0, 0, 0},
    {nullptr, KOV::vt_Bitset64, 0, 0, 0},
    {nullptr, KOV::vt_Real, 0, 0, 0},
    {nullptr, KOV::vt_LReal, 0, 0, 0},
    {nullptr, KOV::vt_Timestamp, 0, 0, 0},
    {nullptr, KOV::vt_Timespan, 0, 0, 0},
    {nullptr, kFixedU8, KOV::sdt_DateAndTime, 0, 8},
    {nullptr, kFixedU8, KOV::sdt_DateAndTime, 0, 4},
    {nullptr, kFixedU8, KOV::sdt_K4String, 8, 10},
    {nullptr, kFixedU8, KOV::sdt_K4String, 254, 256},
    {nullptr, kFixedU8, KOV::sdt_K4String, 255, 257},
    {nullptr, kFixedU16, KOV::sdt_WString, 6, 8},
    {nullptr, kFixedU16, KOV::sdt_WString, 0, 2},
    {nullptr, kFixedU16, KOV::sdt_K4String, 6, 8},
    {nullptr, kFixedU8 | KOV::vt_form_Dynamic, 0, 0, 0},
};
constexpr size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

void makeTarget(const Target& t, ryKOVVarAccessData& d)
{
    if (t.absolute != nullptr) {
        d.setVarName(QString::fromLatin1(t.absolute));
        if (d.extractAddressString() != 0 || !d.isAbsoluteAddress())
            fail("a table address is no absolute address");
        return;
    }
    d.setVarName(QStringLiteral("Values.x"));
    ryKOVVarCachedFields fields;
    fields.targetType = t.targetType;
    fields.softDataType = t.softDataType;
    fields.k4StrLen = t.k4StrLen;
    fields.arrayLength = t.arrayLength;
    d.setCachedAddress(nullptr, fields);
}

bool isSigned(quint32 type)
{
    return type >= KOV::vt_SInt && type <= KOV::vt_LInt;
}

bool isUnsigned(quint32 type)
{
    return (type >= KOV::vt_USInt && type <= KOV::vt_ULInt) ||
           (type >= KOV::vt_Bitset8 && type <= KOV::vt_Bitset64);
}

// What a text the conversion took reads back as: a canonical decimal the same
// number, a string the same text (up to a NUL, where a K4 STRING ends).
void checkRoundTrip(const QString& text, const Target& t, const KOV::Value& value,
                    const ryKOVVarAccessData& d)
{
    QVariant back;
    const qint32 r = ryKovVarFunctions::KovVariant2QVariant(value, back, &d);
    const bool string =
        t.targetType == kFixedU16 || (t.targetType == kFixedU8 && t.softDataType == KOV::sdt_K4String);
    if (!isSigned(t.targetType) && !isUnsigned(t.targetType) && !string)
        return;
    if (r != 0)
        fail("a value the conversion made does not read back");
    bool ok = false;
    if (isSigned(t.targetType)) {
        const qlonglong n = text.toLongLong(&ok, 10);
        if (ok && QString::number(n) == text && back.toLongLong() != n)
            fail("a decimal text read back as another number");
    } else if (isUnsigned(t.targetType)) {
        const qulonglong u = text.toULongLong(&ok, 10);
        if (ok && QString::number(u) == text && back.toULongLong() != u)
            fail("a decimal text read back as another unsigned number");
    } else if (!text.contains(QChar(0)) && back.toString() != text) {
        fail("a string read back as another text");
    }
}

void checkNumberParser(const QString& text)
{
    for (const bool wantUnsigned : {false, true}) {
        qint64 s = 0;
        quint64 u = 0;
        if (!ryKovVarFunctions::parseNumberString(text, s, u, wantUnsigned))
            continue;
        if (wantUnsigned && text.startsWith(QLatin1Char('-')))
            fail("an unsigned number parsed from a negative text");
        if (!text.startsWith(QLatin1Char('-')) && static_cast<quint64>(s) != u)
            fail("the signed and unsigned results of the number parser differ");
    }
}

void checkDateAndTime(const QVariant& variant)
{
    QByteArray bytes;
    if (!ryKovVarFunctions::convertQVariantDateTimeToByteArr(variant, bytes))
        return;
    if (bytes.size() != 8)
        fail("DATE_AND_TIME bytes of another length than 8");
    QVariant back;
    if (!ryKovVarFunctions::convertByteArrToQVariantDateTime(bytes, &back))
        fail("DATE_AND_TIME bytes that do not read back");
    const QDateTime was = variant.toDateTime();
    const QDateTime is = back.toDateTime();
    if (!is.isValid() || is.date() != was.date() || is.time() != was.time())
        fail("DATE_AND_TIME bytes read back as another date-time");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool tracing = (fuzzTracesOnAndDropped(), true);
    (void)tracing;
    if (size < 2)
        return 0;
    const Target& t = kTargets[data[0] % kTargetCount];
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));
    const QVariant variant =
        (data[1] & 1u) != 0 ? QVariant(QDateTime::fromString(text, Qt::ISODateWithMs)) : QVariant(text);

    ryKOVVarAccessData d;
    makeTarget(t, d);
    KOV::Value value;
    const qint32 r = ryKovVarFunctions::QVariant2KOVVariant(variant, value, &d);
    if (r > 0)
        fail("a conversion answered a positive code");
    if (r == 0 && t.absolute == nullptr && variant.typeId() == QMetaType::QString)
        checkRoundTrip(text, t, value, d);
    else if (r == 0) {
        QVariant back;
        (void)ryKovVarFunctions::KovVariant2QVariant(value, back, &d);
    }

    checkNumberParser(text);
    checkDateAndTime(variant);
    checkDateAndTime(QVariant(text));
    return 0;
}
