// Fuzz target of rykovvar-client's reply decoders. The first input byte
// selects the reply (0 single read, 1 batch read, 2 batch write, 3 the
// notification of a subscription, by its value modulo 4), the rest is the
// payload as a service would send it.
//
// Checked beyond "no crash, no sanitizer report": a reply that decodes holds
// as many records as it announces, and the decoder answers the same for the
// same bytes (it keeps nothing from one reply to the next). Every value of a
// reply that decodes is shown as the client shows it (readable and JSON).
#include <QByteArray>
#include <QVariant>
#include <QVector>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rykovvarclientpayload.h"
#include "rykovvarclientvalue.h"
#include "rykovvartypes.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "clientreply_fuzz: %s\n", what);
    std::abort();
}

void showAsClient(const QVariant& value)
{
    (void)rykovvarclient::shownText(rykovvarclient::valueText(value), rykovvarclient::ShownTextLength);
    (void)rykovvarclient::valueJson(value);
    (void)rykovvarclient::valueTypeName(value);
}

void showAsClient(const RyKovVarReadResultType& result)
{
    showAsClient(result.value);
}

void showAsClient(const RyKovVarDataChangeSubscribeResultType& result)
{
    showAsClient(result.value);
}

void showAsClient(const RyKovVarWriteResultType&) {}

quint32 announcedCount(const QByteArray& payload)
{
    return payload.size() >= 4 ? qFromBigEndian<quint32>(payload.constData()) : 0;
}

template <class Result>
void checkBatch(const QByteArray& payload, int streamCode,
                bool (*decode)(const QByteArray&, int, QVector<Result>*))
{
    QVector<Result> results;
    const bool ok = decode(payload, streamCode, &results);
    if (ok && static_cast<quint32>(results.size()) != announcedCount(payload)) {
        fail("a decoded batch reply holds another number of records than it announces");
    }
    for (const Result& result : results) {
        showAsClient(result);
    }
    QVector<Result> again;
    if (decode(payload, streamCode, &again) != ok) {
        fail("the same batch reply decoded once and refused once");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    switch (data[0] % 4) {
    case 0: {
        QVariant value;
        const bool ok =
            rykovvarclient::decodeSingleReadReply(payload, rykovvarclient::StreamSingleReadReply, &value);
        QVariant again;
        if (rykovvarclient::decodeSingleReadReply(payload, rykovvarclient::StreamSingleReadReply, &again) !=
            ok) {
            fail("the same single read reply decoded once and refused once");
        }
        if (ok) {
            showAsClient(value);
        }
        break;
    }
    case 1:
        checkBatch<RyKovVarReadResultType>(payload, rykovvarclient::StreamReadManyReply,
                                           rykovvarclient::decodeReadManyReply);
        break;
    case 2:
        checkBatch<RyKovVarWriteResultType>(payload, rykovvarclient::StreamWriteManyReply,
                                            rykovvarclient::decodeWriteManyReply);
        break;
    default:
        checkBatch<RyKovVarDataChangeSubscribeResultType>(payload, rykovvarclient::StreamSubscribeResults,
                                                          rykovvarclient::decodeSubscribeNotification);
        break;
    }
    return 0;
}
