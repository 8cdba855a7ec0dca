// Address data of one PLC variable: fields, accessors, the absolute-address
// parser, the symbolic path and the take-over of resolved and cached
// addresses.
#include "rykovvaraccessdata.h"

#include <QByteArray>
#include <QRegularExpression>

#include <climits>
#include <cstring>
#include <utility>

#include "rykovvarconnectidcache.h"
#include "rykovvarresults.h"
#include "rykovvartrace.h"

// Turns the name of a PLC variable into a library address record and keeps the decoded fields in
// step with it. Control starts at setVarName(), which clears everything; extractAddressString()
// then tries the name as an absolute address with the help of parseOffsetPart(). A name that is no
// absolute address goes through buildSymbolicPath() and, once its record is filled, setSymbolic().
// setCachedAddress() and setAbsoluteFromAddressBlock() work the other way round and derive the
// fields from a finished record. m_bExtracted and m_bAbsoluteAddress are the shared state that
// tells which fields count, and fillLIDAddress() finally copies the record into a request item.
RYKOVVAR_TRACE_FILE("rykovvaraccessdata");

namespace {

// Level 2, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL2 = 0x20000401;
// Level 2, "Service" and "internals prio1".
constexpr unsigned int kTrcPrio1L2 = 0x20100001;

// First LID of an absolute record: this one for data blocks, the next for the other areas. The
// parser writes them and setAbsoluteFromAddressBlock() demands the same values, so both sides must
// change together.
constexpr quint32 kLidDBAbsolute = 0x9F6;
constexpr quint32 kLidAreaAbsolute = 0xE98;
constexpr quint32 kLidAbsoluteAccess = 3;
// The same bits as -1 in a qint32: an address without a bit has m_nBit -1, which lands in the bit
// word as 0xFFFFFFFF.
constexpr quint32 kNoWord = 0xFFFFFFFFu;
constexpr quint32 kWStringType = 0x10000003;
// setSymbolic() wants a length above this value, so at least 33 bytes: the 31 fixed ones plus two
// for block and member together.
constexpr int kMinSymbolicPathLength = 32; // "ASRoot.PLCProgram." + ":ValueActual." is 31

// Object ids of the PLC's fixed areas: the flag, input and output areas (the
// fixed rows of the analysis's block/area table), the counters and the timers.
constexpr quint32 kRidIArea = 0x50;
constexpr quint32 kRidQArea = 0x51;
constexpr quint32 kRidMArea = 0x52;
constexpr quint32 kRidCounters = 0x53;
constexpr quint32 kRidTimers = 0x54;

// Words of an absolute address record.
enum : int
{
    // The first LID, the same word as LIDW_FIRST. The words up to W_SIZE make up a LID count of 4;
    // W_BIT is the fifth LID and counts only for a bit address.
    W_AREA_LID = 2,
    W_ACCESS = 3,
    W_OFFSET = 4,
    W_SIZE = 5,
    W_BIT = 6
};

// Expects upper-cased text. The anchored pattern has to match the whole text, so "DB1.DBW4" passes
// and "DB1.DBW4.1" does not. The static object is compiled once, on the first call.
const QRegularExpression& dbByteWordExpression()
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("DB[0-9]+\\.(DBW|DBD|DBB|DB)[0-9]+")));
    return re;
}

// The counterpart with a bit number at the end, such as "DB1.DBX4.3"; the second dot separates the
// two expressions, so no text matches both.
const QRegularExpression& dbBitExpression()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("DB[0-9]+\\.(DBWX|DBDX|DBBX|DBX|DB)[0-9]+\\.[0-9]+")));
    return re;
}

// Not anchored: the leftmost run of digits is found, which is the block number once one of the two
// expressions above has matched ("DB12.DBW4" gives 12).
const QRegularExpression& digitsExpression()
{
    static const QRegularExpression re(QStringLiteral("[0-9]+"));
    return re;
}

} // namespace

