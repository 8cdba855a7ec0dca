// The lean road of the batch reads and writes: names, the reused per-request
// arrays and their pool, the reply writer and the values in their stream form.
#include "rykovvarbatch.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QMutex>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <new>

#include "rykovvarlockers.h"
#include "rykovvarstreamers.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarbatch");

namespace {

// --- names ----------------------------------------------------------------------

// Two 64-bit halves of a 128-bit product folded into one: each step mixes
// every bit of both inputs into the result.
inline quint64 mum(quint64 a, quint64 b)
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<quint64>(r) ^ static_cast<quint64>(r >> 64);
}

struct HashKeys
{
    quint64 a;
    quint64 b;
    quint64 c;
};

// Derived from Qt's per-process seed, so that names chosen to collide in one
// process do not collide in another.
const HashKeys& hashKeys()
{
    static const HashKeys keys = [] {
        const quint64 seed = static_cast<quint64>(QHashSeed::globalSeed());
        return HashKeys{seed ^ Q_UINT64_C(0xa0761d6478bd642f),
                        mum(seed ^ Q_UINT64_C(0xe7037ed1a0b428db), Q_UINT64_C(0x8ebc6af09c88c6e3)),
                        Q_UINT64_C(0x589965cc75374cc3) ^ (seed >> 7)};
    }();
    return keys;
}

// --- the pool -------------------------------------------------------------------

class BatchPool
{
public:
    ~BatchPool()
    {
        for (ryKovVarBatch* b : m_idle)
            delete b;
    }

    // The most recently given back idle batch, or a new one.
    ryKovVarBatch* take()
    {
        {
            RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKovVarBatchLease::ryKovVarBatchLease"));
            if (!m_idle.empty()) {
                ryKovVarBatch* b = m_idle.back();
                m_idle.pop_back();
                return b;
            }
        }
        return new (std::nothrow) ryKovVarBatch;
    }

    void give(ryKovVarBatch* b)
    {
        b->release();
        bool keep = false;
        {
            RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKovVarBatchLease::~ryKovVarBatchLease"));
            const bool large = b->capacity() > kPoolLargeItems;
            int largeIdle = 0;
            for (const ryKovVarBatch* idle : m_idle)
                largeIdle += idle->capacity() > kPoolLargeItems ? 1 : 0;
            if (static_cast<int>(m_idle.size()) < kPoolIdle && (!large || largeIdle < kPoolLargeIdle) &&
                b->capacity() <= kPoolKeptItems) {
                // The most recently used at the back: the next lease finds its
                // arrays warm.
                m_idle.push_back(b);
                keep = true;
            }
        }
        if (!keep)
            delete b;
    }

    int idleCount()
    {
        RyKovVarQMutexLocker locker(&m_mutex, QStringLiteral("ryKovVarBatchLease::idleCount"));
        return static_cast<int>(m_idle.size());
    }

private:
    QMutex m_mutex;
    std::vector<ryKovVarBatch*> m_idle;
};

BatchPool& batchPool()
{
    static BatchPool pool;
    return pool;
}

// --- values -----------------------------------------------------------------------

// Type numbers of QVariant's stream form in version 12.
enum StreamType : quint32
{
    ST_BOOL = 1,
    ST_INT = 2,
    ST_UINT = 3,
    ST_LONGLONG = 4,
    ST_ULONGLONG = 5,
    ST_DOUBLE = 6,
    ST_STRING = 10,
    ST_BYTEARRAY = 12,
    ST_DATETIME = 16,
    ST_LONG = 129,
    ST_SHORT = 130,
    ST_ULONG = 132,
    ST_USHORT = 133,
    ST_FLOAT = 135
};

inline void header(ryKovVarReplyWriter& out, quint32 type)
{
    char* p = out.room(5);
    qToBigEndian(type, p);
    p[4] = 0; // not null
    out.advance(5);
}

template <class T> bool readAs(const KOV::Value& v, T& out)
{
    out = T();
    return v.get_value(out, false) >= 0;
}

