#include "ui/job_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <string>
#include <utility>

#include "platform/events.h"
#include "platform/ui_ports.h"

namespace ark {
namespace {

// The desktop as a job's worker thread sees it: every box, folder choice and shell open is made
// by the window's thread with the ports installed there, and the job waits for the answer.
class RelayPorts : public UiPorts {
  public:
    explicit RelayPorts(JobRunner& runner) : runner_(runner) {}
    int MsgBox(const std::string& prompt, int style, const std::string& title) override {
        return runner_.OnWindow<int>([&] { return Ui().MsgBox(prompt, style, title); }, DefaultAnswer(style));
    }
    std::string BrowseForFolder(const std::string& title) override {
        return runner_.OnWindow<std::string>([&] { return Ui().BrowseForFolder(title); }, {});
    }
    bool ShellOpen(const std::string& target, const std::string& verb, const std::string& folder) override {
        return runner_.OnWindow<bool>([&] { return Ui().ShellOpen(target, verb, folder); }, false);
    }
    void Beep() override {
        runner_.OnWindow([] { Ui().Beep(); });
    }

  private:
    JobRunner& runner_;
};

}  // namespace

JobRunner::JobRunner(QObject* parent) : QObject(parent) {}

JobRunner::~JobRunner() {
    Abandon();
}

bool JobRunner::OnWindowThread() const {
    return QThread::currentThread() == thread();
}

bool JobRunner::Start(const char* threadName, std::function<void()> work, std::function<void()> done,
                      std::function<void(const std::string&)> failed) {
    if (running_)
        return false;
    // The previous worker has posted its end and returned (or was abandoned): nothing to wait for.
    if (worker_.joinable())
        worker_.join();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = false;
        generation = ++generation_;
    }
    running_ = true;
    worker_ = std::thread([this, name = std::string(threadName), generation, work = std::move(work),
                           done = std::move(done), failed = std::move(failed)]() mutable {
        // The engine's message-loop pauses are no-ops here: only the window's thread runs its loop.
        MarkHelperThread(name.c_str());
        RelayPorts relay(*this);
        std::optional<std::string> error;
        {
            ThreadUiPorts ports(&relay);
            try {
                work();
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown exception";
            }
        }
        QMetaObject::invokeMethod(
            this,
            // Moved, not copied: what `done` holds (widget scopes among it) must end on the
            // window's thread, never with this thread's copy.
            [this, generation, done = std::move(done), failed = std::move(failed), error] {
                {
                    std::lock_guard lock(mutex_);
                    if (abandoned_ || generation != generation_)
                        return;
                }
                // The worker has nothing left to do but return.
                if (worker_.joinable())
                    worker_.join();
                running_ = false;
                if (error && failed)
                    failed(*error);
                if (done)
                    done();
            },
            Qt::QueuedConnection);
    });
    return true;
}

void JobRunner::Relay(const std::function<void()>& fn) {
    if (OnWindowThread()) {
        fn();
        return;
    }
    struct Call {
        bool answered = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mutex_);
        if (abandoned_)
            return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, call, &fn] {
            {
                // Abandoned: the worker stopped waiting and `fn` may be gone.
                std::lock_guard lock(mutex_);
                if (abandoned_)
                    return;
            }
            try {
                fn();
                if (afterEach_)
                    afterEach_();
            } catch (...) {
                call->error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                call->answered = true;
            }
            answered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return call->answered || abandoned_; });
    if (call->answered && call->error)
        std::rethrow_exception(call->error);
}

void JobRunner::WaitUntilIdle() {
    while (running_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void JobRunner::Abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    answered_.notify_all();
    if (worker_.joinable())
        worker_.join();
    running_ = false;
}

}  // namespace ark
