#include "ryzeftestcontrol_p.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

#include <map>
#include <mutex>
#include <utility>

namespace RyZefTestControl {
namespace {

struct State
{
    std::mutex mutex;
    bool initForced = false;
    int initResult = 0;
    std::map<std::pair<Op, std::string>, Fault> faults;
    int initCalls = 0;
    int finiCalls = 0;
    int deactivationTimeoutMs = 30000;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initForced = false;
    s.initResult = 0;
    s.faults.clear();
    s.initCalls = 0;
    s.finiCalls = 0;
    s.deactivationTimeoutMs = 30000;
}

void forceInitResult(int result)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initForced = true;
    s.initResult = result;
}

void clearInitResult()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initForced = false;
}

void setFault(Op op, const std::string& name, Fault fault)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (fault == Fault::None)
        s.faults.erase({op, name});
    else
        s.faults[{op, name}] = fault;
}

int initCalls()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initCalls;
}

int finiCalls()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.finiCalls;
}

void setDeactivationTimeoutMs(int ms)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deactivationTimeoutMs = ms;
}

bool forcedInitResult(int& result)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    result = s.initResult;
    return s.initForced;
}

Fault faultFor(Op op, const std::string& name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.faults.find({op, name});
    return it == s.faults.end() ? Fault::None : it->second;
}

void countInit()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.initCalls;
}

void countFini()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.finiCalls;
}

int deactivationTimeoutMs()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.deactivationTimeoutMs;
}

int iiopPortOf(CORBA::Object_ptr ref)
{
    if (CORBA::is_nil(ref))
        return -1;
    omniIOR* ior = ref->_PR_getobj()->_getIOR();
    int port = -1;
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length() && port < 0; ++i) {
        if (profiles[i].tag != IOP::TAG_INTERNET_IOP)
            continue;
        IIOP::ProfileBody body;
        IIOP::unmarshalProfile(profiles[i], body);
        port = body.address.port;
    }
    ior->release();
    return port;
}

} // namespace RyZefTestControl
