// The lean road of the batch reads and writes: what one batch request keeps
// per item, in arrays that are reused from one request to the next, and the
// names and values in the form in which they travel.
//
// A batch of cached words costs, per item, one walk step over its request
// bytes, one hash over the name's wire bytes, one probe of the connect-id
// cache's index (all items under one hold of the cache's mutex), a copy of the
// few LIDs into the library's record, the library's copy of the value into
// that record, and the value's bytes written into the reply as Qt's data
// stream writes them. Nothing of that allocates once the arrays have the size
// of the batch:
//
// - ryKovVarBatchItem is the compact record of one item: its name as a view
//   of the big-endian UTF-16 code units in the request (or of a QString of
//   the caller's address data), the name's hash, the resolved address fields,
//   the per-item result and where its value is;
// - ryKovVarBatch holds the items, the library records (ryKovVarMultiItem,
//   whose values keep their buffers) and the rare extra values (szl
//   post-processing, the special attribute read);
// - the values of words, bytes, bits and scalars go between the library's
//   records and the payload bytes directly (ryKovVarEncodeReadValue,
//   ryKovVarDecodeWriteValue), without a QVariant or QByteArray per item.
//   Everything else (texts, date-times, strings of the PLC, containers, and
//   any item whose value trace is switched on) takes the documented
//   conversions through a QVariant, with their traces.
//
// Ownership and threads: a batch is leased from the process's pool
// (ryKovVarBatchLease) by the ORB thread that serves one request, used by that
// thread alone, and given back at the end of the request. Its name views point
// into the request's bytes, which live for the whole call; they are dropped
// when the batch goes back and never read after. The pool's mutex guards only
// the list of idle batches; no other lock is taken while it is held, and the
// pool calls nothing under it. The pool keeps at most kPoolIdle idle batches,
// at most kPoolLargeIdle of them sized for more than kPoolLargeItems items
// (about 280 bytes per item) and none sized for more than kPoolKeptItems, so
// that after a burst of large batches, or one huge request, the memory goes
// back.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QtEndian>
#include <QtGlobal>

#include <cstring>
#include <vector>

#include "kov.h"
#include "rykovvaraccessdata.h"

// --- names --------------------------------------------------------------------

// Seeded hash of a name's UTF-16 code units: the same for the big-endian wire
// bytes of a name and for the QString that holds it.
quint32 ryKovVarNameHash(const uchar* be, quint32 units);
quint32 ryKovVarNameHash(const QString& name);
// The wire bytes of a name against a QString.
bool ryKovVarNameEquals(const uchar* be, quint32 units, const QString& name);
// The QString of a name's wire bytes.
QString ryKovVarNameString(const uchar* be, quint32 units);
// "szl" (case-sensitive) first occurs at index 0 or 1 (ryKOVVarAccessData::isSzlVariable).
bool ryKovVarNameIsSzl(const uchar* be, quint32 units);

// --- items --------------------------------------------------------------------

struct ryKovVarBatchItem
{
    // Where an item's value is after a read.
    enum ValueKind : quint8
    {
        VALUE_NONE = 0,
        VALUE_RECORD = 1,     // its library record's value, as the library delivered it
        VALUE_FIRST_BYTE = 2, // the first byte of the record's blob, as unsigned 8-bit value
        VALUE_SPECIAL = 3     // ryKovVarBatch::specials[special]
    };

    // The name: big-endian code units in the request bytes, or the QString of
    // the caller's address data.
    const uchar* nameBE = nullptr;
    const QString* pName = nullptr;
    quint32 nameUnits = 0;
    quint32 hash = 0;

    ryKOVVarBatchFields fields; // the resolved address
    // Read: the per-item library result. Write: the item's reply slot.
    qint64 result = 0;
    // The address analysis's code; for a write item refused before the
    // library call, the code that refused it.
    qint32 code = 0;
    qint32 special = -1; // index into ryKovVarBatch::specials
    // Write: the value's stream form in the request bytes.
    quint32 valueOffset = 0;
    quint32 valueBytes = 0;
    ValueKind valueKind = VALUE_NONE;
    bool cached = false;        // resolved from the connect-id cache
    bool szl = false;           // ryKOVVarAccessData::isSzlVariable
    bool refused = false;       // write: kept out of the library call
    bool callerRefused = false; // write: refused before the access layer got it

    QString nameString() const { return pName != nullptr ? *pName : ryKovVarNameString(nameBE, nameUnits); }
};

class ryKovVarBatch
{
public:
    ryKovVarBatch();
    ~ryKovVarBatch();
    ryKovVarBatch(const ryKovVarBatch&) = delete;
    ryKovVarBatch& operator=(const ryKovVarBatch&) = delete;

    // Sizes the batch for <count> items, every item in its start state, and as
    // many library records (their values as the last request left them).
    // False when the memory is not there; the batch is then empty. With
    // <reset> false the items are left as they are: the caller sets every one
    // of them (item(i) = ryKovVarBatchItem() and on) before any is used, so
    // that a large batch is not written twice (the request walk).
    bool prepare(int count, bool reset = true);
    int count() const { return m_count; }
    size_t capacity() const { return m_recordCapacity; }

    ryKovVarBatchItem& item(int i) { return m_items[static_cast<size_t>(i)]; }
    const ryKovVarBatchItem& item(int i) const { return m_items[static_cast<size_t>(i)]; }
    ryKovVarMultiItem* records() { return m_records; }
    ryKovVarMultiItem& record(int i) { return m_records[i]; }

    // A value kept for item i (szl post-processing, the special attribute
    // read); the item's valueKind becomes VALUE_SPECIAL.
    KOV::Value& specialFor(int i);