// ---------------------------------------------------------------------------
// Plain records

ryKovVarExploreItem::ryKovVarExploreItem()
{
    m_ridWord = 0;
    m_lidCount = 0;
    m_value.set_empty_value();
}

ryKovVarExploreItem::~ryKovVarExploreItem() = default;

// Sets the object id and the value here; LID count, LIDs, trailing word and result are written by
// fillLIDAddress().
ryKovVarMultiItem::ryKovVarMultiItem()
{
    m_oid = 0;
    m_value.set_empty_value();
}

ryKovVarMultiItem::~ryKovVarMultiItem() = default;

// ---------------------------------------------------------------------------
// Life cycle

ryKOVVarAccessData::ryKOVVarAccessData()
{
    reset();
}

ryKOVVarAccessData::ryKOVVarAccessData(const QString& name)
{
    reset();
    m_varName = name;
}

ryKOVVarAccessData::ryKOVVarAccessData(const ryKOVVarAccessData& other)
{
    copyFrom(other);
}

ryKOVVarAccessData& ryKOVVarAccessData::operator=(const ryKOVVarAccessData& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

ryKOVVarAccessData::~ryKOVVarAccessData() = default;

// The copy constructor calls this without reset(), and the plain number and flag members have no
// initializers. A field added to the class must therefore be added here and in reset(), or a copy
// starts with an indeterminate value.
void ryKOVVarAccessData::copyFrom(const ryKOVVarAccessData& other)
{
    m_Type = other.m_Type;
    m_nDBNumber = other.m_nDBNumber;
    m_varName = other.m_varName;
    m_symbolicPath = other.m_symbolicPath;
    m_varValue = other.m_varValue;
    m_itemResult = other.m_itemResult;
    m_lidAddress = other.m_lidAddress;
    m_nOffset = other.m_nOffset;
    m_nBit = other.m_nBit;
    m_nSizeInBits = other.m_nSizeInBits;
    m_nArrayLength = other.m_nArrayLength;
    m_AddressState = other.m_AddressState;
    m_bExtracted = other.m_bExtracted;
    m_bAbsoluteAddress = other.m_bAbsoluteAddress;
    m_targetType = other.m_targetType;
    m_TargetSoftDataType = other.m_TargetSoftDataType;
    m_targetK4StrLen = other.m_targetK4StrLen;
    m_itemTag = other.m_itemTag;
}

void ryKOVVarAccessData::reset()
{
    m_Type = AREA_NONE;
    m_nDBNumber = -1;
    m_varName.clear();
    m_symbolicPath = KOV::String();
    // The start value is the 32-bit number -1, not an empty value.
    m_varValue = KOV::Value(static_cast<int32_t>(-1));
    m_itemResult = 0;
    std::memset(m_lidAddress.words, 0, sizeof(m_lidAddress.words));
    // Must follow the memset, which would otherwise leave object id 0.
    // setAbsoluteFromAddressBlock() refuses both ids.
    m_lidAddress.words[LIDW_RID] = RID_UNRESOLVED;
    m_nOffset = -1;
    m_nBit = -1;
    m_nSizeInBits = 0;
    m_nArrayLength = -1;
    m_AddressState = ADDRSTATE_NONE;
    m_bExtracted = false;
    m_bAbsoluteAddress = false;
    m_targetType = 0;
    m_TargetSoftDataType = 0;
    m_targetK4StrLen = -1;
    m_itemTag = -1;
}

int ryKOVVarAccessData::setVarName(QString name)
{
    // Drops the address, value, result and item tag of the former variable too, so whatever
    // belongs to the new name has to be set after this call.
    reset();
    m_varName = name;
    return 0;
}

// ---------------------------------------------------------------------------
// Accessors

qint32 ryKOVVarAccessData::getSizeInBytes() const
{
    // A single bit occupies one byte, so the size word of a bit address becomes 1, the value
    // setAbsoluteFromAddressBlock() requires for that form.
    if (m_nSizeInBits < 8)
        return m_nSizeInBits > 0 ? 1 : 0;
    // Rounds down: a width of 12 bits gives 1.
    return m_nSizeInBits / 8;
}

bool ryKOVVarAccessData::isArray() const
{
    // Depends on m_bExtracted, so an array length counts for nothing until the address has been
    // taken as valid.
    return m_bExtracted && m_nArrayLength >= 2 && m_targetType != kWStringType;
}

qint32 ryKOVVarAccessData::getArrayLength() const
{
    if (!m_bExtracted)
        return -1;
    // The same conditions as in isArray(); keep the two in step.
    if (m_nArrayLength < 2 || m_targetType == kWStringType)
        return -1;
    return m_nArrayLength;
}

bool ryKOVVarAccessData::isSzlVariable() const
{
    // The first occurrence is at 0 or 1 exactly when there is one at 0 or at
    // 1; asked so, a long name is not searched to its end.
    const QLatin1String szl("szl");
    const QStringView name(m_varName);
    return name.startsWith(szl) || (name.size() > 1 && name.mid(1).startsWith(szl));
}

int ryKOVVarAccessData::setAddressBlock(const KOV::_LIDAddress* pAddress)
{
    // With null the present record stays and the result is still 0, so the return value does not
    // tell whether anything was copied.
    if (pAddress != nullptr)
        m_lidAddress = *pAddress;
    return 0;
}

int ryKOVVarAccessData::fillLIDAddress(ryKovVarMultiItem& item)
{
    item.m_lidCount = 0;
    // The LIDs take words 2 to 33 and the trailing word is 34. A count of 33 would make the loop
    // below read the trailing word as a LID. The correction is made in the object's own record,
    // which is why this method is not const.
    if (m_lidAddress.words[LIDW_COUNT] > RYKOVVAR_MAX_LIDS)
        m_lidAddress.words[LIDW_COUNT] = 0;
    const quint32 count = m_lidAddress.words[LIDW_COUNT];
    item.m_oid = m_lidAddress.words[LIDW_RID];
    item.m_lidCount = count;
    for (quint32 i = 0; i < count; ++i)
        item.m_lids[i] = m_lidAddress.words[LIDW_FIRST + i];
    // Taken from its fixed place at word 34, not from behind the last LID in use.
    item.m_trailing = m_lidAddress.words[LIDW_TRAILING];
    item.m_result = 0;
    return static_cast<int>(count);
}

int ryKOVVarAccessData::getValue(KOV::Value& value) const
{
    value = m_varValue;
    return 0;
}

int ryKOVVarAccessData::setValue(KOV::Value value)
{
    // The argument is this call's own copy: taking it over leaves the same
    // value as emptying m_varValue and copying the argument into it, without
    // a second copy of its data.
    m_varValue = std::move(value);
    return 0;
}

int ryKOVVarAccessData::getItemResult(qint64& result) const
{
    result = m_itemResult;
    return 0;
}

int ryKOVVarAccessData::setItemResult(qint64 result)
{
    m_itemResult = result;
    return 0;
}

// ---------------------------------------------------------------------------
// Absolute-address parser

int ryKOVVarAccessData::extractAddressString()
{
    // Writes only what the name yields and does not reset first, so it belongs on data just named
    // by setVarName(). The object id word is not touched; area and block number are left in m_Type
    // and m_nDBNumber.
    QString copy = m_varName;
    const int lastOpen = copy.lastIndexOf(QLatin1Char('['));
    const int lastClose = copy.lastIndexOf(QLatin1Char(']'));
    const int lastColon = copy.lastIndexOf(QLatin1Char(':'));
    const qsizetype nOpen = copy.count(QLatin1Char('['));
    const qsizetype nClose = copy.count(QLatin1Char(']'));
    const qsizetype nDots = copy.count(QLatin1Char('.'));

    // Set before the first return, so that a malformed name is also marked as having been through
    // the parser.
    m_AddressState = ADDRSTATE_PARSED;

    // Two dots are the most an absolute address has, as in "DB1.DBX4.3". A longer symbolic name
    // such as "a.b.c.d" ends here as well.
    if (nOpen > 1 || nClose > 1 || nOpen != nClose || nDots > 2)
        return RyKovVarSvcResult::Malformed;

    copy = copy.toUpper();

    // At least two characters must stand before the bracket, as in "M5[3]", and at least one
    // inside it. "[]" and reversed brackets fall to the branch below.
    if (lastOpen >= 2 && lastClose > lastOpen + 1) {
        bool ok = false;
        const int len = m_varName.mid(lastOpen + 1, lastClose - lastOpen - 1).toInt(&ok, 10);
        // Text that is no number, or 0, leaves -1, and the rest of the name is then parsed as a
        // single element.
        m_nArrayLength = (ok && len != 0) ? len : -1;
        RYKOVVAR_TRACE(kTrcPrio1L2,
                       "ryKOVVarAccessData::extractAddressString() variable %s: m_nArrayLength was set to %d",
                       RYKOVVAR_QS(m_varName), static_cast<int>(m_nArrayLength));
        // The cut positions are those of the name; upper-casing may change a
        // text's length, so cut the upper-cased text of the name's prefix.
        copy = (lastColon >= 0 ? m_varName.left(lastColon) : m_varName.left(lastOpen)).toUpper();
    } else if (nOpen > 0 || nClose > 0) {
        return RyKovVarSvcResult::Malformed;
    }

    int area = AREA_NONE;
    QString offsetPart;
    bool candidate = true;
    if (dbByteWordExpression().match(copy).hasMatch() || dbBitExpression().match(copy).hasMatch()) {
        bool ok = false;
        const int dbNumber = digitsExpression().match(copy).captured(0).toInt(&ok, 10);
        if (ok) {
            m_nDBNumber = dbNumber;
            area = AREA_DB;
            // Skips the dot and the "DB" behind it: "DB12.DBW4" has its dot at 4, so the text from
            // 7 on is "W4".
            offsetPart = copy.mid(copy.indexOf(QLatin1Char('.')) + 3);
        } else {
            // The block number does not fit an int; the name then counts as no absolute address
            // and the method still returns 0.
            candidate = false;
        }
    } else if (!copy.isEmpty()) {
        // Two letters each select the input and the output area. Only the first character is
        // tested, so a symbolic name may get this far too.
        switch (copy.at(0).unicode()) {
        case 'I':
        case 'E':
            area = AREA_I;
            break;
        case 'M':
            area = AREA_M;
            break;
        case 'Q':
        case 'A':
            area = AREA_Q;
            break;
        default:
            candidate = false;
            break;
        }
        offsetPart = copy.mid(1);
    } else {
        candidate = false;
    }

    if (candidate) {
        const int r = parseOffsetPart(offsetPart);
        // A symbol such as "Motor.Speed" is taken for area M, fails on the offset "OTOR" and
        // leaves with -1, whereas a symbol with another first letter returns 0. Either way
        // m_bAbsoluteAddress is false.
        if (r != 0)
            return r;

        m_bExtracted = true;
        m_Type = area;
        m_lidAddress.words[W_AREA_LID] = (area == AREA_DB) ? kLidDBAbsolute : kLidAreaAbsolute;
        m_lidAddress.words[W_ACCESS] = kLidAbsoluteAccess;
        m_lidAddress.words[W_OFFSET] = static_cast<quint32>(m_nOffset);
        // Still the size of one element, because m_nSizeInBits is widened only further down; the
        // array step multiplies this word itself.
        m_lidAddress.words[W_SIZE] = static_cast<quint32>(getSizeInBytes());
        m_lidAddress.words[W_BIT] = static_cast<quint32>(m_nBit);
        m_bAbsoluteAddress = true;
        m_lidAddress.words[LIDW_COUNT] = (m_nBit >= 0) ? 5 : 4;
        if (isArray()) {
            // The width of the whole array must stay a positive int (and the
            // byte count with it); a longer array is no usable address.
            const qint64 bits = static_cast<qint64>(m_nSizeInBits) * m_nArrayLength;
            // The product is formed in 64 bits so that it can be compared at all. With double
            // words, 67108863 elements give 2147483616 bits and pass; one more gives 2147483648
            // and is refused.
            if (bits > INT_MAX) {
                m_bExtracted = false;
                m_bAbsoluteAddress = false;
                m_Type = AREA_NONE;
                m_nDBNumber = -1;
                m_nArrayLength = -1;
                m_nSizeInBits = 0;
                m_lidAddress.words[LIDW_COUNT] = 0;
                RYKOVVAR_TRACE(
                    kTrcErrorL2,
                    "ryKOVVarAccessData::extractAddressString() variable %s: array too long for an address",
                    RYKOVVAR_QS(m_varName));
                return RyKovVarSvcResult::Malformed;
            }
            // "DB1.DBW10[5]" goes from 16 to 80 bits here, and its size word from 2 to 10 bytes.
            m_nSizeInBits = static_cast<qint32>(bits);
            m_lidAddress.words[W_SIZE] *= static_cast<quint32>(m_nArrayLength);
        }
    }

    // Reached with m_bAbsoluteAddress false by names that are no address. For "DATA.X[5]" this
    // discards the length 5 read from the brackets, so no array length is left over for the
    // symbolic way.
    if (!m_bAbsoluteAddress || m_lidAddress.words[W_OFFSET] == kNoWord ||
        m_lidAddress.words[W_SIZE] == kNoWord || m_lidAddress.words[LIDW_COUNT] == 0) {
        m_Type = AREA_NONE;
        m_nDBNumber = -1;
        m_nArrayLength = -1;
        m_bAbsoluteAddress = false;
    }

    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "ryKOVVarAccessData::extractAddressString() variable %s: set to: m_nArrayLength %d, "
                   "m_bAbsoluteAddress %d, m_bExtracted %d, m_Type %d, m_AddressState %d, isArray %d",
                   RYKOVVAR_QS(m_varName), static_cast<int>(m_nArrayLength),
                   static_cast<int>(m_bAbsoluteAddress), static_cast<int>(m_bExtracted),
                   static_cast<int>(m_Type), static_cast<int>(m_AddressState), static_cast<int>(isArray()));
    return 0;
}

