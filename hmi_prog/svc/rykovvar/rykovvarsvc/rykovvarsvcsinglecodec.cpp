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

} // namespace RyKovVarSingleCmd
