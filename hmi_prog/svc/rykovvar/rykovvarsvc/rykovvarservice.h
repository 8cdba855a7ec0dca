#pragma once

// The loadable service module. The host finds it through three exported C
// functions (_make_RyKovVarService, getServiceClassInfo, ryVerGetVersion),
// creates the service object through the factory, starts it with init and
// stops it with fini. The service object does no variable access itself: it
// creates the communication base, the variable-access object, the command
// context, the client registry and the two servants, and makes the servants
// reachable through the framework's ORB manager as "RyKovVarISvcSync" and
// "RyKovVarISvcAsync". Start opens no PLC connection.
//
// Threads: init and fini run on the host's thread, one after the other; the
// service object's own members are touched by nothing else, so they need no
// lock. The objects it creates are used by the ORB's threads from the
// activation of a servant until its deactivation has completed.

#include "ryzefhmiservice.h"

#include <ace/Service_Object.h>

#include <omniORB4/CORBA.h>

class ryKOVBase;
class ryKovVarFunctions;
class RyKovVarCallBackAdmin;
class RyKovVarSvcCommon;
class RyKovVarISvcSyncImpl;
class RyKovVarISvcAsyncImpl;

class RyKovVarService : public RyZefHmiService
{
public:
    static constexpr const char* SYNC_NAME = "RyKovVarISvcSync";
    static constexpr const char* ASYNC_NAME = "RyKovVarISvcAsync";

    RyKovVarService();
    // Releases the two object references (asynchronous first); nil ones are
    // skipped.
    ~RyKovVarService() override;

    RyKovVarService(const RyKovVarService&) = delete;
    RyKovVarService& operator=(const RyKovVarService&) = delete;

    int suspend() override;
    int resume() override;
    void isReadyToStop(int reason, bool* pbReady) override;
    void prepareStop() override;

    // 0 when every step succeeded, -1 otherwise. A failed start is not rolled
    // back: fini stops whatever it left.
    int init(int argc, ACE_TCHAR* argv[]) override;
    // 0, or -1 when a servant could not be unbound or deactivated (it is then
    // kept, and so is everything it may still reach) or an ORB exception was
    // caught; the framework is then not stopped. After -1 the stop can be
    // repeated: it goes on where it stopped (a deactivation that timed out on
    // a call waits for that call again). Once a stop has answered 0, a further
    // fini answers 0 and does nothing, so a host may stop the service itself
    // before its removal calls fini once more.
    int fini() override;
    // "Sparse info from RyKovVarService.": a new copy (ACE::strnew) when
    // *info_string is null, else at most length - 1 characters, terminated,
    // into the caller's buffer. Answers the length of the text now designated.
    int info(ACE_TCHAR** info_string, size_t length = 0) const override;

private:
    // Inspection by the module's tests.
    friend class RyKovVarServiceTestAccess;

    // Whether the framework has the object active and the name bound.
    struct Reachability
    {
        bool active = false;
        bool bound = false;
    };

    int makeReachable(PortableServer::ServantBase* pServant, const char* name, CORBA::Object_ptr& rObjRef,
                      Reachability& state, bool activate);
    // Unbinds and deactivates what init made reachable; -1 on a failure.
    int makeUnreachable(const char* name, CORBA::Object_ptr objRef, Reachability& state);

    ryKOVBase* m_pKovBase;
    ryKovVarFunctions* m_pKovVarFunctions;
    RyKovVarCallBackAdmin* m_pCallBackAdmin;
    RyKovVarSvcCommon* m_pKovVarCommon;
    RyKovVarISvcSyncImpl* m_pVarSvcSyncImpl;
    RyKovVarISvcAsyncImpl* m_pVarSvcAsyncImpl;
    CORBA::Object_ptr m_pVarSvcSyncObjRef;
    CORBA::Object_ptr m_pVarSvcAsyncObjRef;

    Reachability m_syncState;
    Reachability m_asyncState;
    // Set when a stop has completed.
    bool m_bStopped = false;
};

#define RYKOVVAR_SERVICE_EXPORT __attribute__((visibility("default")))

extern "C" {
// Creates the service object; stores the destroy function through
// pExterminator when it is not null. Null when the object cannot be allocated.
RYKOVVAR_SERVICE_EXPORT ACE_Service_Object*
_make_RyKovVarService(ACE_Service_Object_Exterminator* pExterminator);
// "RyKovVarService".
RYKOVVAR_SERVICE_EXPORT const char* getServiceClassInfo();
// The version-identification text: "@(#) $program_version_id:", the version
// (four groups of two digits), the version with the build number, the build
// date, the build time, an empty line, the product name and "rykovvarservice",
// separated by line feeds.
RYKOVVAR_SERVICE_EXPORT const char* ryVerGetVersion();
// The destroy function handed out by the factory: deletes the object (may be
// null).
RYKOVVAR_SERVICE_EXPORT void _gobble_RyKovVarService(void* pObject);
}