int ryKOVVarAccessData::parseOffsetPart(QString offsetPart)
{
    // Cleared first and not set again here: only extractAddressString() sets it, after the record
    // words are written.
    m_bAbsoluteAddress = false;
    QString part = offsetPart;
    int dot = part.indexOf(QLatin1Char('.'));
    // In front of a bit address the "B" says nothing about the width: "BX4.0" becomes "X4.0" and
    // "B4.0" becomes "4.0". The dot moves by one place and has to be searched again.
    if (part.startsWith(QLatin1Char('B')) && dot >= 1) {
        part = part.mid(1);
        dot = part.indexOf(QLatin1Char('.'));
    }

    bool okOffset = false;
    // Starts true because the forms without a bit do not parse one; the offset has to be proved in
    // every form.
    bool okBit = true;
    int width = 0;
    int offset = 0;
    int bit = -1;
    // An empty part, from a name like "M", gives a null character, goes to the form without letter
    // and dot, and fails there in toInt().
    const QChar first = part.isEmpty() ? QChar() : part.at(0);
    if (first == QLatin1Char('X')) {
        if (dot < 0)
            return -1;
        width = 1;
        offset = part.mid(1, dot - 1).toInt(&okOffset, 10);
        bit = part.mid(dot + 1).toInt(&okBit, 10);
    } else if (first == QLatin1Char('B') || first == QLatin1Char('W') || first == QLatin1Char('D')) {
        width = (first == QLatin1Char('B')) ? 8 : (first == QLatin1Char('W')) ? 16 : 32;
        // The whole rest must be a number, so a bit behind a word or double word, as in "W4.2", is
        // refused.
        offset = part.mid(1).toInt(&okOffset, 10);
    } else if (dot < 0) {
        // Neither letter nor dot means a byte: "M5" is 8 bits at offset 5.
        width = 8;
        offset = part.toInt(&okOffset, 10);
    } else {
        // A dot without a letter means a bit: "M5.3" is bit 3 of byte 5.
        width = 1;
        offset = part.left(dot).toInt(&okOffset, 10);
        bit = part.mid(dot + 1).toInt(&okBit, 10);
    }

    // A negative offset or a bit outside the byte is no address: the record
    // would carry 0xFFFFFFFF-like words that the library takes at face value.
    const bool inRange = offset >= 0 && (width != 1 || (bit >= 0 && bit <= 7));
    if (okOffset && okBit && inRange) {
        m_nSizeInBits = width;
        m_nOffset = offset;
        m_nBit = bit;
        m_bExtracted = true;
        return 0;
    }

    m_nSizeInBits = 0;
    // The offset is 0 after a failure, not the -1 of reset(), so validity has to be read from
    // m_bExtracted.
    m_nOffset = 0;
    m_nBit = -1;
    m_bExtracted = false;
    return -1;
}

