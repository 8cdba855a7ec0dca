#pragma once

#include <QString>

// Where the HMI system keeps its files. Both directories come from the settings
// (section "ryhmi/directories", keys "syscache" and "save") and default to the
// XDG locations: $XDG_CACHE_HOME/rykovvar (~/.cache/rykovvar without the
// variable) and $XDG_DATA_HOME/ryhmi/save.
// A file lands in a sub-directory named after its category, which is created
// when missing:  <dir>/<category>/<file>. The names are the caller's own fixed
// names, never a client's: only plain names are taken.
class RyHmiFileAccessQt
{
public:
    // Full path of a file in the system cache, e.g. ("datamodel.xml",
    // "quendarisdatamodel"). Empty when the file name or category is not a plain
    // name (empty, ".", "..", or containing a path separator).
    static QString hmiSysCacheFileName(const QString& file, const QString& category);

    // Full path of a save file, e.g. ("trace.log", "log"); same rules.
    static QString hmiSaveFileName(const QString& file, const QString& category);

    static QString sysCacheDirectory();
    static QString saveDirectory();
};
