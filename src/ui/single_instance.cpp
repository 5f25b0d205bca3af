#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace ark {
namespace {

// How long a later start waits for the running one to take its request.
constexpr int kConnectTimeoutMs = 1000;
constexpr const char kActivateRequest[] = "activate\n";

}  // namespace

QString InstanceSocketName(const std::string& lockPath) {
    // The path itself may be too long for a socket name: its digest names it.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(lockPath), QCryptographicHash::Sha256);
    return QStringLiteral("ark-instance-") + QString::fromLatin1(digest.toHex().left(24));
}

bool ActivateRunningInstance(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kActivateRequest);
    const bool sent = socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return sent;
}

InstanceBeacon::InstanceBeacon(const QString& name, QWidget* window, std::function<void()> onActivate)
    : server_(new QLocalServer(this)), window_(window), onActivate_(std::move(onActivate)) {
    QLocalServer::removeServer(name);
    // Only this user may ask the window to come forward.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(name);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Any request from a later start means the same: show the window.
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                socket->readAll();
                Activate();
            });
        }
    });
}

InstanceBeacon::~InstanceBeacon() = default;

bool InstanceBeacon::Listening() const {
    return server_->isListening();
}

void InstanceBeacon::Activate() {
    if (onActivate_) {
        onActivate_();
        return;
    }
    if (!window_)
        return;
    if (window_->isMinimized())
        window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace ark