// ---------------------------------------------------------------------------
// Symbolic path and take-over

int ryKOVVarAccessData::buildSymbolicPath()
{
    // Relies on extractAddressString() having run before, since that sets the flag.
    if (m_bAbsoluteAddress)
        return RyKovVarSvcResult::Generic;
    const int dot = m_varName.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return RyKovVarSvcResult::ArrayNotSupported;

    // Only the first dot separates block and member; later ones stay in the member. "Motor.Speed"
    // gives "ASRoot.PLCProgram.Motor:ValueActual.Speed".
    QString block = m_varName.left(dot);
    QString member = m_varName.mid(dot + 1);
    if (m_varName.startsWith(QLatin1Char('"'))) {
        // A quoted block name may itself contain dots, so the split is at the closing quote
        // followed by a dot: "My.Block".Speed gives block My.Block and member Speed, without the
        // quotes.
        const int close = m_varName.indexOf(QLatin1String("\"."));
        if (close < 1)
            return RyKovVarSvcResult::BadArgument;
        block = m_varName.mid(1, close - 1);
        member = m_varName.mid(close + 2);
    }

    const QByteArray path = QByteArrayLiteral("ASRoot.PLCProgram.") + block.toUtf8() +
                            QByteArrayLiteral(":ValueActual.") + member.toUtf8();
    // The length is that of the UTF-8 bytes, so a character outside ASCII counts more than once.
    m_symbolicPath = KOV::String(path.constData(), static_cast<uint32_t>(path.size()));
    return 0;
}

