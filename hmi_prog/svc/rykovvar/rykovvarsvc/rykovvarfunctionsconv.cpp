// Value conversions of the variable-access object: library values read from
// the PLC to Qt variants, client variants to the library values a variable
// takes, and the PLC's big-endian byte order of absolute addresses. None of
// them uses the object's state.
#include "rykovvarfunctions.h"

#include "rykovvarresults.h"
#include "rykovvartrace.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstring>
#include <limits>
#include <type_traits>

RYKOVVAR_TRACE_FILE("rykovvarfunctions");

namespace {

// Level 0, "Service" and "trace Parameters".
constexpr unsigned int kTrcParamsL0 = 0x00000101;
// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;
// Level 2, "trace Errors".
constexpr unsigned int kTrcErrorBareL2 = 0x20000400;
// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 2, "Service" and class 17.
constexpr unsigned int kTrcClass17L2 = 0x20020001;
// Level 4, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL4 = 0x40000401;

constexpr quint32 kMaskedTypeMask = 0x780000FFu;
constexpr quint32 kFixedU8Array = KOV::vt_form_Fixed | KOV::vt_USInt; // 0x10000002
constexpr quint32 kFixedU16Array = KOV::vt_form_Fixed | KOV::vt_UInt; // 0x10000003

// Longest K4 STRING and WSTRING the PLC declares; the two header elements
// must hold the declared length.
constexpr qint32 kK4StringMaxLength = 254;
constexpr qint32 kWStringMaxLength = 65533;

const QString kTimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");

bool kovIsArray(quint32 vt)
{
    return KOV::ValueType::s_vt_array[vt >> 27] != 0;
}

int bcdValue(quint8 b)
{
    return 10 * (b >> 4) + (b & 0x0F);
}

quint8 toBcd(int v)
{
    return static_cast<quint8>((v / 10) * 16 + v % 10);
}

// Typed read of a scalar into a zero-initialised variable; a read that fails
// gives no variant.
template <class T> bool readScalar(const KOV::Value& v, T& out, bool flag = false)
{
    out = T();
    return v.get_value(out, flag) >= 0;
}

// Typed read of a scalar turned into a variant by `make`; a read that fails
// leaves an empty variant.
template <class T, class Make>
bool scalarToVariant(const KOV::Value& v, QVariant& variant, Make make, bool flag = false)
{
    T raw;
    if (!readScalar(v, raw, flag)) {
        variant = QVariant();
        return false;
    }
    variant = make(raw);
    return true;
}

// A number read as T and handed on as the variant type Out.
template <class T, class Out> bool numberToVariant(const KOV::Value& v, QVariant& variant)
{
    return scalarToVariant<T>(v, variant, [](const T& raw) { return QVariant::fromValue<Out>(raw); });
}

template <class Bits> bool readBitset(const KOV::Value& v, quint64& out)
{
    Bits bits;
    if (v.get_value(bits, false) < 0) {
        return false;
    }
    typename std::conditional<sizeof(bits.bits()) == 8, quint64, quint32>::type n = 0;
    if (bits.get_value(n, 0, nullptr) < 0) {
        return false;
    }
    out = n;
    return true;
}

QString varNameOf(const ryKOVVarAccessData* pVarData)
{
    return pVarData != nullptr ? *pVarData->getVarName() : QString();
}

// Fixed array of `count` elements built from the buffer, then set on `out`.
// Returns 0 or the low 32 bits of the failing library result.
qint32 setFixedArray(KOV::Value& out, quint32 vt, quint32 mode, const void* data, quint32 count)
{
    KOV::Value tmp;
    KOV::Result r = tmp.set_empty_array_value(vt, count, nullptr, false, 0);
    if (r < 0) {
        return RyKovVarSvcResult::low32(r);
    }
    KOV::CheckedArrayBuffer buffer(data, mode, vt, count);
    r = buffer.check_construction(false);
    if (r < 0) {
        return RyKovVarSvcResult::low32(r);
    }
    r = tmp.set_value_array(buffer, 0, true, false, false);
    if (r < 0) {
        return RyKovVarSvcResult::low32(r);
    }
    return RyKovVarSvcResult::low32(out.set_value(tmp, false));
}

// True when the 64-bit value survives the trip through the target type T;
// a value T cannot hold is refused before anything is set.
template <class T, class V> bool fitsIn(V value)
{
    return static_cast<V>(static_cast<T>(value)) == value;
}

// An integer target of type T; 0 or the generic error.
template <class T, class V> qint32 setInteger(KOV::Value& kovValue, V value)
{
    if (!fitsIn<T>(value)) {
        return RyKovVarSvcResult::Generic;
    }
    return RyKovVarSvcResult::low32(kovValue.set_value(static_cast<T>(value), false)) < 0
               ? RyKovVarSvcResult::Generic
               : 0;
}

// A bitset target whose bits are held as T; 0 or the generic error.
template <class Bits, class T> qint32 setBitset(KOV::Value& kovValue, quint64 value)
{
    if (!fitsIn<T>(value)) {
        return RyKovVarSvcResult::Generic;
    }
    Bits bits;
    KOV::Result r = bits.set_value(static_cast<T>(value), 0, nullptr);
    if (r >= 0) {
        r = kovValue.set_value(bits, false);
    }
    return RyKovVarSvcResult::low32(r) < 0 ? RyKovVarSvcResult::Generic : 0;
}

// Reads a signed integer of type T from `in` and sets its bytes, most
// significant first as the PLC holds them, as a blob on `out`. Returns the
// failing read's library result or that of the set.
template <class T> KOV::Result setBigEndianBlob(const KOV::Value& in, KOV::Value& out)
{
    T v = 0;
    const KOV::Result r = in.get_value(v, false);
    if (r < 0) {
        return r;
    }
    const auto u = static_cast<typename std::make_unsigned<T>::type>(v);
    quint8 bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<quint8>(u >> (8 * (sizeof(T) - 1 - i)));
    }
    return out.set_value(KOV::Blob(bytes, sizeof(T), nullptr), true);
}

