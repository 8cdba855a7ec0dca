// Conversions between library values and Qt variants: the type tables in both
// directions, the counted strings, DATE_AND_TIME, timestamps, the big-endian
// bytes of absolute addresses and the number parser.
#include "rykovvaraccessdata.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rytrc.h"
#include "testhelpers.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// The conversions return signed 32-bit codes, so the unsigned literals are cast once here. All
// five have the top bit set and are negative, while 0 means success. The tests tell the codes
// apart, as a missing conversion and a value out of range are reported differently.
constexpr qint32 kNoConversion = static_cast<qint32>(0x8350100Eu);
constexpr qint32 kGeneric = static_cast<qint32>(0x800007FFu);
constexpr qint32 kStringLength = static_cast<qint32>(0x80000140u);
constexpr qint32 kNoDateTime = static_cast<qint32>(0x80000800u);
constexpr qint32 kSoftDataType = static_cast<qint32>(0x8000011Cu);
// An array mark, 0x10000000, combined with the element's type number: 2 is USINT and 3 is UINT,
// the same numbers the target types below use. The array of REAL in later tests is put together
// the same way.
constexpr quint32 kFixedU8 = 0x10000002u;
constexpr quint32 kFixedU16 = 0x10000003u;

// Address data of a resolved symbol, as the cache hands it over.
ryKOVVarAccessData symbol(quint32 targetType, quint32 softDataType = 0, qint32 strLen = -1,
                          qint32 arrayLength = 0)
{
    // The defaults describe a plain scalar: no soft data type, no known string length (-1) and no
    // array. Only the tests of strings, DATE_AND_TIME and fixed arrays pass more.
    ryKOVVarAccessData data;
    // The name plays no part in the conversions, but it turns up in the error traces, where
    // "DB_Test.member" is expected as the target.
    data.setVarName(QStringLiteral("DB_Test.member"));
    ryKOVVarCacheEntry entry;
    entry.targetType = targetType;
    entry.softDataType = softDataType;
    entry.k4StrLen = strLen;
    entry.arrayLength = arrayLength;
    data.setCachedAddress(&entry);
    return data;
}

// Address data of an absolute address, parsed from its name.
ryKOVVarAccessData absolute(const char* name)
{
    // The name must be set before extractAddressString(), which parses it into the area and width
    // that the absolute conversions go by.
    ryKOVVarAccessData data;
    data.setVarName(QString::fromLatin1(name));
    data.extractAddressString();
    return data;
}

// Works in two steps: an array of the wanted size is created, then filled in one call. Empty input
// ends after the first step, as data() of an empty vector may be null. The EXPECT lines report a
// failure of the helper itself, which would otherwise look like a wrong conversion.
KOV::Value u8Array(std::vector<quint8> bytes)
{
    KOV::Value v;
    EXPECT_EQ(0, v.set_empty_array_value(kFixedU8, static_cast<uint32_t>(bytes.size()), nullptr, false, 0));
    if (!bytes.empty()) {
        EXPECT_EQ(
            0, v.set_value_array(KOV::CheckedArrayBuffer(bytes.data(), 4, kFixedU8, uint32_t(bytes.size())),
                                 0, true, false, false));
    }
    return v;
}

// The 16-bit counterpart of u8Array, with an element size of 2. Elements are given as numbers in
// the host's byte order, so 0x00E9 is one UTF-16 unit.
KOV::Value u16Array(std::vector<quint16> elements)
{
    KOV::Value v;
    EXPECT_EQ(0,
              v.set_empty_array_value(kFixedU16, static_cast<uint32_t>(elements.size()), nullptr, false, 0));
    if (!elements.empty()) {
        EXPECT_EQ(0, v.set_value_array(
                         KOV::CheckedArrayBuffer(elements.data(), 2, kFixedU16, uint32_t(elements.size())), 0,
                         true, false, false));
    }
    return v;
}

// The argument's type selects the library type, which is why the callers cast:
// scalar(uint8_t(200)) makes a USINT, while a plain 200 would make a DINT. The flag is handed on
// to set_value and is set for blobs.
template <class T> KOV::Value scalar(T x, bool flag = false)
{
    KOV::Value v;
    EXPECT_EQ(0, v.set_value(x, flag));
    return v;
}

// A value without data gives an empty vector instead of a read through a null pointer, so a failed
// conversion shows up as a plain mismatch.
std::vector<quint8> u8Elements(const KOV::Value& v)
{
    const quint8* p = static_cast<const quint8*>(v.get_data_ptr(0));
    return p ? std::vector<quint8>(p, p + v.get_element_count()) : std::vector<quint8>();
}

std::vector<quint16> u16Elements(const KOV::Value& v)
{
    const quint16* p = static_cast<const quint16*>(v.get_data_ptr(0));
    return p ? std::vector<quint16>(p, p + v.get_element_count()) : std::vector<quint16>();
}

// A value that is not a blob gives an empty vector, which then differs from the bytes a test
// expects.
std::vector<quint8> blobBytes(const KOV::Value& v)
{
    KOV::Blob b;
    if (v.get_value(b, true) != 0) {
        return {};
    }
    return std::vector<quint8>(b.get_data_ptr(0), b.get_data_ptr(0) + b.get_length());
}

// Without a time specification, QDateTime means local time. The conversions work in local time
// too, so the expected values hold in whatever zone the tests run.
QDateTime localDateTime(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

using rykovvartest::AllTraces;
using rykovvartest::traced;

} // namespace

// ---------------------------------------------------------------------------
// Library values to variants

struct ToVariantRow
{
    const char* name;
    // A function and not a value, so that the library value is built inside the loop and a failure
    // while building it carries the row's name.
    std::function<KOV::Value()> make;
    // Checked apart from the value because QVariant compares numbers across types: an int 200
    // would equal the expected ushort 200 and hide a wrong type.
    int metaType;
    QVariant expected;
};

