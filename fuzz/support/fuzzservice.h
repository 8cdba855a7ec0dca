// What the command fuzz targets share: the service's variable access set up
// once per process, as the service sets it up, on a simulated PLC loaded from
// fuzz/support/cmd-plc.json.
//
//   FuzzService& svc = FuzzService::instance();   // the first call sets up
//   RyKovVarSvcReadWriteCmd cmd(svc.common());
//   ... cmd.singleWriteSync(payload, 3);
//   svc.endInput();                               // the PLC's bytes and the cache as before
//
// The targets switch every trace of the module and the stand-ins on for some
// inputs (fuzztraces.h): formatted, then dropped, so that client texts reach
// every trace format without filling a disk.
// Browsing is off. The settings file and the program live in a temporary
// directory that goes with the process.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "kovsim.h"

class ryKOVBase;
class ryKovVarFunctions;
class RyKovVarSvcCommon;

class FuzzService
{
public:
    static FuzzService& instance();

    RyKovVarSvcCommon* common() const { return m_common; }
    ryKovVarFunctions* functions() const { return m_functions; }
    KOVSim::Plc& plc() const { return *m_plc; }
    // The connection name the service is connected by ("FUZZPLC").
    QString target() const;

    // Puts back every byte of the PLC's blocks and areas as loaded and
    // empties the address cache, so that the next input finds the service as
    // the first one did.
    void endInput();

    ~FuzzService();
    FuzzService(const FuzzService&) = delete;
    FuzzService& operator=(const FuzzService&) = delete;

private:
    FuzzService();

    ryKOVBase* m_base = nullptr;
    ryKovVarFunctions* m_functions = nullptr;
    RyKovVarSvcCommon* m_common = nullptr;
    KOVSim::PlcPtr m_plc;
    KOVSim::Plc::ImageSet m_images;
};

// Ends the fuzzer with a message: a property of the service did not hold.
[[noreturn]] inline void fuzzFail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}