template <class Bits> bool bitsOf(const KOV::Value& v, quint64& n)
{
    Bits bits;
    if (v.get_value(bits, false) < 0)
        return false;
    n = static_cast<quint64>(bits.bits());
    return true;
}

// A plain decimal text: an optional minus and 1 to 18 digits, nothing else.
// Qt's toLongLong takes every such text, and to the same number.
bool plainDecimal(const uchar* be, quint32 units, qint64& n, bool& negative)
{
    quint32 i = 0;
    negative = units > 0 && qFromBigEndian<quint16>(be) == '-';
    if (negative)
        i = 1;
    if (units - i < 1 || units - i > 18)
        return false;
    qint64 v = 0;
    for (; i < units; ++i) {
        const quint16 c = qFromBigEndian<quint16>(be + 2 * i);
        if (c < '0' || c > '9')
            return false;
        v = 10 * v + (c - '0');
    }
    n = negative ? -v : v;
    return true;
}

template <class T> bool inRange(qint64 n)
{
    static_assert(sizeof(T) <= 4, "64-bit targets take every number");
    return n >= static_cast<qint64>(std::numeric_limits<T>::min()) &&
           n <= static_cast<qint64>(std::numeric_limits<T>::max());
}

// <out> becomes a blob of the n bytes at <b>. A library record's value that
// is a blob of that length already (a pooled batch that wrote or read the same
// words before) takes the bytes in place; only another value is replaced by a
// new blob, which costs an allocation.
void setBlob(KOV::Value& out, const uchar* b, quint32 n)
{
    if (out.complete_vt() == KOV::vt_Blob && out.get_element_count() == n) {
        if (void* to = out.get_data_ptr(0)) {
            uchar* bytes = static_cast<uchar*>(to);
            for (quint32 i = 0; i < n; ++i)
                bytes[i] = b[i];
            return;
        }
    }
    out.set_value(KOV::Blob(b, n, nullptr), true);
}

// Bytes of an absolute address, most significant first, as a blob.
void setBigEndian(KOV::Value& out, quint32 v, int bytes)
{
    uchar b[4];
    for (int i = 0; i < bytes; ++i)
        b[i] = static_cast<uchar>(v >> (8 * (bytes - 1 - i)));
    setBlob(out, b, static_cast<quint32>(bytes));
}

template <class Bits, class T> void setBits(KOV::Value& out, quint64 n)
{
    Bits bits;
    bits.set_value(static_cast<T>(n), 0, nullptr);
    out.set_value(bits, false);
}

} // namespace

// ---------------------------------------------------------------------------
// Names

// Four code units at a time, the first in the high bits, and the last one to
// three likewise: read straight from the big-endian wire bytes, or put
// together from a QString's units, they make the same words.
quint32 ryKovVarNameHash(const uchar* be, quint32 units)
{
    const HashKeys& k = hashKeys();
    quint64 h = k.a ^ units;
    quint32 i = 0;
    for (; i + 4 <= units; i += 4)
        h = mum(qFromBigEndian<quint64>(be + 2 * i) ^ k.a, h ^ k.b);
    if (i < units) {
        // One to three units, the first in the highest bits of the word.
        const uchar* p = be + 2 * i;
        quint64 w = 0;
        switch (units - i) {
        case 1:
            w = qFromBigEndian<quint16>(p);
            break;
        case 2:
            w = qFromBigEndian<quint32>(p);
            break;
        default:
            w = (static_cast<quint64>(qFromBigEndian<quint32>(p)) << 16) | qFromBigEndian<quint16>(p + 4);
            break;
        }
        h = mum(w ^ k.c, h ^ k.b);
    }
    return static_cast<quint32>(mum(h ^ k.c, k.b ^ units));
}

quint32 ryKovVarNameHash(const QString& name)
{
    const HashKeys& k = hashKeys();
    const ushort* u = name.utf16();
    const quint32 units = static_cast<quint32>(name.size());
    quint64 h = k.a ^ units;
    quint32 i = 0;
    for (; i + 4 <= units; i += 4) {
        const quint64 w = (static_cast<quint64>(u[i]) << 48) | (static_cast<quint64>(u[i + 1]) << 32) |
                          (static_cast<quint64>(u[i + 2]) << 16) | u[i + 3];
        h = mum(w ^ k.a, h ^ k.b);
    }
    if (i < units) {
        quint64 w = 0;
        for (; i < units; ++i)
            w = (w << 16) | u[i];
        h = mum(w ^ k.c, h ^ k.b);
    }
    return static_cast<quint32>(mum(h ^ k.c, k.b ^ units));
}

