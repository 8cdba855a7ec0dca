#include "rytrc.h"

#include "ryhmisettingsqt.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/syscall.h>
#include <unistd.h>

// Process-wide state of the library. Never destroyed: modules trace from static
// destructors and from threads that outlive main.
struct RyTrcRegistry
{
    std::mutex initMutex; // serialises object creation and configuration
    std::mutex mutex;     // modules and overrides
    std::map<std::string, RyTrc*> modules;
    std::map<std::string, std::pair<unsigned int, bool>> overrides;

    std::mutex outMutex; // one line at a time
    std::atomic<bool> outputResolved{false};
    FILE* file = nullptr; // null: standard error
    RyTrcSink sink;

    static RyTrcRegistry& instance()
    {
        static RyTrcRegistry* registry = new RyTrcRegistry;
        return *registry;
    }

    // Caller holds outMutex.
    void openOutput(const QString& path)
    {
        FILE* next = nullptr;
        if (!path.isEmpty() && path != QLatin1String("stderr")) {
            next = std::fopen(path.toLocal8Bit().constData(), "a");
            if (next == nullptr) {
                std::fprintf(stderr, "rytrc: cannot open trace file %s, tracing to standard error\n",
                             path.toLocal8Bit().constData());
            }
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        file = next;
        outputResolved = true;
    }

    void resolveOutputFromSettings()
    {
        RyHmiSettingsQt settings;
        QVariant value;
        QString path;
        if (settings.readConfigEntry(QStringLiteral("trace"), QStringLiteral("output"), value) >= 0) {
            path = value.toString().trimmed();
        }
        std::lock_guard<std::mutex> lock(outMutex);
        openOutput(path);
    }
};

namespace {

bool readNumber(RyHmiSettingsQt& settings, const QString& section, const char* key, unsigned int& out)
{
    QVariant value;
    if (settings.readConfigEntry(section, QString::fromLatin1(key), value) < 0) {
        return false;
    }
    bool ok = false;
    const unsigned int n = value.toString().trimmed().toUInt(&ok, 0);
    if (ok) {
        out = n;
    }
    return ok;
}

unsigned long currentThreadId()
{
    return static_cast<unsigned long>(::syscall(SYS_gettid));
}

// One text, one line, of bounded length. Control characters in the text
// (client data included) are written escaped so that they cannot start or
// forge another line. A text longer than kMaxTextBytes (counted after
// escaping) is cut after the last whole character or escape that leaves room
// for kCutMark, which then ends it: a client's 100 kB address makes a line of
// 4 kB, not of 100 kB.
constexpr size_t kMaxTextBytes = 4096;
constexpr char kCutMark[] = " [...cut]";
constexpr size_t kCutMarkBytes = sizeof kCutMark - 1;

class LineText
{
public:
    explicit LineText(std::string& out) : m_out(out) { m_out.clear(); }

    void append(const char* text, size_t length)
    {
        for (size_t i = 0; i < length && !m_full;) {
            // A run of printable ASCII goes in at once: every byte of it is
            // a whole character.
            size_t end = i;
            while (end < length && isPlain(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            if (end > i) {
                plainRun(text + i, end - i);
                i = end;
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\n') {
                unit("\\n", 2);
            } else if (c == '\r') {
                unit("\\r", 2);
            } else if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                unit(hex, 4);
            } else {
                const size_t n = sequenceLength(text + i, length - i);
                unit(text + i, n);
                i += n;
                continue;
            }
            ++i;
        }
    }

    // The input went on beyond what was handed to append.
    void finish(bool inputCut)
    {
        if (m_full || inputCut) {
            m_out.resize(m_fit);
            m_out += kCutMark;
        }
    }

private:
    // Bytes of the UTF-8 sequence that starts at p; 1 for a byte that starts
    // none (kept as it is, as before).
    static size_t sequenceLength(const char* p, size_t left)
    {
        const unsigned char c = static_cast<unsigned char>(p[0]);
        size_t n = 1;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
        }
        if (n > left) {
            return 1;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(p[k]) & 0xC0u) != 0x80u) {
                return 1;
            }
        }
        return n;
    }

    static bool isPlain(unsigned char c) { return (c >= 0x20 && c < 0x80) || c == '\t'; }

