#pragma once

// Test-only control of the service framework: fault injection and counters.
// Production code never includes this header. Every setting is process-wide
// and stays in force until it is changed or reset() is called.

#include <omniORB4/CORBA.h>

#include <string>

namespace RyZefTestControl {

enum class Op
{
    Activate,
    Bind,
    Unbind,
    Deactivate
};

enum class Fault
{
    None,
    // the operation answers -1 and changes nothing
    Fail,
    // the operation throws CORBA::INTERNAL before it changes anything
    ThrowCorba
};

// Clears every fault, the forced init result and the counters.
void reset();

// RyZefHmiService::init answers <result>: with -1 it starts nothing; with any
// other value it starts the ORB as usual and then answers <result>.
void forceInitResult(int result);
void clearInitResult();

// The manager operation <op> for <name> (for Deactivate: the name under which
// the object was activated) behaves as <fault> from now on.
void setFault(Op op, const std::string& name, Fault fault);

// Counters of RyZefHmiService::init and fini calls since the last reset().
int initCalls();
int finiCalls();

// How long deactivatePersistentObject waits for calls in progress before it
// gives up with -1 (default 30000 ms).
void setDeactivationTimeoutMs(int ms);

// The TCP port of the first IIOP profile of <ref>, or -1. Lets a test start
// the framework on an ephemeral port (-ORBendPoint giop:tcp:127.0.0.1:) and
// still build corbaloc addresses.
int iiopPortOf(CORBA::Object_ptr ref);

} // namespace RyZefTestControl
