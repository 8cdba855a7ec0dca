#ifndef RYZEFORBDEFAULTS_H
#define RYZEFORBDEFAULTS_H

// The framework's defaults for the process's ORB. They go to ORB_init as its
// option table, which omniORB ranks below the command line: an -ORB<name>
// option among the service's arguments always wins. The endpoint is the one
// exception, because endpoints add up rather than replace each other; it is
// left out as soon as an argument names a listening endpoint.
//
// This header stays free of ORB and ACE headers so that the host can name the
// default endpoint in its messages without depending on the ORB.

#include <string>
#include <utility>
#include <vector>

namespace RyZefOrbDefaults {

// Loopback only: nothing outside this machine reaches a service that was not
// configured for it.
constexpr const char kEndPoint[] = "giop:tcp:127.0.0.1:4711";

struct Option
{
    const char* name;
    const char* value;
};

// Without a bound, every incoming connection gets a server thread of its own
// for as long as it stays open, also one that never sends a request. With
// these, the first threadPerConnectionUpperLimit connections keep a dedicated
// thread each (the fast path for the usual few clients); later ones share a
// pool of at most maxServerThreadPoolSize threads until the number of
// connections falls below threadPerConnectionLowerLimit again. A connection
// that carried no call for inConScanPeriod seconds is closed (omniORB's scan
// runs every scanGranularity seconds), and a call in progress keeps its
// connection open. A client's ORB must close its own idle connections sooner
// (rykovvar-client: after 2 s): omniORB's client side does not notice the
// close and fails the next call it sends on such a connection. The scan is
// also what frees a pool thread that waits for the rest of a request that
// never comes: while such connections hold the whole pool, a new client waits
// for the scan, so the period stays well below a client's usual call timeout
// (rykovvar-client: 10 s). maxGIOPConnectionPerServer is the client side:
// omniORB opens at most five connections to one server by default, so a
// client program with more threads than that would see its calls queue up.
// omniORB refuses GIOP messages above 2 MB by default, about 59,000 names of a
// batch read; 32 MB carries a batch of 100,000 items each way.
constexpr Option kOptions[] = {
    {"threadPerConnectionUpperLimit", "64"},
    {"threadPerConnectionLowerLimit", "48"},
    {"maxServerThreadPoolSize", "32"},
    {"inConScanPeriod", "5"},
    {"scanGranularity", "1"},
    {"maxGIOPConnectionPerServer", "64"},
    {"giopMaxMsgSize", "33554432"},
};

// The option table that ORB_init gets besides the service's arguments: the
// default endpoint unless <argv> names a listening endpoint (-ORBendPoint or
// -ORBendPointNoPublish), then every entry of kOptions that <argv> does not set
// itself.
std::vector<std::pair<std::string, std::string>> orbInitOptions(int argc, char** argv);

} // namespace RyZefOrbDefaults

#endif
