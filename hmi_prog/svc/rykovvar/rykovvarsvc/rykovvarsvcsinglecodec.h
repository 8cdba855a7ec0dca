// Request walks of the single read and write commands
// (RyKovVarSvcReadWriteCmd::singleReadSync and ::singleWriteSync).
//
// A single request is a versioned stream record (rykovvarsvccmd.h): a signed
// 32-bit version, then the target and variable texts and, for a write, the
// value. The payload comes from a client, so the command reads it (with the
// record's importItem, and so with Qt's stream operators, or for a read with
// decodeReadRequest) only after the walk here has accepted its bytes
// (rykovvarwirecursor.h): every length fits
// the bytes that follow it, and a written value has a type that a write can
// carry, with containers nested at most RyKovVarWireCursor::MaxValueNesting
// deep. Bytes after the record are ignored, as the record's reading ignores
// them. Which version the record carries is the record's own check.
#pragma once

#include <QByteArray>
#include <QString>

namespace RyKovVarSingleCmd {

// True when the payload holds a complete single read request (function
// number 1): a version and two texts.
bool isWellFormedReadRequest(const QByteArray& payload);
// True when the payload holds a complete single write request (function
// number 2): a version, two texts and a value of an allowed type.
bool isWellFormedWriteRequest(const QByteArray& payload);

// The single read request's target and variable as the record's importItem
// reads them with the stream code <streamCode>, straight from the bytes that
// the walk above accepted: false where importItem refuses the record (another
// code than -1, 0 and 1, another stored version, bytes the walk refuses); code
// 0 reads nothing and gives two null texts.
bool decodeReadRequest(const QByteArray& payload, int streamCode, QString& target, QString& variable);

} // namespace RyKovVarSingleCmd
