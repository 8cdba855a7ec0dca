#pragma once

// The result codes a client sees from the variable service, with a meaning
// for each that names every cause, so that the client can print more than a
// bare number. Codes that stay inside the service (their meaning begins with
// "internal:") are listed too, for those who read its traces.

#include <QString>

#include <vector>

namespace rykovvarclient {

struct ResultCodeInfo
{
    quint32 code;        // as the service's 32-bit result, read unsigned
    const char* meaning; // one line, lower case, no full stop
};

// Every code the service is known to answer, in ascending order of its
// unsigned value (0 first, 0xFFFFFFFF last).
const std::vector<ResultCodeInfo>& resultCodeTable();

// A result is a success when it is not negative as a signed 32-bit value.
inline bool resultSucceeded(qint32 code)
{
    return code >= 0;
}

// The table as the rows of a Markdown table with its head: code, the code as
// a signed 32-bit number, meaning. docs/result-codes.md carries these rows
// (tools/rykovvarcodesdoc.cpp puts them in and checks them).
QString resultCodeMarkdownTable();

// "0x83501019": always eight upper-case hex digits.
QString resultCodeHex(qint32 code);

// The meaning from the table; "success" for any other non-negative value and
// "unknown result code" for any other negative one.
QString resultCodeMeaning(qint32 code);

} // namespace rykovvarclient