// Current length of a counted string (declared maximum, current length,
// characters): never beyond the declared maximum or beyond the elements that
// are there.
template <class T> quint32 countedLength(const T* data, quint32 count)
{
    quint32 length = data[1];
    length = qMin(length, static_cast<quint32>(data[0]));
    return qMin(length, count - 2);
}

// The declared length of a counted-string target must fit its header element,
// or the buffer would not hold what the header claims.
bool declaredLengthUsable(const ryKOVVarAccessData* pVarData, qint32 maxLength, qint32 limit)
{
    if (maxLength < 0 || maxLength > limit) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - declared string length "
                       "%d of target %s not usable",
                       static_cast<int>(maxLength), RYKOVVAR_QS(*pVarData->getVarName()));
        return false;
    }
    return true;
}

bool stringFits(const ryKOVVarAccessData* pVarData, quint32 count, qint32 maxLength)
{
    if (count > static_cast<quint32>(maxLength)) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - String with count %d is "
                       "too long for target %s",
                       static_cast<int>(count), RYKOVVAR_QS(*pVarData->getVarName()));
        return false;
    }
    return true;
}

// Milliseconds to library nanoseconds; false when the product leaves 64 bits.
bool msecsToNanoseconds(qint64 ms, qint64& ns)
{
    constexpr qint64 factor = 1000000;
    if (ms > std::numeric_limits<qint64>::max() / factor ||
        ms < std::numeric_limits<qint64>::min() / factor) {
        return false;
    }
    ns = ms * factor;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Library values to variants

namespace {

// The value to convert: a one-element array is converted as its element, any
// other value as it is. <vt> becomes the type of the value taken, <isArray>
// tells whether the value given was an array. False when the element cannot
// be had.
bool takeValueOrElement(const KOV::Value& kovValue, KOV::Value& local, quint32& vt, bool& isArray)
{
    vt = kovValue.complete_vt();
    isArray = kovIsArray(vt);
    if (isArray && kovValue.get_element_count() == 1) {
        if (kovValue.get_element(0, local) < 0) {
            return false;
        }
        vt = local.complete_vt();
    } else {
        local.copy_value(kovValue, false);
    }
    return true;
}

// A fixed array of bytes holds a DATE_AND_TIME or a K4 STRING, as the
// variable's soft data type says.
qint32 fixedU8ToVariant(const KOV::Value& local, QVariant& variant, quint32 softDataType,
                        const ryKOVVarAccessData* pVarData)
{
    const quint32 count = local.get_element_count();
    const quint8* data = static_cast<const quint8*>(local.get_data_ptr(0));
    if (softDataType == KOV::sdt_DateAndTime) {
        if (data == nullptr || count < 8) {
            variant = QVariant();
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "ryKovVarFunctions::KovVariant2QVariant() DATE_AND_TIME of variable %s holds %u "
                           "bytes instead of 8",
                           RYKOVVAR_QS(varNameOf(pVarData)), static_cast<unsigned>(count));
            return RyKovVarSvcResult::NoConversion;
        }
        QVariant dateTime;
        ryKovVarFunctions::convertByteArrToQVariantDateTime(
            QByteArray(reinterpret_cast<const char*>(data), 8), &dateTime);
        variant = dateTime;
        return 0;
    }
    if (softDataType == KOV::sdt_K4String) {
        if (data == nullptr || count < 2) {
            variant = QVariant();
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "ryKovVarFunctions::KovVariant2QVariant() K4 STRING of variable %s holds %u "
                           "elements, no header",
                           RYKOVVAR_QS(varNameOf(pVarData)), static_cast<unsigned>(count));
            return RyKovVarSvcResult::NoConversion;
        }
        const quint32 length = countedLength(data, count);
        const char* text = reinterpret_cast<const char*>(data + 2);
        const quint32 textLength = static_cast<quint32>(qstrnlen(text, length));
        variant = QVariant(QString::fromLatin1(text, static_cast<qsizetype>(textLength)));
        return 0;
    }
    variant = QVariant();
    RYKOVVAR_TRACE(kTrcErrorBareL2,
                   "ryKovVarFunctions::KovVariant2QVariant(), KOV::complete_vt_KOV_UINT8_FIX: unknown "
                   "targetSoftDataType = %d - not implemented!",
                   static_cast<int>(softDataType));
    return RyKovVarSvcResult::NoConversion;
}

