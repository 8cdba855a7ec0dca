#include "rykovvarclientcodes.h"

#include "rykovvarresults.h"

namespace rykovvarclient {

const std::vector<ResultCodeInfo>& resultCodeTable()
{
    // The meanings are written for the person at the terminal: what went wrong
    // and, where it helps, what to check. The library's codes (0x8000C0xx) and
    // the PLC state are the platform's; the client does not link it.
    using namespace RyKovVarSvcResult;
    static const std::vector<ResultCodeInfo> table = {
        {word(Ok), "success"},
        {word(NotSpecial),
         "internal: not one of the two safety attribute names (the batch read keeps its own result)"},
        {word(BadArgument),
         "internal: no address data or no communication base, or an area code outside the block table "
         "(a request answers 0x80000022 or 0x80000122)"},
        {word(NoSessionSymbol),
         "no session with the PLC while a symbol was resolved (the connection went away)"},
        {word(NoSessionResolve),
         "internal: no session while a symbol was resolved, or the connection result of a test target "
         "(a request answers 0x80000022 or 0x83501019)"},
        {word(ArrayNotSupported),
         "symbol cannot be read or written: it is an array of several elements that is no STRING, WSTRING or "
         "DATE_AND_TIME (nor USINT or UINT); read-many and write-many cannot take it either"},
        {word(NotResolved),
         "symbol unknown to the PLC: not found, found more than once, path too deep, or a malformed "
         "name (brackets or dots) that no symbol has"},
        {0x80000118u, "PLC state: the PLC is stopped (a state report, not the result of a request)"},
        {word(NoSession),
         "no usable session with the PLC: the connection was lost (or renewed under a running subscription), "
         "or the session has gone"},
        {word(SoftDataType),
         "value cannot be written: a fixed array of 8- or 16-bit elements that is no STRING, WSTRING or "
         "DATE_AND_TIME"},
        {word(ReadFailed),
         "the PLC refused the read or write: the PLC is stopped (a read; a stopped PLC still knows its names "
         "and blocks), the address lies outside its block or area, an absolute access to an optimized block, "
         "or the PLC's bytes are unusable"},
        {word(WriteNotConnected),
         "write failed: the PLC is stopped (its service is not connected; a stopped PLC still knows "
         "its names and blocks)"},
        {word(Malformed),
         "internal: malformed address, brackets or dots out of place (a request resolves it as a symbol and "
         "answers 0x80000022)"},
        {word(BlockNotFound),
         "absolute address not found in the PLC: no data block with that number, or the block lookup "
         "failed (no session, or the PLC refused it; a stopped PLC still finds its blocks)"},
        {word(CacheNotCached), "internal: name not in the address cache"},
        {word(CacheAlreadyCached), "internal: name already in the address cache"},
        {word(CacheRidNotCached), "internal: block number not in the address cache"},
        {word(CacheRidAlreadyCached), "internal: block number already in the address cache"},
        {word(CacheNullRecord), "internal: address cache record missing"},
        {word(CacheNotEnabled), "internal: address cache not enabled"},
        {word(NoFixedRid),
         "internal: an area of the block table without a fixed object id (OB, FB, FC; no address names "
         "one)"},
        {word(ArrayNotAllowed),
         "array variables cannot be read or written singly (an absolute array such as DB1.DBW0[4], or a "
         "symbol that is an array of 8-bit elements); read-many and write-many take an absolute byte, word "
         "or double-word array as its bytes, but no bit array and no symbolic array"},
        {word(StringLength),
         "value too long: text longer than the declared STRING or WSTRING length (or a declared length that "
         "cannot be used), or a DATE_AND_TIME variable shorter than 8 bytes"},
        {word(StopNotAllowed),
         "the subscription cannot be stopped in its current state (it is already being stopped "
         "or has ended)"},
        {word(NoSubscription),
         "no subscription under this request id (never started, already stopped, or ended when the PLC went "
         "down)"},
        {word(Generic),
         "failed: value out of range or not taken; a batch read refused by the PLC, empty or with no item "
         "read; an item of a batch write not written; or a subscription not started"},
        {word(NoDateTime), "a DATE_AND_TIME variable needs a date-time value (--type datetime)"},
        {0x8000C001u,
         "the PLC refused an argument (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C002u,
         "the PLC found no such object (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C003u, "the PLC's value type does not match (library result, passed on while resolving a "
                      "symbol or stopping "
                      "a subscription)"},
        {0x8000C004u,
         "out of the PLC's range (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C005u,
         "the PLC denied the access (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C006u,
         "not supported by the PLC: for example a structure, or an array of structures or strings, read or "
         "written as a whole (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C007u,
         "the PLC refused the request (library result, passed on while resolving a symbol or stopping a "
         "subscription)"},
        {0x8000C011u, "the connection to the PLC was lost (library result, passed on while resolving a "
                      "symbol or stopping a "
                      "subscription)"},
        {0x8000C015u, "the PLC is stopped (library result, passed on while resolving a symbol or stopping a "
                      "subscription)"},
        {0x8000C0FFu, "a fault injected into the simulated PLC (test runs only)"},
        {word(NoConversion),
         "value cannot be converted for this variable's type (as written, or as read from the PLC)"},
        {word(FuncNoNotServed), "function number not served by this operation"},
        {word(ConnectFailed),
         "connection to the PLC failed: the target names no PLC of the settings, its program file is "
         "unreadable or invalid, the PLC refused the session, or it is a test target (\":TEST_\")"},
        {word(ConversionFailed), "payload could not be copied"},
        {word(Failed),
         "failed: request refused (payload, stream code, sink or request id, nothing to stop), item not "
         "read or written, or a value an absolute address does not take"},
    };
    return table;
}

QString resultCodeHex(qint32 code)
{
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toUpper();
}

QString resultCodeMarkdownTable()
{
    QString out = QStringLiteral("| code | signed | meaning |\n|---|---:|---|\n");
    for (const ResultCodeInfo& info : resultCodeTable()) {
        QString meaning = QString::fromLatin1(info.meaning);
        // A bar would end the cell early.
        meaning.replace(QLatin1Char('|'), QStringLiteral("\\|"));
        // One pass over the format: a meaning is never read for placeholders.
        out += QStringLiteral("| `%1` | %2 | %3 |\n")
                   .arg(resultCodeHex(static_cast<qint32>(info.code)),
                        QString::number(static_cast<qint32>(info.code)), meaning);
    }
    return out;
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
