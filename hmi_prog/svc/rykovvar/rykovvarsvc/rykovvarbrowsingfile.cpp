// The data-model file of the browsing job: its three names in the HMI system
// cache, the file handling at the start and the end of a job, and the writer.
//
// A reader only ever finds the data-model file absent or complete: the new
// text is written under the ".rising.tmp" name, flushed through the text
// stream and the file, made durable with fsync and closed, and only a file
// that passed every one of these steps is renamed to the data-model name
// (then the directory is synced, so the rename itself survives a crash). A
// process killed at any moment leaves at most a partial ".rising.tmp" file,
// which the next job removes before it writes. The previous file waits under
// the ".outdated.tmp" name while a job runs. The rising file is only ever made
// new (O_EXCL, O_NOFOLLOW): anything else found under its name at the open,
// a symbolic link above all, fails the end step and is never written through.
//
// Runs on the job's thread under the process-wide run mutex (see
// rykovvarbrowsing.h), so the steps of two jobs never interleave. The names are
// the system's own; nothing of a client or of the PLC goes into a path.
#include "rykovvarbrowsing.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ryhmifileaccessqt.h"
#include "rykovvartrace.h"

RYKOVVAR_TRACE_FILE("rykovvarbrowsing");

const char* const RyKovVarBrowsing::DATA_MODEL_FILE_NAME = "quendarisdatamodel.xml";
const char* const RyKovVarBrowsing::DATA_MODEL_CATEGORY = "quendarisdatamodel";

namespace {

constexpr unsigned int kTrcPaths = 0x30008001;     // level 3, browsing
constexpr unsigned int kTrcFileStep = 0x20008001;  // level 2, browsing
constexpr unsigned int kTrcFileError = 0x00000401; // level 0, errors
constexpr unsigned int kTrcWriter = 0x60000401;    // level 6, errors

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

bool removeTraced(const QString& path)
{
    const bool ok = QFile::remove(path);
    RYKOVVAR_TRACE(kTrcFileStep, "RyKovVarBrowsing::doFileHandlingXmlOutput() remove(%s) returned %d",
                   RYKOVVAR_QS(path), static_cast<int>(ok));
    return ok;
}

bool renameTraced(const QString& from, const QString& to)
{
    const bool ok = QFile::rename(from, to);
    RYKOVVAR_TRACE(kTrcFileStep, "RyKovVarBrowsing::doFileHandlingXmlOutput() rename(%s -> %s) returned %d",
                   RYKOVVAR_QS(from), RYKOVVAR_QS(to), static_cast<int>(ok));
    return ok;
}

// The directory entry of a rename lasts only once the directory is synced.
void syncDirectoryOf(const QString& path)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const QString error = qt_error_string(errno);
        RYKOVVAR_TRACE(kTrcFileError, "RyKovVarBrowsing::doFileHandlingXmlOutput() fsync of %s failed: %s",
                       dir.constData(), RYKOVVAR_QS(error));
    }
    if (fd >= 0)
        ::close(fd);
}

} // namespace

QString RyKovVarBrowsing::fileName(FileRole role)
{
    QString name = QString::fromLatin1(DATA_MODEL_FILE_NAME);
    if (role == FILE_OUTDATED)
        name += QStringLiteral(".outdated.tmp");
    else if (role == FILE_RISING)
        name += QStringLiteral(".rising.tmp");
    return RyHmiFileAccessQt::hmiSysCacheFileName(name, QString::fromLatin1(DATA_MODEL_CATEGORY));
}