// A fixed array of 16-bit code units holds a WSTRING.
qint32 fixedU16ToVariant(const KOV::Value& local, QVariant& variant, quint32 softDataType,
                         const ryKOVVarAccessData* pVarData)
{
    if (softDataType != KOV::sdt_WString) {
        variant = QVariant();
        RYKOVVAR_TRACE(kTrcErrorBareL2,
                       "ryKovVarFunctions::KovVariant2QVariant(), KOV::complete_vt_KOV_UINT16_FIX: unknown "
                       "targetSoftDataType = %d - not implemented!",
                       static_cast<int>(softDataType));
        return RyKovVarSvcResult::NoConversion;
    }
    const quint32 count = local.get_element_count();
    const quint16* data = static_cast<const quint16*>(local.get_data_ptr(0));
    if (data == nullptr || count < 2) {
        variant = QVariant();
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "ryKovVarFunctions::KovVariant2QVariant() WSTRING of variable %s holds %u elements, "
                       "no header",
                       RYKOVVAR_QS(varNameOf(pVarData)), static_cast<unsigned>(count));
        return RyKovVarSvcResult::NoConversion;
    }
    const quint32 length = countedLength(data, count);
    // The code units as the PLC holds them, the way a write stores them:
    // a decoder would take a leading U+FEFF or U+FFFE for a byte-order
    // mark and drop it or swap the rest.
    variant = QVariant(QString(reinterpret_cast<const QChar*>(data + 2), static_cast<qsizetype>(length)));
    return 0;
}

bool isBitsetType(quint32 masked)
{
    return masked == KOV::vt_Bitset8 || masked == KOV::vt_Bitset16 || masked == KOV::vt_Bitset32 ||
           masked == KOV::vt_Bitset64;
}

qint32 bitsetToVariant(const KOV::Value& local, quint32 masked, QVariant& variant,
                       const ryKOVVarAccessData* pVarData)
{
    // A bitset that cannot be read is a failed conversion, never a success
    // with whatever the caller's variant held before.
    quint64 n = 0;
    bool ok = false;
    switch (masked) {
    case KOV::vt_Bitset8:
        ok = readBitset<KOV::Bitset8>(local, n);
        break;
    case KOV::vt_Bitset16:
        ok = readBitset<KOV::Bitset16>(local, n);
        break;
    case KOV::vt_Bitset32:
        ok = readBitset<KOV::Bitset32>(local, n);
        break;
    default:
        ok = readBitset<KOV::Bitset64>(local, n);
        break;
    }
    if (!ok) {
        RYKOVVAR_TRACE(kTrcErrorL2,
                       "ryKovVarFunctions::KovVariant2QVariant() bitset of variable %s unreadable",
                       RYKOVVAR_QS(varNameOf(pVarData)));
        return RyKovVarSvcResult::NoConversion;
    }
    if (masked == KOV::vt_Bitset8 || masked == KOV::vt_Bitset16) {
        variant = QVariant::fromValue<ushort>(static_cast<ushort>(n));
    } else if (masked == KOV::vt_Bitset32) {
        variant = QVariant::fromValue<ulong>(static_cast<ulong>(n));
    } else {
        variant = QVariant::fromValue<qulonglong>(n);
    }
    return 0;
}

// Numbers, times and blobs: one typed read each. A read that fails leaves an
// empty variant; a type without a conversion is traced (<isArray>: the value
// given was an array).
qint32 scalarOfTypeToVariant(const KOV::Value& local, quint32 masked, quint32 vt, bool isArray,
                             QVariant& variant)
{
    bool converted = false;
    switch (masked) {
    case KOV::vt_Bool:
        converted = numberToVariant<bool, bool>(local, variant);
        break;
    case KOV::vt_USInt:
        converted = numberToVariant<quint8, ushort>(local, variant);
        break;
    case KOV::vt_UInt:
        converted = numberToVariant<quint16, ushort>(local, variant);
        break;
    case KOV::vt_UDInt:
        converted = numberToVariant<quint32, ulong>(local, variant);
        break;
    case KOV::vt_ULInt:
        converted = numberToVariant<unsigned long long, qulonglong>(local, variant);
        break;
    case KOV::vt_SInt:
        converted = numberToVariant<qint8, short>(local, variant);
        break;
    case KOV::vt_Int:
        converted = numberToVariant<qint16, short>(local, variant);
        break;
    case KOV::vt_DInt:
        converted = numberToVariant<qint32, long>(local, variant);
        break;
    case KOV::vt_LInt:
        converted = numberToVariant<long long, qlonglong>(local, variant);
        break;
    case KOV::vt_Real:
        converted = numberToVariant<float, float>(local, variant);
        break;
    case KOV::vt_LReal:
        converted = numberToVariant<double, double>(local, variant);
        break;
    case KOV::vt_Timestamp:
        converted = scalarToVariant<KOV::Timestamp>(local, variant, [](const KOV::Timestamp& v) {
            // Integer division truncates toward zero, also before 1970.
            const qint64 ms = v.nanoseconds() / 1000000;
            return QVariant(QDateTime::fromMSecsSinceEpoch(ms));
        });
        break;
    case KOV::vt_Timespan:
        converted = scalarToVariant<KOV::Timespan>(
            local, variant, [](const KOV::Timespan& v) { return QVariant::fromValue<qlonglong>(v.count()); });
        break;
    case KOV::vt_Blob:
        converted = scalarToVariant<KOV::Blob>(
            local, variant,
            [](const KOV::Blob& v) {
                return QVariant(QByteArray(reinterpret_cast<const char*>(v.get_data_ptr(0)),
                                           static_cast<qsizetype>(v.get_length())));
            },
            true);
        break;
    default:
        variant = QVariant();
        if (isArray) {
            RYKOVVAR_TRACE(kTrcErrorBareL2,
                           "ryKovVarFunctions::KovVariant2QVariant() Array mit mehr als einem "
                           "Eintrag: noch nicht implementiert");
        } else {
            RYKOVVAR_TRACE(kTrcErrorL4, "ryKovVarFunctions::KovVariant2QVariant() unknown kovtypescalar %d",
                           static_cast<int>(vt & 0xFF));
        }
        return RyKovVarSvcResult::NoConversion;
    }
    return converted ? 0 : RyKovVarSvcResult::NoConversion;
}

} // namespace

