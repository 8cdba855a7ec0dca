// The service object: start-up and stop of the variable service inside the
// host, and the module's three exported functions.
#include "rykovvarservice.h"

#include "rykovbase.h"
#include "rykovvarcallbackadmin.h"
#include "rykovvarfunctions.h"
#include "rykovvarserviceimpl.h"
#include "rykovvarsvccmd.h"
#include "rykovvartrace.h"
#include "ryzeforbmanager.h"

#include <ace/ACE.h>
#include <ace/OS_NS_string.h>

#include <new>

RYKOVVAR_TRACE_FILE("rykovvarservice");

#ifndef RYKOVVAR_PRODUCT_NAME
#error "RYKOVVAR_PRODUCT_NAME must name the HMI system's product"
#endif
#ifndef RYKOVVAR_VERSION
#error "RYKOVVAR_VERSION must give the module's version"
#endif
#ifndef RYKOVVAR_BUILD_NUMBER
#define RYKOVVAR_BUILD_NUMBER 0
#endif

namespace {

// Level 0, "Service" and "trace Errors".
constexpr unsigned int kTrcErrorL0 = 0x00000401;

// "deliveryFailureSeconds" of the section "rykovvar/CLIENTS": how long a
// client's sink may fail every delivery before the service ends its requests
// (or frees its entry, when the client is proved gone). A value that is no
// whole number of 1 or more keeps the default.
int readDeliveryFailureSeconds()
{
    QString bad;
    const int n = ryKovVarFunctions::readNumberSetting(
        QStringLiteral("rykovvar/CLIENTS"), QStringLiteral("deliveryFailureSeconds"), 1,
        RyKovVarCallBackAdmin::DefaultDeliveryFailureSeconds, &bad);
    if (!bad.isNull())
        RYKOVVAR_TRACE(
            kTrcErrorL0,
            "%s RyKovVarService::init(): deliveryFailureSeconds %s is no number of 1 or more, %d taken",
            RYKOVVAR_QS(bad), static_cast<int>(RyKovVarCallBackAdmin::DefaultDeliveryFailureSeconds));
    return n;
}

// Level 2, the service's start-up.
constexpr unsigned int kTrcInit = 0x20010001;
// Level 0, the service's stop.
constexpr unsigned int kTrcFini = 0x10001;
// Level 0, "Service Adapter": stop errors, tested against the default object.
constexpr unsigned int kTrcFiniError = 0x2;

const char kServiceClassInfo[] = "RyKovVarService";
const char kInfoText[] = "Sparse info from RyKovVarService.";
const char kKovBaseName[] = "KovVarSvc";

// The version-identification text is built at compile time so that it stands
// in the module file as one piece, where tools that look for "@(#)" find it.
struct VersionText
{
    char text[512] = {};
    int length = 0;

