// Request decoding and reply rules of the multiple read and write commands
// (RyKovVarSvcReadWriteCmd::multiReadSync and ::multiWriteSync).
//
// A batch request is a Qt data stream (version 12, big-endian): the target
// text, then a QVector of request records (a 32-bit element count followed by
// the records). The payload comes from a client, so every count and length is
// checked against the bytes that follow it before anything is allocated for
// it: a count of four billion costs nothing.
//
// - The commands run on the batch road (rykovvarbatch.h): it walks either
//   request once, with the checks below, and keeps each name, and each
//   value's stream form, as a view of the request bytes in its batch items
//   (walkReadRequest, walkWriteRequest); its command uses no item before the
//   whole request was walked. Only the values that take the documented
//   conversions are then read with Qt's stream operators, each from its own
//   walked bytes.
// - The record decoders of the two requests (decodeReadRequest,
//   isWellFormedWriteRequest with decodeWriteRequest) are the commands'
//   former road. No command calls them any more; they stay because the tests
//   and fuzz targets (multicmd_test, multirequest_fuzz, synccmd_fuzz) hold
//   the walks and the commands' answers against the records they decode.
//   A read request holds only texts and numbers: decodeReadRequest takes it
//   straight from the bytes, in one pass. A write request holds values:
//   isWellFormedWriteRequest walks the bytes first with the service's one
//   byte walk (rykovvarwirecursor.h), allocating nothing: every length fits,
//   every value has a type that a write can carry, containers nest at most
//   MaxValueNesting deep. Only then does decodeWriteRequest read the records
//   with Qt's stream operators, one by one, stopping at the first stream
//   error. Qt's own container operators reserve the announced element count
//   before reading any element, and nested containers recurse without a
//   limit, so they never see a payload that the walk did not accept.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include "rykovvarwirecursor.h"
#include "rykovvartypes.h"

namespace RyKovVarMultiCmd {

// Smallest stream form of one record: an empty address and the 64-bit
// client data; for a write also the smallest value (a one-byte bool).
constexpr quint32 MinReadSpecBytes = 4 + 8;
constexpr quint32 MinWriteSpecBytes = 4 + (4 + 1 + 1) + 8;
// Containers inside a written value may nest this deep.
constexpr int MaxValueNesting = RyKovVarWireCursor::MaxValueNesting;
// The most records one request may hold. The message limit alone would let a
// 32 MB request of empty names announce 2.8 million records, each of which
// costs the service far more memory than its 12 bytes on the wire; a batch of
// 100,000 items, the largest the benchmarks and clients use, stays well below.
constexpr quint32 MaxRequestRecords = 262144;

// A read request (function number 5) as Qt's data stream would read it. False
// for a truncated or damaged payload or one whose count exceeds what its bytes
// can hold; the outputs are then empty. Bytes after the request are ignored.
// Kept only as the reference that tests and fuzz targets compare
// walkReadRequest and the read command against.
bool decodeReadRequest(const QByteArray& payload, QString& target, QVector<RyKovVarReadSpecType>& specs);

// True when the payload holds a complete write request (function number 6)
// whose values are all of the types listed in the source.
bool isWellFormedWriteRequest(const QByteArray& payload);
// Reads a write request from the stream's current position, for a payload
// that isWellFormedWriteRequest accepted. False at the first stream error, or
// when the element count exceeds what the remaining bytes can hold; the
// outputs are then empty. The two are kept only as the reference that tests
// and fuzz targets compare walkWriteRequest and the write command against.
bool decodeWriteRequest(QDataStream& stream, QString& target, QVector<RyKovVarWriteSpecType>& specs);

// Smallest stream form of a subscription record: two empty texts, the 64-bit
// client data and the update rate.
constexpr quint32 MinSubscribeSpecBytes = 4 + 4 + 8 + 4;

// A subscription request (function number 3: a QVector of subscription
// records, nothing before it) as Qt's data stream would read it, taken
// straight from the bytes. False for a truncated or damaged payload or one
// whose count exceeds what its bytes can hold; the vector is then empty.
// Bytes after the vector are ignored.
bool decodeSubscribeRequest(const QByteArray& payload, QVector<RyKovVarDataChangeSubscribeSpecType>& specs);

// The batch road's walks, one pass with the checks of the decoders above:
// the target, then <sink>.begin(n) with the number of records (false refuses
// the payload), then per record <sink>.name(i, units, count) with the name's
// big-endian code units as a view of <payload> (null and 0 for a null string)
// and, for a write, <sink>.value(i, offset, bytes) with its value's stream
// form. False where the decoders above refuse the payload (target empty); the
// sink may have seen some records by then. The views are valid while
// <payload> lives unchanged.
template <class Sink> bool walkReadRequest(const QByteArray& payload, QString& target, Sink& sink);
template <class Sink> bool walkWriteRequest(const QByteArray& payload, QString& target, Sink& sink);

// Data-type code of a read item from its target type and soft data type:
// 0x1B DATE_AND_TIME, 0x19 K4 STRING, 0x1A WSTRING, otherwise the low byte of
// the target type.
inline qint32 readTypeCode(quint32 targetType, quint32 softDataType)
{
    const quint32 t = targetType & 0x780000FFu;
    const quint32 s = softDataType & 0x780000FFu;
    if (t == 0x10000002u && s == 0x0Eu)
        return 0x1B;
    if (t == 0x10000002u && s == 0x13u)
        return 0x19;
    if (t == 0x10000003u && s == 0x3Eu)
        return 0x1A;
    return static_cast<qint32>(targetType & 0xFFu);
}
// Reply code of a write item from its 64-bit result slot: 0x800007FF for a
// negative slot, else the slot's low 32 bits.
qint32 writeResultCode(qint64 slot);

template <class Sink> bool walkRequestWith(const QByteArray& payload, QString& target, Sink& sink, bool write)
{
    RyKovVarWireCursor c(payload);
    quint32 n = 0;
    if (!c.string(target) || !c.count(n, write ? MinWriteSpecBytes : MinReadSpecBytes) ||
        n > MaxRequestRecords || !sink.begin(n)) {
        target.clear();
        return false;
    }
    const uchar* begin = reinterpret_cast<const uchar*>(payload.constData());
    for (quint32 i = 0; i < n; ++i) {
        const uchar* units = nullptr;
        quint32 count = 0;
        bool ok = c.string(units, count);
        if (ok) {
            sink.name(i, units, count);
            if (write) {
                const uchar* value = c.position();
                ok = c.value(MaxValueNesting);
                if (ok)
                    sink.value(i, static_cast<quint32>(value - begin),
                               static_cast<quint32>(c.position() - value));
            }
        }
        if (!ok || !c.skip(8)) {
            target.clear();
            return false;
        }
    }
    return true;
}

template <class Sink> bool walkReadRequest(const QByteArray& payload, QString& target, Sink& sink)
{
    return walkRequestWith(payload, target, sink, false);
}

template <class Sink> bool walkWriteRequest(const QByteArray& payload, QString& target, Sink& sink)
{
    return walkRequestWith(payload, target, sink, true);
}

} // namespace RyKovVarMultiCmd