bool ryKovVarNameEquals(const uchar* be, quint32 units, const QString& name)
{
    if (static_cast<qsizetype>(units) != name.size())
        return false;
    const ushort* u = name.utf16();
    for (quint32 i = 0; i < units; ++i)
        if (qFromBigEndian<quint16>(be + 2 * i) != u[i])
            return false;
    return true;
}

QString ryKovVarNameString(const uchar* be, quint32 units)
{
    if (be == nullptr || units == 0)
        return QString();
    QString s(static_cast<qsizetype>(units), Qt::Uninitialized);
    qFromBigEndian<char16_t>(be, static_cast<qsizetype>(units), s.data());
    return s;
}

bool ryKovVarNameIsSzl(const uchar* be, quint32 units)
{
    auto szlAt = [be, units](quint32 at) {
        return at + 3 <= units && qFromBigEndian<quint16>(be + 2 * at) == 's' &&
               qFromBigEndian<quint16>(be + 2 * at + 2) == 'z' &&
               qFromBigEndian<quint16>(be + 2 * at + 4) == 'l';
    };
    return szlAt(0) || szlAt(1);
}

// ---------------------------------------------------------------------------
// Batch

ryKovVarBatch::ryKovVarBatch()
{
    m_scratchDevice.setBuffer(&m_scratch);
    m_scratchDevice.open(QIODevice::WriteOnly);
    m_scratchStream.setDevice(&m_scratchDevice);
    m_scratchStream.setVersion(RyKovVarStreamVersion);
}

ryKovVarBatch::~ryKovVarBatch()
{
    m_scratchStream.setDevice(nullptr);
    delete[] m_records;
    delete[] m_items;
}

