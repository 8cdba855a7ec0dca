#include "rykovvarclientcommands.h"

#include "rykovvarclientcodes.h"
#include "rykovvarclientpayload.h"
#include "rykovvarclientvalue.h"

namespace rykovvarclient {

namespace {

[[noreturn]] void badReply(const QString& what)
{
    throw ClientFailure(QStringLiteral("the service's reply could not be read: %1").arg(what), ExitFailed);
}

CommandResult readOne(ServiceConnection& c, const ClientOptions& o)
{
    CommandResult r;
    r.command = o.command;
    r.target = o.target;
    ItemResult item;
    item.address = o.addresses.value(0);
    QByteArray request;
    if (!encodeSingleReadRequest(o.target, item.address, &request)) {
        badReply(QStringLiteral("request could not be encoded"));
    }
    int codeOut = -1;
    QByteArray reply;
    r.callCode = c.allSync(FuncReadOne, StreamSingleReadRequest, request, &codeOut, &reply);
    item.code = r.callCode;
    if (resultSucceeded(r.callCode)) {
        if (!decodeSingleReadReply(reply, codeOut, &item.value)) {
            badReply(QStringLiteral("no single read reply record (stream code %1, %2 bytes)")
                         .arg(QString::number(codeOut), QString::number(reply.size())));
        }
        item.hasValue = true;
    }
    r.items.append(item);
    return r;
}

CommandResult writeOne(ServiceConnection& c, const ClientOptions& o, const QVariant& value)
{
    CommandResult r;
    r.command = o.command;
    r.target = o.target;
    ItemResult item;
    item.address = o.writes.value(0).address;
    item.hasValue = true;
    item.value = value;
    QByteArray request;
    if (!encodeSingleWriteRequest(o.target, item.address, value, &request)) {
        badReply(QStringLiteral("request could not be encoded"));
    }
    int codeOut = -1;
    QByteArray reply;
    r.callCode = c.allSync(FuncWriteOne, StreamSingleWriteRequest, request, &codeOut, &reply);
    item.code = r.callCode;
    r.items.append(item);
    return r;
}

CommandResult readMany(ServiceConnection& c, const ClientOptions& o)
{
    CommandResult r;
    r.command = o.command;
    r.target = o.target;
    QByteArray request;
    if (!encodeReadManyRequest(o.target, o.addresses, &request)) {
        badReply(QStringLiteral("request could not be encoded"));
    }
    int codeOut = -1;
    QByteArray reply;
    r.callCode = c.allSync(FuncReadMany, StreamReadManyRequest, request, &codeOut, &reply);
    if (codeOut != StreamReadManyReply) {
        // Refused before the PLC was asked: there are no per-item results.
        if (resultSucceeded(r.callCode)) {
            badReply(
                QStringLiteral("stream code %1 instead of %2").arg(codeOut).arg(int(StreamReadManyReply)));
        }
        return r;
    }
    QVector<RyKovVarReadResultType> results;
    if (!decodeReadManyReply(reply, codeOut, &results)) {
        badReply(QStringLiteral("malformed batch read reply (%1 bytes)").arg(reply.size()));
    }
    if (results.size() != o.addresses.size()) {
        badReply(QStringLiteral("%1 results for %2 variables").arg(results.size()).arg(o.addresses.size()));
    }
    for (int i = 0; i < results.size(); ++i) {
        ItemResult item;
        item.address = o.addresses[i];
        item.code = results[i].retVal;
        item.hasValue = resultSucceeded(results[i].retVal);
        item.value = results[i].value;
        item.hasTypeCode = true;
        item.typeCode = results[i].typeCode;
        r.items.append(item);
    }
    return r;
}

CommandResult writeMany(ServiceConnection& c, const ClientOptions& o, const QVector<QVariant>& values)
{
    CommandResult r;
    r.command = o.command;
    r.target = o.target;
    QVector<RyKovVarWriteSpecType> specs;
    for (int i = 0; i < o.writes.size(); ++i) {
        specs.append(RyKovVarWriteSpecType(o.writes[i].address, values.value(i), 0));
    }
    QByteArray request;
    if (!encodeWriteManyRequest(o.target, specs, &request)) {
        badReply(QStringLiteral("request could not be encoded"));
    }
    int codeOut = -1;
    QByteArray reply;
    r.callCode = c.allSync(FuncWriteMany, StreamWriteManyRequest, request, &codeOut, &reply);
    if (codeOut != StreamWriteManyReply) {
        if (resultSucceeded(r.callCode)) {
            badReply(
                QStringLiteral("stream code %1 instead of %2").arg(codeOut).arg(int(StreamWriteManyReply)));
        }
        return r;
    }
    QVector<RyKovVarWriteResultType> results;
    if (!decodeWriteManyReply(reply, codeOut, &results)) {
        badReply(QStringLiteral("malformed batch write reply (%1 bytes)").arg(reply.size()));
    }
    if (results.size() != specs.size()) {
        badReply(QStringLiteral("%1 results for %2 variables").arg(results.size()).arg(specs.size()));
    }
    for (int i = 0; i < results.size(); ++i) {
        ItemResult item;
        item.address = specs[i].address;
        item.code = results[i].retVal;
        item.hasValue = true;
        item.value = specs[i].value;
        r.items.append(item);
    }
    return r;
}

QString objectLine(const char* label, const ObjectInfo& o, const char* failedState = "not usable: ")
{
    QString state;
    if (o.reachable) {
        state = QStringLiteral("reachable");
    } else {
        state = QString::fromLatin1(failedState) + o.problem;
    }
    const QString ref = o.reference.isEmpty() ? QStringLiteral("-") : o.reference;
    return QStringLiteral("%1%2  %3  %4\n")
        .arg(QString::fromLatin1(label), terminalText(ref), terminalText(o.typeId), terminalText(state));
}

QString objectJson(const ObjectInfo& o)
{
    return QStringLiteral("{\"known\":%1,\"reference\":%2,\"typeId\":%3,\"reachable\":%4,\"problem\":%5}")
        .arg(o.known ? QStringLiteral("true") : QStringLiteral("false"),
             o.reference.isEmpty() ? QStringLiteral("null") : jsonString(o.reference), jsonString(o.typeId),
             o.reachable ? QStringLiteral("true") : QStringLiteral("false"),
             o.problem.isEmpty() ? QStringLiteral("null") : jsonString(o.problem));
}

struct FunctionRow
{
    int funcNo;
    const char* operation;
    const char* what;
};

const FunctionRow kFunctions[] = {
    {FuncReadOne, "allSync", "read one variable (rykovvar-client read)"},
    {FuncWriteOne, "allSync", "write one variable (rykovvar-client write)"},
    {FuncSubscribe, "allAsync", "start a data-change subscription (rykovvar-client subscribe)"},
    {FuncStopSubscription, "allSync",
     "stop a data-change subscription (rykovvar-client subscribe, on Ctrl-C or --count)"},
    {FuncReadMany, "allSync", "read several variables (rykovvar-client read-many)"},
    {FuncWriteMany, "allSync", "write several variables (rykovvar-client write-many)"},
};

} // namespace

bool typeWriteValues(const ClientOptions& options, QVector<QVariant>* values, QString* error)
{
    values->clear();
    for (const WriteItem& w : options.writes) {
        QVariant v;
        if (!makeTypedValue(w.valueText, w.type, &v, error)) {
            *error = shownText(w.address, ShownTextLength) + QStringLiteral(": ") + *error;
            return false;
        }
        values->append(v);
    }
    return true;
}

CommandResult runCommand(ServiceConnection& connection, const ClientOptions& options,
                         const QVector<QVariant>& writeValues)
{
    switch (options.command) {
    case Command::Read:
        return readOne(connection, options);
    case Command::Write:
        return writeOne(connection, options, writeValues.value(0));
    case Command::ReadMany:
        return readMany(connection, options);
    case Command::WriteMany:
        return writeMany(connection, options, writeValues);
    default:
        break;
    }
    throw ClientFailure(QStringLiteral("not a request command"), ExitUsage);
}

bool infoSucceeded(const ServiceInfo& info)
{
    return info.sync.reachable && info.sinkRegistered && (!info.async.known || info.async.reachable);
}

QString infoText(const ServiceInfo& info, bool json)
{
    if (json) {
        QStringList functions;
        for (const FunctionRow& f : kFunctions) {
            functions.append(QStringLiteral("{\"funcNo\":%1,\"operation\":%2,\"what\":%3}")
                                 .arg(QString::number(f.funcNo), jsonString(QString::fromLatin1(f.operation)),
                                      jsonString(QString::fromLatin1(f.what))));
        }
        return QStringLiteral(
                   "{\"command\":\"info\",\"success\":%1,\"sync\":%2,\"async\":%3,"
                   "\"sink\":{\"registered\":%4,\"svcSinkId\":%5,\"code\":%6},\"functions\":[%7]}\n")
            .arg(infoSucceeded(info) ? QStringLiteral("true") : QStringLiteral("false"),
                 objectJson(info.sync), objectJson(info.async),
                 info.sinkRegistered ? QStringLiteral("true") : QStringLiteral("false"),
                 QString::number(info.svcSinkId), jsonString(resultCodeHex(info.registerResult)),
                 functions.join(QLatin1Char(',')));
    }
    if (!info.sync.answered) {
        // Nothing else is known of a service that did not answer.
        return objectLine("synchronous service   ", info.sync, "not reachable: ");
    }
    QString out;
    out += objectLine("synchronous service   ", info.sync);
    if (info.async.known || !info.async.problem.isEmpty()) {
        out += objectLine("asynchronous service  ", info.async);
    }
    if (info.sinkRegistered) {
        out += QStringLiteral("client sink           registered as svcSinkId %1 (unregistered on exit)\n")
                   .arg(info.svcSinkId);
    } else if (info.sync.reachable) {
        out += QStringLiteral("client sink           not registered: %1 %2\n")
                   .arg(resultCodeHex(info.registerResult), resultCodeMeaning(info.registerResult));
    }
    out += QStringLiteral("function numbers\n");
    for (const FunctionRow& f : kFunctions) {
        out += QStringLiteral("  %1  %2  %3\n")
                   .arg(QString::number(f.funcNo), QString::fromLatin1(f.operation).leftJustified(8),
                        QString::fromLatin1(f.what));
    }
    out += QStringLiteral("value types for --type: %1\n").arg(valueTypeNames().join(QStringLiteral(", ")));
    return out;
}

} // namespace rykovvarclient