    // Address data of item i as the documented conversions and special reads
    // take it: named, with the item's resolved fields and library record.
    void materialize(int i, ryKOVVarAccessData& data) const;
    // Item i's resolved fields and record from address data.
    void takeResolved(int i, ryKOVVarAccessData& data);

    // Write: record k of the library call is item sent[k].
    std::vector<int> sent;

    // A data stream of version 12 for the values that go through Qt's own
    // stream operators; reset() before each use, then bytes() and size().
    QDataStream& scratchStream();
    void resetScratch();
    const char* scratchBytes() const { return m_scratch.constData(); }
    qsizetype scratchSize() const { return m_scratchDevice.pos(); }

    // Forgets the request: names and values of this request are no use after it.
    void release();

private:
    // The items, m_itemCapacity of them; only the first m_count exist for a
    // request (the others are left from earlier ones and never read).
    ryKovVarBatchItem* m_items = nullptr;
    size_t m_itemCapacity = 0;
    ryKovVarMultiItem* m_records = nullptr;
    size_t m_recordCapacity = 0;
    int m_count = 0;
    std::vector<KOV::Value> m_specials;
    QByteArray m_scratch;
    QBuffer m_scratchDevice;
    QDataStream m_scratchStream;
};

// Told of each item of a batch read once its outcome is final, in order, so
// that its reply can be written while the item is still in the processor's
// caches.
class ryKovVarBatchVisitor
{
public:
    virtual ~ryKovVarBatchVisitor() = default;
    virtual void itemDone(int i) = 0;
};

// Pool limits (see the top of this file).
constexpr int kPoolIdle = 8;
constexpr int kPoolLargeIdle = 2;
constexpr size_t kPoolLargeItems = 16384;
constexpr size_t kPoolKeptItems = 262144;

// A batch from the process's pool for one request; back to the pool when the
// lease ends. batch() is null when no memory was left for a new one.
class ryKovVarBatchLease
{
public:
    ryKovVarBatchLease();
    ~ryKovVarBatchLease();
    ryKovVarBatchLease(const ryKovVarBatchLease&) = delete;
    ryKovVarBatchLease& operator=(const ryKovVarBatchLease&) = delete;

    ryKovVarBatch* batch() const { return m_pBatch; }

    // Idle batches in the pool (for tests).
    static int idleCount();

private:
    ryKovVarBatch* m_pBatch;
};

// --- reply bytes ------------------------------------------------------------------

// Appends to a byte array in Qt's data stream form (big-endian), growing it
// geometrically; finish() cuts it to what was written.
class ryKovVarReplyWriter
{
public:
    explicit ryKovVarReplyWriter(QByteArray& out, qsizetype expected);
    ~ryKovVarReplyWriter() { finish(); }
    ryKovVarReplyWriter(const ryKovVarReplyWriter&) = delete;
    ryKovVarReplyWriter& operator=(const ryKovVarReplyWriter&) = delete;

    // Room for n more bytes; the pointer to write them to.
    char* room(qsizetype n)
    {
        if (m_pos + n > m_size)
            grow(n);
        return m_base + m_pos;
    }
    void advance(qsizetype n) { m_pos += n; }
    void u8(quint8 v) { *room(1) = static_cast<char>(v), advance(1); }
    void u32(quint32 v)
    {
        qToBigEndian(v, room(4));
        advance(4);
    }
    void u64(quint64 v)
    {
        qToBigEndian(v, room(8));
        advance(8);
    }
    void bytes(const void* p, qsizetype n)
    {
        char* to = room(n);
        if (n <= 8) {
            // A PLC word or double word: no library call for it.
            const char* from = static_cast<const char*>(p);
            for (qsizetype i = 0; i < n; ++i)
                to[i] = from[i];
        } else {
            std::memcpy(to, p, static_cast<size_t>(n));
        }
        advance(n);
    }
    void finish();

private:
    void grow(qsizetype n);

    QByteArray& m_out;
    char* m_base = nullptr; // m_out's bytes, detached, while the writer grows them
    qsizetype m_size = 0;
    qsizetype m_pos = 0;
    bool m_finished = false;
};

// --- values -----------------------------------------------------------------

// Writes the stream form of the QVariant that ryKovVarFunctions::KovVariant2QVariant
// makes of <value> (type number, null flag, value), for the values that need
// no conversion through Qt: bools, integers, bitsets, REAL and LREAL,
// timespans, non-empty blobs (as QByteArray), and timestamps (through the
// batch's stream, without a QVariant; not without a batch). False, and
// nothing written, for any other value.
bool ryKovVarEncodeReadValue(const KOV::Value& value, ryKovVarReplyWriter& out, ryKovVarBatch* pBatch);
// The same for an unsigned 8-bit value (the batch read's absolute byte).
void ryKovVarEncodeUShort(quint16 value, ryKovVarReplyWriter& out);

// The value that ryKovVarFunctions::QVariant2KOVVariant followed by
// KovVariant2KovBlobAsVariant (absolute addresses) or QVariant2KOVVariant
// alone (symbols) would hand the library, made straight from the value's
// stream form <wire> (<bytes> long) for the item's address <fields>, into
// <out>. Only the cases that succeed there are taken: integers, bools and
// plain decimal texts that fit the address (absolute bits, bytes, words and
// double words; integer, bitset and bool targets), and byte arrays of the
// address's length. False, and <out> untouched, for anything else: that value
// takes the documented conversions with their codes and traces.
bool ryKovVarDecodeWriteValue(const uchar* wire, quint32 bytes, const ryKOVVarBatchFields& fields,
                              KOV::Value& out);
