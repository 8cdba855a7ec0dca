// The byte walk over a Qt data stream (version 12, big-endian) that came from
// the other end of a connection: the service walks every client request with
// it, rykovvar-client every reply and notification of the service.
//
// Qt's stream operators trust what they read: a container reserves the
// element count it announces before reading any element (four billion
// elements from a 148-byte request), and nested containers recurse without a
// limit (a list nested 30,000 deep overflows the stack). So no payload
// reaches them before this walk has accepted it: the walk checks every count
// and length against the bytes that follow it, lets through only the value
// types a PLC value can have, and limits how deep containers nest, all
// without allocating anything.
//
// A cursor is a local object of one decoding call; it reads the caller's
// bytes, which must stay unchanged while it lives, and takes no lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <QtGlobal>

class RyKovVarWireCursor
{
public:
    // Containers inside a value may nest this deep.
    static constexpr int MaxValueNesting = 8;
    // Smallest stream form of a value: type number, null flag, one byte.
    static constexpr quint32 MinValueBytes = 4 + 1 + 1;

    explicit RyKovVarWireCursor(const QByteArray& bytes);

    quint64 left() const { return m_left; }
    bool atEnd() const { return m_left == 0; }
    // The next byte to be read.
    const uchar* position() const { return m_p; }

    // Each step is false, and the cursor no further use, when the bytes left
    // cannot hold what it reads. The steps of every record are inline: a
    // batch of 100,000 names takes them 100,000 times.
    bool skip(quint64 n)
    {
        if (n > m_left)
            return false;
        m_p += n;
        m_left -= n;
        return true;
    }
    bool u32(quint32& v)
    {
        if (m_left < 4)
            return false;
        v = qFromBigEndian<quint32>(m_p);
        m_p += 4;
        m_left -= 4;
        return true;
    }
    bool i64(qint64& v)
    {
        if (m_left < 8)
            return false;
        v = qFromBigEndian<qint64>(m_p);
        m_p += 8;
        m_left -= 8;
        return true;
    }
    // QString: byte length (0xFFFFFFFF for a null string), UTF-16 code units.
    // An odd byte length is refused, as Qt's reading refuses it.
    bool string();
    // The same, taken into a string as Qt's data stream reads it: a null
    // string for 0xFFFFFFFF, an empty one for 0.
    bool string(QString& out);
    // The same as a view of the caller's bytes: the big-endian code units and
    // their number (null and 0 for a null string).
    bool string(const uchar*& units, quint32& count)
    {
        quint32 len = 0;
        if (!u32(len))
            return false;
        units = nullptr;
        count = 0;
        if (len == 0xFFFFFFFFu)
            return true;
        if ((len & 1u) != 0 || len > m_left)
            return false;
        units = m_p;
        count = len / 2;
        m_p += len;
        m_left -= len;
        return true;
    }
    // QByteArray: length (0xFFFFFFFF for a null array), bytes.
    bool byteArray();
    // Element count of a container whose elements take at least minBytes
    // each; false when the bytes left cannot hold that many.
    bool count(quint32& n, quint32 minBytes);
    // QVariant in the stream form of version 12, with containers nested at
    // most depth deep (MaxValueNesting for a value of a request).
    bool variant(int depth);
    // The same, the values of a fixed size (numbers, bools; what a batch write
    // mostly carries) taken inline: type number, null flag and that many
    // bytes. Every other value, and one the bytes left cannot hold, is
    // variant()'s.
    bool value(int depth)
    {
        if (m_left >= 4 + 1 + 8) {
            quint32 bytes = 0;
            switch (qFromBigEndian<quint32>(m_p)) {
            case 1:   // bool
            case 131: // char
            case 134: // unsigned char
            case 137: // signed char
                bytes = 1;
                break;
            case 7:   // QChar
            case 130: // short
            case 133: // unsigned short
                bytes = 2;
                break;
            case 2:  // int
            case 3:  // unsigned int
            case 14: // QDate
            case 15: // QTime
                bytes = 4;
                break;
            case 4:   // 64-bit int
            case 5:   // unsigned 64-bit int
            case 6:   // double
            case 129: // long
            case 132: // unsigned long
            case 135: // float
                bytes = 8;
                break;
            default:
                return variant(depth);
            }
            m_p += 4 + 1 + bytes;
            m_left -= 4 + 1 + bytes;
            return true;
        }
        return variant(depth);
    }

private:
    const uchar* m_p;
    quint64 m_left;
};
