#pragma once

// The client's side of the remote interface: its own ORB, the sink it hosts
// for the service's callbacks, the service objects and the calls on them.
// Every failure to reach the service becomes one ClientFailure with a single
// readable line, never the ORB's exception text.

#include "rykovvarclientargs.h"

#include "rykovvarsvc.hh"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rykovvarclient {

// Exit status of the client.
enum ExitStatus : int
{
    ExitSuccess = 0,
    ExitFailed = 1,      // the service answered, and something failed
    ExitUsage = 2,       // the command line was wrong
    ExitUnreachable = 3, // the service could not be reached or did not answer
};

class ClientFailure : public std::runtime_error
{
public:
    ClientFailure(const QString& message, int exitStatus)
        : std::runtime_error(message.toStdString()), m_message(message), m_exitStatus(exitStatus)
    {
    }
    const QString& message() const { return m_message; }
    int exitStatus() const { return m_exitStatus; }

private:
    QString m_message;
    int m_exitStatus;
};

// The client's callback object. Its notifications come in on ORB threads.
class RyKovVarClientSink : public POA_RyKovVarISvcAsyncSink
{
public:
    using Handler =
        std::function<void(int cmdState, int funcNo, int streamCode, const QByteArray& data, int cmdId)>;

    void setHandler(Handler handler);
    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId) override;

private:
    std::mutex m_mutex;
    Handler m_handler;
};

struct ObjectInfo
{
    bool known = false;     // the client knows where to look for it
    QString reference;      // corbaloc text, name or "(object reference)"
    QString typeId;         // its repository id
    bool answered = false;  // it answered at all
    bool reachable = false; // it answered and is of that type
    QString problem;        // why not, when !reachable
};

struct ServiceInfo
{
    ObjectInfo sync;
    ObjectInfo async;
    bool sinkRegistered = false;
    int svcSinkId = 0;
    qint32 registerResult = 0;
};

// One ORB per process, so at most one connection object at a time.
class ServiceConnection
{
public:
    explicit ServiceConnection(const ClientOptions& options);
    // Unregisters the sink (if registered) and destroys the ORB.
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Starts the ORB, activates the sink and finds the synchronous object.
    // Throws ClientFailure.
    void open();

    // registerClient with the sink. Throws ClientFailure when the service
    // cannot be reached; a refusal by the service is only its result.
    qint32 registerSink();
    int svcSinkId() const { return m_svcSinkId; }

    // allSync; throws ClientFailure when the call does not come back.
    qint32 allSync(int funcNo, int streamCodeIn, const QByteArray& dataIn, int* streamCodeOut,
                   QByteArray* dataOut, int cmdId = 0, int svcRequestId = 0);

    // allAsync on the asynchronous object, with the registered sink's id; the
    // object is found the way the synchronous one is (its corbaloc name on the
    // endpoint, or its name in the naming service; not from an object
    // reference). Throws ClientFailure when it cannot be found or the call
    // does not come back.
    qint32 allAsync(int funcNo, int streamCodeIn, const QByteArray& dataIn, int cmdId, int* svcRequestId);

    // What the service offers; sync.reachable false only when the service
    // answered but is not what it should be (unreachable throws).
    ServiceInfo describe();

    // Where the synchronous object is looked for (known, reference, type);
    // needs no open connection.
    ObjectInfo syncObject() const;

    RyKovVarClientSink* sink() { return m_sink.get(); }
    // What the messages call the synchronous object ("the service at ...").
    QString where() const;

private:
    CORBA::Object_ptr resolveName(const char* name);
    void unregisterSink() noexcept;
    [[noreturn]] void fail(const CORBA::Exception& ex) const;

    ClientOptions m_options;
    CORBA::ORB_var m_orb;
    std::unique_ptr<RyKovVarClientSink> m_sink;
    RyKovVarISvcAsyncSink_var m_sinkRef;
    RyKovVarISvcSync_var m_sync;
    RyKovVarISvcAsync_var m_async;
    bool m_registered = false;
    int m_svcSinkId = 0;
};

// One line for a caught ORB exception; <subject> names what was called ("the
// service at 127.0.0.1:4711"), <isService> adds the hint to check the host.
QString describeCorbaFailure(const CORBA::Exception& ex, const QString& subject, int timeoutSeconds,
                             bool isService);

} // namespace rykovvarclient
