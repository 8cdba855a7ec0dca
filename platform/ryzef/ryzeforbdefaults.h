#pragma once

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

// Clients first. An incoming connection that carried no call for
// inConScanPeriod seconds is closed, and omniORB's client side need not notice
// such a close: the call it sends next on that connection can fail
// (COMM_FAILURE) instead of going out on a new one. So the server keeps idle connections as long as omniORB
// itself does (180 s), longer than a client ORB with omniORB's defaults keeps
// its own (outConScanPeriod 120 s), and a client closes first and needs no
// option for it.
//
// Threads: the first threadPerConnectionUpperLimit connections get a server
// thread each (the fast path for the usual clients, however many there
// are); beyond that, connections share a pool of at most
// maxServerThreadPoolSize threads until fewer than
// threadPerConnectionLowerLimit connections remain. A connection that never
// sends a byte costs a pool connection no thread, but a connection that stops
// inside a GIOP message holds its thread until the idle scan closes it: omniORB
// reads the first 8 KB of a message before any server deadline applies
// (serverCallTimeOutPeriod does not cut such a request), so only the scan ends
// them. The two bounds are therefore as high as the flood they must outlast:
// a new client is answered at once as long as fewer than about 2,000
// connections hold a thread, and the server's threads stay below about 2,000
// plus a few of omniORB's own. Each connection costs one descriptor for as
// long as it is open; omniORB has no limit of its own on connections, and at
// the process's descriptor limit it spins on accept and refuses new clients,
// so the process's limit must stay well above 2,000.
//
// The service's ORB is also a client: it calls the sinks of its clients
// (oneway notifications). Every such call is bounded: a connect gives up after
// clientConnectTimeOutPeriod, a call (also a oneway one that a sink does not
// read) after clientCallTimeOutPeriod. Its idle outgoing connections are closed
// after outConScanPeriod (checked every scanGranularity seconds, which also
// sets the precision of the incoming scan), so that the connections to sinks
// of clients that have gone follow the live clients; the client side of a
// connection may close first safely.
//
// maxGIOPConnectionPerServer is the client side as well: omniORB opens at most
// five connections to one server by default, so a client program with more
// threads than that would see its calls queue up. omniORB refuses GIOP
// messages above 2 MB by default, about 59,000 names of a batch read; 32 MB
// carries a batch of 100,000 items each way.
constexpr Option kOptions[] = {
    {"threadPerConnectionUpperLimit", "1000"},
    {"threadPerConnectionLowerLimit", "900"},
    {"maxServerThreadPoolSize", "1000"},
    {"inConScanPeriod", "180"},
    {"outConScanPeriod", "15"},
    {"scanGranularity", "5"},
    {"clientConnectTimeOutPeriod", "2000"},
    {"clientCallTimeOutPeriod", "2000"},
    {"maxGIOPConnectionPerServer", "64"},
    {"giopMaxMsgSize", "33554432"},
};

// The option table that ORB_init gets besides the service's arguments: the
// default endpoint unless <argv> names a listening endpoint (-ORBendPoint or
// -ORBendPointNoPublish), then every entry of kOptions that <argv> does not set
// itself.
std::vector<std::pair<std::string, std::string>> orbInitOptions(int argc, char** argv);

} // namespace RyZefOrbDefaults