int ryKOVVarAccessData::setSymbolic(quint32 targetType, qint32 arrayLength)
{
    // Set even when the checks below fail: the state tells which way was taken, m_bExtracted
    // whether it succeeded.
    m_AddressState = ADDRSTATE_SYMBOLIC;
    // The record and the path must be in place before this call. An object id and at least two
    // LIDs other than 0 are required.
    if (m_lidAddress.words[LIDW_RID] == 0 || m_lidAddress.words[LIDW_FIRST] == 0 ||
        m_lidAddress.words[LIDW_FIRST + 1] == 0 || m_symbolicPath.length() <= kMinSymbolicPathLength) {
        m_bExtracted = false;
        return -1;
    }
    m_bExtracted = true;
    m_targetType = targetType;
    m_nArrayLength = arrayLength;
    // Soft data type and K4 string length are no arguments; they show here only if their setters
    // were called before.
    RYKOVVAR_TRACE(kTrcPrio1L2,
                   "ryKOVVarAccessData::ryKOVVarAccessData::setSymbolic(): variable %s: m_nArrayLength=%d, "
                   "m_targetType=%d, m_targetK4StrLen=%d, m_TargetSoftDataType=0x%x/%d",
                   RYKOVVAR_QS(m_varName), static_cast<int>(m_nArrayLength), static_cast<int>(m_targetType),
                   static_cast<int>(m_targetK4StrLen), static_cast<unsigned int>(m_TargetSoftDataType),
                   static_cast<int>(m_TargetSoftDataType));
    return 0;
}

