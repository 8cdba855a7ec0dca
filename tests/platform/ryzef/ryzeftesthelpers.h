#pragma once

#include "rykovvarsvc.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ryzeftest {

// Argument vector for RyZefHmiService::init that outlives the call.
class Args
{
public:
    explicit Args(std::vector<std::string> args) : m_args(std::move(args))
    {
        for (std::string& a : m_args)
            m_ptrs.push_back(&a[0]);
        m_ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
};

// A port that was free a moment ago, for the few tests that must know the
// port before the ORB starts.
inline int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// allSync with function number 99 blocks until release(); every other call
// answers its function number at once.
class BlockingSyncServant : public POA_RyKovVarISvcSync
{
public:
    CORBA::Long allSync(CORBA::Long funcNo, CORBA::Long, const RyKovVarCorbaBinarySeq&, CORBA::Long& codeOut,
                        RyKovVarCorbaBinarySeq_out dataOut, CORBA::Long, CORBA::Long) override
    {
        codeOut = -1;
        dataOut = new RyKovVarCorbaBinarySeq;
        if (funcNo == 99) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_blocked = true;
            m_cond.notify_all();
            m_cond.wait(lock, [this] { return m_released; });
            m_blocked = false;
            m_finished = true;
            m_cond.notify_all();
        }
        return funcNo;
    }
    CORBA::Long registerClient(RyKovVarISvcAsyncSink_ptr, CORBA::Long& id) override
    {
        id = 0;
        return 0;
    }
    CORBA::Long unregisterClient(CORBA::Long) override { return 0; }

    bool waitBlocked(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [this] { return m_blocked; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cond.notify_all();
    }
    bool finished()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_blocked = false;
    bool m_released = false;
    bool m_finished = false;
};

inline CORBA::Long callSync(CORBA::ORB_ptr orb, const std::string& address, CORBA::Long funcNo)
{
    CORBA::Object_var obj = orb->string_to_object(address.c_str());
    RyKovVarISvcSync_var sync = RyKovVarISvcSync::_narrow(obj);
    CORBA::Long codeOut = 0;
    RyKovVarCorbaBinarySeq_var data;
    return sync->allSync(funcNo, 0, RyKovVarCorbaBinarySeq(), codeOut, data.out(), 0, 0);
}

} // namespace ryzeftest
