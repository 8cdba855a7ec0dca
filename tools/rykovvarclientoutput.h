#pragma once

// What one command of the client gave, and its readable and JSON forms; for
// subscribe, the lines of its start, of every notification, of its end and
// of its stop.

#include "rykovvarclientargs.h"

#include "rykovvartypes.h"

#include <QString>
#include <QVariant>
#include <QVector>

namespace rykovvarclient {

struct ItemResult
{
    QString address;
    qint32 code = 0;
    // A read's value, or the value a write sent.
    bool hasValue = false;
    QVariant value;
    // The PLC data-type code that a batch read reports per item.
    bool hasTypeCode = false;
    qint32 typeCode = 0;
};

struct CommandResult
{
    Command command = Command::Read;
    QString target;
    // The result of the request itself. For a single read or write it is the
    // item's result; a batch also carries one result per item.
    qint32 callCode = 0;
    QVector<ItemResult> items;
};

// True when the request and every item succeeded.
bool commandSucceeded(const CommandResult& result);

// One line per item: address, value, Qt type, result code in hex and its
// meaning; a batch whose request failed adds a line for the request.
// Addresses, targets and values are shown with their control characters
// escaped and cut at 64 characters (terminalText, shownText).
QString readableText(const CommandResult& result);

// The same as one JSON object (one line, newline at the end).
QString jsonText(const CommandResult& result);

// One line for standard error saying what failed; empty on success.
QString failureLine(const CommandResult& result);

// The one JSON object (one line, newline at the end) of a run that ended
// without a result: a mistake on the command line, or a service that could
// not be reached or whose reply could not be read. <command> is the command
// word, empty when the command line named none (then null).
QString jsonErrorText(const QString& command, int exitStatus, const QString& message);

// "read", "write", "read-many", "write-many", "subscribe", "info", "codes".
QString commandName(Command command);

// The lines of a subscription. Each readable line begins with the local time
// the event was seen, with milliseconds ("2025-05-17 14:30:00.125"); each
// JSON form is one object on one line with "command":"subscribe", the kind of
// the event in "event" and the time as ISO 8601 with the local offset.
// Addresses, targets and values are escaped and cut as in readableText.

// What the start of a subscription gave. <svcRequestId> counts only when the
// start succeeded.
struct SubscriptionStart
{
    QString target;
    QStringList addresses;
    quint32 updateRate = 0;
    int cmdId = 0;
    qint32 code = 0;
    int svcRequestId = 0;
};

// One element of a notification that it carries (its updated flag set).
struct SubscribedItem
{
    int index = 0; // in the request, and in the notification's vector
    QString address;
    RyKovVarDataChangeSubscribeResultType result;
};

// Event "start": the request's result, the request id, the rate and the
// variables. Readable: "TIME  subscribed to N variables on TARGET as request
// ID, update rate R ms", or "TIME  subscribe on TARGET refused: CODE MEANING".
QString subscriptionStartText(const SubscriptionStart& start, qint64 whenMs, bool json);

// Event "notification": readable, one line per item, "TIME  ADDR  = VALUE
// TYPE  CODE MEANING", the address padded to <addressWidth>; a failed item
// shows "-" for its value and type. JSON: the items with index, address, code
// fields, value, Qt type and type code.
QString notificationText(const QVector<SubscribedItem>& items, int sequence, qint64 whenMs, int addressWidth,
                         bool json);

// Event "end": the service ended the subscription with command state
// <cmdState> (4 ended, 3 failed).
QString subscriptionEndText(const QString& target, int cmdState, int sequence, qint64 whenMs, bool json);
// The line for standard error of that end.
QString subscriptionEndLine(const QString& target, int cmdState);

// Event "damaged": notification <sequence> could not be read and was skipped.
QString damagedNotificationText(const QString& reason, int sequence, qint64 whenMs, bool json);

// Event "stop": the result of the stop after <notifications> notifications.
QString subscriptionStopText(const QString& target, qint32 code, int notifications, qint64 whenMs, bool json);

// The code table, readable or as JSON.
QString codeTableText(bool json);

} // namespace rykovvarclient