int ryKOVVarAccessData::setCachedAddress(const ryKOVVarCacheEntry* pEntry)
{
    // Null leaves the object as it is, m_bExtracted included, and still returns 0.
    if (pEntry == nullptr)
        return 0;
    return setCachedAddress(pEntry->pAddress, pEntry->fields());
}

int ryKOVVarAccessData::setCachedAddress(const KOV::_LIDAddress* pAddress, const ryKOVVarCachedFields& fields)
{
    // Has to come first, because the conversion below reads offset, size and bit from these words.
    if (pAddress != nullptr)
        m_lidAddress = *pAddress;

    ryKOVVarBatchFields taken;
    // For the cached record of "DB1.DBW10[5]" the size word 10 and the bit word 0xFFFFFFFF give 80
    // bits again, the width the parser had set.
    cachedToBatchFields(m_lidAddress.words, fields, taken);
    // A symbolic entry leaves offset, bit, width and the absolute flag of this object untouched.
    if (taken.absolute) {
        m_nOffset = taken.offset;
        m_bAbsoluteAddress = true;
        m_nBit = taken.bit;
        m_nSizeInBits = taken.sizeInBits;
    }
    // The fields from here on are taken from every entry. m_Type, m_nDBNumber and m_AddressState
    // are not restored by a take-over.
    m_bExtracted = true;
    m_nArrayLength = taken.arrayLength;
    m_targetType = taken.targetType;
    m_TargetSoftDataType = taken.softDataType;
    m_targetK4StrLen = taken.k4StrLen;

    // The flag may have been set before a symbolic entry was taken over; the trace is to show what
    // the object now holds.
    taken.absolute = m_bAbsoluteAddress;
    traceCachedTakeOver(m_varName, taken);
    return 0;
}

