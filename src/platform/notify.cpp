/*
 * Turns the exit code of an unattended run into a notification sent over the user's session bus.
 * NotifyUnattendedFailure decides whether to speak at all, has the title and text built from the
 * exit code, reason and log path, and passes them to SendDesktopNotification. That function
 * connects, appends the message's arguments in signature order and blocks until an answer or the
 * timeout. Connection, messages and error text are held by scope guards, so an early return at any
 * step releases what was acquired so far.
 */
#include "platform/notify.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ark {

namespace {

// How long a notification service may take to answer; a desktop that hangs must not hold up the
// end of a scheduled run.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// An empty variable counts as unset, so `ARK_NOTIFY_VIA_UNIT=` does not silence the notification.
const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Flushes what is still queued before closing. The bus pointer is declared before the messages
// made from it, so it is destroyed after them.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd_bus_error owns its texts; this frees them on every path.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// Takes the negative results of sd-bus calls and flips the sign: -5 is looked up as errno 5. The
// returned string is a copy made before `e` frees the message.
std::string ErrnoText(int negativeErrno) {
    BusError e;
    sd_bus_error_set_errno(&e.error, -negativeErrno);
    return e.error.message ? e.error.message : "error " + std::to_string(-negativeErrno);
}

}  // namespace

// A cheap test that opens no connection: a set address is believed as it stands, and a socket file
// may have no listener. True therefore means "worth trying", and the connect can still fail.
bool SessionBusReachable() {
    if (Env("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const char* runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime)
        return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string EscapeNotificationText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // One pass over the input, so an ampersand written here is not escaped again: "a<b"
        // becomes "a&lt;b", and a literal "&lt;" becomes "&amp;lt;", which shows as typed.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Status SendDesktopNotification(const std::string& summary, const std::string& body) {
    // sd_bus_open_user reads the same two places and never launches a bus of its own; checking first
    // keeps a machine without a session entirely silent.
    if (!SessionBusReachable())
        return Status::Error("no session bus");
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0)
        return Status::Error("cannot connect to the session bus: " + ErrnoText(r));
    BusPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       "Notify");
    if (r < 0)
        return Status::Error("cannot build the notification: " + ErrnoText(r));
    MessagePtr call(rawCall);
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
    // critical urgency, so the desktop keeps it until the user has seen it.
    const std::string escapedBody = EscapeNotificationText(body);
    // The appends must follow the order of Notify's parameters. Each one is skipped once `r` is
    // negative, so the single check after the last reports the first failure. The 0 replaces no
    // earlier notification.
    r = sd_bus_message_append(call.get(), "susss", "ARK", 0u, "com.corvan.ark", summary.c_str(),
                              escapedBody.c_str());
    // A null list appends an empty array: no action buttons.
    if (r >= 0)
        r = sd_bus_message_append_strv(call.get(), nullptr);
    // The 2 counts the dictionary entries that follow, each given as key, variant type and value;
    // it must change when a hint is added.
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "a{sv}", 2, "urgency", "y", std::uint8_t{2}, "desktop-entry",
                                  "s", "com.corvan.ark");
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "i", -1);
    if (r < 0)
        return Status::Error("cannot build the notification: " + ErrnoText(r));

    BusError error;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error.error, &rawReply);
    // On failure `rawReply` is still null, and a null pointer is never handed to the deleter, so
    // wrapping it before the check is fine.
    MessagePtr reply(rawReply);
    if (r < 0)
        return Status::Error(std::string("no notification service answered: ") +
                             (error.error.message ? error.error.message : ErrnoText(r)));
    return Status::Ok();
}

std::string ExitCodeReason(int exitCode) {
    switch (exitCode) {
        case 0:
            return "Everything asked was done.";
        case 1:
            return "Not done: the store is missing, not ready or damaged, or an unexpected error stopped it.";
        case 2:
            return "Not done: the command line was not understood.";
        case 3:
            return "Done with problems: some files or sources were not backed up, or stored copies were "
                   "found damaged or missing.";
        case 4:
            return "Not done: another ARK job was using the backup store.";
        default:
            return "It stopped unexpectedly (exit code " + std::to_string(exitCode) + ").";
    }
}

// Only 3 means that part of the work was done. Any other code, 0 included, gets the "failed"
// title, so callers filter out 0 first.
std::string FailureSummary(int exitCode) {
    return exitCode == 3 ? "ARK backup finished with problems" : "ARK backup failed";
}

std::string FailureBody(int exitCode, const std::string& reason, const std::string& logPath) {
    std::string body = reason.empty() ? ExitCodeReason(exitCode) : reason;
    if (!logPath.empty())
        body += "\nLog: " + logPath;
    return body;
}

// A failed send only yields false; its error text is dropped.
bool NotifyUnattendedFailure(int exitCode, const std::string& reason, const std::string& logPath) {
    if (exitCode == 0 || Env("ARK_NOTIFY_VIA_UNIT") || !SessionBusReachable())
        return false;
    return SendDesktopNotification(FailureSummary(exitCode), FailureBody(exitCode, reason, logPath)).ok();
}

}  // namespace ark