    void plainRun(const char* p, size_t n)
    {
        const size_t room = kMaxTextBytes - m_out.size();
        if (n > room) {
            n = room;
            m_full = true;
        }
        // Every byte boundary of the run is one of a character; those up to
        // the room left for the mark can end a cut text.
        const size_t start = m_out.size();
        m_out.append(p, n);
        if (start <= kMaxTextBytes - kCutMarkBytes) {
            m_fit = std::min(m_out.size(), kMaxTextBytes - kCutMarkBytes);
        }
    }

    // Appends one character or escape whole, or marks the text full.
    void unit(const char* piece, size_t n)
    {
        if (m_out.size() + n > kMaxTextBytes) {
            m_full = true;
            return;
        }
        m_out.append(piece, n);
        if (m_out.size() <= kMaxTextBytes - kCutMarkBytes) {
            m_fit = m_out.size();
        }
    }

    std::string& m_out;
    size_t m_fit = 0; // length of the text that leaves room for the mark
    bool m_full = false;
};

std::string timeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[40];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buffer + n, sizeof buffer - n, ".%03d", static_cast<int>(millis));
    return buffer;
}

void emitLine(RyTrcEntry& entry)
{
    char head[64];
    std::snprintf(head, sizeof head, " [%lu] ", entry.threadId);
    entry.formatted = timeStamp();
    entry.formatted += head;
    entry.formatted += entry.module;
    std::snprintf(head, sizeof head, " L%u/0x%07x ", entry.level, entry.classes);
    entry.formatted += head;
    entry.formatted += entry.file;
    entry.formatted += ':';
    entry.formatted += std::to_string(entry.sourceLine);
    entry.formatted += ' ';
    entry.formatted += entry.text;

    RyTrcRegistry& reg = RyTrcRegistry::instance();
    if (!reg.outputResolved) {
        reg.resolveOutputFromSettings();
    }
    std::lock_guard<std::mutex> lock(reg.outMutex);
    if (reg.sink) {
        reg.sink(entry);
        return;
    }
    FILE* out = reg.file != nullptr ? reg.file : stderr;
    std::string line = entry.formatted;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

} // namespace

// ---- RyTrcWriter ----

void RyTrcWriter::operator()(const char* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    vwrite(nullptr, fmt, args);
    va_end(args);
}

void RyTrcWriter::prefixed(const char* prefix, const char* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    vwrite(prefix, fmt, args);
    va_end(args);
}

void RyTrcWriter::vwrite(const char* prefix, const char* fmt, va_list args) const
{
    if (m_obj != nullptr && fmt != nullptr) {
        m_obj->write(m_line, m_file, m_code, prefix, fmt, args);
    }
}

// ---- RyTrc ----

RyTrc::RyTrc(std::string module, const char* const* names, const char* const* descriptions,
             unsigned int classMask, unsigned int allowedMask)
    : m_module(std::move(module)), m_defaultClasses(classMask & RyTrcClassMask),
      m_allowedClasses(allowedMask & RyTrcClassMask)
{
    for (int i = 0; i < ClassCount; ++i) {
        m_names.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "?");
        m_descriptions.emplace_back(descriptions != nullptr && descriptions[i] != nullptr ? descriptions[i]
                                                                                          : "");
    }
}

void RyTrc::init(const char* module, const char* const* classNames, const char* const* classDescriptions,
                 RyTrc** slot, unsigned int classMask, unsigned int allowedMask)
{
    if (slot == nullptr) {
        return;
    }
    if (module == nullptr || *module == '\0' || classNames == nullptr || classDescriptions == nullptr) {
        *slot = reinterpret_cast<RyTrc*>(1);
        return;
    }
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    std::lock_guard<std::mutex> initLock(reg.initMutex);
    RyTrc* obj = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.modules.find(module);
        if (it != reg.modules.end()) {
            obj = it->second;
        }
    }
    if (obj == nullptr) {
        obj = new RyTrc(module, classNames, classDescriptions, classMask, allowedMask);
        obj->applyConfig();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.modules.emplace(obj->m_module, obj);
    }
    *slot = obj;
}

