// Address data of one PLC variable, the two plain records that carry
// addresses to the communication library, and the tests of a library result.
//
// A ryKOVVarAccessData is created by a command object for every variable it
// handles, named with setVarName() and then completed by the address analysis
// of ryKovVarFunctions: either the absolute-address parser below fills the
// library address itself (data blocks, flag, input and output areas), or the
// PLC resolves the name as a symbol. The object takes no lock: one request
// uses it at a time (a running subscription's items are read by the callback
// service while the subscription database's map mutex is held).
#pragma once

#include <QString>
#include <QtGlobal>

#include "kov.h"

struct ryKOVVarCacheEntry;

// What the connect-id cache keeps of a resolved address besides its record.
struct ryKOVVarCachedFields
{
    quint32 targetType = 0;
    quint32 softDataType = 0;
    qint32 k4StrLen = 0;
    qint32 arrayLength = 0;
    qint32 addressState = 0; // 0 when stored; nothing changes it
    bool absolute = false;   // the address data was an absolute address
};

// What a batch keeps of one item's resolved address data besides its library
// record (rykovvarbatch.h): every field that the reads, writes, conversions and
// traces of a batch item use.
struct ryKOVVarBatchFields
{
    quint32 targetType = 0;
    quint32 softDataType = 0;
    qint32 k4StrLen = -1;
    qint32 arrayLength = -1;
    qint32 sizeInBits = 0;
    qint32 offset = -1;
    qint32 bit = -1;
    qint32 addressState = 0; // the cache entry's state, for the take-over's trace
    bool absolute = false;
    bool extracted = false;
};

// A library result is a signed 64-bit number; bit 63 set means failure.
inline bool kovSucceeded(qint64 result)
{
    return (static_cast<quint64>(result) & (Q_UINT64_C(1) << 63)) == 0;
}
inline bool kovFailed(qint64 result)
{
    return !kovSucceeded(result);
}

// Maximum number of LIDs of one library address.
constexpr quint32 RYKOVVAR_MAX_LIDS = 32;

// Request item of the session's explore operation: the RID word and the LIDs
// select what is explored, the value carries the selector's argument. The
// library's record gives the layout; this one adds no member, so arrays of it
// can be handed to the library.
struct ryKovVarExploreItem : public KOV::ExploreItem
{
    ryKovVarExploreItem();
    ~ryKovVarExploreItem();
    ryKovVarExploreItem(const ryKovVarExploreItem&) = delete;
    ryKovVarExploreItem& operator=(const ryKovVarExploreItem&) = delete;
};
static_assert(sizeof(ryKovVarExploreItem) == sizeof(KOV::ExploreItem), "explore items are passed as arrays");

// Per-item record of the batch reads and writes and of the single-variable
// calls: address in (m_oid, m_lidCount, m_lids, m_trailing), value in or out
// (m_value), per-item library result out (m_result).
struct ryKovVarMultiItem : public KOV::MultiItem
{
    ryKovVarMultiItem();
    ~ryKovVarMultiItem();
    ryKovVarMultiItem(const ryKovVarMultiItem&) = delete;
    ryKovVarMultiItem& operator=(const ryKovVarMultiItem&) = delete;
};
static_assert(sizeof(ryKovVarMultiItem) == sizeof(KOV::MultiItem), "multi items are passed as arrays");

class ryKOVVarAccessData
{
public:
    // Area codes of m_Type (rows of the block/area table of the analysis).
    enum AreaCode
    {
        AREA_NONE = -1,
        AREA_DB = 1,
        AREA_M = 7,
        AREA_I = 8,
        AREA_Q = 9
    };
    // Values of m_AddressState.
    enum AddressState
    {
        ADDRSTATE_NONE = -1,
        ADDRSTATE_PARSED = 1,
        ADDRSTATE_SYMBOLIC = 2
    };
    // Words of m_lidAddress.
    enum LidWord
    {
        LIDW_RID = 0,
        LIDW_COUNT = 1,
        LIDW_FIRST = 2,
        LIDW_TRAILING = 34,
        LIDW_WORDS = 35
    };
    static constexpr quint32 RID_UNRESOLVED = 0xFFFFFFFFu;

    ryKOVVarAccessData();
    // A new object named at once: the same as the default constructor
    // followed by setVarName, without resetting twice.
    explicit ryKOVVarAccessData(const QString& name);
    ryKOVVarAccessData(const ryKOVVarAccessData& other);
    ryKOVVarAccessData& operator=(const ryKOVVarAccessData& other);
    virtual ~ryKOVVarAccessData();

    // Every field back to its start value.
    void reset();
    // reset(), then the name. Returns 0.
    int setVarName(QString name);

    QString* getVarName() { return &m_varName; }
    const QString* getVarName() const { return &m_varName; }
    qint32 getType() const { return m_Type; }
    qint32 getDBNumber() const { return m_nDBNumber; }
    qint32 getOffset() const { return m_nOffset; }
    qint32 getBit() const { return m_nBit; }
    qint32 getSizeInBits() const { return m_nSizeInBits; }
    // Below 8 bits: 1 when the width is above 0, else 0; otherwise bits / 8.
    qint32 getSizeInBytes() const;
    bool isAbsoluteAddress() const { return m_bAbsoluteAddress; }
    bool isExtracted() const { return m_bExtracted; }
    // Extracted, array length of at least 2 and not a WSTRING (0x10000003).
    bool isArray() const;
    // -1 unless isArray(); else the array length.
    qint32 getArrayLength() const;
    // "szl" (case-sensitive) first occurs at index 0 or 1 of the name.
    bool isSzlVariable() const;
    qint32 getAddressState() const { return m_AddressState; }

