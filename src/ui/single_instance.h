#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;
class QWidget;

namespace ark {

// A second interactive start finds the running window through a local socket named after the
// instance lock, and asks it to come to the front instead of ending without a word.

// The socket's name for an instance lock path (one per registry, as the lock is).
QString InstanceSocketName(const std::string& lockPath);

// Asks the instance listening under `name` to show its window; false when none answers.
bool ActivateRunningInstance(const QString& name);

// Listens under `name` for later starts while the window lives; each one brings `window` to the
// front (or runs `onActivate` when given). Only the holder of the instance lock may listen, so a
// socket left over from a crash is removed first.
class InstanceBeacon : public QObject {
    Q_OBJECT

  public:
    InstanceBeacon(const QString& name, QWidget* window, std::function<void()> onActivate = {});
    ~InstanceBeacon() override;
    bool Listening() const;

  private:
    void Activate();
    QLocalServer* server_ = nullptr;
    QWidget* window_;
    std::function<void()> onActivate_;
};

}  // namespace ark
