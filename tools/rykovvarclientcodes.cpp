#include "rykovvarclientcodes.h"

namespace rykovvarclient {

const std::vector<ResultCodeInfo>& resultCodeTable()
{
    // The meanings are written for the person at the terminal: what went wrong
    // and, where it helps, what to check.
    static const std::vector<ResultCodeInfo> table = {
        {0x00000000u, "success"},
        {0x80000002u, "not one of the safety attribute names"},
        {0x8000000Eu,
         "address cannot be resolved: a quoted block name is not closed, or the area is unknown"},
        {0x80000012u, "no session with the PLC while resolving a symbol"},
        {0x80000019u, "no session with the PLC (test targets are never connected)"},
        {0x80000021u, "symbol cannot be used: no '.' in the name, or an array of an unsupported kind"},
        {0x80000022u, "symbol unknown to the PLC (not found, or not unique)"},
        {0x80000118u, "the PLC is stopped"},
        {0x8000011Bu, "no usable session with the PLC (disconnected)"},
        {0x8000011Cu, "fixed array of an unsupported kind"},
        {0x8000011Du, "the PLC refused the read or write"},
        {0x8000011Eu, "write failed: the PLC service is not connected"},
        {0x80000121u, "malformed address: brackets or dots out of place"},
        {0x80000122u, "address not found in the PLC (no such data block or object)"},
        {0x80000128u, "name not in the address cache"},
        {0x80000129u, "name already in the address cache"},
        {0x80000130u, "block number not in the address cache"},
        {0x80000131u, "block number already in the address cache"},
        {0x80000133u, "address cache record missing"},
        {0x80000134u, "address cache not enabled"},
        {0x80000135u, "area has no fixed object id"},
        {0x80000138u, "array variables cannot be read or written singly; use read-many or write-many"},
        {0x80000140u,
         "value too long: text longer than the declared string length, or DATE_AND_TIME too short"},
        {0x80000141u, "the subscription cannot be stopped in its current state"},
        {0x80000142u, "no subscription under this request id"},
        {0x800007FFu, "failed: value out of range or not taken, variable not readable, or no valid item"},
        {0x80000800u, "a DATE_AND_TIME variable needs a date-time value (--type datetime)"},
        {0x8350100Eu, "value cannot be converted for this variable's type"},
        {0x83501018u, "function number not served by this operation"},
        {0x83501019u, "connection to the PLC failed: unknown target or PLC unreachable"},
        {0x83501020u, "payload could not be copied"},
        {0xFFFFFFFFu, "failed (request refused, or item not read or written)"},
    };
    return table;
}

QString resultCodeHex(qint32 code)
{
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toUpper();
}

QString resultCodeMeaning(qint32 code)
{
    const quint32 u = static_cast<quint32>(code);
    for (const ResultCodeInfo& info : resultCodeTable()) {
        if (info.code == u) {
            return QString::fromLatin1(info.meaning);
        }
    }
    return resultSucceeded(code) ? QStringLiteral("success") : QStringLiteral("unknown result code");
}

} // namespace rykovvarclient