TEST(KovVariant2QVariant, EveryScalarTypeGivesItsVariantType)
{
    // In nanoseconds; the variant holds milliseconds, so the expected time is this number divided
    // by 1000000, which is 1696516259123.
    const qint64 stampNs = Q_INT64_C(1696516259123000000);
    // The variants have no 8-bit integer here: USINT and Bitset8 become ushort, SINT becomes
    // short. Bitsets become the unsigned number of their width or the next wider one. Many rows
    // use the ends of a range, such as 65535 or the smallest LINT, where a wrong width or a lost
    // sign would change the number. A Timespan is passed on as its bare count.
    const std::vector<ToVariantRow> rows = {
        {"Bool", [] { return scalar(true); }, QMetaType::Bool, QVariant(true)},
        {"USINT", [] { return scalar(uint8_t(200)); }, QMetaType::UShort, QVariant::fromValue<ushort>(200)},
        {"UINT", [] { return scalar(uint16_t(65535)); }, QMetaType::UShort,
         QVariant::fromValue<ushort>(65535)},
        {"UDINT", [] { return scalar(uint32_t(4000000000u)); }, QMetaType::ULong,
         QVariant::fromValue<ulong>(4000000000ul)},
        {"ULINT", [] { return scalar(std::numeric_limits<unsigned long long>::max()); }, QMetaType::ULongLong,
         QVariant::fromValue<qulonglong>(std::numeric_limits<qulonglong>::max())},
        {"SINT", [] { return scalar(int8_t(-5)); }, QMetaType::Short, QVariant::fromValue<short>(-5)},
        {"INT", [] { return scalar(int16_t(-32768)); }, QMetaType::Short, QVariant::fromValue<short>(-32768)},
        {"DINT", [] { return scalar(int32_t(std::numeric_limits<int32_t>::min())); }, QMetaType::Long,
         QVariant::fromValue<long>(std::numeric_limits<int32_t>::min())},
        {"LINT", [] { return scalar(std::numeric_limits<long long>::min()); }, QMetaType::LongLong,
         QVariant::fromValue<qlonglong>(std::numeric_limits<qlonglong>::min())},
        {"Bitset8", [] { return scalar(KOV::Bitset8(0xA5)); }, QMetaType::UShort,
         QVariant::fromValue<ushort>(0xA5)},
        {"Bitset16", [] { return scalar(KOV::Bitset16(0xFFFF)); }, QMetaType::UShort,
         QVariant::fromValue<ushort>(0xFFFF)},
        {"Bitset32", [] { return scalar(KOV::Bitset32(0xDEADBEEF)); }, QMetaType::ULong,
         QVariant::fromValue<ulong>(0xDEADBEEFul)},
        {"Bitset64", [] { return scalar(KOV::Bitset64(0x8000000000000001ull)); }, QMetaType::ULongLong,
         QVariant::fromValue<qulonglong>(0x8000000000000001ull)},
        {"REAL", [] { return scalar(1.5f); }, QMetaType::Float, QVariant::fromValue<float>(1.5f)},
        {"LREAL", [] { return scalar(-2.25); }, QMetaType::Double, QVariant(-2.25)},
        {"Timestamp", [=] { return scalar(KOV::Timestamp(stampNs)); }, QMetaType::QDateTime,
         QVariant(QDateTime::fromMSecsSinceEpoch(stampNs / 1000000))},
        {"Timespan", [] { return scalar(KOV::Timespan(-42)); }, QMetaType::LongLong,
         QVariant::fromValue<qlonglong>(-42)},
        {"Blob",
         [] {
             const quint8 b[3] = {0x01, 0x02, 0xFF};
             return scalar(KOV::Blob(b, 3, nullptr), true);
         },
         QMetaType::QByteArray, QVariant(QByteArray("\x01\x02\xFF", 3))},
    };
    // One description without a target type serves all the rows, so for scalars the variant type
    // comes from the library value alone.
    const ryKOVVarAccessData data = symbol(0);
    for (const ToVariantRow& row : rows) {
        SCOPED_TRACE(row.name);
        QVariant out;
        EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(row.make(), out, &data));
        EXPECT_EQ(row.metaType, out.typeId());
        EXPECT_EQ(row.expected, out);
    }
}

TEST(KovVariant2QVariant, TypesWithoutConversionFailAndClearTheVariant)
{
    const ryKOVVarAccessData data = symbol(0);
    const std::vector<std::pair<const char*, KOV::Value>> rows = {
        {"empty", KOV::Value()},
        {"Rid", scalar(KOV::Rid(0x0A0E))},
        {"Aid", scalar(KOV::Aid(0x9D9))},
        {"String", scalar(KOV::String("abc"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        // Holds a valid number beforehand, so the check below shows that a failure clears the
        // variant and leaves no old value for a caller to take as a result.
        QVariant out(42);
        EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(row.second, out, &data));
        EXPECT_FALSE(out.isValid());
    }
}

TEST(KovVariant2QVariant, ArrayOfOneElementIsItsElementOthersFail)
{
    QVariant out;
    // Whatever the soft data type, a one-element array is its element.
    const ryKOVVarAccessData k4 = symbol(kFixedU8, 0x13, 10, 12);
    // The address data describes a counted string of 8-bit elements, and still the single 16-bit
    // element comes back as the number 7. The one-element rule is therefore applied before the
    // soft data type is looked at.
    EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(u16Array({7}), out, &k4));
    EXPECT_EQ(QVariant::fromValue<ushort>(7), out);
    EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(u8Array({9}), out, &k4));
    EXPECT_EQ(QVariant::fromValue<ushort>(9), out);

    const ryKOVVarAccessData plain = symbol(kFixedU16);
    out = QVariant(1);
    // With three elements the soft data type decides, and 0 names none that an array could be
    // turned into.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(u16Array({1, 2, 3}), out, &plain));
    EXPECT_FALSE(out.isValid());

    // An array of another element type with several elements has no conversion.
    KOV::Value reals;
    // The elements are left unset, since the size and the element type alone decide that there is
    // no conversion.
    ASSERT_EQ(0, reals.set_empty_array_value(0x10000000u | KOV::vt_Real, 3, nullptr, false, 0));
    out = QVariant(1);
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(reals, out, &plain));
    EXPECT_FALSE(out.isValid());
}

// One counted string as the PLC stores it: the bytes are the maximum length, the current length
// and then the characters.
struct K4Row
{
    const char* name;
    std::vector<quint8> bytes;
    qint32 result;
    QString text;
};

