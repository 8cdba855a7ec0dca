#include "kemlog.h"

#include "ryhmisettingsqt.h"
#include "rytrc.h"

#include <cstdio>
#include <string>

int kemlogLevel(KemlogModule* module)
{
    if (module == nullptr) {
        return 0;
    }
    int level = module->level.load(std::memory_order_relaxed);
    if (level < 0) {
        RyHmiSettingsQt settings;
        QVariant value;
        level = 0;
        if (settings.readConfigEntry(QStringLiteral("kemlog"), QString::fromLatin1(module->name), value) >=
            0) {
            bool ok = false;
            const int configured = value.toString().trimmed().toInt(&ok, 0);
            if (ok && configured >= 0) {
                level = configured;
            }
        }
        int expected = -1;
        if (!module->level.compare_exchange_strong(expected, level)) {
            level = expected;
        }
    }
    return level;
}

void kemlogSetLevel(KemlogModule* module, int level)
{
    if (module != nullptr) {
        module->level.store(level < 0 ? 0 : level, std::memory_order_relaxed);
    }
}

void Kemlog(const KemlogMarker* marker, long arg)
{
    if (marker == nullptr || marker->module == nullptr || marker->text == nullptr) {
        return;
    }
    // The text is a fixed marker text; only a single %ld is expanded, any other
    // conversion is written as it stands.
    std::string text;
    const std::string raw = marker->text;
    const size_t at = raw.find("%ld");
    if (at == std::string::npos) {
        text = raw;
    } else {
        text = raw.substr(0, at) + std::to_string(arg) + raw.substr(at + 3);
    }
    RyTrc::writeText(marker->module->name, 0x70000000u, marker->module->sourceFile, marker->line,
                     text.c_str());
}
