#include "rykovvarclientoutput.h"

#include "rykovvarclientcodes.h"
#include "rykovvarclientvalue.h"

#include <QDateTime>

#include <algorithm>

namespace rykovvarclient {

namespace {

bool isBatch(Command c)
{
    return c == Command::ReadMany || c == Command::WriteMany;
}

bool isWrite(Command c)
{
    return c == Command::Write || c == Command::WriteMany;
}

QString codeText(qint32 code)
{
    return resultCodeHex(code) + QLatin1Char(' ') + resultCodeMeaning(code);
}

// The readable form cuts addresses, targets and values; the JSON form
// carries them whole.
QString shownAddress(const QString& address)
{
    return shownText(address, ShownTextLength);
}

QString codeJsonFields(qint32 code)
{
    return QStringLiteral("\"ok\":%1,\"code\":%2,\"codeValue\":%3,\"meaning\":%4")
        .arg(resultSucceeded(code) ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(jsonString(resultCodeHex(code)))
        .arg(code)
        .arg(jsonString(resultCodeMeaning(code)));
}

} // namespace

QString commandName(Command command)
{
    switch (command) {
    case Command::Read:
        return QStringLiteral("read");
    case Command::Write:
        return QStringLiteral("write");
    case Command::ReadMany:
        return QStringLiteral("read-many");
    case Command::WriteMany:
        return QStringLiteral("write-many");
    case Command::Subscribe:
        return QStringLiteral("subscribe");
    case Command::Info:
        return QStringLiteral("info");
    case Command::Codes:
        return QStringLiteral("codes");
    case Command::Help:
        break;
    }
    return QStringLiteral("help");
}

bool commandSucceeded(const CommandResult& result)
{
    if (!resultSucceeded(result.callCode)) {
        return false;
    }
    return std::all_of(result.items.begin(), result.items.end(),
                       [](const ItemResult& item) { return resultSucceeded(item.code); });
}

QString readableText(const CommandResult& result)
{
    // Every text is taken as it will be shown (escaped and cut) before the
    // columns are measured.
    struct Row
    {
        QString address;
        QString value;
        QString type;
    };
    QVector<Row> rows;
    rows.reserve(result.items.size());
    int addressWidth = 0;
    int valueWidth = 0;
    int typeWidth = 0;
    for (const ItemResult& item : result.items) {
        Row row;
        row.address = shownAddress(item.address);
        row.value = item.hasValue ? shownText(valueText(item.value), ShownTextLength) : QStringLiteral("-");
        row.type = item.hasValue ? terminalText(valueTypeName(item.value)) : QStringLiteral("-");
        addressWidth = std::max(addressWidth, static_cast<int>(row.address.size()));
        if (item.hasValue) {
            valueWidth = std::max(valueWidth, static_cast<int>(row.value.size()));
            typeWidth = std::max(typeWidth, static_cast<int>(row.type.size()));
        }
        rows.append(row);
    }
    valueWidth = std::min(valueWidth, 40);
    QString out;
    for (int i = 0; i < result.items.size(); ++i) {
        const ItemResult& item = result.items[i];
        const QString& value = rows[i].value;
        const QString& type = rows[i].type;
        QString line = rows[i].address.leftJustified(addressWidth) + QStringLiteral("  ");
        line += (isWrite(result.command) ? QStringLiteral(":= ") : QStringLiteral("= "));
        line += value.leftJustified(valueWidth) + QStringLiteral("  ");
        line += type.leftJustified(typeWidth) + QStringLiteral("  ");
        line += codeText(item.code);
        out += line + QLatin1Char('\n');
    }
    if (isBatch(result.command) && (!resultSucceeded(result.callCode) || result.items.isEmpty())) {
        out += QStringLiteral("request %1 on %2: %3\n")
                   .arg(commandName(result.command), shownAddress(result.target), codeText(result.callCode));
    }
    return out;
}

QString jsonText(const CommandResult& result)
{
    QStringList items;
    for (const ItemResult& item : result.items) {
        QString o = QStringLiteral("{\"address\":%1,").arg(jsonString(item.address));
        o += codeJsonFields(item.code);
        if (item.hasValue) {
            o += QStringLiteral(",\"value\":%1,\"type\":%2")
                     .arg(valueJson(item.value), jsonString(valueTypeName(item.value)));
        } else {
            o += QStringLiteral(",\"value\":null,\"type\":null");
        }
        if (item.hasTypeCode) {
            o += QStringLiteral(",\"typeCode\":%1").arg(item.typeCode);
        }
        o += QLatin1Char('}');
        items.append(o);
    }
    const QString okAll = commandSucceeded(result) ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral("{\"command\":%1,\"target\":%2,\"success\":%3,\"request\":{%4},\"items\":[%5]}\n")
        .arg(jsonString(commandName(result.command)), jsonString(result.target), okAll,
             codeJsonFields(result.callCode), items.join(QLatin1Char(',')));
}

QString failureLine(const CommandResult& result)
{
    if (commandSucceeded(result)) {
        return QString();
    }
    const QString name = commandName(result.command);
    const QString target = shownAddress(result.target);
    if (!isBatch(result.command)) {
        const QString address =
            result.items.isEmpty() ? QString() : shownAddress(result.items.first().address);
        const qint32 code = result.items.isEmpty() ? result.callCode : result.items.first().code;
        return QStringLiteral("%1 of %2 on %3 failed: %4").arg(name, address, target, codeText(code));
    }
    const auto failed = std::count_if(result.items.begin(), result.items.end(),
                                      [](const ItemResult& item) { return !resultSucceeded(item.code); });
    if (!resultSucceeded(result.callCode)) {
        if (failed > 0) {
            return QStringLiteral("%1 on %2 failed: %3 (%4 of %5 items failed)")
                .arg(name, target, codeText(result.callCode), QString::number(failed),
                     QString::number(result.items.size()));
        }
        return QStringLiteral("%1 on %2 failed: %3").arg(name, target, codeText(result.callCode));
    }
    return QStringLiteral("%1 on %2: %3 of %4 items failed")
        .arg(name, target, QString::number(failed), QString::number(result.items.size()));
}

namespace {

QString readableTime(qint64 whenMs)
{
    return QDateTime::fromMSecsSinceEpoch(whenMs).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

QString jsonTime(qint64 whenMs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(whenMs);
    return jsonString(local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs));
}

// The fields every subscription event begins with.
QString eventJsonHead(const char* event, qint64 whenMs)
{
    return QStringLiteral("{\"command\":\"subscribe\",\"event\":\"%1\",\"time\":%2")
        .arg(QLatin1String(event), jsonTime(whenMs));
}

QString endMeaning(int cmdState)
{
    if (cmdState == 4) {
        return QStringLiteral("ended by the service (command state 4: the PLC went down or the service "
                              "ended it)");
    }
    return QStringLiteral("failed in the service (command state %1)").arg(cmdState);
}

} // namespace

QString subscriptionStartText(const SubscriptionStart& start, qint64 whenMs, bool json)
{
    const bool ok = resultSucceeded(start.code);
    if (json) {
        QStringList addresses;
        for (const QString& a : start.addresses) {
            addresses.append(jsonString(a));
        }
        return eventJsonHead("start", whenMs) +
               QStringLiteral(",\"target\":%1,\"success\":%2,\"request\":{%3},\"svcRequestId\":%4,"
                              "\"cmdId\":%5,\"updateRate\":%6,\"addresses\":[%7]}\n")
                   .arg(jsonString(start.target), ok ? QStringLiteral("true") : QStringLiteral("false"),
                        codeJsonFields(start.code),
                        ok ? QString::number(start.svcRequestId) : QStringLiteral("null"),
                        QString::number(start.cmdId), QString::number(start.updateRate),
                        addresses.join(QLatin1Char(',')));
    }
    if (!ok) {
        return QStringLiteral("%1  subscribe on %2 refused: %3\n")
            .arg(readableTime(whenMs), shownAddress(start.target), codeText(start.code));
    }
    const QString rate = start.updateRate == 0 ? QStringLiteral("the service's update rate (100 ms)")
                                               : QStringLiteral("update rate %1 ms").arg(start.updateRate);
    return QStringLiteral("%1  subscribed to %2 on %3 as request %4, %5\n")
        .arg(readableTime(whenMs),
             start.addresses.size() == 1 ? QStringLiteral("1 variable")
                                         : QStringLiteral("%1 variables").arg(start.addresses.size()),
             shownAddress(start.target), QString::number(start.svcRequestId), rate);
}

QString notificationText(const QVector<SubscribedItem>& items, int sequence, qint64 whenMs, int addressWidth,
                         bool json)
{
    if (json) {
        QStringList shown;
        for (const SubscribedItem& item : items) {
            const bool ok = resultSucceeded(item.result.retVal);
            QString o = QStringLiteral("{\"index\":%1,\"address\":%2,")
                            .arg(QString::number(item.index), jsonString(item.address));
            o += codeJsonFields(item.result.retVal);
            if (ok) {
                o += QStringLiteral(",\"value\":%1,\"type\":%2")
                         .arg(valueJson(item.result.value), jsonString(valueTypeName(item.result.value)));
            } else {
                o += QStringLiteral(",\"value\":null,\"type\":null");
            }
            o += QStringLiteral(",\"typeCode\":%1}").arg(item.result.typeCode);
            shown.append(o);
        }
        return eventJsonHead("notification", whenMs) +
               QStringLiteral(",\"sequence\":%1,\"items\":[%2]}\n")
                   .arg(QString::number(sequence), shown.join(QLatin1Char(',')));
    }
    const QString time = readableTime(whenMs);
    QString out;
    for (const SubscribedItem& item : items) {
        const bool ok = resultSucceeded(item.result.retVal);
        const QString value =
            ok ? shownText(valueText(item.result.value), ShownTextLength) : QStringLiteral("-");
        const QString type = ok ? terminalText(valueTypeName(item.result.value)) : QStringLiteral("-");
        out += QStringLiteral("%1  %2  = %3  %4  %5\n")
                   .arg(time, shownAddress(item.address).leftJustified(addressWidth), value, type,
                        codeText(item.result.retVal));
    }
    return out;
}

QString subscriptionEndText(const QString& target, int cmdState, int sequence, qint64 whenMs, bool json)
{
    if (json) {
        return eventJsonHead("end", whenMs) +
               QStringLiteral(",\"sequence\":%1,\"target\":%2,\"success\":false,\"cmdState\":%3,"
                              "\"meaning\":%4}\n")
                   .arg(QString::number(sequence), jsonString(target), QString::number(cmdState),
                        jsonString(endMeaning(cmdState)));
    }
    return QStringLiteral("%1  subscription on %2 %3\n")
        .arg(readableTime(whenMs), shownAddress(target), endMeaning(cmdState));
}

QString subscriptionEndLine(const QString& target, int cmdState)
{
    return QStringLiteral("subscription on %1 %2").arg(shownAddress(target), endMeaning(cmdState));
}

QString damagedNotificationText(const QString& reason, int sequence, qint64 whenMs, bool json)
{
    if (json) {
        return eventJsonHead("damaged", whenMs) + QStringLiteral(",\"sequence\":%1,\"error\":%2}\n")
                                                      .arg(QString::number(sequence), jsonString(reason));
    }
    return QStringLiteral("%1  notification %2 could not be read and was skipped: %3\n")
        .arg(readableTime(whenMs), QString::number(sequence), terminalText(reason));
}

QString subscriptionStopText(const QString& target, qint32 code, int notifications, qint64 whenMs, bool json)
{
    if (json) {
        return eventJsonHead("stop", whenMs) +
               QStringLiteral(",\"target\":%1,\"notifications\":%2,\"success\":%3,\"request\":{%4}}\n")
                   .arg(jsonString(target), QString::number(notifications),
                        resultSucceeded(code) ? QStringLiteral("true") : QStringLiteral("false"),
                        codeJsonFields(code));
    }
    return QStringLiteral("%1  subscription on %2 stopped after %3: %4\n")
        .arg(readableTime(whenMs), shownAddress(target),
             notifications == 1 ? QStringLiteral("1 notification")
                                : QStringLiteral("%1 notifications").arg(notifications),
             codeText(code));
}

QString jsonErrorText(const QString& command, int exitStatus, const QString& message)
{
    return QStringLiteral("{\"command\":%1,\"success\":false,\"exitStatus\":%2,\"error\":%3}\n")
        .arg(command.isEmpty() ? QStringLiteral("null") : jsonString(command), QString::number(exitStatus),
             jsonString(message));
}

QString codeTableText(bool json)
{
    if (json) {
        QStringList rows;
        for (const ResultCodeInfo& info : resultCodeTable()) {
            rows.append(QStringLiteral("{\"code\":%1,\"codeValue\":%2,\"meaning\":%3}")
                            .arg(jsonString(resultCodeHex(static_cast<qint32>(info.code))))
                            .arg(static_cast<qint32>(info.code))
                            .arg(jsonString(QString::fromLatin1(info.meaning))));
        }
        return QStringLiteral("{\"codes\":[%1]}\n").arg(rows.join(QLatin1Char(',')));
    }
    QString out;
    for (const ResultCodeInfo& info : resultCodeTable()) {
        out += resultCodeHex(static_cast<qint32>(info.code)) + QStringLiteral("  ") +
               QString::fromLatin1(info.meaning) + QLatin1Char('\n');
    }
    return out;
}

} // namespace rykovvarclient