qint32 ryKovVarFunctions::KovVariant2QVariant(const KOV::Value& kovValue, QVariant& variant,
                                              const ryKOVVarAccessData* pVarData)
{
    const quint32 softDataType = pVarData != nullptr ? pVarData->getTargetSoftDataType() : 0u;

    KOV::Value local;
    quint32 vt = 0;
    bool isArray = false;
    if (!takeValueOrElement(kovValue, local, vt, isArray)) {
        variant = QVariant();
        RYKOVVAR_TRACE(kTrcErrorBareL2, "ryKovVarFunctions::KovVariant2QVariant() Array mit mehr als einem "
                                        "Eintrag: noch nicht implementiert");
        return RyKovVarSvcResult::NoConversion;
    }

    // Each family refuses with its own trace; only a variant made is traced here.
    const quint32 masked = vt & kMaskedTypeMask;
    qint32 code = 0;
    if (masked == kFixedU8Array) {
        code = fixedU8ToVariant(local, variant, softDataType, pVarData);
    } else if (masked == kFixedU16Array) {
        code = fixedU16ToVariant(local, variant, softDataType, pVarData);
    } else if (isBitsetType(masked)) {
        code = bitsetToVariant(local, masked, variant, pVarData);
    } else {
        code = scalarOfTypeToVariant(local, masked, vt, isArray, variant);
    }
    if (code != 0) {
        return code;
    }

    RYKOVVAR_TRACE(kTrcClass17L2,
                   "ryKovVarFunctions::KovVariant2QVariant() variable %s gives a variant of type %s",
                   RYKOVVAR_QS(varNameOf(pVarData)), variant.typeName() ? variant.typeName() : "invalid");
    return 0;
}

qint32 ryKovVarFunctions::KovValue_Swap_Bytes(const KOV::Value& in, KOV::Value& out,
                                              const ryKOVVarAccessData* pVarData)
{
    KOV::Blob blob;
    if (in.get_value(blob, true) < 0) {
        RYKOVVAR_TRACE(kTrcParamsL0, "ryKovVarFunctions::KovValue_Swap_Bytes Input kein blob!!");
        return -1;
    }
    const qint32 sizeInBits = pVarData != nullptr ? pVarData->getSizeInBits() : 0;
    const quint32 needed = sizeInBits == 8 || sizeInBits == 16 || sizeInBits == 32 ? sizeInBits / 8 : 0;
    // Never read beyond the bytes the PLC sent.
    if (needed == 0 || blob.get_length() < needed) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::KovValue_Swap_Bytes variable %s: %u bytes do not make %d bits",
                       RYKOVVAR_QS(varNameOf(pVarData)), static_cast<unsigned>(blob.get_length()),
                       static_cast<int>(sizeInBits));
        return -1;
    }
    const quint8* p = blob.get_data_ptr(0);
    switch (sizeInBits) {
    case 8:
        out.set_value(static_cast<uint8_t>(p[0]), false);
        break;
    case 16:
        out.set_value(static_cast<uint16_t>((p[0] << 8) | p[1]), false);
        break;
    default:
        out.set_value(static_cast<uint32_t>((quint32(p[0]) << 24) | (quint32(p[1]) << 16) |
                                            (quint32(p[2]) << 8) | quint32(p[3])),
                      false);
        break;
    }
    return 0;
}

bool ryKovVarFunctions::convertByteArrToQVariantDateTime(const QByteArray& bytes, QVariant* pVariant)
{
    if (pVariant == nullptr || bytes.size() < 8) {
        return false;
    }
    const quint8* b = reinterpret_cast<const quint8*>(bytes.constData());
    int year = bcdValue(b[0]);
    year += year < 90 ? 2000 : 1900;
    const int month = bcdValue(b[1]);
    const int day = bcdValue(b[2]);
    const int hour = bcdValue(b[3]);
    const int minute = bcdValue(b[4]);
    const int second = bcdValue(b[5]);
    const int msec = 10 * bcdValue(b[6]) + (b[7] >> 4);

    QTime time;
    QDate date;
    const bool timeOk = time.setHMS(hour, minute, second, msec);
    const bool dateOk = date.setDate(year, month, day);
    // Qt turns an invalid time into midnight when it is set on a date-time;
    // a field out of range must give a date-time that is not valid instead.
    QDateTime dateTime;
    if (timeOk && dateOk) {
        dateTime = QDateTime(date, time);
    }
    *pVariant = QVariant(dateTime);
    return true;
}

