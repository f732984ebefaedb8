// One launcher per user and machine root. The first launcher holds an flock() on a lock file for
// its whole run and listens on a local socket beside it; a later one finds the lock held, asks
// the first through the socket to come to the front, and ends. The kernel drops the lock with
// its process, so a crashed launcher never blocks the next start; the descriptor is closed on
// exec, so the programs the launcher starts do not keep it. (QLockFile took up to 9 ms of every
// start for the same guarantee.)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "launcher/core/WindowSeams.h"
#include "platform/machine/machine.h"

namespace {

constexpr QByteArrayView kActivateRequest = "activate\n";
constexpr QByteArrayView kActivateAnswer = "ok\n";

// Folder for the lock and the socket: the user's private runtime folder where there is one.
QString InstanceFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && QFileInfo(runtime).isDir())
        return QString::fromLocal8Bit(runtime);
    return QDir::tempPath();
}

// The same name for every launcher of this user on this machine root, another for any other.
QString InstanceBaseName() {
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(plat::MachineRoot(), ec);
    if (ec) root = plat::MachineRoot();
    const QByteArray identity = QByteArray::fromStdString(plat::UserName()) + '\n' +
                                QByteArray::fromStdString(root.string());
    const QByteArray digest = QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(20);
    return InstanceFolder() + "/velquor-lumbrast-" + QString::fromLatin1(digest);
}

// The window the user last worked in: a modal dialog, the active window, else the first
// visible top-level window.
QWidget* FrontWindow() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w->isVisible() && (type == Qt::Window || type == Qt::Dialog)) return w;
    }
    return nullptr;
}

void BringToFront() {
    QWidget* window = FrontWindow();
    if (!window) return;  // still starting up: nothing to show yet
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

// Kept open for the whole run: the lock marks this launcher as the running one.
int heldLock = -1;

void ListenForLaterStarts(const QString& socketPath) {
    // Only the holder of the lock gets here, so a socket file left behind is nobody's.
    QLocalServer::removeServer(socketPath);
    auto* server = new QLocalServer(QCoreApplication::instance());
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                if (!peer->readAll().contains(kActivateRequest)) return;
                BringToFront();
                peer->write(kActivateAnswer.data(), kActivateAnswer.size());
                peer->flush();
            });
        }
    });
    server->listen(socketPath);  // without a socket the launcher still runs, just not findable
}

// Asks the running launcher to come to the front; true when one answered the socket.
bool AskRunningInstance(const QString& socketPath) {
    // The first launcher may hold the lock a moment before it listens: try for a second.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(200)) {
            socket.write(kActivateRequest.data(), kActivateRequest.size());
            socket.waitForBytesWritten(500);
            socket.waitForReadyRead(1000);
            socket.disconnectFromServer();
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace

bool ActivateRunningInstance() {
    if (heldLock >= 0) return false;  // this launcher is the running one already
    const QString base = InstanceBaseName();
    const int fd = ::open(QFile::encodeName(base + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            heldLock = fd;
            ListenForLaterStarts(base + ".socket");
            return false;
        }
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            AskRunningInstance(base + ".socket");  // a failure to activate is no reason to run twice
            return true;
        }
    }
    // The lock cannot be made at all (folder not writable): a launcher that answers on the
    // socket is running; otherwise this one runs without the guard rather than not at all.
    QLocalSocket probe;
    probe.connectToServer(base + ".socket");
    if (!probe.waitForConnected(200)) return false;
    probe.disconnectFromServer();
    return AskRunningInstance(base + ".socket");
}
