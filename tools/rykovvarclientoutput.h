#pragma once

// What one command of the client gave, and its readable and JSON forms.

#include "rykovvarclientargs.h"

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

// "read", "write", "read-many", "write-many", "info", "codes".
QString commandName(Command command);

// The code table, readable or as JSON.
QString codeTableText(bool json);

} // namespace rykovvarclient