// ---------------------------------------------------------------------------
// Variants to library values

bool ryKovVarFunctions::parseNumberString(const QString& text, qint64& signedValue, quint64& unsignedValue,
                                          bool wantUnsigned)
{
    bool ok = false;
    quint64 u = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        u = text.mid(2).toULongLong(&ok, 16);
    } else if (text.startsWith(QLatin1Char('o'), Qt::CaseInsensitive)) {
        u = text.mid(1).toULongLong(&ok, 8);
    } else if (text.startsWith(QLatin1Char('b'), Qt::CaseInsensitive)) {
        u = text.mid(1).toULongLong(&ok, 2);
    } else if (text.startsWith(QLatin1Char('-'))) {
        if (wantUnsigned) {
            return false;
        }
        const qint64 s = text.toLongLong(&ok, 10);
        if (ok) {
            signedValue = s;
        }
        return ok;
    } else {
        u = text.toULongLong(&ok, 10);
    }
    if (!ok) {
        return false;
    }
    unsignedValue = u;
    // The same 64 bits read as signed, so that the caller's range check of a
    // signed target applies.
    signedValue = static_cast<qint64>(u);
    return true;
}

bool ryKovVarFunctions::convertQVariantDateTimeToByteArr(const QVariant& variant, QByteArray& bytes)
{
    const QDateTime dateTime = variant.toDateTime();
    // An invalid date-time has no fields that fit the layout.
    if (!dateTime.isValid()) {
        return false;
    }
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    // The year byte holds two digits that read back as 1990 to 2089; any other
    // year would come back from the PLC as a different date.
    if (date.year() < 1990 || date.year() > 2089) {
        return false;
    }
    const int yearField = date.year() % 100;
    bytes.resize(8);
    bytes[0] = static_cast<char>(toBcd(yearField));
    bytes[1] = static_cast<char>(toBcd(date.month()));
    bytes[2] = static_cast<char>(toBcd(date.day()));
    bytes[3] = static_cast<char>(toBcd(time.hour()));
    bytes[4] = static_cast<char>(toBcd(time.minute()));
    bytes[5] = static_cast<char>(toBcd(time.second()));
    bytes[6] = static_cast<char>(toBcd(time.msec() / 10));
    bytes[7] = static_cast<char>(((time.msec() % 10) << 4) + date.dayOfWeek());
    return true;
}

qint32 ryKovVarFunctions::QVariant2KOVVariant(const QVariant& variant, KOV::Value& kovValue,
                                              const ryKOVVarAccessData* pVarData)
{
    kovValue.set_empty_value();
    if (pVarData == nullptr) {
        return RyKovVarSvcResult::NoConversion;
    }
    if (pVarData->getTargetType() != 0) {
        return ConvertQVariant2SymbolType(variant, kovValue, pVarData);
    }

    // Absolute address: the variant becomes a value of the address's width.
    const qint32 sizeInBits = pVarData->getSizeInBits();
    switch (variant.typeId()) {
    case QMetaType::Bool:
        if (sizeInBits != 1) {
            kovValue.set_empty_value();
            return RyKovVarSvcResult::NoConversion;
        }
        kovValue.set_value(variant.toBool(), false);
        return 0;
    case QMetaType::QByteArray: {
        const QByteArray bytes = variant.toByteArray();
        // The PLC takes exactly the bytes the address spans.
        if (bytes.size() != pVarData->getSizeInBytes()) {
            RYKOVVAR_TRACE(
                kTrcErrorL0,
                "ryKovVarFunctions::QVariant2KOVVariant() variable %s: %d bytes given for %d bytes",
                RYKOVVAR_QS(*pVarData->getVarName()), static_cast<int>(bytes.size()),
                static_cast<int>(pVarData->getSizeInBytes()));
            return RyKovVarSvcResult::NoConversion;
        }
        KOV::Blob blob;
        blob.copy_data(bytes.constData(), static_cast<uint32_t>(bytes.size()), 0, false);
        kovValue.set_value(blob, true);
        return 0;
    }
    case QMetaType::QDateTime: {
        const QDateTime dateTime = variant.toDateTime();
        qint64 ns = 0;
        if (!dateTime.isValid() || !msecsToNanoseconds(dateTime.toMSecsSinceEpoch(), ns)) {
            return RyKovVarSvcResult::NoConversion;
        }
        kovValue.set_value(KOV::Timestamp(ns), false);
        return 0;
    }
    default:
        break;
    }

    const QString text = variant.toString();
    bool ok = false;
    qint64 n = text.toLongLong(&ok, 10);
    if (!ok && text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        n = text.mid(2).toLongLong(&ok, 16);
    }
    if (!ok) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::QVariant2KOVVariant() variable %s: value %s is no number",
                       RYKOVVAR_QS(*pVarData->getVarName()), RYKOVVAR_QS(text));
        return RyKovVarSvcResult::NoConversion;
    }

    // Absolute bytes have no sign: a width takes its signed and its unsigned
    // range, anything beyond would lose bits.
    qint64 lowest = 0;
    qint64 highest = 0;
    switch (sizeInBits) {
    case 1:
        kovValue.set_value(n != 0, false);
        return 0;
    case 8:
        lowest = std::numeric_limits<qint8>::min();
        highest = std::numeric_limits<quint8>::max();
        break;
    case 16:
        lowest = std::numeric_limits<qint16>::min();
        highest = std::numeric_limits<quint16>::max();
        break;
    case 32:
        lowest = std::numeric_limits<qint32>::min();
        highest = std::numeric_limits<quint32>::max();
        break;
    default:
        kovValue.set_empty_value();
        return RyKovVarSvcResult::NoConversion;
    }
    if (n < lowest || n > highest) {
        RYKOVVAR_TRACE(
            kTrcErrorL0, "ryKovVarFunctions::QVariant2KOVVariant() variable %s: %lld does not fit %d bits",
            RYKOVVAR_QS(*pVarData->getVarName()), static_cast<long long>(n), static_cast<int>(sizeInBits));
        return RyKovVarSvcResult::NoConversion;
    }
    switch (sizeInBits) {
    case 8:
        kovValue.set_value(static_cast<int8_t>(static_cast<quint8>(n)), false);
        break;
    case 16:
        kovValue.set_value(static_cast<int16_t>(static_cast<quint16>(n)), false);
        break;
    default:
        kovValue.set_value(static_cast<int32_t>(static_cast<quint32>(n)), false);
        break;
    }
    return 0;
}

