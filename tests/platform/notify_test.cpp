// Desktop notifications: sent to a fake notification service on a private session bus, and kept
// silent where no bus is reachable.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ark {
namespace {

using test::TempDir;

// Removes a variable for a scope and puts it back afterwards.
class ScopedUnset {
  public:
    explicit ScopedUnset(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        unsetenv(name);
    }
    ~ScopedUnset() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedUnset(const ScopedUnset&) = delete;
    ScopedUnset& operator=(const ScopedUnset&) = delete;

  private:
    std::string name_, old_;
    bool had_ = false;
};

// A private bus daemon listening on DIR/bus, with a configuration of its own so that nothing of
// the real session (and no real notification daemon) can be activated on it.
class PrivateBus {
  public:
    explicit PrivateBus(const TempDir& dir) : socket_(dir / "bus") {
        const std::string config = dir / "bus.conf";
        test::WriteFile(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:path=" +
                            socket_ +
                            "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        const std::string command = "dbus-daemon --config-file=" + config + " --fork --print-pid 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out)
            return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, out))
            pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Running() const { return pid_ > 0; }
    std::string Address() const { return "unix:path=" + socket_; }
    const std::string& Socket() const { return socket_; }

  private:
    std::string socket_;
    pid_t pid_ = 0;
};

// One Notify call as the fake service received it.
struct Received {
    std::string app, icon, summary, body;
    std::uint8_t urgency = 0;
};

// Owns org.freedesktop.Notifications on the bus at `address` and records every Notify call, on a
// thread of its own until destroyed.
class FakeNotificationService {
  public:
    explicit FakeNotificationService(const std::string& address) {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0)
            return;
        bus_ = bus;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0)
            return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", kVtable, this) < 0)
            return;
        if (sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0)
                    break;
                if (r == 0)
                    sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeNotificationService() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (bus_)
            sd_bus_flush_close_unref(bus_);
    }
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    bool Ready() const { return ready_; }
    std::vector<Received> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    static int OnNotify(sd_bus_message* m, void* self, sd_bus_error*) {
        Received got;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
        if (r < 0)
            return r;
        got = {app, icon, summary, body, 0};
        if ((r = sd_bus_message_skip(m, "as")) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
            return r;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (std::string(key) == "urgency")
                sd_bus_message_read(m, "v", "y", &got.urgency);
            else
                sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        auto* service = static_cast<FakeNotificationService*>(self);
        {
            std::lock_guard<std::mutex> lock(service->mutex_);
            service->calls_.push_back(got);
        }
        return sd_bus_reply_method_return(m, "u", 7u);
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> calls_;
};

class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    }
    TempDir dir_;
    ScopedUnset noUnitHook_{"ARK_NOTIFY_VIA_UNIT"};
};

TEST_F(NotifyTest, FailedRunReachesTheNotificationServiceWithReasonAndLog) {
    PrivateBus bus(dir_);
    ASSERT_TRUE(bus.Running());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    FakeNotificationService service(bus.Address());
    ASSERT_TRUE(service.Ready());

    EXPECT_TRUE(NotifyUnattendedFailure(3, "Source /home/ann/Photos is missing <offline> & skipped",
                                        "/media/usb/ARK/logs/ARK20240101.log"));
    const std::vector<Received> calls = service.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app, "ARK");
    EXPECT_EQ(calls[0].icon, "com.corvan.ark");
    EXPECT_EQ(calls[0].summary, "ARK backup finished with problems");
    EXPECT_EQ(calls[0].body,
              "Source /home/ann/Photos is missing &lt;offline&gt; &amp; skipped\n"
              "Log: /media/usb/ARK/logs/ARK20240101.log");
    EXPECT_EQ(calls[0].urgency, 2);
}

TEST_F(NotifyTest, BusFoundThroughTheRuntimeFolderWithoutAnAddress) {
    PrivateBus bus(dir_);
    ASSERT_TRUE(bus.Running());
    FakeNotificationService service(bus.Address());
    ASSERT_TRUE(service.Ready());
    ScopedUnset address("DBUS_SESSION_BUS_ADDRESS");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.Path());

    EXPECT_TRUE(SessionBusReachable());
    EXPECT_TRUE(NotifyUnattendedFailure(1, "", ""));
    const std::vector<Received> calls = service.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "ARK backup failed");
    EXPECT_EQ(calls[0].body, ExitCodeReason(1));
}

TEST_F(NotifyTest, SilentForSuccessAndWhenTheUnitReportsInstead) {
    PrivateBus bus(dir_);
    ASSERT_TRUE(bus.Running());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    FakeNotificationService service(bus.Address());
    ASSERT_TRUE(service.Ready());

    EXPECT_FALSE(NotifyUnattendedFailure(0, "all done", "/tmp/log"));
    {
        test::ScopedEnv viaUnit("ARK_NOTIFY_VIA_UNIT", "1");
        EXPECT_FALSE(NotifyUnattendedFailure(1, "failed", "/tmp/log"));
    }
    EXPECT_TRUE(service.Calls().empty());
}

TEST_F(NotifyTest, BusWithoutNotificationServiceIsAnErrorNotAHang) {
    PrivateBus bus(dir_);
    ASSERT_TRUE(bus.Running());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    const Status sent = SendDesktopNotification("title", "text");
    EXPECT_FALSE(sent.ok());
    EXPECT_FALSE(NotifyUnattendedFailure(1, "failed", ""));
}

TEST(NotifyNoBus, NoSessionMeansSilenceAndNoBusStarted) {
    TempDir runtimeDir;
    ScopedUnset address("DBUS_SESSION_BUS_ADDRESS");
    ScopedUnset viaUnit("ARK_NOTIFY_VIA_UNIT");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir.Path());
    EXPECT_FALSE(SessionBusReachable());
    EXPECT_FALSE(SendDesktopNotification("title", "text").ok());
    EXPECT_FALSE(NotifyUnattendedFailure(1, "failed", "/tmp/log"));
    // Nothing may have been launched in the runtime folder in its place.
    EXPECT_FALSE(test::Exists(runtimeDir / "bus"));
    ScopedUnset noRuntime("XDG_RUNTIME_DIR");
    EXPECT_FALSE(SessionBusReachable());
}

TEST(NotifyText, ReasonsForEveryExitCode) {
    EXPECT_EQ(FailureSummary(1), "ARK backup failed");
    EXPECT_EQ(FailureSummary(4), "ARK backup failed");
    EXPECT_EQ(FailureSummary(3), "ARK backup finished with problems");
    for (int code : {1, 2, 3, 4, 139})
        EXPECT_NE(ExitCodeReason(code), ExitCodeReason(0)) << code;
    EXPECT_NE(ExitCodeReason(139).find("139"), std::string::npos);
    EXPECT_EQ(FailureBody(4, "", "/x.log"), ExitCodeReason(4) + "\nLog: /x.log");
    EXPECT_EQ(EscapeNotificationText("a<b>&c"), "a&lt;b&gt;&amp;c");
}

}  // namespace
}  // namespace ark
