#include "ryzeforbmanager.h"

#include "ryzeftestcontrol_p.h"

#include <ace/Log_Msg.h>

#include <omniORB4/Naming.hh>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

const char kDefaultEndPoint[] = "giop:tcp:127.0.0.1:4711";
// omniORB opens at most five connections to one server by default; a client
// program with more threads than that would see its calls queue up.
const char kMaxConnectionsPerServer[] = "64";
// omniORB refuses GIOP messages above 2 MB by default, about 59,000 names of a
// batch read. 32 MB carries a batch of 100,000 items each way (a read request
// of 100,000 names of up to 150 characters, a write of 100,000 values).
const char kGiopMaxMsgSize[] = "33554432";

// omniORB keeps one ORB per process: a second ORB_init would hand out the same
// ORB and its fini would destroy it under the first service's feet.
std::mutex s_ownerMutex;
const RyZefOrbManager* s_owner = nullptr;

bool startsWith(const char* text, const char* prefix)
{
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void applyFault(RyZefTestControl::Op op, const std::string& name, bool& fail)
{
    switch (RyZefTestControl::faultFor(op, name)) {
    case RyZefTestControl::Fault::None:
        fail = false;
        return;
    case RyZefTestControl::Fault::Fail:
        fail = true;
        return;
    case RyZefTestControl::Fault::ThrowCorba:
        throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);
    }
}

CosNaming::Name nameOf(const std::string& name)
{
    CosNaming::Name n;
    n.length(1);
    n[0].id = CORBA::string_dup(name.c_str());
    n[0].kind = CORBA::string_dup("");
    return n;
}

} // namespace

RyZefOrbManager::RyZefOrbManager() = default;

RyZefOrbManager::~RyZefOrbManager()
{
    stop();
}

int RyZefOrbManager::start(int argc, char** argv)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!CORBA::is_nil(m_orb)) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: the ORB is already started\n"));
        return -1;
    }
    std::unique_lock<std::mutex> ownerLock(s_ownerMutex);
    if (s_owner) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: another service already runs the process's ORB\n"));
        return -1;
    }

    bool hasEndPoint = false;
    bool hasMaxConnections = false;
    bool hasNamingService = false;
    bool hasMaxMsgSize = false;
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        args.emplace_back(argv[i]);
        // Only these two make the ORB listen; endPointPublish and
        // endPointNoListen alone would leave omniORB's own default, which
        // listens on every interface.
        if (std::strcmp(argv[i], "-ORBendPoint") == 0 || std::strcmp(argv[i], "-ORBendPointNoPublish") == 0)
            hasEndPoint = true;
        else if (startsWith(argv[i], "-ORBmaxGIOPConnectionPerServer"))
            hasMaxConnections = true;
        else if (startsWith(argv[i], "-ORBgiopMaxMsgSize"))
            hasMaxMsgSize = true;
        else if (std::strcmp(argv[i], "-ORBInitRef") == 0 && i + 1 < argc &&
                 startsWith(argv[i + 1], "NameService="))
            hasNamingService = true;
    }

    // omniORB consumes its options from the vector, so it gets a copy.
    std::vector<char*> orbArgv;
    for (std::string& a : args)
        orbArgv.push_back(&a[0]);
    orbArgv.push_back(nullptr);
    int orbArgc = static_cast<int>(args.size());

    const char* options[4][2] = {
        {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    int n = 0;
    if (!hasEndPoint) {
        options[n][0] = "endPoint";
        options[n][1] = kDefaultEndPoint;
        ++n;
    }
    if (!hasMaxConnections) {
        options[n][0] = "maxGIOPConnectionPerServer";
        options[n][1] = kMaxConnectionsPerServer;
        ++n;
    }
    if (!hasMaxMsgSize) {
        options[n][0] = "giopMaxMsgSize";
        options[n][1] = kGiopMaxMsgSize;
        ++n;
    }

    try {
        CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv.data(), "omniORB4", options);
        try {
            CORBA::Object_var obj = orb->resolve_initial_references("omniINSPOA");
            PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
            PortableServer::POAManager_var manager = poa->the_POAManager();
            manager->activate();
            if (hasNamingService)
                m_namingContext = orb->resolve_initial_references("NameService");
            m_poa = poa._retn();
        } catch (...) {
            m_namingContext = CORBA::Object::_nil();
            m_poa = PortableServer::POA::_nil();
            orb->destroy();
            throw;
        }
        m_orb = orb._retn();
        m_useNamingService = hasNamingService;
        s_owner = this;
    } catch (const CORBA::Exception& ex) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: starting the ORB failed: %C\n", ex._name()));
        return -1;
    }
    return 0;
}

void RyZefOrbManager::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (CORBA::is_nil(m_orb))
        return;
    // Names first, while a naming service living in this ORB still answers.
    for (const auto& entry : m_bound)
        unbindFromNamingService(entry.first);
    m_bound.clear();
    while (!m_active.empty())
        deactivateLocked(m_active.begin()->first, lock);
    m_namingContext = CORBA::Object::_nil();
    m_poa = PortableServer::POA::_nil();
    CORBA::ORB_var orb = m_orb._retn();
    m_useNamingService = false;
    lock.unlock();
    try {
        orb->destroy();
    } catch (const CORBA::Exception& ex) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: destroying the ORB failed: %C\n", ex._name()));
    }
    std::lock_guard<std::mutex> ownerLock(s_ownerMutex);
    if (s_owner == this)
        s_owner = nullptr;
}