qint32 ryKovVarFunctions::KovVariant2KovBlobAsVariant(const KOV::Value& in, qint64& kovResult,
                                                      KOV::Value& out)
{
    kovResult = out.set_empty_value();
    const quint32 masked = in.complete_vt() & kMaskedTypeMask;
    switch (masked) {
    case KOV::vt_Bool: {
        bool v = false;
        kovResult = in.get_value(v, false);
        if (kovResult >= 0) {
            kovResult = out.set_value(v, false);
        }
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0, "KovVariant2KovBlobAsVariant set_value failed 0x%llx",
                           static_cast<unsigned long long>(kovResult));
            return -1;
        }
        return 0;
    }
    case KOV::vt_SInt: {
        kovResult = setBigEndianBlob<int8_t>(in, out);
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::KovVariant2KovBlobAsVariant set_value failed 0x%08x",
                           static_cast<unsigned>(static_cast<quint64>(kovResult) & 0xFFFFFFFFu));
            return -1;
        }
        return 0;
    }
    case KOV::vt_Int: {
        kovResult = setBigEndianBlob<int16_t>(in, out);
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::KovVariant2KovBlobAsVariant set_value 2 failed 0x%llx",
                           static_cast<unsigned long long>(kovResult));
            return -1;
        }
        return 0;
    }
    case KOV::vt_DInt: {
        kovResult = setBigEndianBlob<int32_t>(in, out);
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::KovVariant2KovBlobAsVariant set_value 3 failed 0x%llx",
                           static_cast<unsigned long long>(kovResult));
            return RyKovVarSvcResult::Generic;
        }
        return 0;
    }
    case KOV::vt_Blob: {
        KOV::Blob blob;
        kovResult = in.get_value(blob, true);
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::KovVariant2KovBlobAsVariant get_value 4 failed 0x%llx",
                           static_cast<unsigned long long>(kovResult));
            return RyKovVarSvcResult::Generic;
        }
        kovResult = out.set_value(blob, true);
        if (kovResult < 0) {
            RYKOVVAR_TRACE(kTrcErrorL0,
                           "ryKovVarFunctions::KovVariant2KovBlobAsVariant set_value 4 failed 0x%llx",
                           static_cast<unsigned long long>(kovResult));
            return RyKovVarSvcResult::Generic;
        }
        return 0;
    }
    default:
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::writeVarSync get_variant_type failed - type not valid");
        return -1;
    }
}

