#pragma once

// Byte payloads of the remote interface: an in-memory device, the data stream
// holders (stream version 12, big-endian), the copy between byte arrays and
// octet sequences, and two text stream holders.

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QRecursiveMutex>
#include <QString>
#include <QTextStream>

#include <cstdio>

#include "rykovvarsvc.hh"

// Every payload crossing the remote interface uses this stream version.
constexpr int RyKovVarStreamVersion = QDataStream::Qt_4_8; // 12

// A minimal random-access device over an owned byte array. While it is open
// write-only, size() reports the written length, not the grown buffer.
class RyKovVarSimpleBufferPrivate : public QIODevice
{
public:
    RyKovVarSimpleBufferPrivate();
    RyKovVarSimpleBufferPrivate(const char* data, int length);
    ~RyKovVarSimpleBufferPrivate() override;

    qint64 pos() const override;
    qint64 size() const override;

    // Cuts the buffer to the written length and hands it over (shared, no copy).
    QByteArray takeBuffer();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    // Grows by 4x from 512 bytes; fails (-1) instead of growing beyond INT_MAX.
    qint64 writeData(const char* data, qint64 size) override;

private:
    QByteArray m_buffer;
    qint32 m_pos;
};

// Writes one payload: construct, write through getStream(), destroy; only the
// destructor hands the bytes to the target.
class RyKovVarDataQBAOutStreamer
{
public:
    RyKovVarDataQBAOutStreamer(QByteArray* target, bool* ok);
    virtual ~RyKovVarDataQBAOutStreamer();
    RyKovVarDataQBAOutStreamer(const RyKovVarDataQBAOutStreamer&) = delete;
    RyKovVarDataQBAOutStreamer& operator=(const RyKovVarDataQBAOutStreamer&) = delete;

    QDataStream* getStream() const { return m_pStream; }

private:
    RyKovVarSimpleBufferPrivate* m_pDevice;
    QDataStream* m_pStream;
    QByteArray* m_pTarget;
    int m_reserved;
};

// Reads one payload from its own copy of the bytes.
class RyKovVarDataQBAInStreamer
{
public:
    RyKovVarDataQBAInStreamer(const QByteArray& source, bool* ok);
    virtual ~RyKovVarDataQBAInStreamer();
    RyKovVarDataQBAInStreamer(const RyKovVarDataQBAInStreamer&) = delete;
    RyKovVarDataQBAInStreamer& operator=(const RyKovVarDataQBAInStreamer&) = delete;

    QDataStream* getStream() const { return m_pStream; }

private:
    QByteArray m_source;
    RyKovVarSimpleBufferPrivate* m_pDevice;
    QDataStream* m_pStream;
    int m_reserved;
};

class RyKovVarCorbaConv
{
public:
    RyKovVarCorbaConv();
    virtual ~RyKovVarCorbaConv();

    // 0; -1 when the array is longer than a sequence can hold.
    static int convertToCorbaSeq(const QByteArray& in, RyKovVarCorbaBinarySeq& out);
    // 0; -1 when the array cannot take the sequence's length (nothing copied).
    static int convertFromCorbaSeq(const RyKovVarCorbaBinarySeq& in, QByteArray& out);
};

// Collects text and writes it to a file in one piece on destruction. A plain
// file name (no path separator) goes to the HMI save directory for logs.
class RyKovVarTextFileOutStreamer
{
public:
    RyKovVarTextFileOutStreamer(const QString& fileName, bool append, bool* ok);
    virtual ~RyKovVarTextFileOutStreamer();
    RyKovVarTextFileOutStreamer(const RyKovVarTextFileOutStreamer&) = delete;
    RyKovVarTextFileOutStreamer& operator=(const RyKovVarTextFileOutStreamer&) = delete;

    QTextStream* getStream() const { return m_pStream; }
    QString fileName() const { return m_fileName; }

    // Serialises the file writes of all text-file streamers of the process.
    static QRecursiveMutex m_FileWriteRMutex;

private:
    QString m_fileName;
    FILE* m_pFile;
    QString m_text;
    QTextStream* m_pStream;
    int m_reserved;
};

// Writes text into the caller's string, reserving the given capacity first.
class RyKovVarTextQStringOutStreamer
{
public:
    RyKovVarTextQStringOutStreamer(QString* target, int capacity);
    virtual ~RyKovVarTextQStringOutStreamer();
    RyKovVarTextQStringOutStreamer(const RyKovVarTextQStringOutStreamer&) = delete;
    RyKovVarTextQStringOutStreamer& operator=(const RyKovVarTextQStringOutStreamer&) = delete;

    QTextStream* getStream() { return &m_stream; }

private:
    QString* m_pTarget;
    QTextStream m_stream;
    int m_reserved;
};
