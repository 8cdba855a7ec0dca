// Communication base: owns the connection to one PLC and its client session and reports PLC
// states to registered observers on a thread of its own.
//
// * connect(name, nameLen, rest, restLen, login) looks the connection name up in the settings
//   (section "kov/targets": key = connection name, value = PLC program file, relative to the
//   settings file) and opens a session to that PLC. 0 = connected (also when it already was);
//   negative = failure (ryKOVBase::ConnectResult), traced with the reason. The name is only ever a
//   settings key, never a path. Connects are serialised.
// * getSessionPtr() is null while offline. A lost session stays allocated (it answers every call
//   with category 0x11) until the base is destroyed, so a reconnect always yields a new pointer.
// * States reported through IPLCState::onPLCStateNotify: 8 running, 0x80000118 stopped, 255 session
//   lost (the base is offline afterwards), any other value as the PLC reports it. One report
//   after every successful connect, one on every change, and a repeat of the current state every
//   stateRepeatInterval() ms while online (0 = no repeats). A newly registered observer gets the
//   current state once when the base is online. Reports go out one at a time on the base's own
//   thread, with no lock of the base held.

#pragma once

#include "kov.h"

#include <QString>

class IPLCState
{
public:
    virtual void onPLCStateNotify(long state) = 0;
    virtual ~IPLCState();
};

class ryKOVAccessData
{
public:
    ryKOVAccessData();
    virtual ~ryKOVAccessData();
};

class ryKOVBase
{
public:
    enum ConnectResult : long
    {
        Connect_Ok = 0,
        Connect_BadName = -0x7FFFFEFF,       // 0x80000101 sign-extended: empty or unusable name
        Connect_UnknownTarget = -0x7FFFFEFE, // 0x80000102: no such key in "kov/targets"
        Connect_BadProgram = -0x7FFFFEFD,    // 0x80000103: program file unreadable or invalid
        Connect_Refused = -0x7FFFFEFC,       // 0x80000104: the PLC refused the session
    };

    enum PlcState : long
    {
        PlcState_Running = 8,
        PlcState_Stopped = 0x80000118L,
        PlcState_SessionLost = 255,
    };

    explicit ryKOVBase(const QString& name);
    virtual ~ryKOVBase();
    ryKOVBase(const ryKOVBase&) = delete;
    ryKOVBase& operator=(const ryKOVBase&) = delete;

    long connect(const char* name, int nameLength, const char* rest, int restLength,
                 const KOV::LoginData& login);
    bool isOnline() const;
    KOV::ClientSession* getSessionPtr() const;

    // Idempotent: an observer registered twice is reported to once.
    virtual void registerToPLCState(IPLCState* observer);
    // Returns when no report to this observer is running any more (unless called from inside
    // that observer's own report).
    virtual void unregisterToPLCState(IPLCState* observer);

    const QString& name() const;
    void setStateRepeatInterval(int milliseconds);
    int stateRepeatInterval() const;

private:
    struct Private;
    Private* d;
};
