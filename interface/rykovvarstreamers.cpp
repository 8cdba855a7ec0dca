/*
 * Turns byte payloads into Qt data streams and back, copies them to and from octet sequences, and
 * gathers text for a file or a string. To send, an out streamer opens the buffer device for
 * writing, the caller streams into it and the destructor passes the bytes on; convertToCorbaSeq
 * can then copy them into a sequence. To receive, convertFromCorbaSeq fills an array and an in
 * streamer reads it with the same stream version. The data and file streamers report a failed
 * construction through the optional ok flag, after which getStream() may be null.
 */
#include "rykovvarstreamers.h"

#include "rykovvarlockers.h"
#include "ryhmifileaccessqt.h"
#include "ryhmiutilities.h"

#include <QFile>

#include <climits>
#include <cstring>
#include <new>

// ---- RyKovVarSimpleBufferPrivate ----

RyKovVarSimpleBufferPrivate::RyKovVarSimpleBufferPrivate() : m_pos(0) {}

// A null pointer or a negative length gives an empty buffer; passed straight on, a negative length
// would make QByteArray look for a terminating zero. The bytes are copied.
RyKovVarSimpleBufferPrivate::RyKovVarSimpleBufferPrivate(const char* data, int length)
    : m_buffer(data, data != nullptr && length > 0 ? length : 0), m_pos(0)
{
}

RyKovVarSimpleBufferPrivate::~RyKovVarSimpleBufferPrivate() = default;

qint64 RyKovVarSimpleBufferPrivate::pos() const
{
    return m_pos;
}

// Writing grows the buffer ahead of need: after a first write of 10 bytes it holds 512, and m_pos
// is the true payload length. In the other modes the buffer's own size counts.
qint64 RyKovVarSimpleBufferPrivate::size() const
{
    return openMode() == QIODevice::WriteOnly ? m_pos : m_buffer.size();
}

QByteArray RyKovVarSimpleBufferPrivate::takeBuffer()
{
    m_buffer.truncate(m_pos);
    return m_buffer;
}

// Returns 0 at the end as well as for a maxSize of 0. A request beyond the end gets what is left:
// with 10 bytes, m_pos 8 and maxSize 4, 2 bytes are copied.
qint64 RyKovVarSimpleBufferPrivate::readData(char* data, qint64 maxSize)
{
    const qint64 available = static_cast<qint64>(m_buffer.size()) - m_pos;
    const qint64 n = qMin(maxSize, available);
    if (n <= 0) {
        return 0;
    }
    std::memcpy(data, m_buffer.constData() + m_pos, static_cast<size_t>(n));
    m_pos += static_cast<qint32>(n);
    return n;
}