TEST(KovVariant2QVariant, K4StringTakesCurrentLengthBoundedByMaximumAndElements)
{
    const ryKOVVarAccessData data = symbol(kFixedU8, 0x13, 10, 12);
    // The text takes the smallest of three counts: header maximum, current length and elements
    // after the header. For {2, 9, 'a' to 'e'} that is min(2, 9, 5) = 2, so "ab"; for {250, 200,
    // 'x', 'y'} it is min(250, 200, 2) = 2, so "xy". This keeps a corrupt header from leading past
    // the data. A zero byte ends the text even earlier, and bytes above 127 are read as Latin-1.
    const std::vector<K4Row> rows = {
        {"plain", {10, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0}, 0, QStringLiteral("abc")},
        {"rest after current length ignored",
         {10, 2, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0},
         0,
         QStringLiteral("ab")},
        {"empty", {10, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, QString()},
        {"zero byte ends the text", {10, 5, 'a', 0, 'c', 'd', 'e', 0, 0, 0, 0, 0}, 0, QStringLiteral("a")},
        {"Latin-1 byte", {10, 2, 'a', 0xE9, 0, 0, 0, 0, 0, 0, 0, 0}, 0, QString::fromUtf8("a\xC3\xA9")},
        {"current length above maximum", {2, 9, 'a', 'b', 'c', 'd', 'e'}, 0, QStringLiteral("ab")},
        {"current length beyond the elements", {250, 200, 'x', 'y'}, 0, QStringLiteral("xy")},
    };
    for (const K4Row& row : rows) {
        SCOPED_TRACE(row.name);
        QVariant out(42);
        EXPECT_EQ(row.result, ryKovVarFunctions::KovVariant2QVariant(u8Array(row.bytes), out, &data));
        if (row.result == 0) {
            EXPECT_EQ(QMetaType::QString, out.typeId());
            EXPECT_EQ(row.text, out.toString());
        } else {
            EXPECT_FALSE(out.isValid());
        }
    }
}

TEST(KovVariant2QVariant, WStringTakesUtf16UnitsBoundedByMaximumAndElements)
{
    const ryKOVVarAccessData data = symbol(kFixedU16, 0x3E, 20, 22);
    QVariant out;
    // The same header as the 8-bit string, but counted in 16-bit units: maximum 20, current length
    // 2, then the two characters.
    EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(u16Array({20, 2, 0x0041, 0x00E9}), out, &data));
    EXPECT_EQ(QMetaType::QString, out.typeId());
    EXPECT_EQ(QString::fromUtf8("A\xC3\xA9"), out.toString());

    // Nine units are claimed but only one follows the header, so the text is "A".
    EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(u16Array({20, 9, 0x0041}), out, &data));
    EXPECT_EQ(QStringLiteral("A"), out.toString());
    EXPECT_EQ(0,
              ryKovVarFunctions::KovVariant2QVariant(u16Array({1, 3, 0x0041, 0x0042, 0x0043}), out, &data));
    // Here the header's maximum of 1 is the limit, although three units are claimed and present.
    EXPECT_EQ(QStringLiteral("A"), out.toString());

    // The soft data type has to fit the element width: 0x13 makes a string of 8-bit elements only
    // and is refused for 16-bit ones.
    const ryKOVVarAccessData other = symbol(kFixedU16, 0x13, 20, 22);
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(u16Array({20, 1, 0x41}), out, &other));
    EXPECT_FALSE(out.isValid());
}

// Eight bytes of DATE_AND_TIME in packed decimal, two digits to a byte: year, month, day, hour,
// minute, second, then the milliseconds and the weekday.
struct DtlRow
{
    const char* name;
    std::vector<quint8> bytes;
    QDateTime expected; // invalid: the variant holds a date-time that is not valid
};

TEST(KovVariant2QVariant, DateAndTimeDecodesBcdWithCenturyRule)
{
    const ryKOVVarAccessData data = symbol(kFixedU8, 0x0E, -1, 8);
    // The last two bytes share their digits: 0x12 0x34 holds 1, 2 and 3 for 123 ms, and the low
    // digit 4 is the weekday. The weekday is ignored on reading, so 0x37 gives the same time. Year
    // bytes below 90 belong to 2000 and the rest to 1900, with 89 and 90 as the two sides of the
    // border. The year 00 row uses 29 February, which exists in 2000.
    const std::vector<DtlRow> rows = {
        {"reference",
         {0x23, 0x10, 0x05, 0x14, 0x30, 0x59, 0x12, 0x34},
         localDateTime(2023, 10, 5, 14, 30, 59, 123)},
        {"weekday ignored",
         {0x23, 0x10, 0x05, 0x14, 0x30, 0x59, 0x12, 0x37},
         localDateTime(2023, 10, 5, 14, 30, 59, 123)},
        {"year 89 is 2089",
         {0x89, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
         localDateTime(2089, 1, 1, 0, 0, 0, 0)},
        {"year 90 is 1990",
         {0x90, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x90},
         localDateTime(1990, 12, 31, 23, 59, 59, 999)},
        {"year 00 is 2000",
         {0x00, 0x02, 0x29, 0x12, 0x00, 0x00, 0x00, 0x00},
         localDateTime(2000, 2, 29, 12, 0, 0, 0)},
        {"month 0", {0x23, 0x00, 0x05, 0x14, 0x30, 0x59, 0x12, 0x34}, QDateTime()},
        {"hour 25", {0x23, 0x10, 0x05, 0x25, 0x30, 0x59, 0x12, 0x34}, QDateTime()},
        {"nibble above 9", {0x23, 0x1A, 0x05, 0x14, 0x30, 0x59, 0x12, 0x34}, QDateTime()},
    };
    for (const DtlRow& row : rows) {
        SCOPED_TRACE(row.name);
        QVariant out;
        // Bytes that form no date still count as converted: the result is 0 and the variant is a
        // date-time that is not valid. Callers have to ask isValid() and cannot go by the code.
        EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(u8Array(row.bytes), out, &data));
        EXPECT_EQ(QMetaType::QDateTime, out.typeId());
        EXPECT_EQ(row.expected.isValid(), out.toDateTime().isValid());
        if (row.expected.isValid()) {
            EXPECT_EQ(row.expected, out.toDateTime());
        }
    }
}

TEST(KovVariant2QVariant, DateAndTimeShorterThanEightBytesIsRefused)
{
    const ryKOVVarAccessData data = symbol(kFixedU8, 0x0E, -1, 8);
    QVariant out(1);
    // Six bytes would leave out the seconds' fraction and the weekday. The array is refused with
    // an error here, unlike eight bytes with wrong digits.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(
                                 u8Array({0x23, 0x10, 0x05, 0x14, 0x30, 0x59}), out, &data));
    EXPECT_FALSE(out.isValid());
    // The helper itself also refuses a null output and an input of seven bytes.
    EXPECT_FALSE(ryKovVarFunctions::convertByteArrToQVariantDateTime(QByteArray(8, '\0'), nullptr));
    EXPECT_FALSE(ryKovVarFunctions::convertByteArrToQVariantDateTime(QByteArray(7, '\x11'), &out));
}

