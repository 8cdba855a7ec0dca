#pragma once

#include <ace/Service_Object.h>

#include <omniORB4/CORBA.h>

#include <memory>

class RyZefOrbManager;

// Base of every loadable service of the HMI system. init() starts the process's
// ORB from the service's arguments together with a POA for persistent objects;
// fini() ends both. Between the two, the ORB serves requests on its own threads
// and getOrbManager() activates and binds servants by name.
//
// Default endpoint is giop:tcp:127.0.0.1:4711 (loopback only); an -ORBendPoint
// option among the arguments replaces it. The ORB's other defaults (bounds on
// the server's threads, closing of idle incoming connections) are in
// ryzeforbdefaults.h; each -ORB option among the arguments replaces its own.
// With -ORBInitRef NameService=... the manager also binds every name in that
// naming service.
class RyZefHmiService : public ACE_Service_Object
{
public:
    RyZefHmiService();
    ~RyZefHmiService() override;

    RyZefHmiService(const RyZefHmiService&) = delete;
    RyZefHmiService& operator=(const RyZefHmiService&) = delete;

    int suspend() override;
    int resume() override;

    // The host asks whether the service agrees to be stopped now for the given
    // reason; the default agrees.
    virtual void isReadyToStop(int reason, bool* pbReady);
    // The host announces a stop; the default does nothing.
    virtual void prepareStop();
    // A text message of the host (id, sender, text); the default ignores it.
    virtual int onMessage(int messageId, const char* sender, const char* text);
    // The host switched its redundancy role; the default ignores it.
    virtual void onVRNSwitch(int newRole);

    // Starts the ORB and the persistent POA. Returns 0, or -1 when the ORB could
    // not be started (bad ORB options, endpoint in use, already started).
    int init(int argc, ACE_TCHAR* argv[]) override;
    // Deactivates whatever is still active, unbinds the names and destroys the
    // ORB. Returns 0.
    int fini() override;
    int info(ACE_TCHAR** info_string, size_t length = 0) const override;

    // Never null; before init() and after fini() every manager operation fails.
    RyZefOrbManager* getOrbManager();

    // True between a successful init() and fini().
    bool isStarted() const;

private:
    std::unique_ptr<RyZefOrbManager> m_pOrbManager;
};

// Writes "<text>: <exception name>" (with the minor code of a system exception)
// to standard output, as the services report caught ORB exceptions.
void ryZefPrintException(const CORBA::Exception& ex, const char* text);
