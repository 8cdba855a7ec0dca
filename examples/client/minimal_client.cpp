// A minimal client of the variable service: it writes one variable, reads it
// back, subscribes to another one for three notifications and stops the
// subscription. docs/client-guide.md walks through it; the test
// e2e_example_client_e2e_test runs it against rykovvar-host on the demo PLC.
//
//   minimal_client [HOST:PORT]        (default 127.0.0.1:4711, target PLC1)
//
// It links only the interface library (the IDL stubs, the records, the
// streamers and the byte walk), Qt Core and omniORB. The notifications come
// in on an ORB thread; the main thread waits for them on a condition
// variable. The sink servant outlives main's ORB.

#include "rykovvarstreamers.h"
#include "rykovvarsvc.hh"
#include "rykovvartypes.h"
#include "rykovvarwirecursor.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVariant>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Function numbers and stream codes of the remote interface.
constexpr CORBA::Long kFuncReadOne = 1;
constexpr CORBA::Long kFuncWriteOne = 2;
constexpr CORBA::Long kFuncSubscribe = 3;
constexpr CORBA::Long kFuncStop = 4;
constexpr CORBA::Long kStreamReadRequest = 1;  // single read record, version 1
constexpr CORBA::Long kStreamReadReply = 2;    // single read reply record, version 2
constexpr CORBA::Long kStreamWriteRequest = 3; // single write record, version 3
constexpr CORBA::Long kStreamNotification = 5; // a vector of subscription results

// The client's own number for its subscription; the service hands it back
// with every notification and wants it again with the stop.
constexpr CORBA::Long kSubscribeCmdId = 1;

const QString kTarget = QStringLiteral("PLC1");

// A Qt data stream of version 12, big-endian (Qt's default byte order).
QByteArray payload(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(RyKovVarStreamVersion);
    s.setByteOrder(QDataStream::BigEndian);
    write(s);
    return bytes;
}

RyKovVarCorbaBinarySeq toSeq(const QByteArray& bytes)
{
    RyKovVarCorbaBinarySeq seq;
    RyKovVarCorbaConv::convertToCorbaSeq(bytes, seq);
    return seq;
}

QByteArray fromSeq(const RyKovVarCorbaBinarySeq& seq)
{
    QByteArray bytes;
    RyKovVarCorbaConv::convertFromCorbaSeq(seq, bytes);
    return bytes;
}

// Replies come from the other end of a connection: their bytes are walked
// before Qt's operators read them, which would otherwise trust every count.
bool decodeReadReply(const QByteArray& bytes, QVariant* value)
{
    RyKovVarWireCursor w(bytes);
    if (!(w.skip(4) && w.variant(RyKovVarWireCursor::MaxValueNesting) && w.atEnd())) {
        return false;
    }
    QDataStream s(bytes);
    s.setVersion(RyKovVarStreamVersion);
    qint32 version = 0;
    s >> version >> *value;
    return version == kStreamReadReply && s.status() == QDataStream::Ok;
}

bool decodeNotification(const QByteArray& bytes, QVector<RyKovVarDataChangeSubscribeResultType>* results)
{
    // Each record: value, result, updated flag, type code.
    RyKovVarWireCursor w(bytes);
    quint32 n = 0;
    if (!w.count(n, RyKovVarWireCursor::MinValueBytes + 12)) {
        return false;
    }
    for (quint32 i = 0; i < n; ++i) {
        if (!w.variant(RyKovVarWireCursor::MaxValueNesting) || !w.skip(12)) {
            return false;
        }
    }
    if (!w.atEnd()) {
        return false;
    }
    QDataStream s(bytes);
    s.setVersion(RyKovVarStreamVersion);
    s >> *results;
    return s.status() == QDataStream::Ok;
}

// The callback object. notifyAllAsync is a oneway call: it returns nothing to
// the service, so it only hands the notification over and returns.
class Sink : public POA_RyKovVarISvcAsyncSink
{
public:
    void notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                        const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId) override
    {
        QVector<RyKovVarDataChangeSubscribeResultType> results;
        const bool readable =
            streamCode == kStreamNotification && decodeNotification(fromSeq(data), &results);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (funcNo != kFuncSubscribe || cmdId != kSubscribeCmdId) {
            return;
        }
        if (cmdState != 1) {
            // 4: the service ended the subscription (the PLC went down), 3: it failed.
            m_ended = true;
        } else if (readable && !results.isEmpty()) {
            const RyKovVarDataChangeSubscribeResultType& r = results.first();
            std::printf("notification %d: %s (result 0x%08X)\n", m_count + 1, qPrintable(r.value.toString()),
                        static_cast<unsigned>(r.retVal));
            ++m_count;
        }
        m_changed.notify_all();
    }

    // True once <count> notifications came, false when the service ended the
    // subscription or <timeout> passed first.
    bool waitFor(int count, std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_ended || m_count >= count; }) && !m_ended;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    bool m_ended = false;
};