    constexpr void append(const char* s)
    {
        for (int i = 0; s[i] != '\0' && length < static_cast<int>(sizeof text) - 1; ++i)
            text[length++] = s[i];
    }
    constexpr void append(char c)
    {
        if (length < static_cast<int>(sizeof text) - 1)
            text[length++] = c;
    }
    constexpr void appendDigits(unsigned int value, int digits)
    {
        char buf[10] = {};
        for (int i = digits - 1; i >= 0; --i) {
            buf[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        for (int i = 0; i < digits; ++i)
            append(buf[i]);
    }
};

// "1.2.3" -> "01.02.03.00": four groups, missing ones 0, each its last two
// digits.
constexpr void appendVersion(VersionText& v, const char* version)
{
    unsigned int groups[4] = {0, 0, 0, 0};
    int g = 0;
    for (int i = 0; version[i] != '\0' && g < 4; ++i) {
        const char c = version[i];
        if (c == '.')
            ++g;
        else if (c >= '0' && c <= '9')
            groups[g] = (groups[g] * 10 + static_cast<unsigned int>(c - '0')) % 100;
    }
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            v.append('.');
        v.appendDigits(groups[i], 2);
    }
}

// __DATE__ is "Mmm dd yyyy" with the day padded by a blank: one blank between
// the three parts.
constexpr void appendDate(VersionText& v, const char* date)
{
    bool lastBlank = false;
    for (int i = 0; date[i] != '\0'; ++i) {
        const bool blank = date[i] == ' ';
        if (!(blank && lastBlank))
            v.append(date[i]);
        lastBlank = blank;
    }
}

constexpr VersionText makeVersionText()
{
    VersionText v;
    v.append("@(#) $program_version_id:\n");
    appendVersion(v, RYKOVVAR_VERSION);
    v.append('\n');
    appendVersion(v, RYKOVVAR_VERSION);
    v.append('.');
    v.appendDigits(static_cast<unsigned int>(RYKOVVAR_BUILD_NUMBER) % 1000u, 3);
    v.append('\n');
    appendDate(v, __DATE__);
    v.append('\n');
    v.append(__TIME__);
    v.append("\n\n");
    v.append(RYKOVVAR_PRODUCT_NAME);
    v.append("\nrykovvarservice");
    return v;
}

constexpr VersionText kVersionText = makeVersionText();
static_assert(kVersionText.length < static_cast<int>(sizeof kVersionText.text) - 1,
              "version text does not fit its buffer");

} // namespace

RyKovVarService::RyKovVarService()
    : m_pKovBase(nullptr), m_pKovVarFunctions(nullptr), m_pCallBackAdmin(nullptr), m_pKovVarCommon(nullptr),
      m_pVarSvcSyncImpl(nullptr), m_pVarSvcAsyncImpl(nullptr), m_pVarSvcSyncObjRef(CORBA::Object::_nil()),
      m_pVarSvcAsyncObjRef(CORBA::Object::_nil())
{
}

RyKovVarService::~RyKovVarService()
{
    if (!CORBA::is_nil(m_pVarSvcAsyncObjRef))
        CORBA::release(m_pVarSvcAsyncObjRef);
    m_pVarSvcAsyncObjRef = CORBA::Object::_nil();
    if (!CORBA::is_nil(m_pVarSvcSyncObjRef))
        CORBA::release(m_pVarSvcSyncObjRef);
    m_pVarSvcSyncObjRef = CORBA::Object::_nil();
}

int RyKovVarService::suspend()
{
    return 0;
}

int RyKovVarService::resume()
{
    return 0;
}

void RyKovVarService::isReadyToStop(int, bool* pbReady)
{
    if (pbReady != nullptr)
        *pbReady = true;
}

void RyKovVarService::prepareStop() {}

int RyKovVarService::init(int argc, ACE_TCHAR* argv[])
{
    m_bStopped = false;
    if (RyZefHmiService::init(argc, argv) == -1)
        return -1;

    try {
        m_pKovBase = new (std::nothrow) ryKOVBase(QString::fromLatin1(kKovBaseName));
        if (m_pKovBase == nullptr)
            return -1;
        RYKOVVAR_TRACE(kTrcInit, "Service RyKovVarService::init() m_pKovBase for ryKovVarFunctions = %p",
                       static_cast<void*>(m_pKovBase));

        m_pKovVarFunctions = new (std::nothrow) ryKovVarFunctions(m_pKovBase);
        if (m_pKovVarFunctions != nullptr)
            m_pKovVarCommon = new (std::nothrow) RyKovVarSvcCommon(m_pKovVarFunctions);
        m_pCallBackAdmin = new (std::nothrow) RyKovVarCallBackAdmin();

        bool bSuccess = true;
        if (m_pCallBackAdmin == nullptr || m_pKovVarFunctions == nullptr || m_pKovVarCommon == nullptr) {
            RYKOVVAR_TRACE(kTrcInit, "Service RyKovVarService::init() m_pCallBackAdmin not ok");
            bSuccess = false;
        } else {
            RYKOVVAR_TRACE(kTrcInit, "Service RyKovVarService::init() m_pCallBackAdmin, m_pKovVarFunctions, "
                                     "m_pKovVarCommon is ok");
            m_pVarSvcSyncImpl = new (std::nothrow) RyKovVarISvcSyncImpl(m_pCallBackAdmin, m_pKovVarCommon);
            m_pVarSvcAsyncImpl = new (std::nothrow) RyKovVarISvcAsyncImpl(m_pCallBackAdmin, m_pKovVarCommon);
            m_pCallBackAdmin->setDeliveryFailurePeriod(std::chrono::seconds(readDeliveryFailureSeconds()));
            // The servant outlives every sender thread: fini ends them before
            // it deletes the servant.
            if (RyKovVarISvcSyncImpl* sync = m_pVarSvcSyncImpl)
                m_pCallBackAdmin->setSinkFailingHandler(
                    [sync](int svcSinkId, const RyKovVarSinkSender* sender, bool gone) {
                        sync->onSinkFailing(svcSinkId, sender, gone);
                    });
        }
        if (m_pVarSvcSyncImpl == nullptr || m_pVarSvcAsyncImpl == nullptr)
            bSuccess = false;
        RYKOVVAR_TRACE(kTrcInit, "Service RyKovVarService::init() m_pCallBackAdmin bSuccess = %d",
                       static_cast<int>(bSuccess));

        // From the moment an activation returns the ORB may dispatch to the
        // servant; everything it uses exists by now.
        if (bSuccess) {
            bSuccess =
                makeReachable(m_pVarSvcSyncImpl, SYNC_NAME, m_pVarSvcSyncObjRef, m_syncState, true) == 0 &&
                makeReachable(m_pVarSvcAsyncImpl, ASYNC_NAME, m_pVarSvcAsyncObjRef, m_asyncState, true) == 0;
            RYKOVVAR_TRACE(kTrcInit,
                           "Service RyKovVarService::init() m_pCallBackAdmin bSuccess after "
                           "activatePersistentObject() = %d",
                           static_cast<int>(bSuccess));
        }
        if (bSuccess) {
            bSuccess =
                makeReachable(m_pVarSvcSyncImpl, SYNC_NAME, m_pVarSvcSyncObjRef, m_syncState, false) == 0 &&
                makeReachable(m_pVarSvcAsyncImpl, ASYNC_NAME, m_pVarSvcAsyncObjRef, m_asyncState, false) == 0;
        }
        return bSuccess ? 0 : -1;
    } catch (const CORBA::Exception& ex) {
        ryZefPrintException(ex, "ANY EXCEPTION");
        return -1;
    }
}

int RyKovVarService::makeReachable(PortableServer::ServantBase* pServant, const char* name,
                                   CORBA::Object_ptr& rObjRef, Reachability& state, bool activate)
{
    RyZefOrbManager* pManager = getOrbManager();
    if (activate) {
        CORBA::Object_ptr ref = CORBA::Object::_nil();
        if (pManager->activatePersistentObject(pServant, name, ref) < 0) {
            if (!CORBA::is_nil(ref))
                CORBA::release(ref);
            return -1;
        }
        if (!CORBA::is_nil(rObjRef))
            CORBA::release(rObjRef);
        rObjRef = ref;
        state.active = true;
        return 0;
    }
    if (pManager->bindObjectToName(rObjRef, name) == -1)
        return -1;
    state.bound = true;
    return 0;
}

int RyKovVarService::makeUnreachable(const char* name, CORBA::Object_ptr objRef, Reachability& state)
{
    // Only what init achieved is undone, so that a partly started service can
    // still be stopped, and a stop that failed can be repeated.
    if (state.bound) {
        if (getOrbManager()->unbindObject(name) == -1)
            return -1;
        state.bound = false;
    }
    if (state.active) {
        // Returns once no call runs on the servant any more.
        if (getOrbManager()->deactivatePersistentObject(objRef) == -1)
            return -1;
        state.active = false;
    }
    return 0;
}

int RyKovVarService::fini()
{
    if (m_bStopped)
        return 0;
    RYKOVVAR_TRACE(kTrcFini, "Service RyKovVarService::fini() >>>>>");
    try {
        if (m_pVarSvcSyncImpl != nullptr) {
            m_pVarSvcSyncImpl->unregisterAllClients();
        } else {
            RYKOVVAR_TRACE_DEFAULT(kTrcFiniError,
                                   "Service RyKovVarService::fini() ERROR: m_pVarSvcSyncImpl not valid!");
        }

        // Both servants are unreachable and idle before either is deleted: the
        // asynchronous one reaches the variable-access object through the
        // command context, and the synchronous one deletes that object.
        if (m_pVarSvcSyncImpl != nullptr &&
            makeUnreachable(SYNC_NAME, m_pVarSvcSyncObjRef, m_syncState) == -1) {
            RYKOVVAR_TRACE_DEFAULT(kTrcFiniError,
                                   "Service RyKovVarService::fini() unbinds/deactivate persistent Object: "
                                   "RyKovVarISvcSync failed");
            return -1;
        }
        if (m_pVarSvcAsyncImpl != nullptr &&
            makeUnreachable(ASYNC_NAME, m_pVarSvcAsyncObjRef, m_asyncState) == -1) {
            RYKOVVAR_TRACE_DEFAULT(kTrcFiniError,
                                   "Service RyKovVarService::fini() unbinds/deactivate persistent Object: "
                                   "RyKovVarISvcAsync failed");
            return -1;
        }

        // No client is called any more and no sender acts on a failing sink
        // once this returns; each sender ends within the ORB's call timeout.
        if (m_pCallBackAdmin != nullptr)
            m_pCallBackAdmin->shutdownSenders();

        if (m_pVarSvcSyncImpl != nullptr) {
            RYKOVVAR_TRACE(kTrcFini, "Service RyKovVarService::fini() - delete m_pVarSvcSyncImpl");
            // Unregisters the variable-access object from the base's PLC state
            // reports, then deletes it and the base.
            delete m_pVarSvcSyncImpl;
            m_pVarSvcSyncImpl = nullptr;
        } else {
            // Never handed to a servant (start failed before): ours to end.
            if (m_pKovBase != nullptr && m_pKovVarFunctions != nullptr)
                m_pKovBase->unregisterToPLCState(m_pKovVarFunctions);
            delete m_pKovVarFunctions;
            delete m_pKovBase;
        }
        m_pKovVarFunctions = nullptr;
        m_pKovBase = nullptr;

        if (m_pVarSvcAsyncImpl != nullptr) {
            RYKOVVAR_TRACE(kTrcFini, "Service RyKovVarService::fini() - delete m_pVarSvcAsyncImpl");
            delete m_pVarSvcAsyncImpl;
            m_pVarSvcAsyncImpl = nullptr;
        }

        // Nothing refers to them any more. The registry goes while the ORB still
        // runs, since it may hold sink references of clients that registered
        // after the sinks were removed above.
        delete m_pKovVarCommon;
        m_pKovVarCommon = nullptr;
        delete m_pCallBackAdmin;
        m_pCallBackAdmin = nullptr;
    } catch (const CORBA::Exception& ex) {
        ryZefPrintException(ex, "ANY EXCEPTION");
        return -1;
    }

    RyZefHmiService::fini();
    m_bStopped = true;
    RYKOVVAR_TRACE(kTrcFini, "Service RyKovVarService::fini() <<<<<");
    return 0;
}

int RyKovVarService::info(ACE_TCHAR** info_string, size_t length) const
{
    if (info_string == nullptr)
        return -1;
    if (*info_string == nullptr) {
        *info_string = ACE::strnew(kInfoText);
        if (*info_string == nullptr)
            return -1;
    } else {
        // The text is cut to the buffer and always terminated.
        if (length == 0)
            return 0;
        ACE_OS::strncpy(*info_string, kInfoText, length - 1);
        (*info_string)[length - 1] = '\0';
    }
    return static_cast<int>(ACE_OS::strlen(*info_string));
}

extern "C" {

void _gobble_RyKovVarService(void* pObject)
{
    if (pObject != nullptr)
        delete static_cast<ACE_Service_Object*>(pObject);
}

ACE_Service_Object* _make_RyKovVarService(ACE_Service_Object_Exterminator* pExterminator)
{
    if (pExterminator != nullptr)
        *pExterminator = &_gobble_RyKovVarService;
    return new (std::nothrow) RyKovVarService();
}

const char* getServiceClassInfo()
{
    return kServiceClassInfo;
}

const char* ryVerGetVersion()
{
    return kVersionText.text;
}
}
