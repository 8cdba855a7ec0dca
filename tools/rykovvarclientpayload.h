#pragma once

// Request and reply payloads of the service as the client writes and reads
// them: the versioned single read/write records, the batch payloads made of
// the exported records of the interface library, and the subscription request
// and its notifications. A reply or notification is walked byte by byte
// (counts, lengths, value types, nesting) before Qt decodes it, so that none
// can make the client allocate what its bytes do not hold or recurse without
// end; one that fails the walk is one that cannot be read.

#include "rykovvartypes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace rykovvarclient {

// Function numbers of allSync and allAsync.
enum FunctionNumber : int
{
    FuncReadOne = 1,
    FuncWriteOne = 2,
    FuncSubscribe = 3,
    FuncStopSubscription = 4,
    FuncReadMany = 5,
    FuncWriteMany = 6,
};

// Stream codes: the single records carry their version as their code.
enum StreamCode : int
{
    StreamSingleReadRequest = 1,
    StreamSingleReadReply = 2,
    StreamSingleWriteRequest = 3,
    StreamSubscribeResults = 5,
    // The service reads a batch request for any code but -1; these two name
    // the request forms next to their replies.
    StreamReadManyRequest = 6,
    StreamReadManyReply = 7,
    StreamWriteManyRequest = 8,
    StreamWriteManyReply = 9,
};

// Single read request, version 1: target, variable name.
bool encodeSingleReadRequest(const QString& target, const QString& variable, QByteArray* out);
// Single read reply, version 2: the value. False unless the stream code is 2
// and the bytes hold a complete version-2 record.
bool decodeSingleReadReply(const QByteArray& in, int streamCode, QVariant* value);
// Single write request, version 3: target, variable name, value.
bool encodeSingleWriteRequest(const QString& target, const QString& variable, const QVariant& value,
                              QByteArray* out);

// Batch read request: target, then a vector of RyKovVarReadSpecType.
bool encodeReadManyRequest(const QString& target, const QStringList& addresses, QByteArray* out);
// Batch read reply (stream code 7): a vector of RyKovVarReadResultType.
bool decodeReadManyReply(const QByteArray& in, int streamCode, QVector<RyKovVarReadResultType>* results);
// Batch write request: target, then a vector of RyKovVarWriteSpecType.
bool encodeWriteManyRequest(const QString& target, const QVector<RyKovVarWriteSpecType>& specs,
                            QByteArray* out);
// Batch write reply (stream code 9): a vector of RyKovVarWriteResultType.
bool decodeWriteManyReply(const QByteArray& in, int streamCode, QVector<RyKovVarWriteResultType>* results);

// Subscription request: a vector of RyKovVarDataChangeSubscribeSpecType, one
// record per variable, each carrying the target and the update rate (the
// service takes them from the first record).
bool encodeSubscribeRequest(const QString& target, const QStringList& variables, quint32 updateRate,
                            QByteArray* out);
// Subscription notification (stream code 5): a vector of
// RyKovVarDataChangeSubscribeResultType, one per subscribed variable.
bool decodeSubscribeNotification(const QByteArray& in, int streamCode,
                                 QVector<RyKovVarDataChangeSubscribeResultType>* results);

} // namespace rykovvarclient
