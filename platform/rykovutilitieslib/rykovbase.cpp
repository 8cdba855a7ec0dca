// Communication base (first cut: no connection yet).

#include "rykovbase.h"

IPLCState::~IPLCState() = default;

ryKOVAccessData::ryKOVAccessData() = default;
ryKOVAccessData::~ryKOVAccessData() = default;

struct ryKOVBase::Private
{
    QString name;
    int repeatMs = 5000;
};

ryKOVBase::ryKOVBase(const QString& name) : d(new Private)
{
    d->name = name;
}

ryKOVBase::~ryKOVBase()
{
    delete d;
}

long ryKOVBase::connect(const char*, int, const char*, int, const KOV::LoginData&)
{
    return Connect_UnknownTarget;
}

bool ryKOVBase::isOnline() const
{
    return false;
}

KOV::ClientSession* ryKOVBase::getSessionPtr() const
{
    return nullptr;
}

void ryKOVBase::registerToPLCState(IPLCState*) {}
void ryKOVBase::unregisterToPLCState(IPLCState*) {}

const QString& ryKOVBase::name() const
{
    return d->name;
}

void ryKOVBase::setStateRepeatInterval(int milliseconds)
{
    d->repeatMs = milliseconds;
}

int ryKOVBase::stateRepeatInterval() const
{
    return d->repeatMs;
}