RyTrc* RyTrc::ryTrcObj()
{
    static RyTrc* const obj = [] {
        static const char* const names[ClassCount] = {};
        static const char* const descriptions[ClassCount] = {};
        RyTrc* slot = nullptr;
        init("default", names, descriptions, &slot, RyTrcClassMask, RyTrcClassMask);
        return slot;
    }();
    return obj;
}

bool RyTrc::accurateIf(unsigned int level, unsigned int mask, RyTrcCachedInfo_* info, RyTrcGetter getter)
{
    RyTrc* obj = getter != nullptr ? getter() : nullptr;
    if (obj == nullptr || reinterpret_cast<quintptr>(obj) == 1) {
        return false;
    }
    if (info != nullptr && info->owner.load(std::memory_order_acquire) != obj) {
        obj->adopt(info);
    }
    const unsigned int c = obj->m_levelClasses.load(std::memory_order_relaxed);
    return (c & mask) == mask && !obj->m_off.load(std::memory_order_relaxed) && c >= level;
}

void RyTrc::adopt(RyTrcCachedInfo_* info)
{
    std::lock_guard<std::mutex> lock(m_recordsMutex);
    if (std::find(m_records.begin(), m_records.end(), info) == m_records.end()) {
        m_records.push_back(info);
    }
    info->levelClasses.store(m_levelClasses.load(std::memory_order_relaxed), std::memory_order_relaxed);
    info->flags.store(m_off.load(std::memory_order_relaxed) ? RyTrcFlagOff : 0u, std::memory_order_relaxed);
    info->owner.store(this, std::memory_order_release);
}

void RyTrc::applyConfig()
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    unsigned int word = 0;
    bool off = false;
    bool overridden = false;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.overrides.find(m_module);
        if (it != reg.overrides.end()) {
            word = it->second.first;
            off = it->second.second;
            overridden = true;
        }
    }
    if (!overridden) {
        RyHmiSettingsQt settings;
        const QString general = QStringLiteral("trace");
        const QString own = general + QLatin1Char('/') + QString::fromStdString(m_module);
        unsigned int level = 0;
        if (!readNumber(settings, own, "level", level)) {
            readNumber(settings, general, "level", level);
        }
        unsigned int classes = m_defaultClasses;
        if (!readNumber(settings, own, "classes", classes)) {
            readNumber(settings, general, "classes", classes);
        }
        QVariant offValue;
        off = settings.readConfigEntry(own, QStringLiteral("off"), offValue) >= 0 && offValue.toBool();
        word = (std::min(level, 7u) << 28) | (classes & m_allowedClasses);
    }
    std::lock_guard<std::mutex> lock(m_recordsMutex);
    m_levelClasses.store(word, std::memory_order_relaxed);
    m_off.store(off, std::memory_order_relaxed);
    for (RyTrcCachedInfo_* info : m_records) {
        info->levelClasses.store(word, std::memory_order_relaxed);
        info->flags.store(off ? RyTrcFlagOff : 0u, std::memory_order_relaxed);
    }
}

RyTrcWriter RyTrc::setLineFile(int line, const char* file, unsigned int code, bool /*flag*/)
{
    return RyTrcWriter(this, line, file, code);
}

const char* RyTrc::QString2cz(const QString& text)
{
    thread_local std::array<QByteArray, 16> ring;
    thread_local unsigned int next = 0;
    QByteArray& slot = ring[next++ % ring.size()];
    slot = text.toUtf8();
    return slot.constData();
}

std::string RyTrc::className(int bit) const
{
    return bit >= 0 && bit < ClassCount ? m_names[static_cast<size_t>(bit)] : std::string();
}

std::string RyTrc::classDescription(int bit) const
{
    return bit >= 0 && bit < ClassCount ? m_descriptions[static_cast<size_t>(bit)] : std::string();
}