TEST(KovVariant2QVariant, FixedByteArrayWithOtherSoftDataTypeFails)
{
    const ryKOVVarAccessData data = symbol(kFixedU8, 0, -1, 4);
    QVariant out(1);
    // Four bytes without a soft data type could mean anything, so they are not handed out as a
    // string or a byte array.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::KovVariant2QVariant(u8Array({1, 2, 3, 4}), out, &data));
    EXPECT_FALSE(out.isValid());
}

TEST(KovVariant2QVariant, TimestampTruncatesTowardZero)
{
    const ryKOVVarAccessData data = symbol(0);
    // Nanoseconds become milliseconds by integer division: -1500000 gives -1, where rounding down
    // would give -2, and -999999 gives 0. The last row lies exactly one day before 1970, so times
    // before the epoch are covered too.
    const std::vector<std::pair<qint64, qint64>> rows = {
        {-1500000, -1}, {1999999, 1}, {-999999, 0}, {0, 0}, {Q_INT64_C(-86400000000000), -86400000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        QVariant out;
        EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(scalar(KOV::Timestamp(row.first)), out, &data));
        EXPECT_EQ(row.second, out.toDateTime().toMSecsSinceEpoch());
        // Equal milliseconds do not show the time zone, so the specification is checked on its
        // own.
        EXPECT_EQ(Qt::LocalTime, out.toDateTime().timeSpec());
    }
}

// ---------------------------------------------------------------------------
// Big-endian bytes of absolute addresses

struct SwapRow
{
    const char* address;
    std::vector<quint8> bytes;
    qint32 result;
    QVariant expected;
};

TEST(KovValueSwapBytes, AbsoluteBytesBecomeUnsignedValuesMostSignificantFirst)
{
    // The width comes from the address and not from the number of bytes: B takes one, W two and D
    // four. The first byte is the most significant, so {0x12, 0x34} is 0x12 * 256 + 0x34 = 4660
    // and {0, 1, 0, 2} is 65536 + 2 = 65538. The values are unsigned, so 0xFFFE stays 65534.
    const std::vector<SwapRow> rows = {
        {"DB1.DBB0", {0xAB}, 0, QVariant::fromValue<ushort>(0xAB)},
        {"DB1.DBW0", {0x12, 0x34}, 0, QVariant::fromValue<ushort>(4660)},
        {"MW10", {0xFF, 0xFE}, 0, QVariant::fromValue<ushort>(0xFFFE)},
        {"DB1.DBD0", {0x00, 0x01, 0x00, 0x02}, 0, QVariant::fromValue<ulong>(65538)},
        {"DB1.DBD4", {0x80, 0x00, 0x00, 0x01}, 0, QVariant::fromValue<ulong>(0x80000001ul)},
        // never read past what the PLC sent
        {"DB1.DBW0", {0x12}, -1, QVariant()},
        {"DB1.DBD0", {0x00, 0x01, 0x00}, -1, QVariant()},
        {"DB1.DBB0", {}, -1, QVariant()},
    };
    for (const SwapRow& row : rows) {
        SCOPED_TRACE(std::string(row.address) + " with " + std::to_string(row.bytes.size()) + " bytes");
        const ryKOVVarAccessData data = absolute(row.address);
        // The 7 is a marker: after a refusal the output must still hold it.
        KOV::Value out(7);
        const KOV::Value in = scalar(KOV::Blob(row.bytes.data(), uint32_t(row.bytes.size()), nullptr), true);
        EXPECT_EQ(row.result, ryKovVarFunctions::KovValue_Swap_Bytes(in, out, &data));
        if (row.result == 0) {
            QVariant variant;
            // The second half of the read path: the swapped library value goes through the normal
            // conversion, which fixes the variant type the reader gets.
            EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(out, variant, &data));
            EXPECT_EQ(row.expected.typeId(), variant.typeId());
            EXPECT_EQ(row.expected, variant);
        } else {
            EXPECT_EQ(KOV::Value(7), out); // untouched
        }
    }
}

TEST(KovValueSwapBytes, InputWithoutBlobIsRefused)
{
    const ryKOVVarAccessData data = absolute("DB1.DBW0");
    KOV::Value out(7);
    // The value has the right width but is already a number and not raw bytes, so there is nothing
    // to swap. It is refused and the output keeps its 7.
    EXPECT_EQ(-1, ryKovVarFunctions::KovValue_Swap_Bytes(scalar(uint16_t(0x1234)), out, &data));
    EXPECT_EQ(KOV::Value(7), out);
}

// ---------------------------------------------------------------------------
// Number parser

struct ParseRow
{
    const char* text;
    bool wantUnsigned;
    bool taken;
    qint64 s;
    quint64 u;
};

