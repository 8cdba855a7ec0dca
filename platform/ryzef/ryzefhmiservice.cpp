#include "ryzefhmiservice.h"

#include "ryzeforbmanager.h"
#include "ryzeftestcontrol_p.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_string.h>

#include <cstdio>

namespace {
const char kInfoText[] = "RyZefHmiService";
}

RyZefHmiService::RyZefHmiService() : m_pOrbManager(new RyZefOrbManager) {}

RyZefHmiService::~RyZefHmiService()
{
    // A service whose own stop failed leaves the ORB running; it must not keep
    // dispatching into an object that is being destroyed.
    m_pOrbManager->stop();
}

int RyZefHmiService::suspend()
{
    return 0;
}

int RyZefHmiService::resume()
{
    return 0;
}

void RyZefHmiService::isReadyToStop(int, bool* pbReady)
{
    if (pbReady)
        *pbReady = true;
}

void RyZefHmiService::prepareStop() {}

int RyZefHmiService::onMessage(int, const char*, const char*)
{
    return 0;
}

void RyZefHmiService::onVRNSwitch(int) {}

int RyZefHmiService::init(int argc, ACE_TCHAR* argv[])
{
    RyZefTestControl::countInit();
    int forced = 0;
    const bool isForced = RyZefTestControl::forcedInitResult(forced);
    if (isForced && forced == -1)
        return -1;
    if (m_pOrbManager->start(argc, argv) != 0)
        return -1;
    return isForced ? forced : 0;
}

int RyZefHmiService::fini()
{
    RyZefTestControl::countFini();
    m_pOrbManager->stop();
    return 0;
}

int RyZefHmiService::info(ACE_TCHAR** info_string, size_t length) const
{
    if (!info_string)
        return -1;
    if (*info_string == nullptr) {
        *info_string = ACE::strnew(kInfoText);
    } else {
        if (length == 0)
            return 0;
        ACE_OS::strncpy(*info_string, kInfoText, length - 1);
        (*info_string)[length - 1] = '\0';
    }
    return static_cast<int>(ACE_OS::strlen(*info_string));
}

RyZefOrbManager* RyZefHmiService::getOrbManager()
{
    return m_pOrbManager.get();
}

bool RyZefHmiService::isStarted() const
{
    return !CORBA::is_nil(m_pOrbManager->orb());
}

void ryZefPrintException(const CORBA::Exception& ex, const char* text)
{
    const CORBA::SystemException* sys = CORBA::SystemException::_downcast(&ex);
    if (sys)
        std::printf("%s: %s (minor 0x%lx)\n", text ? text : "", ex._name(),
                    static_cast<unsigned long>(sys->minor()));
    else
        std::printf("%s: %s\n", text ? text : "", ex._name());
    std::fflush(stdout);
}