int RyZefOrbManager::activatePersistentObject(PortableServer::ServantBase* pServant, const char* name,
                                              CORBA::Object_ptr& rObjRef)
{
    if (!name || !*name || !pServant)
        return -1;
    const std::string key(name);
    bool fail = false;
    applyFault(RyZefTestControl::Op::Activate, key, fail);
    if (fail)
        return -1;

    std::unique_lock<std::mutex> lock(m_mutex);
    if (CORBA::is_nil(m_poa) || m_active.count(key))
        return -1;
    try {
        PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
        const CORBA::ULong base = pServant->_refcount_value();
        m_poa->activate_object_with_id(oid.in(), pServant);
        CORBA::Object_var ref = m_poa->id_to_reference(oid.in());
        m_active[key] = Activation{pServant, base};
        rObjRef = ref._retn();
    } catch (const CORBA::Exception& ex) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: activating %C failed: %C\n", name, ex._name()));
        return -1;
    }
    return 0;
}

int RyZefOrbManager::bindObjectToName(CORBA::Object_ptr objRef, const char* name)
{
    if (!name || !*name || CORBA::is_nil(objRef))
        return -1;
    const std::string key(name);
    bool fail = false;
    applyFault(RyZefTestControl::Op::Bind, key, fail);
    if (fail)
        return -1;

    std::unique_lock<std::mutex> lock(m_mutex);
    if (CORBA::is_nil(m_orb))
        return -1;
    // Without a naming service the name is reachable only as the object id of
    // an object activated here.
    if (!m_useNamingService && !m_active.count(key))
        return -1;
    if (m_useNamingService) {
        try {
            CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(m_namingContext);
            if (CORBA::is_nil(ctx)) {
                ACE_ERROR((LM_ERROR, "RyZefOrbManager: the naming service is not a naming context\n"));
                return -1;
            }
            ctx->rebind(nameOf(key), objRef);
        } catch (const CORBA::Exception& ex) {
            ACE_ERROR((LM_ERROR, "RyZefOrbManager: binding %C in the naming service failed: %C\n", name,
                       ex._name()));
            return -1;
        }
    }
    m_bound[key] = true;
    return 0;
}

int RyZefOrbManager::unbindObject(const char* name)
{
    if (!name || !*name)
        return -1;
    const std::string key(name);
    bool fail = false;
    applyFault(RyZefTestControl::Op::Unbind, key, fail);
    if (fail)
        return -1;

    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bound.count(key))
        return -1;
    if (unbindFromNamingService(key) != 0)
        return -1;
    m_bound.erase(key);
    return 0;
}

int RyZefOrbManager::unbindFromNamingService(const std::string& name)
{
    if (!m_useNamingService)
        return 0;
    try {
        CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(m_namingContext);
        if (CORBA::is_nil(ctx))
            return -1;
        ctx->unbind(nameOf(name));
    } catch (const CosNaming::NamingContext::NotFound&) {
        // Someone else removed it already; the name is gone either way.
    } catch (const CORBA::Exception& ex) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: unbinding %C from the naming service failed: %C\n",
                   name.c_str(), ex._name()));
        return -1;
    }
    return 0;
}

int RyZefOrbManager::deactivatePersistentObject(CORBA::Object_ptr objRef)
{
    if (CORBA::is_nil(objRef))
        return -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (CORBA::is_nil(m_poa))
        return -1;
    std::string key;
    try {
        PortableServer::ObjectId_var oid = m_poa->reference_to_id(objRef);
        CORBA::String_var name = PortableServer::ObjectId_to_string(oid.in());
        key = name.in();
    } catch (const CORBA::Exception&) {
        return -1;
    }
    if (!m_active.count(key))
        return -1;
    lock.unlock();
    bool fail = false;
    applyFault(RyZefTestControl::Op::Deactivate, key, fail);
    if (fail)
        return -1;
    lock.lock();
    if (!m_active.count(key))
        return -1;
    return deactivateLocked(key, lock);
}

int RyZefOrbManager::deactivateLocked(std::string name, std::unique_lock<std::mutex>& lock)
{
    const Activation activation = m_active[name];
    m_active.erase(name);
    PortableServer::POA_var poa = PortableServer::POA::_duplicate(m_poa);
    const int timeoutMs = RyZefTestControl::deactivationTimeoutMs();
    // The manager's own lock is not held while calls drain: a call in progress
    // may well ask the manager something.
    lock.unlock();

    int result = 0;
    try {
        PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name.c_str());
        try {
            poa->deactivate_object(oid.in());
        } catch (const PortableServer::POA::ObjectNotActive&) {
        }
        // The POA keeps dispatching to a deactivated servant until its last
        // call has ended and only then lets go of it; it offers no completion
        // notice for objects in its active object map, so the end is polled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto pause = std::chrono::microseconds(200);
        for (;;) {
            bool gone = false;
            try {
                PortableServer::ServantBase* s = poa->id_to_servant(oid.in());
                s->_remove_ref();
            } catch (const PortableServer::POA::ObjectNotActive&) {
                gone = true;
            }
            if (gone && activation.pServant->_refcount_value() <= activation.baseRefCount)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ACE_ERROR((LM_ERROR, "RyZefOrbManager: calls on %C did not end within %d ms\n", name.c_str(),
                           timeoutMs));
                result = -1;
                break;
            }
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(10))
                pause *= 2;
        }
    } catch (const CORBA::Exception& ex) {
        ACE_ERROR((LM_ERROR, "RyZefOrbManager: deactivating %C failed: %C\n", name.c_str(), ex._name()));
        result = -1;
    }
    lock.lock();
    return result;
}

bool RyZefOrbManager::isActive(const char* name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return name && m_active.count(name);
}

bool RyZefOrbManager::isBound(const char* name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return name && m_bound.count(name);
}

bool RyZefOrbManager::hasNamingService() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_useNamingService;
}

CORBA::ORB_ptr RyZefOrbManager::orb() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_orb.in();
}
