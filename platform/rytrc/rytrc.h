#pragma once

// Trace library of the HMI system.
//
// A program's module registers itself with RyTrc::init and owns a
// RyTrcCachedInfo_ record per trace object it tests against. The module tests a
// trace call inline against the two cached words, and only then asks the
// library (RyTrc::accurateIf), which keeps every record it has seen up to date
// with the configuration.
//
// Configuration (settings file, see RyHmiSettingsQt), per module name:
//   [trace]
//   output=stderr            ; or a file path; "stderr" when missing
//   level=0                  ; default level of every module (0..7)
//   [trace/RyKovVarService]
//   level=2                  ; highest level written
//   classes=0x401            ; enabled classes (bits 0..27), decimal or 0x hex
//   off=false                ; true switches the module's tracing off
// A written line: time, thread id, module, level/classes, file:line, text. The
// text is at most 4096 bytes: a longer one is cut and ends with " [...cut]".

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class RyTrc;

// Owned by the tracing module, for the program's lifetime (the library keeps a
// pointer to every record it has seen). Bits 28..31 of levelClasses: highest enabled
// level; bits 0..27: enabled classes. Bit 0 of flags switches tracing off.
// The library rewrites both words whenever the configuration changes.
struct RyTrcCachedInfo_
{
    std::atomic<unsigned int> levelClasses{0x7FFFFFFFu};
    std::atomic<unsigned int> flags{0u};
    std::atomic<RyTrc*> owner{nullptr}; // the library's: object that keeps this record current
};

enum : unsigned int
{
    RyTrcFlagOff = 0x1u,
    RyTrcLevelMask = 0xF0000000u,
    RyTrcClassMask = 0x0FFFFFFFu,
};

using RyTrcGetter = RyTrc* (*)();

// One written text, as handed to a sink.
struct RyTrcEntry
{
    std::string module;
    unsigned int level = 0;   // 0..7
    unsigned int classes = 0; // class mask of the call
    std::string file;
    int sourceLine = 0;
    unsigned long threadId = 0;
    std::string text;      // the formatted text
    std::string formatted; // the whole output line, without the line end
};

using RyTrcSink = std::function<void(const RyTrcEntry&)>;

// Returned by RyTrc::setLineFile; writes one text for the stored line, file and
// call code. Cheap to copy; may be used from any thread.
class RyTrcWriter
{
public:
    RyTrcWriter(RyTrc* obj, int line, const char* file, unsigned int code)
        : m_obj(obj), m_line(line), m_file(file), m_code(code)
    {
    }

    void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    // Writes "<prefix> " followed by the formatted text; without a prefix the same
    // as operator(). Lets a caller put a fixed word in front of a checked format.
    void prefixed(const char* prefix, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    void vwrite(const char* prefix, const char* fmt, va_list args) const;

private:
    RyTrc* m_obj;
    int m_line;
    const char* m_file;
    unsigned int m_code;
};

class RyTrc
{
public:
    static constexpr int ClassCount = 28;

    // Creates (or finds) the trace object of a module and stores it in *slot; on
    // failure (no name, no class tables, no slot) stores the marker value 1.
    // classMask: classes enabled when the settings name none; allowedMask: the
    // classes the settings may enable (bits 28 and up are ignored in both).
    static void init(const char* module, const char* const* classNames, const char* const* classDescriptions,
                     RyTrc** slot, unsigned int classMask, unsigned int allowedMask);

    // Whether a text of this level (level << 28) and these classes is written.
    // Brings the cached record up to date and remembers it for later changes.
    static bool accurateIf(unsigned int level, unsigned int mask, RyTrcCachedInfo_* info, RyTrcGetter getter);

    // The library's default trace object (module "default"). Usable as a getter.
    static RyTrc* ryTrcObj();

    RyTrcWriter setLineFile(int line, const char* file, unsigned int code, bool flag);

    // UTF-8 form of a QString for one trace call. The text lives in a per-thread
    // ring of 16 buffers, so up to 16 conversions may feed one call.
    static const char* QString2cz(const QString& text);

    const std::string& moduleName() const { return m_module; }
    std::string className(int bit) const;
    std::string classDescription(int bit) const;
    unsigned int levelClasses() const { return m_levelClasses.load(std::memory_order_relaxed); }
    bool isOff() const { return m_off.load(std::memory_order_relaxed); }

    // --- configuration and output (host, tools and tests) ---

    // Reads the output and every module's level, classes and switch again from
    // the settings file and rewrites every cached record.
    static void reloadSettings();

    // Fixes a module's cached level-and-class word and off switch, overriding the
    // settings, also before the module has registered. Rewrites its records.
    static void setModuleConfig(const std::string& module, unsigned int levelClasses, bool off = false);
    // Back to the settings for that module.
    static void clearModuleConfig(const std::string& module);

    // Replaces the output: every line goes to the sink instead of standard error
    // or the file; an empty sink restores the configured output. The sink is
    // called under the output lock, one line at a time; it must not trace.
    // Returns the sink that was installed before.
    static RyTrcSink setSink(RyTrcSink sink);

    // Output file ("" = standard error), overriding the settings until the next
    // reloadSettings. Lines are appended. false when the file cannot be opened
    // (the output then stays as it was).
    static bool setOutputFile(const QString& path);

    // Writes one line directly, without any test (the marker trace uses it).
    static void writeText(const char* module, unsigned int code, const char* file, int line,
                          const char* text);

private:
    RyTrc(std::string module, const char* const* names, const char* const* descriptions,
          unsigned int classMask, unsigned int allowedMask);
    void adopt(RyTrcCachedInfo_* info);
    void applyConfig();
    void write(int line, const char* file, unsigned int code, const char* prefix, const char* fmt,
               va_list args) const;

    friend class RyTrcWriter;
    friend struct RyTrcRegistry;

    std::string m_module;
    std::vector<std::string> m_names;
    std::vector<std::string> m_descriptions;
    unsigned int m_defaultClasses;
    unsigned int m_allowedClasses;
    std::atomic<unsigned int> m_levelClasses{0};
    std::atomic<bool> m_off{false};
    std::mutex m_recordsMutex;
    std::vector<RyTrcCachedInfo_*> m_records;
};

// Collects the trace output while it lives (installs a sink, restores the one
// before on destruction). For tests:
//   RyTrcCapture capture;
//   RyTrc::setModuleConfig("RyKovVarService", 0x7FFFFFFF);
//   ... EXPECT_TRUE(capture.contains("readVarSync: result"));
class RyTrcCapture
{
public:
    RyTrcCapture();
    ~RyTrcCapture();
    RyTrcCapture(const RyTrcCapture&) = delete;
    RyTrcCapture& operator=(const RyTrcCapture&) = delete;

    std::vector<RyTrcEntry> entries() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& textPart) const;
    int count(const std::string& textPart) const;
    void clear();
    // Waits until a text containing textPart was written, at most timeout.
    bool waitFor(const std::string& textPart,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RyTrcEntry> m_entries;
    RyTrcSink m_previous;
};