int RyKovVarBrowsing::doFileHandlingXmlOutput(int typeOfAction)
{
    const QString file = fileName(FILE_DATA_MODEL);
    const QString outdatedFile = fileName(FILE_OUTDATED);
    const QString risingFile = fileName(FILE_RISING);
    RYKOVVAR_TRACE(kTrcPaths, "RyKovVarBrowsing::doFileHandlingXmlOutput() File = %s", RYKOVVAR_QS(file));
    RYKOVVAR_TRACE(kTrcPaths, "RyKovVarBrowsing::doFileHandlingXmlOutput() OutdatedFile = %s",
                   RYKOVVAR_QS(outdatedFile));
    RYKOVVAR_TRACE(kTrcPaths, "RyKovVarBrowsing::doFileHandlingXmlOutput() RisingFile = %s",
                   RYKOVVAR_QS(risingFile));
    if (typeOfAction != 1 && typeOfAction != 2)
        return -1;
    if (file.isEmpty() || outdatedFile.isEmpty() || risingFile.isEmpty()) {
        RYKOVVAR_TRACE(
            kTrcFileError,
            "RyKovVarBrowsing::doFileHandlingXmlOutput() ERROR!! the HMI system cache has no place for "
            "the data-model file");
        return -1;
    }

    bool success = true;
    if (typeOfAction == 1) {
        if (QFile::exists(outdatedFile))
            success = removeTraced(outdatedFile);
        if (!success)
            return -1;
        if (QFile::exists(file))
            success = renameTraced(file, outdatedFile);
        return success ? 0 : -1;
    }

    if (QFile::exists(risingFile))
        success = removeTraced(risingFile);
    if (!success)
        return -1;
    const int written = writeXmlOutputIntoFile(risingFile);
    RYKOVVAR_TRACE(kTrcFileStep,
                   "RyKovVarBrowsing::doFileHandlingXmlOutput() writeXmlOutputIntoFile(%s) returned %d",
                   RYKOVVAR_QS(risingFile), written);
    if (written != 0)
        return -1;
    if (QFile::exists(file))
        success = removeTraced(file);
    if (!success)
        return -1;
    if (QFile::exists(risingFile))
        success = renameTraced(risingFile, file);
    if (!success)
        return -1;
    syncDirectoryOf(file);
    if (QFile::exists(outdatedFile))
        success = removeTraced(outdatedFile);
    return success ? 0 : -1;
}

int RyKovVarBrowsing::writeXmlOutputIntoFile(const QString& fileName)
{
    // The name was removed just before; it must now be a new regular file of
    // our own. Whatever was made there meanwhile (a symbolic link above all,
    // which a plain open would follow and truncate the file it points to)
    // fails the open. The mode is QFile's own (0666 less the umask).
    QFile out;
    int fd = -1;
    if (!fileName.isEmpty())
        fd = ::open(QFile::encodeName(fileName).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const QString openError = fd < 0 ? qt_error_string(errno) : QString();
    if (fd >= 0 && !out.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        ::close(fd);
    if (!out.isOpen()) {
        RYKOVVAR_TRACE(kTrcWriter, "RyKovVarBrowsing::writeXmlOutputIntoFile(%s) ERROR!! No File written ",
                       RYKOVVAR_QS(fileName));
        RYKOVVAR_TRACE(kTrcFileError,
                       "RyKovVarBrowsing::writeXmlOutputIntoFile(%s) ERROR!! File not written (open: %s)",
                       RYKOVVAR_QS(fileName), RYKOVVAR_QS(fd < 0 ? openError : out.errorString()));
        return -1;
    }

    // The document goes through the stream's buffer straight into the file,
    // never as one text in memory.
    QTextStream stream(&out);
    stream.setEncoding(QStringConverter::Utf8);
    stream << kDeclaration;
    m_domDocument.save(stream, 1);
    stream.flush();

    // A short or failed write anywhere on the way counts: a text that is not
    // complete on the disk must never be renamed to the data-model file.
    const char* failedStep = nullptr;
    QString why;
    if (stream.status() != QTextStream::Ok) {
        failedStep = "write";
        why = QStringLiteral("short or failed write");
    } else if (!out.flush()) {
        failedStep = "flush";
    } else if (::fsync(out.handle()) != 0) {
        failedStep = "fsync";
        why = qt_error_string(errno);
    }
    if (why.isEmpty())
        why = out.errorString();
    out.close();
    if (failedStep == nullptr && out.error() != QFileDevice::NoError) {
        failedStep = "close";
        why = out.errorString();
    }
    if (failedStep != nullptr) {
        RYKOVVAR_TRACE(
            kTrcFileError,
            "RyKovVarBrowsing::writeXmlOutputIntoFile(%s) ERROR!! File not written completely (%s: %s)",
            RYKOVVAR_QS(fileName), failedStep, RYKOVVAR_QS(why));
        return -1;
    }
    return 0;
}