bool ryKovVarBatch::prepare(int count, bool reset)
{
    m_count = 0;
    if (count < 0)
        return false;
    const size_t n = static_cast<size_t>(count);
    // Whole pages' worth of records and items beyond the request, so that
    // batches of about the same size reuse the arrays.
    const size_t capacity = (n + 63) & ~static_cast<size_t>(63);
    if (n > m_recordCapacity) {
        delete[] m_records;
        m_records = nullptr;
        m_recordCapacity = 0;
        m_records = new (std::nothrow) ryKovVarMultiItem[capacity];
        if (m_records == nullptr)
            return false;
        m_recordCapacity = capacity;
    }
    if (n > m_itemCapacity) {
        delete[] m_items;
        m_itemCapacity = 0;
        m_items = new (std::nothrow) ryKovVarBatchItem[capacity];
        if (m_items == nullptr)
            return false;
        m_itemCapacity = capacity;
    } else if (reset) {
        std::fill(m_items, m_items + n, ryKovVarBatchItem());
    }
    try {
        sent.clear();
        sent.reserve(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_count = count;
    return true;
}

KOV::Value& ryKovVarBatch::specialFor(int i)
{
    ryKovVarBatchItem& it = item(i);
    if (it.special < 0) {
        it.special = static_cast<qint32>(m_specials.size());
        m_specials.emplace_back();
    }
    it.valueKind = ryKovVarBatchItem::VALUE_SPECIAL;
    return m_specials[static_cast<size_t>(it.special)];
}

void ryKovVarBatch::materialize(int i, ryKOVVarAccessData& data) const
{
    const ryKovVarBatchItem& it = item(i);
    data.setVarName(it.nameString());
    data.setBatchFields(it.fields);
    const ryKovVarMultiItem& r = m_records[i];
    KOV::_LIDAddress address;
    std::memset(address.words, 0, sizeof(address.words));
    address.words[ryKOVVarAccessData::LIDW_RID] = r.m_oid;
    address.words[ryKOVVarAccessData::LIDW_COUNT] = r.m_lidCount;
    for (quint32 k = 0; k < r.m_lidCount && k < RYKOVVAR_MAX_LIDS; ++k)
        address.words[ryKOVVarAccessData::LIDW_FIRST + k] = r.m_lids[k];
    address.words[ryKOVVarAccessData::LIDW_TRAILING] = r.m_trailing;
    data.setAddressBlock(&address);
}

void ryKovVarBatch::takeResolved(int i, ryKOVVarAccessData& data)
{
    data.getBatchFields(item(i).fields);
    data.fillLIDAddress(m_records[i]);
}

QDataStream& ryKovVarBatch::scratchStream()
{
    return m_scratchStream;
}

void ryKovVarBatch::resetScratch()
{
    m_scratchDevice.seek(0);
    m_scratchStream.resetStatus();
}

void ryKovVarBatch::release()
{
    // The items hold views of the request bytes: none exists after the
    // request (the next one sets every item it uses before reading it).
    m_count = 0;
    sent.clear();
    m_specials.clear();
}

// ---------------------------------------------------------------------------
// Lease

ryKovVarBatchLease::ryKovVarBatchLease() : m_pBatch(batchPool().take()) {}

ryKovVarBatchLease::~ryKovVarBatchLease()
{
    if (m_pBatch != nullptr)
        batchPool().give(m_pBatch);
}

int ryKovVarBatchLease::idleCount()
{
    return batchPool().idleCount();
}

// ---------------------------------------------------------------------------
// Reply writer

ryKovVarReplyWriter::ryKovVarReplyWriter(QByteArray& out, qsizetype expected) : m_out(out)
{
    m_out.resize(std::max<qsizetype>(expected, 16));
    m_base = m_out.data();
    m_size = m_out.size();
}

void ryKovVarReplyWriter::grow(qsizetype n)
{
    m_out.resize(std::max(2 * m_out.size(), m_pos + n));
    m_base = m_out.data();
    m_size = m_out.size();
}

void ryKovVarReplyWriter::finish()
{
    if (!m_finished) {
        m_out.resize(m_pos);
        m_finished = true;
    }
}

// ---------------------------------------------------------------------------
// Values

void ryKovVarEncodeUShort(quint16 value, ryKovVarReplyWriter& out)
{
    char* p = out.room(7);
    qToBigEndian(static_cast<quint32>(ST_USHORT), p);
    p[4] = 0;
    qToBigEndian(value, p + 5);
    out.advance(7);
}

// The encoders of one type family each: the value read as its C++ type, then
// its stream form. A value that does not read as its type word says takes the
// documented way (false), before anything is written.

// 8- and 16-bit unsigned integers: an unsigned short in the stream.
template <class T> static inline bool encodeAsUShort(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    T n = 0;
    if (!readAs(value, n))
        return false;
    ryKovVarEncodeUShort(n, out);
    return true;
}

// 8- and 16-bit signed integers: a short in the stream.
template <class T> static inline bool encodeAsShort(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    T n = 0;
    if (!readAs(value, n))
        return false;
    header(out, ST_SHORT);
    char* p = out.room(2);
    qToBigEndian(static_cast<qint16>(n), p);
    out.advance(2);
    return true;
}

// 32- and 64-bit integers: 64 bits in the stream whatever the type (a long is
// 64 bits there); a signed number keeps its sign.
template <class T>
static inline bool encodeAs64(const KOV::Value& value, ryKovVarReplyWriter& out, quint32 streamType)
{
    T n = 0;
    if (!readAs(value, n))
        return false;
    header(out, streamType);
    out.u64(static_cast<quint64>(n));
    return true;
}

// Bitsets of 8 and 16 bits: an unsigned short.
template <class Bits> static inline bool encodeBitsAsUShort(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    quint64 n = 0;
    if (!bitsOf<Bits>(value, n))
        return false;
    ryKovVarEncodeUShort(static_cast<quint16>(n), out);
    return true;
}

// Bitsets of 32 and 64 bits: 64 bits in the stream.
template <class Bits>
static inline bool encodeBitsAs64(const KOV::Value& value, ryKovVarReplyWriter& out, quint32 streamType)
{
    quint64 n = 0;
    if (!bitsOf<Bits>(value, n))
        return false;
    header(out, streamType);
    out.u64(n);
    return true;
}

// Floating point: the stream's default precision writes a float as a double.
template <class T>
static inline bool encodeFloating(const KOV::Value& value, ryKovVarReplyWriter& out, quint32 streamType)
{
    T f = 0;
    if (!readAs(value, f))
        return false;
    const double d = f;
    quint64 bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    header(out, streamType);
    out.u64(bits);
    return true;
}

static inline bool encodeBool(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    bool b = false;
    if (!readAs(value, b))
        return false;
    header(out, ST_BOOL);
    out.u8(b ? 1 : 0);
    return true;
}

static inline bool encodeTimespan(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    KOV::Timespan t;
    if (!readAs(value, t))
        return false;
    header(out, ST_LONGLONG);
    out.u64(static_cast<quint64>(t.count()));
    return true;
}

static inline bool encodeTimestamp(const KOV::Value& value, ryKovVarReplyWriter& out, ryKovVarBatch* pBatch)
{
    KOV::Timestamp t;
    if (pBatch == nullptr || !readAs(value, t))
        return false;
    // Integer division truncates toward zero, also before 1970; the
    // date-time's stream form is Qt's own.
    const QDateTime dateTime = QDateTime::fromMSecsSinceEpoch(t.nanoseconds() / 1000000);
    pBatch->resetScratch();
    pBatch->scratchStream() << dateTime;
    header(out, ST_DATETIME);
    out.bytes(pBatch->scratchBytes(), pBatch->scratchSize());
    return true;
}

static inline bool encodeBlob(const KOV::Value& value, ryKovVarReplyWriter& out)
{
    // An empty blob becomes a null byte array, which the documented way
    // writes in its own form.
    const quint32 length = value.get_element_count();
    const void* data = value.get_data_ptr(0);
    if (length == 0 || data == nullptr)
        return false;
    header(out, ST_BYTEARRAY);
    out.u32(length);
    out.bytes(data, length);
    return true;
}

bool ryKovVarEncodeReadValue(const KOV::Value& value, ryKovVarReplyWriter& out, ryKovVarBatch* pBatch)
{
    // Only scalars whose type word is exactly their type code: arrays (one
    // element taken as its element, strings and date-times of the PLC) and
    // any word with other bits set go the documented way.
    const quint32 vt = value.complete_vt();
    if (vt > 0xFFu)
        return false;
    switch (vt) {
    case KOV::vt_Bool:
        return encodeBool(value, out);
    case KOV::vt_USInt:
        return encodeAsUShort<quint8>(value, out);
    case KOV::vt_UInt:
        return encodeAsUShort<quint16>(value, out);
    case KOV::vt_UDInt:
        return encodeAs64<quint32>(value, out, ST_ULONG);
    case KOV::vt_ULInt:
        return encodeAs64<unsigned long long>(value, out, ST_ULONGLONG);
    case KOV::vt_SInt:
        return encodeAsShort<qint8>(value, out);
    case KOV::vt_Int:
        return encodeAsShort<qint16>(value, out);
    case KOV::vt_DInt:
        return encodeAs64<qint32>(value, out, ST_LONG);
    case KOV::vt_LInt:
        return encodeAs64<long long>(value, out, ST_LONGLONG);
    case KOV::vt_Bitset8:
        return encodeBitsAsUShort<KOV::Bitset8>(value, out);
    case KOV::vt_Bitset16:
        return encodeBitsAsUShort<KOV::Bitset16>(value, out);
    case KOV::vt_Bitset32:
        return encodeBitsAs64<KOV::Bitset32>(value, out, ST_ULONG);
    case KOV::vt_Bitset64:
        return encodeBitsAs64<KOV::Bitset64>(value, out, ST_ULONGLONG);
    case KOV::vt_Real:
        return encodeFloating<float>(value, out, ST_FLOAT);
    case KOV::vt_LReal:
        return encodeFloating<double>(value, out, ST_DOUBLE);
    case KOV::vt_Timespan:
        return encodeTimespan(value, out);
    case KOV::vt_Timestamp:
        return encodeTimestamp(value, out, pBatch);
    case KOV::vt_Blob:
        return encodeBlob(value, out);
    default:
        return false;
    }
}

// What a write value is on the wire: a number (also a plain decimal text), a
// bool or bytes.
struct WireValue
{
    enum Kind
    {
        NUMBER,
        TEXT_NUMBER,
        BOOL,
        BYTES
    } kind = NUMBER;
    qint64 number = 0;
    bool negativeText = false;
    bool flag = false;
};

// A number of the stream that is exactly sizeof(T) bytes wide.
template <class T> static inline bool decodeFixedNumber(const uchar* p, quint32 n, WireValue& w)
{
    if (n != sizeof(T))
        return false;
    w.number = qFromBigEndian<T>(p);
    return true;
}

// An unsigned 64-bit number of the stream; above the largest signed one no
// target takes it.
static inline bool decodeUnsigned64(const uchar* p, quint32 n, WireValue& w)
{
    if (n != 8)
        return false;
    const quint64 u = qFromBigEndian<quint64>(p);
    if (u > static_cast<quint64>(std::numeric_limits<qint64>::max()))
        return false;
    w.number = static_cast<qint64>(u);
    return true;
}

// A string of the stream: only a plain decimal text, as a number.
static inline bool decodeTextNumber(const uchar* p, quint32 n, WireValue& w)
{
    if (n < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(p);
    if (length == 0xFFFFFFFFu || length + 4 != n || (length & 1u) != 0 ||
        !plainDecimal(p + 4, length / 2, w.number, w.negativeText))
        return false;
    w.kind = WireValue::TEXT_NUMBER;
    return true;
}

// A byte array of the stream: not null, not empty, exactly the rest.
static inline bool decodeBytes(const uchar* p, quint32 n, WireValue& w)
{
    if (n < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(p);
    if (length == 0xFFFFFFFFu || length == 0 || length + 4 != n)
        return false;
    w.kind = WireValue::BYTES;
    return true;
}

// The n bytes at p after the header of a value of the stream type.
static inline bool decodeWireValue(quint32 type, const uchar* p, quint32 n, WireValue& w)
{
    switch (type) {
    case ST_BOOL:
        if (n != 1)
            return false;
        w.kind = WireValue::BOOL;
        w.flag = p[0] != 0;
        return true;
    case ST_INT:
        return decodeFixedNumber<qint32>(p, n, w);
    case ST_UINT:
        return decodeFixedNumber<quint32>(p, n, w);
    case ST_SHORT:
        return decodeFixedNumber<qint16>(p, n, w);
    case ST_USHORT:
        return decodeFixedNumber<quint16>(p, n, w);
    case ST_LONGLONG:
    case ST_LONG:
        return decodeFixedNumber<qint64>(p, n, w);
    case ST_ULONGLONG:
    case ST_ULONG:
        return decodeUnsigned64(p, n, w);
    case ST_STRING:
        return decodeTextNumber(p, n, w);
    case ST_BYTEARRAY:
        return decodeBytes(p, n, w);
    default:
        return false;
    }
}

// A number into the bytes of an absolute address of the given width when it
// fits the signed or the unsigned range of that width.
template <class S, class U> static inline bool setAddressBytes(KOV::Value& out, qint64 number)
{
    if (number < std::numeric_limits<S>::min() || number > std::numeric_limits<U>::max())
        return false;
    setBigEndian(out, static_cast<U>(number), static_cast<int>(sizeof(U)));
    return true;
}

// Absolute address: the width of the address decides. p and n are the value's
// bytes after its header.
static inline bool decodeAbsoluteWrite(const WireValue& w, const uchar* p, quint32 n, qint32 bits,
                                       KOV::Value& out)
{
    if (w.kind == WireValue::BOOL) {
        if (bits != 1)
            return false;
        out.set_value(w.flag, false);
        return true;
    }
    if (w.kind == WireValue::BYTES) {
        const quint32 length = n - 4;
        const qint32 sizeInBytes = bits < 8 ? (bits > 0 ? 1 : 0) : bits / 8;
        if (static_cast<qint64>(length) != sizeInBytes)
            return false;
        setBlob(out, p + 4, length);
        return true;
    }
    switch (bits) {
    case 1:
        out.set_value(w.number != 0, false);
        return true;
    case 8:
        return setAddressBytes<qint8, quint8>(out, w.number);
    case 16:
        return setAddressBytes<qint16, quint16>(out, w.number);
    case 32:
        return setAddressBytes<qint32, quint32>(out, w.number);
    default:
        return false;
    }
}

// A number into a symbol's integer target of type T when it fits.
template <class T> static inline bool setInteger(KOV::Value& out, qint64 number)
{
    if (!inRange<T>(number))
        return false;
    out.set_value(static_cast<T>(number), false);
    return true;
}

// A number into a symbol's bitset target of T's width when it fits.
template <class Bits, class T> static inline bool setBitset(KOV::Value& out, qint64 number)
{
    if (!inRange<T>(number))
        return false;
    setBits<Bits, T>(out, static_cast<quint64>(number));
    return true;
}

// Symbol: integer, bitset and bool targets from numbers; a bool only for a
// bool target; texts only for the integer and bitset targets.
static inline bool decodeSymbolWrite(const WireValue& w, quint32 target, KOV::Value& out)
{
    if (w.kind == WireValue::BYTES || (w.kind == WireValue::BOOL && target != KOV::vt_Bool) ||
        (w.kind == WireValue::TEXT_NUMBER && target == KOV::vt_Bool))
        return false;
    const bool unsignedTarget = (target >= KOV::vt_USInt && target <= KOV::vt_ULInt) ||
                                (target >= KOV::vt_Bitset8 && target <= KOV::vt_Bitset64);
    if (unsignedTarget && (w.number < 0 || w.negativeText))
        return false;
    switch (target) {
    case KOV::vt_Bool:
        out.set_value(w.kind == WireValue::BOOL ? w.flag : w.number != 0, false);
        return true;
    case KOV::vt_USInt:
        return setInteger<uint8_t>(out, w.number);
    case KOV::vt_UInt:
        return setInteger<uint16_t>(out, w.number);
    case KOV::vt_UDInt:
        return setInteger<uint32_t>(out, w.number);
    case KOV::vt_ULInt:
        out.set_value(static_cast<unsigned long long>(w.number), false);
        return true;
    case KOV::vt_SInt:
        return setInteger<int8_t>(out, w.number);
    case KOV::vt_Int:
        return setInteger<int16_t>(out, w.number);
    case KOV::vt_DInt:
        return setInteger<int32_t>(out, w.number);
    case KOV::vt_LInt:
        out.set_value(static_cast<long long>(w.number), false);
        return true;
    case KOV::vt_Bitset8:
        return setBitset<KOV::Bitset8, quint8>(out, w.number);
    case KOV::vt_Bitset16:
        return setBitset<KOV::Bitset16, quint16>(out, w.number);
    case KOV::vt_Bitset32:
        return setBitset<KOV::Bitset32, quint32>(out, w.number);
    case KOV::vt_Bitset64:
        setBits<KOV::Bitset64, quint64>(out, static_cast<quint64>(w.number));
        return true;
    default:
        return false;
    }
}

bool ryKovVarDecodeWriteValue(const uchar* wire, quint32 bytes, const ryKOVVarBatchFields& fields,
                              KOV::Value& out)
{
    if (wire == nullptr || bytes < 5 || wire[4] != 0)
        return false;
    const quint32 type = qFromBigEndian<quint32>(wire);
    const uchar* p = wire + 5;
    const quint32 n = bytes - 5;

    WireValue w;
    if (!decodeWireValue(type, p, n, w))
        return false;
    if (fields.targetType == 0) {
        // A name without target type that is no absolute address takes the
        // documented way.
        if (!fields.absolute)
            return false;
        return decodeAbsoluteWrite(w, p, n, fields.sizeInBits, out);
    }
    if (fields.absolute)
        return false;
    return decodeSymbolWrite(w, fields.targetType, out);
}