namespace {

// DATE_AND_TIME: the eight bytes of a date-time at the head of the array the
// target declares.
qint32 dateAndTimeToFixed(const QVariant& variant, const ryKOVVarAccessData* pVarData, KOV::Value& kovValue)
{
    if (variant.typeId() != QMetaType::QDateTime) {
        return RyKovVarSvcResult::NoDateTime;
    }
    const qint32 elements = pVarData->getArrayLength();
    if (elements < 8) {
        return RyKovVarSvcResult::StringLength;
    }
    QByteArray dateBytes;
    if (!ryKovVarFunctions::convertQVariantDateTimeToByteArr(variant, dateBytes)) {
        RYKOVVAR_TRACE(kTrcErrorL0,
                       "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - no valid date and time "
                       "for target %s",
                       RYKOVVAR_QS(*pVarData->getVarName()));
        return RyKovVarSvcResult::NoConversion;
    }
    QByteArray buffer(elements, '\0');
    std::memcpy(buffer.data(), dateBytes.constData(), 8);
    return setFixedArray(kovValue, kFixedU8Array, 4, buffer.constData(), static_cast<quint32>(elements));
}

// K4 STRING: declared length, current length, then one byte per character.
qint32 k4StringToFixed(const QString& text, const ryKOVVarAccessData* pVarData, KOV::Value& kovValue)
{
    const qint32 maxLength = pVarData->getTargetK4StrLen();
    if (!declaredLengthUsable(pVarData, maxLength, kK4StringMaxLength)) {
        return RyKovVarSvcResult::StringLength;
    }
    // One byte per character, as the reader takes them.
    for (const QChar c : text) {
        if (c.unicode() > 0xFF) {
            RYKOVVAR_TRACE(kTrcErrorL2,
                           "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - String holds a "
                           "character without 8-bit code for target %s",
                           RYKOVVAR_QS(*pVarData->getVarName()));
            return RyKovVarSvcResult::NoConversion;
        }
    }
    const QByteArray latin1 = text.toLatin1();
    const quint32 count = static_cast<quint32>(latin1.size());
    if (!stringFits(pVarData, count, maxLength)) {
        return RyKovVarSvcResult::StringLength;
    }
    const quint32 elements = static_cast<quint32>(maxLength) + 2;
    QByteArray buffer(static_cast<qsizetype>(elements), '\0');
    buffer[0] = static_cast<char>(maxLength & 0xFF);
    buffer[1] = static_cast<char>(count & 0xFF);
    std::memcpy(buffer.data() + 2, latin1.constData(), count);
    return setFixedArray(kovValue, kFixedU8Array, 4, buffer.constData(), elements);
}

// WSTRING: declared length, current length, then the UTF-16 code units.
qint32 wStringToFixed(const QString& text, const ryKOVVarAccessData* pVarData, KOV::Value& kovValue)
{
    const qint32 maxLength = pVarData->getTargetK4StrLen();
    if (!declaredLengthUsable(pVarData, maxLength, kWStringMaxLength)) {
        return RyKovVarSvcResult::StringLength;
    }
    const quint32 count = static_cast<quint32>(text.size());
    if (!stringFits(pVarData, count, maxLength)) {
        return RyKovVarSvcResult::StringLength;
    }
    const quint32 elements = static_cast<quint32>(maxLength) + 2;
    QVector<quint16> buffer(static_cast<qsizetype>(elements), 0);
    buffer[0] = static_cast<quint16>(maxLength);
    buffer[1] = static_cast<quint16>(count);
    std::memcpy(buffer.data() + 2, text.utf16(), count * sizeof(quint16));
    return setFixedArray(kovValue, kFixedU16Array, 2, buffer.constData(), elements);
}

// Counted strings and DATE_AND_TIME travel as fixed arrays; the soft data
// type says which one the array holds.
qint32 fixedArrayFromVariant(const QVariant& variant, const QString& text, quint32 targetType,
                             quint32 softDataType, const ryKOVVarAccessData* pVarData, KOV::Value& kovValue)
{
    if (!variant.canConvert(QMetaType(QMetaType::QString))) {
        return RyKovVarSvcResult::NoConversion;
    }
    if (targetType == kFixedU8Array && softDataType == KOV::sdt_DateAndTime) {
        return dateAndTimeToFixed(variant, pVarData, kovValue);
    }
    if (targetType == kFixedU8Array && softDataType == KOV::sdt_K4String) {
        return k4StringToFixed(text, pVarData, kovValue);
    }
    if (targetType == kFixedU16Array && softDataType == KOV::sdt_WString) {
        return wStringToFixed(text, pVarData, kovValue);
    }
    return RyKovVarSvcResult::SoftDataType;
}

// A timestamp from a text in the service's timestamp format, a date-time, or
// a text Qt reads as a date-time.
qint32 timestampFromVariant(const QVariant& variant, const QString& text, const ryKOVVarAccessData* pVarData,
                            KOV::Value& kovValue)
{
    QDateTime dateTime;
    if (variant.typeId() == QMetaType::QString) {
        dateTime = QDateTime::fromString(text, kTimestampFormat);
    } else if (variant.canConvert(QMetaType(QMetaType::QDateTime))) {
        dateTime = variant.toDateTime();
    } else if (variant.canConvert(QMetaType(QMetaType::QString))) {
        dateTime = QVariant(text).toDateTime();
    } else {
        return RyKovVarSvcResult::NoConversion;
    }
    qint64 ns = 0;
    if (!dateTime.isValid() || !msecsToNanoseconds(dateTime.toMSecsSinceEpoch(), ns)) {
        return RyKovVarSvcResult::NoConversion;
    }
    RYKOVVAR_TRACE(kTrcClass17L2,
                   "ryKovVarFunctions::ConvertQVariant2SymbolType() timestamp %s for target %s",
                   RYKOVVAR_QS(dateTime.toString(kTimestampFormat)), RYKOVVAR_QS(*pVarData->getVarName()));
    return RyKovVarSvcResult::low32(kovValue.set_value(KOV::Timestamp(ns), false)) < 0
               ? RyKovVarSvcResult::Generic
               : 0;
}

// Qt type the variant must convert to, by target type 1 to 15; false for any
// other target type.
bool qtTypeOfTarget(quint32 targetType, int& qtType, bool& isUnsigned)
{
    isUnsigned = false;
    switch (targetType) {
    case KOV::vt_Bool:
        qtType = QMetaType::Bool;
        return true;
    case KOV::vt_USInt:
    case KOV::vt_Bitset8:
        qtType = QMetaType::UChar;
        isUnsigned = true;
        return true;
    case KOV::vt_UInt:
    case KOV::vt_Bitset16:
        qtType = QMetaType::UShort;
        isUnsigned = true;
        return true;
    case KOV::vt_UDInt:
    case KOV::vt_Bitset32:
        qtType = QMetaType::UInt;
        isUnsigned = true;
        return true;
    case KOV::vt_ULInt:
    case KOV::vt_Bitset64:
        qtType = QMetaType::ULongLong;
        isUnsigned = true;
        return true;
    case KOV::vt_SInt:
        qtType = QMetaType::Char;
        return true;
    case KOV::vt_Int:
        qtType = QMetaType::Short;
        return true;
    case KOV::vt_DInt:
        qtType = QMetaType::Int;
        return true;
    case KOV::vt_LInt:
        qtType = QMetaType::LongLong;
        return true;
    case KOV::vt_Real:
        qtType = QMetaType::Float;
        return true;
    case KOV::vt_LReal:
        qtType = QMetaType::Double;
        return true;
    default:
        return false;
    }
}

bool isBoolOrReal(quint32 targetType)
{
    return targetType == KOV::vt_Bool || targetType == KOV::vt_Real || targetType == KOV::vt_LReal;
}

// BOOL takes the variant's truth, REAL and LREAL the number its text reads as.
qint32 boolOrRealFromVariant(const QVariant& variant, const QString& text, quint32 targetType,
                             KOV::Value& kovValue)
{
    KOV::Result r = 0;
    if (targetType == KOV::vt_Bool) {
        r = kovValue.set_value(variant.toBool(), false);
        return RyKovVarSvcResult::low32(r) < 0 ? RyKovVarSvcResult::Generic : 0;
    }
    bool ok = false;
    if (targetType == KOV::vt_Real) {
        const float f = text.toFloat(&ok);
        if (!ok) {
            return RyKovVarSvcResult::Generic;
        }
        r = kovValue.set_value(f, false);
        return RyKovVarSvcResult::low32(r) < 0 ? RyKovVarSvcResult::Generic : 0;
    }
    const double d = text.toDouble(&ok);
    if (!ok) {
        return RyKovVarSvcResult::Generic;
    }
    r = kovValue.set_value(d, false);
    return RyKovVarSvcResult::low32(r) < 0 ? RyKovVarSvcResult::Generic : 0;
}

// Integers and bitsets: the variant's number, or a text's number in any of
// the bases parseNumberString knows, within the target's range.
qint32 integerFromVariant(const QVariant& variant, const QString& text, quint32 targetType, bool isUnsigned,
                          KOV::Value& kovValue)
{
    qint64 s = 0;
    quint64 u = 0;
    bool taken = false;
    if (isUnsigned) {
        u = variant.toULongLong(&taken);
    } else {
        s = variant.toLongLong(&taken);
    }
    if (!taken && variant.typeId() == QMetaType::QString) {
        taken = ryKovVarFunctions::parseNumberString(text, s, u, isUnsigned);
    }
    const bool isBitset = targetType >= KOV::vt_Bitset8 && targetType <= KOV::vt_Bitset64;
    if (!taken) {
        return isBitset ? RyKovVarSvcResult::NoConversion : RyKovVarSvcResult::Generic;
    }

    switch (targetType) {
    case KOV::vt_USInt:
        return setInteger<uint8_t>(kovValue, u);
    case KOV::vt_UInt:
        return setInteger<uint16_t>(kovValue, u);
    case KOV::vt_UDInt:
        return setInteger<uint32_t>(kovValue, u);
    case KOV::vt_ULInt:
        return setInteger<unsigned long long>(kovValue, u);
    case KOV::vt_SInt:
        return setInteger<int8_t>(kovValue, s);
    case KOV::vt_Int:
        return setInteger<int16_t>(kovValue, s);
    case KOV::vt_DInt:
        return setInteger<int32_t>(kovValue, s);
    case KOV::vt_LInt:
        return setInteger<long long>(kovValue, s);
    case KOV::vt_Bitset8:
        return setBitset<KOV::Bitset8, quint8>(kovValue, u);
    case KOV::vt_Bitset16:
        return setBitset<KOV::Bitset16, quint16>(kovValue, u);
    case KOV::vt_Bitset32:
        return setBitset<KOV::Bitset32, quint32>(kovValue, u);
    default:
        return setBitset<KOV::Bitset64, quint64>(kovValue, u);
    }
}

} // namespace

