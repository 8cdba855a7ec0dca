// The command fuzz targets' service: settings, PLC, communication base,
// variable-access object and command context, made once per process.
#include "fuzzservice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include "kov.h"
#include "rykovbase.h"
#include "rykovvarconnectidcache.h"
#include "rykovvarfunctions.h"
#include "rykovvarsvccmd.h"
#include "fuzztraces.h"

namespace {

const char kTarget[] = "FUZZPLC";

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

namespace {

FuzzService* s_service = nullptr;

// At a normal end of the process, before the libraries' own statics go: the
// access object's threads must be gone before ACE tears its thread records
// down. A crash ends the process from inside an input without this.
void destroyService()
{
    delete s_service;
    s_service = nullptr;
}

} // namespace

FuzzService& FuzzService::instance()
{
    if (s_service == nullptr) {
        s_service = new FuzzService;
        std::atexit(destroyService);
    }
    return *s_service;
}

FuzzService::~FuzzService()
{
    delete m_common;
    m_base->unregisterToPLCState(m_functions);
    // Ends the subscriptions still registered and stops the worker thread.
    delete m_functions;
    delete m_base;
}

QString FuzzService::target() const
{
    return QString::fromLatin1(kTarget);
}

FuzzService::FuzzService()
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        fuzzFail("fuzzservice", "no temporary directory");
    QFile program(QStringLiteral(RYKOVVAR_FUZZ_PLC_PROGRAM));
    if (!program.open(QIODevice::ReadOnly))
        fuzzFail("fuzzservice", "cannot read the PLC program " RYKOVVAR_FUZZ_PLC_PROGRAM);
    const QString programPath = QDir(dir.path()).filePath(QStringLiteral("cmd-plc.json"));
    const QString settingsPath = QDir(dir.path()).filePath(QStringLiteral("settings.ini"));
    // The system cache a directory of this process; the cache
    // bound is small so that a name-heavy input also reaches the full cache.
    const QByteArray ini = "[ryhmi]\ndirectories\\syscache=" +
                           QFile::encodeName(QDir(dir.path()).filePath(QStringLiteral("syscache"))) +
                           "\n\n[kov]\ntargets\\" + QByteArray(kTarget) +
                           "=cmd-plc.json\n\n"
                           "[systemconfiguration]\nmiscellaneous\\doBrowsing=false\n\n"
                           "[rykovvar]\nCACHE_MODE\\cache_mode=1\nCACHE_MODE\\cache_maxEntries=64\n\n"
                           "[kemlog]\nhmi_impl=7\nrykovvarfunctions=7\n";
    if (!writeFile(programPath, program.readAll()) || !writeFile(settingsPath, ini))
        fuzzFail("fuzzservice", "cannot write the program or the settings");
    qputenv("RYHMI_SETTINGS", QFile::encodeName(settingsPath));
    RyTrc::reloadSettings();
    fuzzTracesOnAndDropped();

    m_base = new ryKOVBase(QStringLiteral("KovVarSvc"));
    m_functions = new ryKovVarFunctions(m_base);
    m_common = new RyKovVarSvcCommon(m_functions);
    // Connected as the first request of a client connects it; later inputs
    // find the base online whatever target they name.
    if (m_common->ConnectToPlcUseMyBase(target()) != 0 || !m_base->isOnline())
        fuzzFail("fuzzservice", "the service does not connect to the fuzz PLC");
    m_plc = KOVSim::target(target());
    if (!m_plc)
        fuzzFail("fuzzservice", "no PLC behind the fuzz target");
    m_images = m_plc->saveImages();
}

void FuzzService::endInput()
{
    m_plc->restoreImages(m_images);
    m_plc->resetCallCounts();
    if (ryKOVVarConnectIdCache* cache = m_functions->getConnectIdCache())
        cache->clearAllData(true);
}