TEST(ParseNumberString, PrefixesBasesAndRanges)
{
    // The base prefixes 0x, o and B work in either case, and at least one digit has to follow.
    // Sixteen F digits fill 64 bits, so s is -1 and u the largest value; a seventeenth digit is
    // refused. Octal 777 is 7 * 64 + 7 * 8 + 7 = 511. A minus sign is taken only when a signed
    // number is wanted, down to exactly the smallest 64-bit value.
    const std::vector<ParseRow> rows = {
        {"0x1F", true, true, 31, 31},
        {"0X1f", false, true, 31, 31},
        {"0xFFFFFFFFFFFFFFFF", false, true, -1, 0xFFFFFFFFFFFFFFFFull},
        {"0x10000000000000000", true, false, 0, 0},
        {"0x", true, false, 0, 0},
        {"0xG1", true, false, 0, 0},
        {"o17", true, true, 15, 15},
        {"O777", true, true, 511, 511},
        {"o8", true, false, 0, 0},
        {"B101", true, true, 5, 5},
        {"b11111111", true, true, 255, 255},
        {"B2", true, false, 0, 0},
        {"-5", false, true, -5, 0},
        {"-5", true, false, 0, 0},
        {"-9223372036854775808", false, true, std::numeric_limits<qint64>::min(), 0},
        {"-9223372036854775809", false, false, 0, 0},
        {"123", true, true, 123, 123},
        {"18446744073709551615", true, true, -1, 0xFFFFFFFFFFFFFFFFull},
        {"18446744073709551616", true, false, 0, 0},
        {"", true, false, 0, 0},
        {"xyz", false, false, 0, 0},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(std::string(row.text) + (row.wantUnsigned ? " unsigned" : " signed"));
        qint64 s = 0;
        quint64 u = 0;
        EXPECT_EQ(row.taken, ryKovVarFunctions::parseNumberString(QString::fromLatin1(row.text), s, u,
                                                                  row.wantUnsigned));
        if (row.taken) {
            EXPECT_EQ(row.s, s);
            // For negative numbers only the signed result counts, so the unsigned one is left
            // unchecked.
            if (!QByteArray(row.text).startsWith('-')) {
                EXPECT_EQ(row.u, u);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Variants to library values: absolute addresses

struct AbsRow
{
    const char* name;
    const char* address;
    QVariant value;
    qint32 convResult;         // of QVariant2KOVVariant
    qint32 blobResult;         // of KovVariant2KovBlobAsVariant when converted
    std::vector<quint8> bytes; // the blob written
    int boolValue;             // -1: a blob, else the bool written
};

TEST(QVariant2KOVVariant, AbsoluteAddressesTakeTheWidthAsBigEndianBytes)
{
    // The address gives a width but no sign, so both readings are accepted: a byte takes -128 to
    // 255, with -128 stored as 0x80 and 255 as 0xFF. Outside that, 300 and -129 are refused and
    // not cut off. 305419896 is 0x12345678 and shows the byte order. For a bit, any number other
    // than 0 is true, so "5" sets it. Byte arrays must have exactly the width.
    const std::vector<AbsRow> rows = {
        {"byte 255", "DB1.DBB0", QVariant(QStringLiteral("255")), 0, 0, {0xFF}, -1},
        {"byte -128", "DB1.DBB0", QVariant(QStringLiteral("-128")), 0, 0, {0x80}, -1},
        {"byte 300 out of range", "DB1.DBB0", QVariant(QStringLiteral("300")), kNoConversion, 0, {}, -1},
        {"byte -129 out of range", "MB0", QVariant(QStringLiteral("-129")), kNoConversion, 0, {}, -1},
        {"word -1", "DB1.DBW0", QVariant(QStringLiteral("-1")), 0, 0, {0xFF, 0xFF}, -1},
        {"word hex", "DB1.DBW0", QVariant(QStringLiteral("0x1234")), 0, 0, {0x12, 0x34}, -1},
        {"word 65535", "MW2", QVariant(65535), 0, 0, {0xFF, 0xFF}, -1},
        {"word 65536 out of range", "MW2", QVariant(65536), kNoConversion, 0, {}, -1},
        {"dword int", "DB1.DBD0", QVariant(305419896), 0, 0, {0x12, 0x34, 0x56, 0x78}, -1},
        {"dword max unsigned", "DB1.DBD0", QVariant(4294967295u), 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"dword beyond", "DB1.DBD0", QVariant(Q_INT64_C(4294967296)), kNoConversion, 0, {}, -1},
        {"text no number", "DB1.DBB0", QVariant(QStringLiteral("abc")), kNoConversion, 0, {}, -1},
        {"double no integer", "DB1.DBB0", QVariant(2.5), kNoConversion, 0, {}, -1},
        {"bit text 5", "DB1.DBX0.1", QVariant(QStringLiteral("5")), 0, 0, {}, 1},
        {"bit text 0", "M0.7", QVariant(QStringLiteral("0")), 0, 0, {}, 0},
        {"bit Bool", "DB1.DBX0.1", QVariant(true), 0, 0, {}, 1},
        {"Bool to byte", "DB1.DBB0", QVariant(true), kNoConversion, 0, {}, -1},
        {"bytes of the width", "DB1.DBW0", QVariant(QByteArray("\x01\x02", 2)), 0, 0, {0x01, 0x02}, -1},
        {"bytes too many", "DB1.DBW0", QVariant(QByteArray("\x01\x02\x03", 3)), kNoConversion, 0, {}, -1},
        {"bytes too few", "DB1.DBD0", QVariant(QByteArray("\x01", 1)), kNoConversion, 0, {}, -1},
        {"date-time has no absolute form",
         "DB1.DBD0",
         QVariant(localDateTime(2023, 1, 1, 0, 0, 0, 0)),
         0,
         -1,
         {},
         -1},
        {"invalid date-time", "DB1.DBD0", QVariant(QDateTime()), kNoConversion, 0, {}, -1},
    };
    for (const AbsRow& row : rows) {
        SCOPED_TRACE(row.name);
        const ryKOVVarAccessData data = absolute(row.address);
        // If the name were not recognised as an absolute address, the row would test the
        // conversion by target type instead, so the test stops.
        ASSERT_TRUE(data.isAbsoluteAddress());
        KOV::Value typed;
        EXPECT_EQ(row.convResult, ryKovVarFunctions::QVariant2KOVVariant(row.value, typed, &data));
        if (row.convResult != 0) {
            // A failed first step leaves no value for the second one to work on.
            continue;
        }
        KOV::Value wire;
        qint64 kovResult = 1;
        EXPECT_EQ(row.blobResult, ryKovVarFunctions::KovVariant2KovBlobAsVariant(typed, kovResult, wire));
        if (row.blobResult != 0) {
            continue;
        }
        if (row.boolValue >= 0) {
            // Starts as the opposite of the expected value, so a get_value that left it alone
            // would be noticed.
            bool b = !row.boolValue;
            EXPECT_EQ(0, wire.get_value(b, false));
            EXPECT_EQ(row.boolValue != 0, b);
        } else {
            EXPECT_EQ(row.bytes, blobBytes(wire));
        }
    }
}

// ---------------------------------------------------------------------------
// Variants to library values: symbols by target type

struct SymRow
{
    const char* name;
    quint32 targetType;
    QVariant value;
    qint32 result;
    std::function<KOV::Value()> expected; // checked when result is 0
};

TEST(ConvertQVariant2SymbolType, TargetTypesTakeTheirRanges)
{
    const QString s40000 = QStringLiteral("40000");
    // Unlike absolute addresses, symbols have a sign, so each type takes only its own range. Hex
    // text is read as a number and not as a bit pattern: "0x80" is 128, too large for a SINT with
    // its maximum of 127, and is not taken as -128. Integer and REAL targets answer text that is
    // no number with the general code, whereas a bitset answers it with the "no conversion" code
    // and keeps the general one for values too large.
    const std::vector<SymRow> rows = {
        {"Bool", 1, QVariant(true), 0, [] { return scalar(true); }},
        {"USINT binary", 2, QVariant(QStringLiteral("B11111111")), 0, [] { return scalar(uint8_t(255)); }},
        {"USINT hex", 2, QVariant(QStringLiteral("0xff")), 0, [] { return scalar(uint8_t(255)); }},
        {"USINT octal 511", 2, QVariant(QStringLiteral("o777")), kGeneric, nullptr},
        {"USINT 256", 2, QVariant(256), kGeneric, nullptr},
        {"UINT 65535", 3, QVariant(65535), 0, [] { return scalar(uint16_t(65535)); }},
        {"UINT 65536", 3, QVariant(QStringLiteral("65536")), kGeneric, nullptr},
        {"UDINT max", 4, QVariant(QStringLiteral("4294967295")), 0,
         [] { return scalar(uint32_t(4294967295u)); }},
        {"UDINT -1", 4, QVariant(QStringLiteral("-1")), kGeneric, nullptr},
        {"ULINT max", 5, QVariant(QStringLiteral("18446744073709551615")), 0,
         [] { return scalar(std::numeric_limits<unsigned long long>::max()); }},
        {"SINT 0x7F", 6, QVariant(QStringLiteral("0x7F")), 0, [] { return scalar(int8_t(127)); }},
        {"SINT 0x80", 6, QVariant(QStringLiteral("0x80")), kGeneric, nullptr},
        {"SINT -128", 6, QVariant(-128), 0, [] { return scalar(int8_t(-128)); }},
        {"INT 40000", 7, QVariant(s40000), kGeneric, nullptr},
        {"INT -32768", 7, QVariant(QStringLiteral("-32768")), 0, [] { return scalar(int16_t(-32768)); }},
        {"DINT min", 8, QVariant(QStringLiteral("-2147483648")), 0,
         [] { return scalar(int32_t(std::numeric_limits<int32_t>::min())); }},
        {"DINT above", 8, QVariant(QStringLiteral("2147483648")), kGeneric, nullptr},
        {"LINT min", 9, QVariant(QStringLiteral("-9223372036854775808")), 0,
         [] { return scalar(std::numeric_limits<long long>::min()); }},
        {"LINT text", 9, QVariant(QStringLiteral("abc")), kGeneric, nullptr},
        {"Bitset8", 10, QVariant(0xA5), 0, [] { return scalar(KOV::Bitset8(0xA5)); }},
        {"Bitset8 256", 10, QVariant(256), kGeneric, nullptr},
        {"Bitset8 xyz", 10, QVariant(QStringLiteral("xyz")), kNoConversion, nullptr},
        {"Bitset16", 11, QVariant(QStringLiteral("0xBEEF")), 0, [] { return scalar(KOV::Bitset16(0xBEEF)); }},
        {"Bitset32", 12, QVariant(QStringLiteral("B1")), 0, [] { return scalar(KOV::Bitset32(1)); }},
        {"Bitset64", 13, QVariant(QStringLiteral("0xFFFFFFFFFFFFFFFF")), 0,
         [] { return scalar(KOV::Bitset64(~0ull)); }},
        {"REAL", 14, QVariant(QStringLiteral("1.5")), 0, [] { return scalar(1.5f); }},
        {"REAL float", 14, QVariant::fromValue<float>(-0.25f), 0, [] { return scalar(-0.25f); }},
        {"REAL abc", 14, QVariant(QStringLiteral("abc")), kGeneric, nullptr},
        {"LREAL", 15, QVariant(2.25), 0, [] { return scalar(2.25); }},
        {"Timespan has no conversion", 17, QVariant(5), kNoConversion, nullptr},
        {"Blob has no conversion", 20, QVariant(QByteArray("x")), kNoConversion, nullptr},
        {"Struct has no conversion", 0x17, QVariant(5), kNoConversion, nullptr},
    };
    for (const SymRow& row : rows) {
        SCOPED_TRACE(row.name);
        const ryKOVVarAccessData data = symbol(row.targetType);
        KOV::Value out;
        EXPECT_EQ(row.result, ryKovVarFunctions::QVariant2KOVVariant(row.value, out, &data));
        if (row.result == 0) {
            // Called only on success. The failing rows hold an empty function, and calling that
            // would throw.
            EXPECT_EQ(row.expected(), out);
        }
    }
}

// Qt counts milliseconds and the library nanoseconds, hence the factor 1000000 in the expected
// values. Signed 64-bit nanoseconds since 1970 end in the year 2262, so a date in the year 9000
// must be refused before the multiplication overflows.
TEST(ConvertQVariant2SymbolType, TimestampFromFixedTextOrDateTime)
{
    const ryKOVVarAccessData data = symbol(KOV::vt_Timestamp);
    const QDateTime reference = localDateTime(2023, 10, 5, 14, 30, 59, 123);
    KOV::Value out;
    EXPECT_EQ(0, ryKovVarFunctions::QVariant2KOVVariant(QVariant(QStringLiteral("2023-10-05 14:30:59.123")),
                                                        out, &data));
    EXPECT_EQ(scalar(KOV::Timestamp(reference.toMSecsSinceEpoch() * 1000000)), out);

    EXPECT_EQ(0, ryKovVarFunctions::QVariant2KOVVariant(QVariant(reference), out, &data));
    EXPECT_EQ(scalar(KOV::Timestamp(reference.toMSecsSinceEpoch() * 1000000)), out);

    // Only the one text form with a blank and milliseconds is taken. The ISO form with a T is
    // refused and not guessed at.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(
                                 QVariant(QStringLiteral("2023-10-05T14:30:59")), out, &data));
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(QVariant(QDateTime()), out, &data));
    // A date whose nanoseconds leave 64 bits.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(
                                 QVariant(localDateTime(9000, 1, 1, 0, 0, 0, 0)), out, &data));
}

