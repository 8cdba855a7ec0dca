#include "testsink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace rykovvartest {

CORBA::ORB_var testOrb()
{
    int argc = 0;
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    return orb;
}

RyKovVarISvcAsyncSink_var goneSinkReference()
{
    // Bound for the whole process and never listening: nothing else can take
    // the port, and a connect to it is refused at once.
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    CORBA::ORB_var orb = testOrb();
    const std::string address = "corbaloc::127.0.0.1:" + std::to_string(port) + "/GoneSink";
    CORBA::Object_var obj = orb->string_to_object(address.c_str());
    return RyKovVarISvcAsyncSink::_unchecked_narrow(obj);
}

TestSink::TestSink()
{
    CORBA::ORB_var orb = testOrb();
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    m_poa = PortableServer::POA::_narrow(obj);
    m_oid = m_poa->activate_object(this);
    CORBA::Object_var ref = m_poa->id_to_reference(m_oid.in());
    m_ref = RyKovVarISvcAsyncSink::_narrow(ref);
}

TestSink::~TestSink()
{
    release();
    deactivate();
    // No call runs on the servant any more: the POA has let it go. Taking the
    // mutex once orders the last call's writes before the members go, which
    // the thread sanitizer cannot see through the ORB's own bookkeeping.
    std::lock_guard<std::mutex> lock(m_mutex);
}

void TestSink::deactivate()
{
    if (CORBA::is_nil(m_ref.in()))
        return;
    m_ref = RyKovVarISvcAsyncSink::_nil();
    try {
        m_poa->deactivate_object(m_oid.in());
    } catch (const CORBA::Exception&) {
        return;
    }
    // The POA lets go of the servant once no call runs on it any more; only
    // then may the memory go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (_refcount_value() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

RyKovVarISvcAsyncSink_var TestSink::reference() const
{
    return RyKovVarISvcAsyncSink::_duplicate(m_ref.in());
}

void TestSink::notifyAllAsync(CORBA::Long cmdState, CORBA::Long funcNo, CORBA::Long streamCode,
                              const RyKovVarCorbaBinarySeq& data, CORBA::Long cmdId)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_hold) {
        ++m_callsHeld;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
        --m_callsHeld;
    }
    const char* bytes = reinterpret_cast<const char*>(data.get_buffer());
    m_notifications.push_back(
        {cmdState, funcNo, streamCode, QByteArray(bytes, static_cast<int>(data.length())), cmdId});
    m_changed.notify_all();
}

std::vector<TestSink::Notification> TestSink::notifications() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifications;
}

size_t TestSink::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notifications.size();
}

bool TestSink::waitForCount(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_notifications.size() >= n; });
}

void TestSink::hold()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
}

void TestSink::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_changed.notify_all();
}

bool TestSink::waitUntilCallHeld(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_callsHeld > 0; });
}

} // namespace rykovvartest