void RyTrc::write(int line, const char* file, unsigned int code, const char* prefix, const char* fmt,
                  va_list args) const
{
    // Every byte of the input gives at least one byte of the text, so a
    // buffer longer than the text's bound holds all that can be written.
    char buffer[kMaxTextBytes + 16];
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    size_t length = 0;
    bool inputCut = false;
    if (n < 0) {
        std::snprintf(buffer, sizeof buffer, "(unprintable trace text)");
        length = std::strlen(buffer);
    } else {
        inputCut = static_cast<size_t>(n) >= sizeof buffer;
        length = std::strlen(buffer); // a text ends at its first NUL
    }
    RyTrcEntry entry;
    entry.module = m_module;
    entry.level = code >> 28;
    entry.classes = code & RyTrcClassMask;
    entry.file = file != nullptr ? file : "";
    entry.sourceLine = line;
    entry.threadId = currentThreadId();
    LineText text(entry.text);
    if (prefix != nullptr) {
        text.append(prefix, std::strlen(prefix));
        text.append(" ", 1);
    }
    text.append(buffer, length);
    text.finish(inputCut);
    emitLine(entry);
}

void RyTrc::writeText(const char* module, unsigned int code, const char* file, int line, const char* text)
{
    RyTrcEntry entry;
    entry.module = module != nullptr ? module : "";
    entry.level = code >> 28;
    entry.classes = code & RyTrcClassMask;
    entry.file = file != nullptr ? file : "";
    entry.sourceLine = line;
    entry.threadId = currentThreadId();
    LineText lineText(entry.text);
    if (text != nullptr) {
        lineText.append(text, std::strlen(text));
    }
    lineText.finish(false);
    emitLine(entry);
}

void RyTrc::reloadSettings()
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    reg.resolveOutputFromSettings();
    std::lock_guard<std::mutex> initLock(reg.initMutex);
    std::vector<RyTrc*> objects;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (auto& m : reg.modules) {
            objects.push_back(m.second);
        }
    }
    for (RyTrc* obj : objects) {
        obj->applyConfig();
    }
}

void RyTrc::setModuleConfig(const std::string& module, unsigned int levelClasses, bool off)
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    std::lock_guard<std::mutex> initLock(reg.initMutex);
    RyTrc* obj = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.overrides[module] = {levelClasses, off};
        auto it = reg.modules.find(module);
        if (it != reg.modules.end()) {
            obj = it->second;
        }
    }
    if (obj != nullptr) {
        obj->applyConfig();
    }
}

void RyTrc::clearModuleConfig(const std::string& module)
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    std::lock_guard<std::mutex> initLock(reg.initMutex);
    RyTrc* obj = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.overrides.erase(module);
        auto it = reg.modules.find(module);
        if (it != reg.modules.end()) {
            obj = it->second;
        }
    }
    if (obj != nullptr) {
        obj->applyConfig();
    }
}

RyTrcSink RyTrc::setSink(RyTrcSink sink)
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    std::lock_guard<std::mutex> lock(reg.outMutex);
    RyTrcSink previous = std::move(reg.sink);
    reg.sink = std::move(sink);
    return previous;
}

bool RyTrc::setOutputFile(const QString& path)
{
    RyTrcRegistry& reg = RyTrcRegistry::instance();
    std::lock_guard<std::mutex> lock(reg.outMutex);
    if (!path.isEmpty()) {
        FILE* probe = std::fopen(path.toLocal8Bit().constData(), "a");
        if (probe == nullptr) {
            return false;
        }
        std::fclose(probe);
    }
    reg.openOutput(path);
    return true;
}

// ---- RyTrcCapture ----

RyTrcCapture::RyTrcCapture()
{
    m_previous = RyTrc::setSink([this](const RyTrcEntry& entry) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        }
        m_changed.notify_all();
    });
}

RyTrcCapture::~RyTrcCapture()
{
    RyTrc::setSink(std::move(m_previous));
}

std::vector<RyTrcEntry> RyTrcCapture::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

std::vector<std::string> RyTrcCapture::texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (const auto& e : m_entries) {
        result.push_back(e.text);
    }
    return result;
}

bool RyTrcCapture::contains(const std::string& textPart) const
{
    return count(textPart) > 0;
}

int RyTrcCapture::count(const std::string& textPart) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [&](const RyTrcEntry& e) {
        return e.text.find(textPart) != std::string::npos;
    }));
}

void RyTrcCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

bool RyTrcCapture::waitFor(const std::string& textPart, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_entries.begin(), m_entries.end(),
                           [&](const RyTrcEntry& e) { return e.text.find(textPart) != std::string::npos; });
    });
}
