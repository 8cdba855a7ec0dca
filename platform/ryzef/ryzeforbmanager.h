#pragma once

#include <omniORB4/CORBA.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Activates servants as persistent objects whose object id is their name, so
// that a client reaches one at corbaloc::HOST:PORT/<name>, and binds them in a
// naming service when one is configured.
//
// The POA takes a reference on a servant while it is active and drops it when
// the servant is deactivated; the servant's creator keeps its own initial
// reference and deletes the servant only after deactivatePersistentObject()
// has returned 0.
//
// Threads: the operations are called from any thread (the service's start and
// stop on the host's thread, test code, calls in progress); m_mutex guards the
// ORB and POA handles and both maps. It is never held while the ORB is
// called back into for a deactivation's wait or while the ORB is destroyed.
class RyZefOrbManager
{
public:
    RyZefOrbManager();
    ~RyZefOrbManager();

    RyZefOrbManager(const RyZefOrbManager&) = delete;
    RyZefOrbManager& operator=(const RyZefOrbManager&) = delete;

    // Activates the servant under the object id <name> and hands a new object
    // reference to <rObjRef> (the caller releases it). 0 on success, -1 when not
    // started, on a null servant or empty name, or when the name or the servant
    // is already active.
    int activatePersistentObject(PortableServer::ServantBase* pServant, const char* name,
                                 CORBA::Object_ptr& rObjRef);
    // Records the binding of <name> and, with a naming service, (re)binds the
    // reference there. 0 or -1.
    int bindObjectToName(CORBA::Object_ptr objRef, const char* name);
    // Removes the binding of <name> (also from the naming service). -1 when the
    // name is not bound or the naming service refused.
    int unbindObject(const char* name);
    // Deactivates the object and waits until no call runs on its servant any
    // more and the POA has let go of it. -1 for a reference that this manager
    // did not activate (or whose deactivation has completed), or when the calls
    // did not end in time; the object then stays deactivating under its name,
    // and a later call with the same reference waits for it again.
    int deactivatePersistentObject(CORBA::Object_ptr objRef);

    // True from the activation of <name> until its deactivation has completed.
    bool isActive(const char* name) const;
    bool isBound(const char* name) const;
    bool hasNamingService() const;

    // The process's ORB while started, else nil (not duplicated).
    CORBA::ORB_ptr orb() const;

private:
    friend class RyZefHmiService;

    // Called by the framework base.
    int start(int argc, char** argv);
    void stop();

    struct Activation
    {
        PortableServer::ServantBase* pServant = nullptr;
        CORBA::ULong baseRefCount = 0;
        // The POA has been told to deactivate the object; its calls may still run.
        bool deactivating = false;
    };

    int deactivateLocked(std::string name, std::unique_lock<std::mutex>& lock);
    int unbindFromNamingService(const std::string& name);

    mutable std::mutex m_mutex;
    CORBA::ORB_var m_orb;
    PortableServer::POA_var m_poa;
    CORBA::Object_var m_namingContext;
    bool m_useNamingService = false;
    std::map<std::string, Activation> m_active;
    std::map<std::string, bool> m_bound;
};
