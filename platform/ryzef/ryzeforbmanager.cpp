#include "ryzeforbmanager.h"

#include "ryzeforbdefaults.h"
#include "ryzeftestcontrol_p.h"

#include <ace/Log_Msg.h>

#include <omniORB4/Naming.hh>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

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

    bool hasNamingService = false;
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        args.emplace_back(argv[i]);
        if (std::strcmp(argv[i], "-ORBInitRef") == 0 && i + 1 < argc &&
            startsWith(argv[i + 1], "NameService="))
            hasNamingService = true;
    }

    // omniORB consumes its options from the vector, so it gets a copy.
    std::vector<char*> orbArgv;
    for (std::string& a : args)
        orbArgv.push_back(&a[0]);
    orbArgv.push_back(nullptr);
    int orbArgc = static_cast<int>(args.size());

    const std::vector<std::pair<std::string, std::string>> defaults =
        RyZefOrbDefaults::orbInitOptions(argc, argv);
    std::unique_ptr<const char*[][2]> options(new const char*[defaults.size() + 1][2]);
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        options[i][0] = defaults[i].first.c_str();
        options[i][1] = defaults[i].second.c_str();
    }
    options[defaults.size()][0] = nullptr;
    options[defaults.size()][1] = nullptr;

    try {
        CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, orbArgv.data(), "omniORB4", options.get());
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
    // One attempt each: an object whose calls do not end in time is left to
    // the ORB's destruction, which waits for every call in progress.
    std::vector<std::string> names;
    for (const auto& entry : m_active)
        names.push_back(entry.first);
    for (const std::string& name : names) {
        if (m_active.count(name))
            deactivateLocked(name, lock);
    }
    m_active.clear();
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
    // The entry stays until the POA has let go of the servant: a deactivation
    // that gave up can be repeated and then finishes the wait, and the name
    // cannot be taken again while the old servant still runs a call.
    Activation& entry = m_active[name];
    const Activation activation = entry;
    entry.deactivating = true;
    PortableServer::POA_var poa = PortableServer::POA::_duplicate(m_poa);
    const int timeoutMs = RyZefTestControl::deactivationTimeoutMs();
    // The manager's own lock is not held while calls drain: a call in progress
    // may well ask the manager something.
    lock.unlock();

    int result = 0;
    try {
        PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name.c_str());
        if (!activation.deactivating) {
            try {
                poa->deactivate_object(oid.in());
            } catch (const PortableServer::POA::ObjectNotActive&) {
            }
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
    if (result == 0)
        m_active.erase(name);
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
