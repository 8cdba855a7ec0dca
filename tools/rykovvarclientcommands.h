#pragma once

// The client's commands on an open connection: each sends one request and
// turns the reply into a CommandResult.

#include "rykovvarclientargs.h"
#include "rykovvarclientconnection.h"
#include "rykovvarclientoutput.h"

#include <QVariant>
#include <QVector>

namespace rykovvarclient {

// Types every write value of the options by its --type. False with a one-line
// reason when a value does not fit its type.
bool typeWriteValues(const ClientOptions& options, QVector<QVariant>* values, QString* error);

// Runs read, write, read-many or write-many. Throws ClientFailure when the
// service cannot be reached or its reply cannot be read.
CommandResult runCommand(ServiceConnection& connection, const ClientOptions& options,
                         const QVector<QVariant>& writeValues);

// The info command's output, readable or JSON, and whether all is well. The
// readable form of a service that did not answer (info.sync.answered false)
// is the one line of its synchronous object with the reason.
QString infoText(const ServiceInfo& info, bool json);
bool infoSucceeded(const ServiceInfo& info);

} // namespace rykovvarclient
