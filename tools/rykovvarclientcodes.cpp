#include "rykovvarclientcodes.h"

namespace rykovvarclient {

const std::vector<ResultCodeInfo>& resultCodeTable()
{
    // The meanings are written for the person at the terminal: what went wrong
    // and, where it helps, what to check.
    static const std::vector<ResultCodeInfo> table = {
        {0x00000000u, "success"},
        {0x80000002u,
         "internal: not one of the two safety attribute names (the batch read keeps its own result)"},
        {0x8000000Eu,
         "internal: no address data or no communication base, or an area code outside the block table "
         "(a request answers 0x80000022 or 0x80000122)"},
        {0x80000012u, "no session with the PLC while a symbol was resolved (the connection went away)"},
        {0x80000019u,
         "internal: no session while a symbol was resolved, or the connection result of a test target "
         "(a request answers 0x80000022 or 0x83501019)"},
        {0x80000021u,
         "symbol cannot be read or written: it is an array of several elements that is no STRING, WSTRING or "
         "DATE_AND_TIME (nor USINT or UINT); read-many and write-many cannot take it either"},
        {0x80000022u,
         "symbol unknown to the PLC: not found, found more than once, path too deep, or a malformed "
         "name (brackets or dots) that no symbol has"},
        {0x80000118u, "PLC state: the PLC is stopped (a state report, not the result of a request)"},
        {0x8000011Bu,
         "no usable session with the PLC: the connection was lost (or renewed under a running subscription), "
         "or the session has gone"},
        {0x8000011Cu,
         "value cannot be written: a fixed array of 8- or 16-bit elements that is no STRING, WSTRING or "
         "DATE_AND_TIME"},
        {0x8000011Du,
         "the PLC refused the read or write: the PLC is stopped (a read; a stopped PLC still knows its names "
         "and blocks), the address lies outside its block or area, an absolute access to an optimized block, "
         "or the PLC's bytes are unusable"},
        {0x8000011Eu,
         "write failed: the PLC is stopped (its service is not connected; a stopped PLC still knows "
         "its names and blocks)"},
        {0x80000121u,
         "internal: malformed address, brackets or dots out of place (a request resolves it as a symbol and "
         "answers 0x80000022)"},
        {0x80000122u,
         "absolute address not found in the PLC: no data block with that number, or the block lookup "
         "failed (no session, or the PLC refused it; a stopped PLC still finds its blocks)"},
        {0x80000128u, "internal: name not in the address cache"},
        {0x80000129u, "internal: name already in the address cache"},
        {0x80000130u, "internal: block number not in the address cache"},
        {0x80000131u, "internal: block number already in the address cache"},
        {0x80000133u, "internal: address cache record missing"},
        {0x80000134u, "internal: address cache not enabled"},
        {0x80000135u,
         "internal: an area of the block table without a fixed object id (OB, FB, FC; no address names "
         "one)"},
        {0x80000138u,
         "array variables cannot be read or written singly (an absolute array such as DB1.DBW0[4], or a "
         "symbol that is an array of 8-bit elements); read-many and write-many take an absolute byte, word "
         "or double-word array as its bytes, but no bit array and no symbolic array"},
        {0x80000140u,
         "value too long: text longer than the declared STRING or WSTRING length (or a declared length that "
         "cannot be used), or a DATE_AND_TIME variable shorter than 8 bytes"},
        {0x80000141u, "the subscription cannot be stopped in its current state (it is already being stopped "
                      "or has ended)"},
        {0x80000142u,
         "no subscription under this request id (never started, already stopped, or ended when the PLC went "
         "down)"},
        {0x800007FFu,
         "failed: value out of range or not taken; a batch read refused by the PLC, empty or with no item "
         "read; an item of a batch write not written; or a subscription not started"},
        {0x80000800u, "a DATE_AND_TIME variable needs a date-time value (--type datetime)"},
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
        {0x8350100Eu,
         "value cannot be converted for this variable's type (as written, or as read from the PLC)"},
        {0x83501018u, "function number not served by this operation"},
        {0x83501019u,
         "connection to the PLC failed: the target names no PLC of the settings, its program file is "
         "unreadable or invalid, the PLC refused the session, or it is a test target (\":TEST_\")"},
        {0x83501020u, "payload could not be copied"},
        {0xFFFFFFFFu,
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
