#pragma once
#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace orvo {

// One application per user: the first instance listens on a local socket;
// a later one tells it to show its panel and then ends.
class SingleInstance final : public QObject {
public:
    // `socketPath`: an absolute path in a folder only this user can write.
    explicit SingleInstance(QString socketPath);
    ~SingleInstance() override;

    // True when this is the first instance (it now listens); false when
    // another answered, which has been asked to show itself.
    bool claim();
    // Called in the first instance whenever a later one starts.
    void onAnotherStart(std::function<void()> handler) { handler_ = std::move(handler); }

    // $XDG_RUNTIME_DIR/orvo-collector.socket, else the state folder's.
    static QString defaultPath(const QString& stateFolder);

private:
    QString path_;
    QLocalServer* server_ = nullptr;
    std::function<void()> handler_;
};

}  // namespace orvo