    KOV::_LIDAddress* getAddressBlock() { return &m_lidAddress; }
    const KOV::_LIDAddress* getAddressBlock() const { return &m_lidAddress; }
    // Copies all 35 words. Returns 0.
    int setAddressBlock(const KOV::_LIDAddress* pAddress);
    // Copies object id, LID count, LIDs and trailing word into the item and
    // clears its per-item result; a count above 32 is first set to 0 here.
    // Returns the LID count copied.
    int fillLIDAddress(ryKovVarMultiItem& item);

    int getValue(KOV::Value& value) const;
    // The value in place, for readers that need no copy of their own.
    const KOV::Value& value() const { return m_varValue; }
    int setValue(KOV::Value value);
    int getItemResult(qint64& result) const;
    int setItemResult(qint64 result);

    KOV::String* getSymbolicPath() { return &m_symbolicPath; }
    const KOV::String* getSymbolicPath() const { return &m_symbolicPath; }
    quint32 getTargetType() const { return m_targetType; }
    quint32 getTargetSoftDataType() const { return m_TargetSoftDataType; }
    void setTargetSoftDataType(quint32 softDataType) { m_TargetSoftDataType = softDataType; }
    qint32 getTargetK4StrLen() const { return m_targetK4StrLen; }
    void setTargetK4StrLen(qint32 len) { m_targetK4StrLen = len; }
    qint32 getItemTag() const { return m_itemTag; }
    int setItemTag(qint32 tag)
    {
        m_itemTag = tag;
        return 0;
    }

    // Absolute-address parser. 0 when the name was parsed as absolute address
    // or is none; 0x80000121 for malformed brackets or dots (or an array whose
    // width does not fit); -1 for an invalid offset part.
    int extractAddressString();
    // Width letter, byte offset and bit of an absolute address. 0 or -1.
    int parseOffsetPart(QString offsetPart);
    // "ASRoot.PLCProgram.<block>:ValueActual.<member>". 0; 0x800007FF for an
    // absolute address; 0x80000021 without "."; 0x8000000E for an unclosed
    // quoted block name.
    int buildSymbolicPath();
    // Takes over a symbol resolved by the PLC. 0, or -1 when the address
    // record or the symbolic path is incomplete (then not extracted).
    int setSymbolic(quint32 targetType, qint32 arrayLength);
    // Takes a connect-id cache entry over. Returns 0.
    int setCachedAddress(const ryKOVVarCacheEntry* pEntry);
    // The same for an entry in the form the cache stores it; a null record
    // leaves m_lidAddress as it is. Returns 0.
    int setCachedAddress(const KOV::_LIDAddress* pAddress, const ryKOVVarCachedFields& fields);
    // What setCachedAddress makes of a fresh address data's fields, from the
    // entry's record words (at least 7) and fields: the batch items' take-over
    // of a cached address, without address data.
    static void cachedToBatchFields(const quint32* words, const ryKOVVarCachedFields& fields,
                                    ryKOVVarBatchFields& out)
    {
        // A fresh address data, as a batch item starts; only an entry marked
        // absolute restores offset, bit and width.
        out = ryKOVVarBatchFields();
        if (fields.absolute) {
            const quint32 bit = words[LIDW_FIRST + 4];
            out.offset = static_cast<qint32>(words[LIDW_FIRST + 2]);
            out.absolute = true;
            out.bit = static_cast<qint32>(bit);
            if (bit == 0xFFFFFFFFu) {
                const qint64 bits = 8 * static_cast<qint64>(words[LIDW_FIRST + 3]);
                out.sizeInBits = bits > 0x7FFFFFFF ? 0 : static_cast<qint32>(bits);
            } else {
                // A bit address spans one bit per element, as the parser sizes
                // it: a bit array as many bits as it has elements.
                out.sizeInBits = fields.arrayLength >= 2 ? fields.arrayLength : 1;
            }
        }
        out.extracted = true;
        out.arrayLength = fields.arrayLength;
        out.targetType = fields.targetType;
        out.softDataType = fields.softDataType;
        out.k4StrLen = fields.k4StrLen;
        out.addressState = fields.addressState;
    }
    // The take-over's trace for a variable named <name> with the fields taken.
    static void traceCachedTakeOver(const QString& name, const ryKOVVarBatchFields& taken);
    // The fields a batch item keeps of this data, and back: address data
    // rebuilt for a batch item's conversion or special read. Neither traces.
    void getBatchFields(ryKOVVarBatchFields& out) const;
    void setBatchFields(const ryKOVVarBatchFields& in);
    // Takes the address record over as an absolute address when it has the
    // shape of one: LID count 4 or 5, {0x9F6 on a data block | 0xE98 on the
    // flag, input or output area, the counters or the timers, 3, offset,
    // bytes [, bit]} with 1, 2 or 4 bytes, or 1 byte and a bit 0..7. Area
    // code, offset, bit and width are then those the parser gives the same
    // address (area code -1 for counters and timers, which have no letter),
    // and the data is extracted. 0 when taken over; -1 and nothing changed
    // otherwise.
    int setAbsoluteFromAddressBlock();

private:
    friend class ryKovVarFunctions;

    void copyFrom(const ryKOVVarAccessData& other);

    qint32 m_Type;
    qint32 m_nDBNumber;
    QString m_varName;
    KOV::String m_symbolicPath;
    KOV::Value m_varValue;
    qint64 m_itemResult;
    KOV::_LIDAddress m_lidAddress;
    qint32 m_nOffset;
    qint32 m_nBit;
    qint32 m_nSizeInBits;
    qint32 m_nArrayLength;
    qint32 m_AddressState;
    bool m_bExtracted;
    bool m_bAbsoluteAddress;
    quint32 m_targetType;
    quint32 m_TargetSoftDataType;
    qint32 m_targetK4StrLen;
    qint32 m_itemTag;
};
