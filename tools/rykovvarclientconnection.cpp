#include "rykovvarclientconnection.h"

#include "rykovvarstreamers.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <omniORB4/minorCode.h>

#include <vector>

namespace rykovvarclient {

namespace {

const char kSyncName[] = "RyKovVarISvcSync";
const char kAsyncName[] = "RyKovVarISvcAsync";
const char kSyncTypeId[] = "IDL:RyKovVarISvcSync:1.0";
const char kAsyncTypeId[] = "IDL:RyKovVarISvcAsync:1.0";

bool isLoopback(const QString& host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
           host == QLatin1String("::1");
}

bool hasOrbOption(const std::vector<std::string>& args, const char* name)
{
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i] == name) {
            return true;
        }
    }
    return false;
}

CosNaming::Name nameOf(const char* id)
{
    CosNaming::Name n;
    n.length(1);
    n[0].id = CORBA::string_dup(id);
    n[0].kind = CORBA::string_dup("");
    return n;
}

QString namingWhere(const ClientOptions& o)
{
    if (!o.namingHost.isEmpty()) {
        return QStringLiteral("the naming service at %1:%2").arg(o.namingHost, QString::number(o.namingPort));
    }
    return QStringLiteral("the naming service");
}

} // namespace

void RyKovVarClientSink::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void RyKovVarClientSink::notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId)
{
    QByteArray bytes;
    if (RyKovVarCorbaConv::convertFromCorbaSeq(data, bytes) != 0) {
        return;
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    if (handler) {
        handler(cmdState, funcNo, streamCode, bytes, cmdId);
    }
}

QString describeCorbaFailure(const CORBA::Exception& ex, const QString& subject, int timeoutSeconds,
                             bool isService)
{
    if (dynamic_cast<const CosNaming::NamingContext::NotFound*>(&ex) != nullptr) {
        return QStringLiteral("%1 is not bound in the naming service").arg(subject);
    }
    const auto* sys = dynamic_cast<const CORBA::SystemException*>(&ex);
    if (sys == nullptr) {
        return QStringLiteral("%1 refused the call (%2)").arg(subject, QString::fromLatin1(ex._name()));
    }
    const CORBA::ULong minor = sys->minor();
    const bool transient = dynamic_cast<const CORBA::TRANSIENT*>(&ex) != nullptr;
    if ((transient && minor == omni::TRANSIENT_CallTimedout) ||
        dynamic_cast<const CORBA::TIMEOUT*>(&ex) != nullptr) {
        return QStringLiteral("%1 did not answer within %2 s").arg(subject, QString::number(timeoutSeconds));
    }
    if (transient) {
        return QStringLiteral("cannot reach %1%2")
            .arg(subject, isService ? QStringLiteral(" (is rykovvar-host running there?)") : QString());
    }
    if (dynamic_cast<const CORBA::COMM_FAILURE*>(&ex) != nullptr) {
        return QStringLiteral("the connection to %1 failed").arg(subject);
    }
    if (dynamic_cast<const CORBA::OBJECT_NOT_EXIST*>(&ex) != nullptr) {
        return QStringLiteral("%1 does not exist (wrong endpoint?)").arg(subject);
    }
    if (dynamic_cast<const CORBA::BAD_OPERATION*>(&ex) != nullptr ||
        dynamic_cast<const CORBA::NO_IMPLEMENT*>(&ex) != nullptr) {
        return QStringLiteral("%1 is not the variable service").arg(subject);
    }
    if (dynamic_cast<const CORBA::INV_OBJREF*>(&ex) != nullptr) {
        return QStringLiteral("the object reference of %1 is not usable").arg(subject);
    }
    return QStringLiteral("the call to %1 failed: %2 (minor 0x%3)")
        .arg(subject, QString::fromLatin1(ex._name()), QString::number(minor, 16));
}

ServiceConnection::ServiceConnection(const ClientOptions& options) : m_options(options) {}

ServiceConnection::~ServiceConnection()
{
    unregisterSink();
    m_sync = RyKovVarISvcSync::_nil();
    m_async = RyKovVarISvcAsync::_nil();
    m_sinkRef = RyKovVarISvcAsyncSink::_nil();
    if (!CORBA::is_nil(m_orb)) {
        try {
            m_orb->destroy();
        } catch (const CORBA::Exception&) {
            // Nothing more to do at exit.
        }
    }
    m_sink.reset();
}

QString ServiceConnection::where() const
{
    switch (m_options.locator) {
    case Locator::Endpoint:
        return QStringLiteral("the service at ") +
               (m_options.host.contains(QLatin1Char(':'))
                    ? QStringLiteral("[%1]:%2").arg(m_options.host, QString::number(m_options.port))
                    : QStringLiteral("%1:%2").arg(m_options.host, QString::number(m_options.port)));
    case Locator::Ior:
        return QStringLiteral("the service behind the given object reference");
    case Locator::Name:
        return QStringLiteral("the service bound as %1 in %2")
            .arg(QString::fromLatin1(kSyncName), namingWhere(m_options));
    }
    return QString();
}

void ServiceConnection::fail(const CORBA::Exception& ex) const
{
    throw ClientFailure(describeCorbaFailure(ex, where(), m_options.timeoutSeconds, true), ExitUnreachable);
}

void ServiceConnection::open()
{
    const ClientOptions& o = m_options;
    std::vector<std::string> args;
    args.emplace_back("rykovvar-client");
    // The ORB's own diagnostics would repeat, in its words, what the client
    // reports in one line; -ORBtraceLevel on the command line brings them back.
    if (!hasOrbOption(o.orbArgs, "-ORBtraceLevel")) {
        args.insert(args.end(), {"-ORBtraceLevel", "0"});
    }
    const std::string timeoutMs = std::to_string(o.timeoutSeconds * 1000);
    if (!hasOrbOption(o.orbArgs, "-ORBclientCallTimeOutPeriod")) {
        args.insert(args.end(), {"-ORBclientCallTimeOutPeriod", timeoutMs});
    }
    if (!hasOrbOption(o.orbArgs, "-ORBclientConnectTimeOutPeriod")) {
        args.insert(args.end(), {"-ORBclientConnectTimeOutPeriod", timeoutMs});
    }
    // The sink's notifications of one connection are taken one after the
    // other, so that a subscription's changes are printed in the order the
    // service sent them.
    if (!hasOrbOption(o.orbArgs, "-ORBmaxServerThreadPerConnection")) {
        args.insert(args.end(), {"-ORBmaxServerThreadPerConnection", "1"});
    }
    // The service's limit: a batch of 100,000 items each way (omniORB's own
    // default of 2 MB ends near 59,000 names).
    if (!hasOrbOption(o.orbArgs, "-ORBgiopMaxMsgSize")) {
        args.insert(args.end(), {"-ORBgiopMaxMsgSize", "33554432"});
    }
    // The sink listens where the service can call it back; for a service on
    // this machine that is the loopback interface only.
    const bool localService =
        (o.locator == Locator::Endpoint && isLoopback(o.host)) ||
        (o.locator == Locator::Name && !o.namingHost.isEmpty() && isLoopback(o.namingHost));
    if (localService && !hasOrbOption(o.orbArgs, "-ORBendPoint")) {
        args.insert(args.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    }
    if (o.locator == Locator::Name && !o.namingHost.isEmpty()) {
        const QString ref = QStringLiteral("NameService=") +
                            corbalocFor(o.namingHost, o.namingPort, QStringLiteral("NameService"));
        args.insert(args.end(), {"-ORBInitRef", ref.toStdString()});
    }
    args.insert(args.end(), o.orbArgs.begin(), o.orbArgs.end());

    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    try {
        m_orb = CORBA::ORB_init(argc, argv.data());
    } catch (const CORBA::Exception& ex) {
        throw ClientFailure(QStringLiteral("the client's ORB could not start (%1); check the -ORB options")
                                .arg(QString::fromLatin1(ex._name())),
                            ExitUsage);
    }

    try {
        CORBA::Object_var poaObj = m_orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
        m_sink = std::make_unique<RyKovVarClientSink>();
        PortableServer::ObjectId_var id = poa->activate_object(m_sink.get());
        CORBA::Object_var sinkObj = poa->id_to_reference(id);
        m_sinkRef = RyKovVarISvcAsyncSink::_narrow(sinkObj);
        PortableServer::POAManager_var manager = poa->the_POAManager();
        manager->activate();
    } catch (const CORBA::Exception& ex) {
        throw ClientFailure(QStringLiteral("the client's callback object could not be set up (%1)")
                                .arg(QString::fromLatin1(ex._name())),
                            ExitUnreachable);
    }

    CORBA::Object_var obj;
    switch (o.locator) {
    case Locator::Endpoint: {
        const QString loc = corbalocFor(o.host, o.port, QString::fromLatin1(kSyncName));
        try {
            obj = m_orb->string_to_object(loc.toLatin1().constData());
        } catch (const CORBA::Exception&) {
            throw ClientFailure(QStringLiteral("malformed endpoint %1").arg(loc), ExitUsage);
        }
        break;
    }
    case Locator::Ior:
        try {
            obj = m_orb->string_to_object(o.ior.toLatin1().constData());
        } catch (const CORBA::Exception&) {
            throw ClientFailure(QStringLiteral("malformed object reference \"%1\"").arg(o.ior.left(60)),
                                ExitUsage);
        }
        break;
    case Locator::Name:
        obj = resolveName(kSyncName);
        break;
    }
    if (CORBA::is_nil(obj)) {
        throw ClientFailure(QStringLiteral("%1 is a nil reference").arg(where()), ExitUsage);
    }
    m_sync = RyKovVarISvcSync::_unchecked_narrow(obj);
}

CORBA::Object_ptr ServiceConnection::resolveName(const char* name)
{
    CORBA::Object_var nsObj;
    try {
        nsObj = m_orb->resolve_initial_references("NameService");
    } catch (const CORBA::Exception&) {
        // InvalidName, or the ORB's failed attempt to find one on its own.
        nsObj = CORBA::Object::_nil();
    }
    if (CORBA::is_nil(nsObj)) {
        throw ClientFailure(QStringLiteral("--name needs a naming service: give --naming HOST:PORT or "
                                           "-ORBInitRef NameService=corbaloc::HOST:PORT/NameService"),
                            ExitUsage);
    }
    try {
        CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_unchecked_narrow(nsObj);
        return ctx->resolve(nameOf(name));
    } catch (const CosNaming::NamingContext::NotFound&) {
        throw ClientFailure(
            QStringLiteral("%1 is not bound in %2").arg(QString::fromLatin1(name), namingWhere(m_options)),
            ExitUnreachable);
    } catch (const CORBA::Exception& ex) {
        throw ClientFailure(describeCorbaFailure(ex, namingWhere(m_options), m_options.timeoutSeconds, false),
                            ExitUnreachable);
    }
}

qint32 ServiceConnection::registerSink()
{
    CORBA::Long id = 0;
    CORBA::Long result = -1;
    try {
        result = m_sync->registerClient(m_sinkRef.in(), id);
    } catch (const CORBA::Exception& ex) {
        fail(ex);
    }
    if (result == 0 && id > 0) {
        m_registered = true;
        m_svcSinkId = id;
    }
    return result;
}

void ServiceConnection::unregisterSink() noexcept
{
    if (!m_registered) {
        return;
    }
    m_registered = false;
    try {
        m_sync->unregisterClient(m_svcSinkId);
    } catch (const CORBA::Exception&) {
        // The service is gone; it will not call the sink any more either.
    }
}

qint32 ServiceConnection::allSync(int funcNo, int streamCodeIn, const QByteArray& dataIn, int* streamCodeOut,
                                  QByteArray* dataOut, int cmdId, int svcRequestId)
{
    RyKovVarCorbaBinarySeq in;
    if (RyKovVarCorbaConv::convertToCorbaSeq(dataIn, in) != 0) {
        throw ClientFailure(QStringLiteral("the request is too large to send"), ExitFailed);
    }
    RyKovVarCorbaBinarySeq_var out;
    CORBA::Long codeOut = -1;
    CORBA::Long result = -1;
    try {
        result = m_sync->allSync(funcNo, streamCodeIn, in, codeOut, out.out(), cmdId, svcRequestId);
    } catch (const CORBA::Exception& ex) {
        fail(ex);
    }
    *streamCodeOut = codeOut;
    dataOut->clear();
    if (out.operator->() != nullptr && RyKovVarCorbaConv::convertFromCorbaSeq(out.in(), *dataOut) != 0) {
        throw ClientFailure(QStringLiteral("the service's reply is too large to take"), ExitFailed);
    }
    return result;
}

qint32 ServiceConnection::allAsync(int funcNo, int streamCodeIn, const QByteArray& dataIn, int cmdId,
                                   int* svcRequestId)
{
    if (CORBA::is_nil(m_async)) {
        CORBA::Object_var obj;
        switch (m_options.locator) {
        case Locator::Endpoint: {
            const QString loc = corbalocFor(m_options.host, m_options.port, QString::fromLatin1(kAsyncName));
            try {
                obj = m_orb->string_to_object(loc.toLatin1().constData());
            } catch (const CORBA::Exception&) {
                throw ClientFailure(QStringLiteral("malformed endpoint %1").arg(loc), ExitUsage);
            }
            break;
        }
        case Locator::Name:
            obj = resolveName(kAsyncName);
            break;
        case Locator::Ior:
            throw ClientFailure(QStringLiteral("the asynchronous service object is not known from an object "
                                               "reference of the synchronous one"),
                                ExitUsage);
        }
        if (CORBA::is_nil(obj)) {
            throw ClientFailure(
                QStringLiteral("the asynchronous object of %1 is a nil reference").arg(where()), ExitUsage);
        }
        m_async = RyKovVarISvcAsync::_unchecked_narrow(obj);
    }
    RyKovVarCorbaBinarySeq in;
    if (RyKovVarCorbaConv::convertToCorbaSeq(dataIn, in) != 0) {
        throw ClientFailure(QStringLiteral("the request is too large to send"), ExitFailed);
    }
    CORBA::Long requestId = 0;
    CORBA::Long result = -1;
    try {
        result = m_async->allAsync(funcNo, streamCodeIn, in, cmdId, requestId, m_svcSinkId);
    } catch (const CORBA::Exception& ex) {
        fail(ex);
    }
    *svcRequestId = requestId;
    return result;
}

ObjectInfo ServiceConnection::syncObject() const
{
    ObjectInfo sync;
    sync.known = true;
    sync.typeId = QString::fromLatin1(kSyncTypeId);
    switch (m_options.locator) {
    case Locator::Endpoint:
        sync.reference = corbalocFor(m_options.host, m_options.port, QString::fromLatin1(kSyncName));
        break;
    case Locator::Ior:
        sync.reference = QStringLiteral("(object reference)");
        break;
    case Locator::Name:
        sync.reference = QStringLiteral("name ") + QString::fromLatin1(kSyncName);
        break;
    }
    return sync;
}

ServiceInfo ServiceConnection::describe()
{
    ServiceInfo info;
    info.sync = syncObject();
    try {
        info.sync.reachable = m_sync->_is_a(kSyncTypeId);
    } catch (const CORBA::Exception& ex) {
        fail(ex);
    }
    info.sync.answered = true;
    if (!info.sync.reachable) {
        info.sync.problem = QStringLiteral("the object is not of type ") + info.sync.typeId;
        return info;
    }
    info.registerResult = registerSink();
    info.sinkRegistered = m_registered;
    info.svcSinkId = m_svcSinkId;

    info.async.typeId = QString::fromLatin1(kAsyncTypeId);
    CORBA::Object_var asyncObj;
    try {
        switch (m_options.locator) {
        case Locator::Endpoint:
            info.async.known = true;
            info.async.reference =
                corbalocFor(m_options.host, m_options.port, QString::fromLatin1(kAsyncName));
            asyncObj = m_orb->string_to_object(info.async.reference.toLatin1().constData());
            break;
        case Locator::Name:
            info.async.known = true;
            info.async.reference = QStringLiteral("name ") + QString::fromLatin1(kAsyncName);
            asyncObj = resolveName(kAsyncName);
            break;
        case Locator::Ior:
            info.async.problem =
                QStringLiteral("not known from an object reference of the synchronous object");
            break;
        }
        if (!CORBA::is_nil(asyncObj)) {
            info.async.reachable = asyncObj->_is_a(kAsyncTypeId);
            info.async.answered = true;
            if (!info.async.reachable) {
                info.async.problem = QStringLiteral("the object is not of type ") + info.async.typeId;
            }
        }
    } catch (const ClientFailure& f) {
        info.async.problem = f.message();
    } catch (const CORBA::Exception& ex) {
        info.async.problem = describeCorbaFailure(ex, QStringLiteral("the asynchronous service object"),
                                                  m_options.timeoutSeconds, true);
    }
    return info;
}

} // namespace rykovvarclient
