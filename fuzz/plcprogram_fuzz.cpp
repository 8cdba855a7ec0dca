// Fuzz target of the simulated PLC's program loader: the input is a program
// file (JSON, docs/plc-program-format.md) as an operator writes it.
//
// Checked beyond "no crash, no leak, no sanitizer report":
// - a program that does not load says where and why (element and reason);
// - a program that loads loads again from the same bytes, takes the same
//   bytes as a replacement of itself, and keeps its byte images across a
//   save and restore.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzztraces.h"
#include "kovsim.h"

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "plcprogram_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool tracing = (fuzzTracesOnAndDropped(), true);
    (void)tracing;
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    KOVSim::LoadError error;
    KOVSim::PlcPtr plc = KOVSim::loadProgramText(json, QStringLiteral("fuzz.json"), &error);
    if (!plc) {
        if (error.reason.isEmpty() || error.file != QLatin1String("fuzz.json"))
            fail("a program that does not load says neither where nor why");
        return 0;
    }
    KOVSim::LoadError again;
    if (!KOVSim::loadProgramText(json, QStringLiteral("fuzz.json"), &again))
        fail("a program that loaded once does not load again");
    const KOVSim::Plc::ImageSet images = plc->saveImages();
    KOVSim::LoadError reloadError;
    if (!plc->reload(json, &reloadError))
        fail("a program that loads is refused as its own replacement");
    // Stopped, the PLC's generators stand still: the comparison sees the
    // restored bytes, not a value a generator moved on meanwhile.
    plc->stop();
    plc->restoreImages(images);
    if (plc->saveImages() != images)
        fail("the byte images are other ones after a save and restore");
    return 0;
}
