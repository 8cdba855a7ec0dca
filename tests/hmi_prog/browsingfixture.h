// What the browsing tests share: the demo program on a simulated PLC whose
// HMI system cache is a temporary directory, the three data-model files, an
// outline of a written file (one line per element, attributes sorted), the
// service's traces and a gate that holds a library call until a test opens it.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kovsim.h"
#include "rykovvarbrowsing.h"
#include "rytrc.h"
#include "simplc_fixture.h"
#include "testhelpers.h"

namespace browsingtest {

inline QByteArray demoProgram()
{
    QFile f(QStringLiteral(RYKOVVAR_SOURCE_DIR "/examples/demo-plc.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "examples/demo-plc.json";
    return f.readAll();
}

inline QString dataModelFile()
{
    return RyKovVarBrowsing::fileName(RyKovVarBrowsing::FILE_DATA_MODEL);
}
inline QString outdatedFile()
{
    return RyKovVarBrowsing::fileName(RyKovVarBrowsing::FILE_OUTDATED);
}
inline QString risingFile()
{
    return RyKovVarBrowsing::fileName(RyKovVarBrowsing::FILE_RISING);
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// One line per element and comment, indented by its depth; an element's
// attributes sorted by name, so that the order the writer chose does not
// matter. DateTime's and Duration's values change from run to run and show
// only as present ("*"). Empty with the reader's error when the text is not
// well-formed XML.
inline QString outline(const QByteArray& xml, QString* error = nullptr)
{
    QXmlStreamReader reader(xml);
    QStringList lines;
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QString name = reader.name().toString();
            QStringList attributes;
            for (const QXmlStreamAttribute& a : reader.attributes()) {
                const bool varies = name == QLatin1String("DateTime") || name == QLatin1String("Duration");
                attributes.append(a.name().toString() + QLatin1Char('=') +
                                  (varies ? QStringLiteral("*") : a.value().toString()));
            }
            attributes.sort();
            lines.append(
                QString(depth, QLatin1Char(' ')) + name +
                (attributes.isEmpty() ? QString() : QLatin1Char(' ') + attributes.join(QLatin1Char(' '))));
            ++depth;
        } else if (reader.isEndElement()) {
            --depth;
        } else if (reader.isComment()) {
            lines.append(QString(depth, QLatin1Char(' ')) + QStringLiteral("<!--") +
                         reader.text().toString() + QStringLiteral("-->"));
        }
    }
    if (reader.hasError()) {
        if (error != nullptr)
            *error = reader.errorString();
        return QString();
    }
    return lines.join(QLatin1Char('\n'));
}

// The service's traces on while it lives, collected in `capture`.
using rykovvartest::AllTraces;

// Holds whoever passes it (a library call, through a call hook) until the
// test opens it; the test can wait until somebody is held.
class Gate
{
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool waitUntilHeld(int n = 1, std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_held >= n; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_open = false;
};

// Children of the session's configured-types container (the type infos it holds).
inline int configuredTypeCount(KOV::ClientSession* session)
{
    KOV::Object* root = session != nullptr ? session->get_proxy_object_root() : nullptr;
    KOV::Object* container = nullptr;
    if (root == nullptr || root->get_object_from_id(0x219, container, 0, 3, false) != 0 ||
        container == nullptr)
        return -1;
    int n = 0;
    for (KOV::Object* c = container->get_firstchild_Object(); c != nullptr; c = c->get_sibling_Object())
        ++n;
    return n;
}

inline uint32_t sessionTimeout(KOV::ClientSession* session)
{
    uint32_t seconds = 0;
    EXPECT_EQ(0, session->get_timeout(seconds, true));
    return seconds;
}

} // namespace browsingtest