void ryKOVVarAccessData::traceCachedTakeOver(const QString& name, const ryKOVVarBatchFields& taken)
{
    RYKOVVAR_TRACE(
        kTrcPrio1L2,
        "ryKOVVarAccessData::setCachedAddress(): variable %s: m_bAbsoluteAddress=%d, addressState=%d, "
        "m_nArrayLength=%d, m_targetType=0x%x, m_targetK4StrLen=%d, m_TargetSoftDataType=0x%x/%d",
        RYKOVVAR_QS(name), static_cast<int>(taken.absolute), static_cast<int>(taken.addressState),
        static_cast<int>(taken.arrayLength), static_cast<unsigned int>(taken.targetType),
        static_cast<int>(taken.k4StrLen), static_cast<unsigned int>(taken.softDataType),
        static_cast<int>(taken.softDataType));
}

void ryKOVVarAccessData::getBatchFields(ryKOVVarBatchFields& out) const
{
    out.targetType = m_targetType;
    out.softDataType = m_TargetSoftDataType;
    out.k4StrLen = m_targetK4StrLen;
    out.arrayLength = m_nArrayLength;
    out.sizeInBits = m_nSizeInBits;
    out.offset = m_nOffset;
    out.bit = m_nBit;
    // m_AddressState is not passed on, and setBatchFields() does not set it.
    out.addressState = 0;
    out.absolute = m_bAbsoluteAddress;
    out.extracted = m_bExtracted;
}