TEST(ConvertQVariant2SymbolType, K4StringBuildsHeaderAndLatin1Bytes)
{
    struct Row
    {
        const char* name;
        // The declared length of the symbol, which limits the text and becomes the first header
        // element. The array has two elements more, for the two length fields.
        qint32 declared;
        QString text;
        qint32 result;
        std::vector<quint8> elements;
    };
    const std::vector<Row> rows = {
        {"hello", 10, QStringLiteral("hello"), 0, {10, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0}},
        {"empty", 10, QString(), 0, {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"full", 3, QStringLiteral("abc"), 0, {3, 3, 'a', 'b', 'c'}},
        {"too long", 10, QStringLiteral("hello world"), kStringLength, {}},
        {"Latin-1 character", 4, QString::fromUtf8("caf\xC3\xA9"), 0, {4, 4, 'c', 'a', 'f', 0xE9}},
        {"character without 8-bit code", 10, QString::fromUtf8("\xE2\x82\xAC"), kNoConversion, {}},
        {"declared length unknown", -1, QStringLiteral("a"), kStringLength, {}},
        {"declared length above 254", 255, QStringLiteral("a"), kStringLength, {}},
        {"declared length 254", 254, QString(254, QLatin1Char('z')), 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ryKOVVarAccessData data = symbol(kFixedU8, 0x13, row.declared, row.declared + 2);
        KOV::Value out;
        EXPECT_EQ(row.result, ryKovVarFunctions::QVariant2KOVVariant(QVariant(row.text), out, &data));
        if (row.result != 0) {
            continue;
        }
        EXPECT_EQ(kFixedU8, out.complete_vt());
        const std::vector<quint8> got = u8Elements(out);
        // The row with 254 characters lists no elements. For it the size, 254 + 2 = 256, and the
        // two length bytes are checked instead.
        if (!row.elements.empty()) {
            EXPECT_EQ(row.elements, got);
        } else {
            ASSERT_EQ(256u, got.size());
            EXPECT_EQ(254, got[0]);
            EXPECT_EQ(254, got[1]);
        }
        // What was written reads back as the same text.
        QVariant back;
        // The same address data serves both directions, so this shows that writer and reader agree
        // on the layout.
        EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(out, back, &data));
        EXPECT_EQ(row.text, back.toString());
    }
}

TEST(ConvertQVariant2SymbolType, WStringBuildsHeaderAndUtf16Units)
{
    struct Row
    {
        const char* name;
        qint32 declared;
        QString text;
        qint32 result;
        std::vector<quint16> elements;
    };
    // The count is in UTF-16 units, so the euro sign, which the 8-bit string refuses, is the
    // single unit 0x20AC. "ab" in a length of 4 gives 4 + 2 = 6 elements, with the last two zero.
    // The largest declared length is 65533, which with the two header elements makes 65535.
    const std::vector<Row> rows = {
        {"ab", 4, QStringLiteral("ab"), 0, {4, 2, 0x61, 0x62, 0, 0}},
        {"euro sign", 2, QString::fromUtf8("\xE2\x82\xAC"), 0, {2, 1, 0x20AC, 0}},
        {"too long", 4, QStringLiteral("abcde"), kStringLength, {}},
        {"declared length unknown", -1, QStringLiteral("a"), kStringLength, {}},
        {"declared length above 65533", 65534, QStringLiteral("a"), kStringLength, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ryKOVVarAccessData data = symbol(kFixedU16, 0x3E, row.declared, row.declared + 2);
        KOV::Value out;
        EXPECT_EQ(row.result, ryKovVarFunctions::QVariant2KOVVariant(QVariant(row.text), out, &data));
        if (row.result == 0) {
            EXPECT_EQ(kFixedU16, out.complete_vt());
            EXPECT_EQ(row.elements, u16Elements(out));
            QVariant back;
            EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(out, back, &data));
            EXPECT_EQ(row.text, back.toString());
        }
    }
}

TEST(ConvertQVariant2SymbolType, DateAndTimeWritesBcdBytes)
{
    const ryKOVVarAccessData data = symbol(kFixedU8, 0x0E, -1, 8);
    KOV::Value out;
    // A Thursday, so the last byte is 0x34: the third digit of 123 ms and the weekday 4, counted
    // from Monday as 1.
    const QDateTime thursday = localDateTime(2023, 10, 5, 14, 30, 59, 123);
    EXPECT_EQ(0, ryKovVarFunctions::QVariant2KOVVariant(QVariant(thursday), out, &data));
    EXPECT_EQ((std::vector<quint8>{0x23, 0x10, 0x05, 0x14, 0x30, 0x59, 0x12, 0x34}), u8Elements(out));
    QVariant back;
    EXPECT_EQ(0, ryKovVarFunctions::KovVariant2QVariant(out, back, &data));
    EXPECT_EQ(thursday, back.toDateTime());

    EXPECT_EQ(0, ryKovVarFunctions::QVariant2KOVVariant(QVariant(localDateTime(1995, 1, 1, 0, 0, 0, 7)), out,
                                                        &data));
    // 1995 lies in the part of the range that uses the 1900s, so its year byte is 0x95, above the
    // border at 90.
    EXPECT_EQ(0x95, u8Elements(out)[0]);
    EXPECT_EQ(0x77, u8Elements(out)[7]); // 7 ms, a Sunday

    // A DATE_AND_TIME target takes only a date-time variant. The very text that a timestamp target
    // accepts is refused here, with a code of its own.
    EXPECT_EQ(kNoDateTime, ryKovVarFunctions::QVariant2KOVVariant(
                               QVariant(QStringLiteral("2023-10-05 14:30:59.123")), out, &data));
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(QVariant(QDateTime()), out, &data));
    // 2095 would read back as 1995.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(
                                 QVariant(localDateTime(2095, 1, 1, 0, 0, 0, 0)), out, &data));

    // The eight bytes do not fit an array of six elements, and this is reported with the same code
    // as a string that is too long.
    const ryKOVVarAccessData shortArray = symbol(kFixedU8, 0x0E, -1, 6);
    EXPECT_EQ(kStringLength, ryKovVarFunctions::QVariant2KOVVariant(QVariant(thursday), out, &shortArray));
}

