// One launcher per user and machine root. The first launcher holds a lock file for its whole
// run and listens on a local socket beside it; a later one finds the lock held, asks the first
// through the socket to come to the front, and ends. A crashed launcher leaves a lock file whose
// process is gone, which QLockFile takes over as stale, so a crash never blocks the next start.
#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

// Kept for the whole run: the lock marks this launcher as the running one.
std::unique_ptr<QLockFile>& HeldLock() {
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

void ListenForLaterStarts(const QString& socketPath) {
    // Only the holder of the lock gets here, so a socket file left behind is nobody's.
    QLocalServer::removeServer(socketPath);
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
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
    if (HeldLock()) return false;  // this launcher is the running one already
    const QString base = InstanceBaseName();
    auto lock = std::make_unique<QLockFile>(base + ".lock");
    lock->setStaleLockTime(0);  // stale only when its process is gone, never by age
    if (lock->tryLock(0)) {
        HeldLock() = std::move(lock);
        ListenForLaterStarts(base + ".socket");
        return false;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        AskRunningInstance(base + ".socket");  // a failure to activate is no reason to run twice
        return true;
    }
    // The lock cannot be made at all (folder not writable): a launcher that answers on the
    // socket is running; otherwise this one runs without the guard rather than not at all.
    QLocalSocket probe;
    probe.connectToServer(base + ".socket");
    if (!probe.waitForConnected(200)) return false;
    probe.disconnectFromServer();
    return AskRunningInstance(base + ".socket");
}