void ryKOVVarAccessData::setBatchFields(const ryKOVVarBatchFields& in)
{
    // Name, address record, area code and block number are not among the batch fields, so an
    // object rebuilt this way must get those it needs separately.
    m_targetType = in.targetType;
    m_TargetSoftDataType = in.softDataType;
    m_targetK4StrLen = in.k4StrLen;
    m_nArrayLength = in.arrayLength;
    m_nSizeInBits = in.sizeInBits;
    m_nOffset = in.offset;
    m_nBit = in.bit;
    m_bAbsoluteAddress = in.absolute;
    m_bExtracted = in.extracted;
}

int ryKOVVarAccessData::setAbsoluteFromAddressBlock()
{
    // Points into the object's own record. Every check comes before the first assignment, so that
    // a refusal leaves the object unchanged.
    const quint32* w = m_lidAddress.words;
    const quint32 rid = w[LIDW_RID];
    const quint32 count = w[LIDW_COUNT];

    qint32 area = AREA_NONE;
    quint32 areaLid = kLidAreaAbsolute;
    switch (rid) {
    case kRidMArea:
        area = AREA_M;
        break;
    case kRidIArea:
        area = AREA_I;
        break;
    case kRidQArea:
        area = AREA_Q;
        break;
    // Counters and timers keep AREA_NONE but go on to the checks below with the LID of the fixed
    // areas.
    case kRidCounters:
    case kRidTimers:
        break;
    // These two ids must be caught before the default, which would take them for data blocks.
    case 0:
    case RID_UNRESOLVED:
        return -1;
    default:
        // Any other object that carries absolute LIDs can only be a data block.
        area = AREA_DB;
        areaLid = kLidDBAbsolute;
        break;
    }

    // The offset is limited because it is stored in a qint32, where a larger word would turn
    // negative.
    if ((count != 4 && count != 5) || w[W_AREA_LID] != areaLid || w[W_ACCESS] != kLidAbsoluteAccess ||
        w[W_OFFSET] > static_cast<quint32>(INT_MAX))
        return -1;
    // Only widths a single absolute address has: the reads and writes of an
    // absolute address know bits, bytes, words and double words, nothing else.
    const quint32 bytes = w[W_SIZE];
    qint32 bit = -1;
    qint32 width = 0;
    if (count == 5) {
        // Object id 0x52 with the LIDs 0xE98, 3, 5, 1, 3 passes and gives area M, offset 5, bit 3
        // and width 1, the same as the name "M5.3".
        if (bytes != 1 || w[W_BIT] > 7)
            return -1;
        bit = static_cast<qint32>(w[W_BIT]);
        width = 1;
    } else {
        if (bytes != 1 && bytes != 2 && bytes != 4)
            return -1;
        width = static_cast<qint32>(bytes * 8);
    }

    // m_nDBNumber is not set here, not even for a data block; the object id stays in the record.
    m_Type = area;
    m_nOffset = static_cast<qint32>(w[W_OFFSET]);
    m_nBit = bit;
    m_nSizeInBits = width;
    m_nArrayLength = -1;
    // The parser writes -1 into the bit word of an address without bit; the
    // cache tells a bit address by that word.
    if (count == 4)
        m_lidAddress.words[W_BIT] = kNoWord;
    m_bAbsoluteAddress = true;
    m_bExtracted = true;

    RYKOVVAR_TRACE(
        kTrcPrio1L2,
        "ryKOVVarAccessData::setAbsoluteFromAddressBlock(): variable %s taken as absolute address: "
        "rid=0x%x, m_Type=%d, m_nOffset=%d, m_nBit=%d, m_nSizeInBits=%d",
        RYKOVVAR_QS(m_varName), static_cast<unsigned int>(rid), static_cast<int>(m_Type),
        static_cast<int>(m_nOffset), static_cast<int>(m_nBit), static_cast<int>(m_nSizeInBits));
    return 0;
}