int run(CORBA::ORB_ptr orb, Sink& sink, const std::string& endpoint)
{
    // The servant of the sink, on the root POA of the client's own ORB.
    CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
    PortableServer::ObjectId_var sinkId = poa->activate_object(&sink);
    CORBA::Object_var sinkObj = poa->id_to_reference(sinkId);
    RyKovVarISvcAsyncSink_var sinkRef = RyKovVarISvcAsyncSink::_narrow(sinkObj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();

    // The two service objects, by their names on the host's endpoint.
    CORBA::Object_var syncObj =
        orb->string_to_object(("corbaloc::" + endpoint + "/RyKovVarISvcSync").c_str());
    RyKovVarISvcSync_var sync = RyKovVarISvcSync::_narrow(syncObj);
    CORBA::Object_var asyncObj =
        orb->string_to_object(("corbaloc::" + endpoint + "/RyKovVarISvcAsync").c_str());
    RyKovVarISvcAsync_var async = RyKovVarISvcAsync::_narrow(asyncObj);
    if (CORBA::is_nil(sync) || CORBA::is_nil(async)) {
        std::fprintf(stderr, "minimal_client: no service at %s\n", endpoint.c_str());
        return 1;
    }

    // Write: a text value, which the service converts for the variable's type.
    const QString speed = QStringLiteral("\"Line\".speed");
    CORBA::Long codeOut = -1;
    RyKovVarCorbaBinarySeq_var reply;
    CORBA::Long result = sync->allSync(kFuncWriteOne, kStreamWriteRequest, toSeq(payload([&](QDataStream& s) {
                                           s << qint32(kStreamWriteRequest) << kTarget << speed
                                             << QVariant(QStringLiteral("1750"));
                                       })),
                                       codeOut, reply.out(), 0, 0);
    std::printf("write %s := 1750: result 0x%08X\n", qPrintable(speed), static_cast<unsigned>(result));
    if (result < 0) {
        return 1;
    }

    // Read it back: the reply record is the version, then the value.
    result = sync->allSync(
        kFuncReadOne, kStreamReadRequest,
        toSeq(payload([&](QDataStream& s) { s << qint32(kStreamReadRequest) << kTarget << speed; })), codeOut,
        reply.out(), 0, 0);
    QVariant value;
    if (result < 0 || codeOut != kStreamReadReply || !decodeReadReply(fromSeq(reply.in()), &value)) {
        std::printf("read %s: result 0x%08X\n", qPrintable(speed), static_cast<unsigned>(result));
        return 1;
    }
    std::printf("read %s = %s (%s)\n", qPrintable(speed), qPrintable(value.toString()), value.typeName());

    // Subscribe: register the sink, then start the subscription with it.
    CORBA::Long svcSinkId = 0;
    if (sync->registerClient(sinkRef.in(), svcSinkId) < 0) {
        std::fprintf(stderr, "minimal_client: the sink was not registered\n");
        return 1;
    }
    QVector<RyKovVarDataChangeSubscribeSpecType> specs;
    specs.append(RyKovVarDataChangeSubscribeSpecType(kTarget, QStringLiteral("\"Line\".cycles"), 0, 100));
    CORBA::Long svcRequestId = 0;
    result = async->allAsync(kFuncSubscribe, 0, toSeq(payload([&](QDataStream& s) { s << specs; })),
                             kSubscribeCmdId, svcRequestId, svcSinkId);
    std::printf("subscribe \"Line\".cycles: result 0x%08X\n", static_cast<unsigned>(result));
    bool ok = result >= 0 && sink.waitFor(3, std::chrono::seconds(30));

    // Stop it: the request id the start handed out and the client's cmdId.
    if (result >= 0) {
        result = sync->allSync(kFuncStop, 0, RyKovVarCorbaBinarySeq(), codeOut, reply.out(), kSubscribeCmdId,
                               svcRequestId);
        std::printf("stop: result 0x%08X\n", static_cast<unsigned>(result));
        ok = ok && result >= 0;
    }
    sync->unregisterClient(svcSinkId);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string endpoint = argc > 1 ? argv[1] : "127.0.0.1:4711";
    // The service's message limit (32 MB) and a callback endpoint on loopback,
    // where a service on this machine reaches the sink.
    std::vector<std::string> args = {"minimal_client", "-ORBgiopMaxMsgSize",  "33554432",
                                     "-ORBendPoint",   "giop:tcp:127.0.0.1:", "-ORBclientCallTimeOutPeriod",
                                     "10000"};
    std::vector<char*> orbArgv;
    for (std::string& a : args) {
        orbArgv.push_back(a.data());
    }
    int orbArgc = static_cast<int>(orbArgv.size());
    orbArgv.push_back(nullptr);

    int status = 1;
    // Declared before the ORB: a servant must outlive the ORB that serves it.
    Sink sink;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv.data());
    try {
        status = run(orb.in(), sink, endpoint);
    } catch (const CORBA::Exception& ex) {
        std::fprintf(stderr, "minimal_client: %s\n", ex._name());
    }
    orb->destroy();
    return status;
}
