// One launcher per user and machine root. The first launcher holds an flock() on a lock file for
// its whole run and listens on a Unix socket beside it; a later one finds the lock held, asks
// the first through the socket to come to the front, and ends. The kernel drops the lock with
// its process, so a crashed launcher never blocks the next start; the descriptors are closed on
// exec, so the programs the launcher starts do not keep them. (QLockFile took up to 9 ms of every
// start for the same guarantee; the socket is a plain one under a QSocketNotifier, since Qt
// Network and the libraries it draws in cost every start more than the rest of this file.)
#include "launcher/windows/instance/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"

namespace {

constexpr QByteArrayView kActivateRequest = "activate\n";
constexpr QByteArrayView kActivateAnswer = "ok\n";

// The lock and the socket live in a folder that is this user's alone (the session's run-time
// folder, or one of the user's part of the machine root): in a shared folder such as /tmp
// another account could hold the lock or answer on the socket first and keep every launcher of
// this user from starting, or plant a link where the lock file is made. The same name for every
// launcher of this user on this machine root, another for any other. Empty when the user has no
// such folder (then the machine root is refused before this is asked).
QString InstanceBaseName() {
    const auto folder = plat::UserRuntimeFolder();
    const int folderFd = plat::UserRuntimeFolderDescriptor();
    if (!folder || folderFd < 0) return {};
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(plat::MachineRoot(), ec);
    if (ec) root = plat::MachineRoot();
    const QByteArray identity = QByteArray::fromStdString(plat::UserName()) + '\n' +
                                QByteArray::fromStdString(root.string());
    const QByteArray digest =
        QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(20);
    // A socket's address holds 107 bytes: the folder is named through a descriptor kept open for
    // the run (the one the check saw), so a deep home folder still fits.
    const QString named = ::access("/proc/self/fd", X_OK) == 0
                              ? QString("/proc/self/fd/%1").arg(folderFd)
                              : QFile::decodeName(folder->c_str());
    return named + "/velquor-lumbrast-" + QString::fromLatin1(digest);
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

// The socket's address; false when the path does not fit.
bool SocketAddress(const QString& socketPath, sockaddr_un& address) {
    const QByteArray path = QFile::encodeName(socketPath);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

// One later start talking to this launcher: reads its request, answers it, and goes.
class Peer : public QObject {
  public:
    Peer(int fd, QObject* parent)
        : QObject(parent), fd_(fd), notifier_(fd, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Peer::OnReadable);
    }
    ~Peer() override { ::close(fd_); }

  private:
    void OnReadable() {
        char chunk[256];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n > 0) received_.append(chunk, n);
        if (received_.contains(kActivateRequest)) {
            BringToFront();
            // The answer is three bytes into an empty socket buffer: it never blocks.
            (void)::send(fd_, kActivateAnswer.data(),
                         static_cast<std::size_t>(kActivateAnswer.size()), MSG_NOSIGNAL);
        } else if (n > 0 && received_.size() < 64) {
            return;  // the request may come in parts
        }
        notifier_.setEnabled(false);
        deleteLater();
    }

    int fd_;
    QSocketNotifier notifier_;
    QByteArray received_;
};

void ListenForLaterStarts(const QString& socketPath) {
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address))
        return;  // without a socket the launcher still runs, just not findable
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (server < 0) return;
    // Only the holder of the lock gets here, so a socket file left behind is nobody's.
    ::unlink(address.sun_path);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 8) != 0) {
        ::close(server);
        return;
    }
    auto* notifier =
        new QSocketNotifier(server, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, server] {
        for (;;) {
            const int peer = ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer < 0) return;
            new Peer(peer, notifier);
        }
    });
}

// Waits up to timeoutMs for fd to become ready for events; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// A connected socket to the running launcher, or -1 when none answers.
int ConnectToRunning(const QString& socketPath, int timeoutMs) {
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // A full backlog makes a Unix socket's connect wait (EAGAIN), like a slow listener.
    if (errno == EAGAIN || errno == EINPROGRESS) {
        int error = 0;
        socklen_t length = sizeof error;
        if (WaitFor(fd, POLLOUT, timeoutMs) &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

// Asks the running launcher to come to the front; true when one answered the socket.
bool AskRunningInstance(const QString& socketPath) {
    // The first launcher may hold the lock a moment before it listens: try for a second.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ConnectToRunning(socketPath, 200);
        if (fd >= 0) {
            (void)::send(fd, kActivateRequest.data(),
                         static_cast<std::size_t>(kActivateRequest.size()), MSG_NOSIGNAL);
            // The answer is waited for so that the window is in front when this start ends.
            if (WaitFor(fd, POLLIN, 1000)) {
                char answer[16];
                (void)::recv(fd, answer, sizeof answer, 0);
            }
            ::close(fd);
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
    if (base.isEmpty()) return false;
    const int fd = ::open(QFile::encodeName(base + ".lock").constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            heldLock = fd;
            ListenForLaterStarts(base + ".socket");
            return false;
        }
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            AskRunningInstance(base +
                               ".socket");  // a failure to activate is no reason to run twice
            return true;
        }
    }
    // The lock cannot be made at all (folder not writable): a launcher that answers on the
    // socket is running; otherwise this one runs without the guard rather than not at all.
    const int probe = ConnectToRunning(base + ".socket", 200);
    if (probe < 0) return false;
    ::close(probe);
    return AskRunningInstance(base + ".socket");
}
