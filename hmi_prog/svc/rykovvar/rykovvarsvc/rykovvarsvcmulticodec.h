// Request decoding and reply rules of the multiple read and write commands
// (RyKovVarSvcReadWriteCmd::multiReadSync and ::multiWriteSync).
//
// A batch request is a Qt data stream (version 12, big-endian): the target
// text, then a QVector of request records (a 32-bit element count followed by
// the records). The payload comes from a client and is decoded in two steps:
//
// 1. isWellFormed...Request walks the raw bytes and checks that every count
//    and length fits into the bytes that follow it, that each value has a
//    type a write can carry, and that nesting stays shallow. Nothing is
//    allocated while it walks, so a count of four billion costs nothing.
// 2. decode...Request reads the records with Qt's stream operators, one by
//    one, and stops at the first stream error.
//
// Both are needed: Qt's container operators reserve the announced element
// count before reading the elements, and nested containers recurse without a
// limit.
#ifndef RYKOVVARSVCMULTICODEC_H
#define RYKOVVARSVCMULTICODEC_H

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include "rykovvartypes.h"

namespace RyKovVarMultiCmd {

// Smallest stream form of one record: an empty address and the 64-bit
// client data; for a write also the smallest value (a one-byte bool).
constexpr quint32 MinReadSpecBytes = 4 + 8;
constexpr quint32 MinWriteSpecBytes = 4 + (4 + 1 + 1) + 8;
// Containers inside a written value may nest this deep.
constexpr int MaxValueNesting = 8;

// True when the payload holds a complete read request (function number 5).
// Bytes after the request are ignored.
bool isWellFormedReadRequest(const QByteArray& payload);
// True when the payload holds a complete write request (function number 6)
// whose values are all of the types listed in the source.
bool isWellFormedWriteRequest(const QByteArray& payload);

// Read the request from the stream's current position. False at the first
// stream error, or when the element count exceeds what the remaining bytes
// can hold; the outputs are then cleared.
bool decodeReadRequest(QDataStream& stream, QString& target, QVector<RyKovVarReadSpecType>& specs);
bool decodeWriteRequest(QDataStream& stream, QString& target, QVector<RyKovVarWriteSpecType>& specs);

// Data-type code of a read item from its target type and soft data type:
// 0x1B DATE_AND_TIME, 0x19 K4 STRING, 0x1A WSTRING, otherwise the low byte of
// the target type.
qint32 readTypeCode(quint32 targetType, quint32 softDataType);
// Reply code of a write item from its 64-bit result slot: 0x800007FF for a
// negative slot, else the slot's low 32 bits.
qint32 writeResultCode(qint64 slot);

} // namespace RyKovVarMultiCmd

#endif // RYKOVVARSVCMULTICODEC_H