qint32 ryKovVarFunctions::ConvertQVariant2SymbolType(const QVariant& variant, KOV::Value& kovValue,
                                                     const ryKOVVarAccessData* pVarData)
{
    kovValue.set_empty_value();
    if (pVarData == nullptr) {
        return RyKovVarSvcResult::NoConversion;
    }
    const QString text = variant.toString();
    const quint32 targetType = pVarData->getTargetType();
    const quint32 softDataType = pVarData->getTargetSoftDataType();

    if (targetType == kFixedU8Array || targetType == kFixedU16Array) {
        return fixedArrayFromVariant(variant, text, targetType, softDataType, pVarData, kovValue);
    }
    if (targetType == KOV::vt_Timestamp) {
        return timestampFromVariant(variant, text, pVarData, kovValue);
    }

    int qtType = QMetaType::UnknownType;
    bool isUnsigned = false;
    if (!qtTypeOfTarget(targetType, qtType, isUnsigned) || !variant.canConvert(QMetaType(qtType))) {
        return RyKovVarSvcResult::NoConversion;
    }
    if (isBoolOrReal(targetType)) {
        return boolOrRealFromVariant(variant, text, targetType, kovValue);
    }
    return integerFromVariant(variant, text, targetType, isUnsigned, kovValue);
}