TEST(ConvertQVariant2SymbolType, FixedArraysNeedAStringSoftDataType)
{
    KOV::Value out;
    const ryKOVVarAccessData u8 = symbol(kFixedU8, 0, -1, 4);
    // The text itself would fit. It is refused because soft data type 0 does not say how the four
    // bytes are to be laid out.
    EXPECT_EQ(kSoftDataType, ryKovVarFunctions::QVariant2KOVVariant(QVariant(QStringLiteral("a")), out, &u8));
    // Soft data type 0x13 belongs to 8-bit elements, so on a 16-bit array it is as unknown as 0,
    // just as it is when reading.
    const ryKOVVarAccessData u16 = symbol(kFixedU16, 0x13, 4, 6);
    EXPECT_EQ(kSoftDataType,
              ryKovVarFunctions::QVariant2KOVVariant(QVariant(QStringLiteral("a")), out, &u16));
    const ryKOVVarAccessData k4 = symbol(kFixedU8, 0x13, 4, 6);
    // Now the target is a proper string, and it is the value that fails: a list of variants has no
    // text form.
    EXPECT_EQ(kNoConversion, ryKovVarFunctions::QVariant2KOVVariant(QVariant(QVariantList{1, 2}), out, &k4));
}

TEST(ConvertQVariantDateTimeToByteArr, YearFieldWeekdayAndInvalidInput)
{
    QByteArray bytes;
    EXPECT_TRUE(ryKovVarFunctions::convertQVariantDateTimeToByteArr(
        QVariant(localDateTime(2000, 1, 2, 3, 4, 5, 60)), bytes));
    // 60 ms has the digits 0, 6 and 0, which gives 0x06 and then 0x07 with the 7 for Sunday. The
    // literal needs its length of 8, since it starts with a zero byte.
    EXPECT_EQ(QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07", 8), bytes); // 2000-01-02 was a Sunday
    EXPECT_FALSE(ryKovVarFunctions::convertQVariantDateTimeToByteArr(QVariant(QDateTime()), bytes));
    // Only the years the year byte reads back as: 1990 to 2089.
    const std::vector<std::pair<int, int>> years = {{1990, 0x90}, {2089, 0x89}, {1989, -1},
                                                    {2090, -1},   {2100, -1},   {95, -1}};
    // A second value of -1 marks a refused year. 1989 and 2090 lie just outside the range, and
    // their year bytes would read back as 2089 and 1990. The year 95 is the first century's and is
    // not taken as short for 1995.
    for (const auto& year : years) {
        SCOPED_TRACE(year.first);
        QByteArray b;
        const bool taken = ryKovVarFunctions::convertQVariantDateTimeToByteArr(
            QVariant(localDateTime(year.first, 6, 1, 12, 0, 0, 0)), b);
        EXPECT_EQ(year.second >= 0, taken);
        if (taken) {
            ASSERT_EQ(8, b.size());
            // The cast is needed because char may be signed, in which case the byte 0x90 would
            // compare as a negative number.
            EXPECT_EQ(year.second, static_cast<quint8>(b[0]));
        }
    }
    EXPECT_FALSE(
        ryKovVarFunctions::convertQVariantDateTimeToByteArr(QVariant(QStringLiteral("no date")), bytes));
}

// ---------------------------------------------------------------------------
// Error traces of the conversions

struct TraceRow
{
    const char* name;
    // Run later, inside the loop, so that the trace arises while the row's own capture is active.
    std::function<void()> run;
    std::string text;
    unsigned int code;
};

TEST(ValueConversionTraces, EachFailureTracesItsTextWithItsCode)
{
    const ryKOVVarAccessData plainU16 = symbol(kFixedU16);
    const ryKOVVarAccessData plainU8 = symbol(kFixedU8, 0, -1, 4);
    const ryKOVVarAccessData k4 = symbol(kFixedU8, 0x13, 10, 12);
    const ryKOVVarAccessData wstring = symbol(kFixedU16, 0x3E, 4, 6);
    const ryKOVVarAccessData word = absolute("DB1.DBW0");
    const std::string fix = "ryKovVarFunctions::KovVariant2QVariant(), KOV::complete_vt_KOV_";
    // The texts are given in full with the values built in: the type number of the refused scalar,
    // the soft data type 0, and the character counts 11 and 5 of the strings that are too long.
    // The array rows use several elements on purpose, since an array of one would be converted as
    // its element and take another path.
    const std::vector<TraceRow> rows = {
        {"array of several elements",
         [&] {
             KOV::Value reals;
             ASSERT_EQ(0, reals.set_empty_array_value(0x10000000u | KOV::vt_Real, 3, nullptr, false, 0));
             QVariant out;
             ryKovVarFunctions::KovVariant2QVariant(reals, out, &plainU16);
         },
         "ryKovVarFunctions::KovVariant2QVariant() Array mit mehr als einem Eintrag: noch nicht "
         "implementiert",
         0x20000400u},
        {"scalar without conversion",
         [&] {
             QVariant out;
             ryKovVarFunctions::KovVariant2QVariant(scalar(KOV::Rid(5)), out, &plainU16);
         },
         "ryKovVarFunctions::KovVariant2QVariant() unknown kovtypescalar " + std::to_string(KOV::vt_Rid),
         0x40000401u},
        {"16-bit array that is no WSTRING",
         [&] {
             QVariant out;
             ryKovVarFunctions::KovVariant2QVariant(u16Array({1, 2, 3}), out, &plainU16);
         },
         fix + "UINT16_FIX: unknown targetSoftDataType = 0 - not implemented!", 0x20000400u},
        {"8-bit array that is no string or date-time",
         [&] {
             QVariant out;
             ryKovVarFunctions::KovVariant2QVariant(u8Array({1, 2, 3, 4}), out, &plainU8);
         },
         fix + "UINT8_FIX: unknown targetSoftDataType = 0 - not implemented!", 0x20000400u},
        {"swap of a value without blob",
         [&] {
             KOV::Value out;
             ryKovVarFunctions::KovValue_Swap_Bytes(scalar(uint16_t(1)), out, &word);
         },
         "ryKovVarFunctions::KovValue_Swap_Bytes Input kein blob!!", 0x101u},
        {"absolute value of a type without byte form",
         [&] {
             KOV::Value out;
             qint64 kovResult = 0;
             ryKovVarFunctions::KovVariant2KovBlobAsVariant(scalar(1.5f), kovResult, out);
         },
         "ryKovVarFunctions::writeVarSync get_variant_type failed - type not valid", 0x401u},
        {"K4 STRING too long",
         [&] {
             KOV::Value out;
             ryKovVarFunctions::QVariant2KOVVariant(QVariant(QStringLiteral("hello world")), out, &k4);
         },
         "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - String with count 11 is too long for "
         "target "
         "DB_Test.member",
         0x20000401u},
        {"WSTRING too long",
         [&] {
             KOV::Value out;
             ryKovVarFunctions::QVariant2KOVVariant(QVariant(QStringLiteral("abcde")), out, &wstring);
         },
         "ryKovVarFunctions::ConvertQVariant2SymbolType(): ERROR - String with count 5 is too long for "
         "target "
         "DB_Test.member",
         0x20000401u},
    };
    for (const TraceRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so a text left by an earlier row cannot satisfy a later
        // check. The results of the calls are not looked at here, as the tests above cover them.
        AllTraces traces;
        row.run();
        EXPECT_TRUE(traced(traces.capture, row.text, row.code));
    }
}