qint64 RyKovVarSimpleBufferPrivate::writeData(const char* data, qint64 size)
{
    if (size < 0) {
        return -1;
    }
    // Computed in 64 bits: pos and size near INT_MAX must not wrap around.
    const qint64 need = static_cast<qint64>(m_pos) + size;
    if (need > INT_MAX) {
        return -1;
    }
    const qint64 current = m_buffer.size();
    // A first write of 10 bytes gives max(10, 512) = 512. A later one that ends at byte 513 gives
    // max(513, 2048) = 2048. From 600000000 bytes the step would be 2400000000 and is cut to
    // INT_MAX, which still covers need because of the check above.
    if (current < need) {
        const qint64 step = current > 0 ? 4 * current : 512;
        const qint64 grown = qMin<qint64>(qMax(need, step), INT_MAX);
        try {
            m_buffer.resize(static_cast<qsizetype>(grown));
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    if (size > 0) {
        std::memcpy(m_buffer.data() + m_pos, data, static_cast<size_t>(size));
    }
    m_pos = static_cast<qint32>(need);
    return size;
}

// ---- RyKovVarDataQBAOutStreamer ----

RyKovVarDataQBAOutStreamer::RyKovVarDataQBAOutStreamer(QByteArray* target, bool* ok)
    : m_pDevice(new (std::nothrow) RyKovVarSimpleBufferPrivate()), m_pStream(nullptr), m_pTarget(target),
      m_reserved(0)
{
    if (m_pDevice == nullptr) {
        if (ok != nullptr) {
            *ok = false;
        }
        return;
    }
    m_pDevice->open(QIODevice::WriteOnly);
    m_pStream = new (std::nothrow) QDataStream(m_pDevice);
    if (m_pStream != nullptr && m_pStream->status() == QDataStream::Ok) {
        // The version is set whether or not the caller asks for the flag: a
        // payload in the newest stream format would not be readable by clients.
        m_pStream->setVersion(RyKovVarStreamVersion);
        if (ok != nullptr) {
            *ok = true;
        }
    } else {
        if (ok != nullptr) {
            *ok = false;
        }
        // The device is kept, so the destructor still assigns an empty array to the target. When
        // the device itself could not be created, the target stays untouched.
        delete m_pStream;
        m_pStream = nullptr;
    }
}

RyKovVarDataQBAOutStreamer::~RyKovVarDataQBAOutStreamer()
{
    delete m_pStream;
    m_pStream = nullptr;
    if (m_pDevice != nullptr) {
        if (m_pTarget != nullptr) {
            *m_pTarget = m_pDevice->takeBuffer();
        }
        m_pDevice->close();
        delete m_pDevice;
        m_pDevice = nullptr;
    }
}

// ---- RyKovVarDataQBAInStreamer ----

RyKovVarDataQBAInStreamer::RyKovVarDataQBAInStreamer(const QByteArray& source, bool* ok)
    : m_source(source), m_pDevice(nullptr), m_pStream(nullptr), m_reserved(0)
{
    // The device takes an int length, so a longer array is refused here rather than cut by the
    // cast; getStream() then returns null.
    if (m_source.size() <= INT_MAX) {
        m_pDevice = new (std::nothrow)
            RyKovVarSimpleBufferPrivate(m_source.constData(), static_cast<int>(m_source.size()));
    }
    if (m_pDevice == nullptr) {
        if (ok != nullptr) {
            *ok = false;
        }
        return;
    }
    m_pDevice->open(QIODevice::ReadOnly);
    m_pStream = new (std::nothrow) QDataStream(m_pDevice);
    if (m_pStream != nullptr && m_pStream->status() == QDataStream::Ok) {
        m_pStream->setVersion(RyKovVarStreamVersion);
        if (ok != nullptr) {
            *ok = true;
        }
    } else {
        if (ok != nullptr) {
            *ok = false;
        }
        delete m_pStream;
        m_pStream = nullptr;
    }
}

RyKovVarDataQBAInStreamer::~RyKovVarDataQBAInStreamer()
{
    delete m_pStream;
    m_pStream = nullptr;
    if (m_pDevice != nullptr) {
        m_pDevice->close();
        delete m_pDevice;
        m_pDevice = nullptr;
    }
}

// ---- RyKovVarCorbaConv ----

RyKovVarCorbaConv::RyKovVarCorbaConv() = default;

RyKovVarCorbaConv::~RyKovVarCorbaConv() = default;

int RyKovVarCorbaConv::convertToCorbaSeq(const QByteArray& in, RyKovVarCorbaBinarySeq& out)
{
    const qsizetype n = in.size();
    if (static_cast<quint64>(n) > 0xFFFFFFFFull) {
        return -1;
    }
    // The length comes first, so that the sequence has room for n octets before its buffer is
    // written to.
    out.length(static_cast<CORBA::ULong>(n));
    if (n > 0) {
        std::memcpy(out.get_buffer(), in.constData(), static_cast<size_t>(n));
    }
    return 0;
}

int RyKovVarCorbaConv::convertFromCorbaSeq(const RyKovVarCorbaBinarySeq& in, QByteArray& out)
{
    const CORBA::ULong n = in.length();
    try {
        out.resize(static_cast<qsizetype>(n));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (out.size() != static_cast<qsizetype>(n)) {
        return -1;
    }
    if (n > 0) {
        std::memcpy(out.data(), in.get_buffer(), n);
    }
    return 0;
}

// ---- RyKovVarTextFileOutStreamer ----

QRecursiveMutex RyKovVarTextFileOutStreamer::m_FileWriteRMutex;

RyKovVarTextFileOutStreamer::RyKovVarTextFileOutStreamer(const QString& fileName, bool append, bool* ok)
    : m_fileName(fileName), m_pFile(nullptr), m_pStream(nullptr), m_reserved(0)
{
    if (ok != nullptr) {
        *ok = false;
    }
    QString name = fileName;
    if (name.isEmpty()) {
        name = QStringLiteral("rykovvar_unspecified_filename_0.log");
    }
    if (!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))) {
        m_fileName = RyHmiFileAccessQt::hmiSaveFileName(name, QStringLiteral("log"));
    } else {
        m_fileName = name;
    }
    // The file system's own encoding, so that a name outside Latin-1 opens the
    // file it names.
    const QByteArray path = QFile::encodeName(m_fileName);
    if (!path.isEmpty()) {
        // With "w+" an existing file is emptied now, although the text is written in the
        // destructor; "a+" keeps it and adds to its end.
        m_pFile = std::fopen(path.constData(), append ? "a+" : "w+");
    }
    // Created even when the file did not open: the caller can still write through getStream(), and
    // the destructor then drops the text.
    m_pStream = new (std::nothrow) QTextStream(&m_text, QIODevice::ReadWrite);
    if (m_pFile != nullptr && m_pStream != nullptr && ok != nullptr) {
        *ok = true;
    }
}

RyKovVarTextFileOutStreamer::~RyKovVarTextFileOutStreamer()
{
    delete m_pStream;
    m_pStream = nullptr;
    if (m_pFile != nullptr) {
        // Held to the end of this block, so the write, the close and the change of owner form one
        // step for other streamers.
        RyKovVarQMutexLocker locker(
            &m_FileWriteRMutex,
            QStringLiteral("RyKovVarTextFileOutStreamer::~RyKovVarTextFileOutStreamer(), m_FileWriteRMutex, "
                           "for write to %1.")
                .arg(m_fileName));
        const QByteArray bytes = m_text.toLatin1();
        if (!bytes.isEmpty()) {
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), m_pFile);
        }
        std::fclose(m_pFile);
        m_pFile = nullptr;
        RyHmi::setOwnerGroup(m_fileName);
    }
}

// ---- RyKovVarTextQStringOutStreamer ----

RyKovVarTextQStringOutStreamer::RyKovVarTextQStringOutStreamer(QString* target, int capacity)
    : m_pTarget(target), m_reserved(0)
{
    if (m_pTarget != nullptr) {
        m_stream.setString(m_pTarget, QIODevice::WriteOnly);
        m_pTarget->clear();
        m_pTarget->reserve(capacity > 0 ? capacity : 0);
    }
}

RyKovVarTextQStringOutStreamer::~RyKovVarTextQStringOutStreamer()
{
    m_stream.flush();
    // Gives back the part of the reserved capacity that the text did not use. The target has to
    // outlive this object.
    if (m_pTarget != nullptr) {
        m_pTarget->squeeze();
    }
}
