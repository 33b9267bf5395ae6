/*
 * Keeps one application per user over a local socket. `claim` first tries to connect: an answer
 * means another instance runs, so it is sent "show" and this one reports false. Otherwise a
 * leftover socket file is removed and this instance listens, reporting true even if listening
 * fails. Each incoming connection whose data holds "show" calls the handler set by
 * `onAnotherStart`.
 */
#include "ORVO_Collector/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace orvo {

namespace {
constexpr const char* showRequest = "show\n";
}

SingleInstance::SingleInstance(QString socketPath) : path_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultPath(const QString& stateFolder) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR, or one naming no existing folder, falls back to the state folder.
    const QString folder = !runtime.isEmpty() && QDir(runtime).exists() ? runtime : stateFolder;
    return folder + "/orvo-collector.socket";
}

bool SingleInstance::claim() {
    {
        QLocalSocket other;
        other.connectToServer(path_);
        // A listener that does not connect within one second is treated as gone.
        if (other.waitForConnected(1000)) {
            other.write(showRequest);
            other.waitForBytesWritten(1000);
            other.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket file left by an instance that died is removed.
    QLocalServer::removeServer(path_);
    QDir().mkpath(QFileInfo(path_).absolutePath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) return true;  // still the first; just not reachable for a second one
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection; each socket deletes itself once the other side
        // disconnects.
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->readAll().contains("show") && handler_) handler_();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace orvo
