// Request walks of the single read and write commands.
#include "rykovvarsvcsinglecodec.h"

#include "rykovvarsvcwirecursor.h"

namespace RyKovVarSingleCmd {

bool isWellFormedReadRequest(const QByteArray& payload)
{
    RyKovVarWireCursor c(payload);
    quint32 version = 0;
    return c.u32(version) && c.string() && c.string();
}

bool isWellFormedWriteRequest(const QByteArray& payload)
{
    RyKovVarWireCursor c(payload);
    quint32 version = 0;
    return c.u32(version) && c.string() && c.string() && c.variant(RyKovVarWireCursor::MaxValueNesting);
}

bool decodeReadRequest(const QByteArray& payload, int streamCode, QString& target, QString& variable)
{
    target.clear();
    variable.clear();
    if (streamCode == 0)
        return true;
    // The record's version is 1.
    if ((streamCode != -1 && streamCode != 1) || !isWellFormedReadRequest(payload))
        return false;
    RyKovVarWireCursor c(payload);
    quint32 version = 0;
    QString t;
    QString n;
    if (!c.u32(version) || version != 1 || !c.string(t) || !c.string(n))
        return false;
    target = t;
    variable = n;
    return true;
}

} // namespace RyKovVarSingleCmd
