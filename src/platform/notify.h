#pragma once

#include <string>

#include "platform/status.h"

namespace ark {

// Desktop notifications (the freedesktop Notifications interface over the user's session bus),
// for runs nobody watches: an unattended `ark`, arkctl, and the scheduled units' failure hook.
// A bus is only ever joined, never started: without one every call here does nothing.

// True when a session bus may be reached: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket.
bool SessionBusReachable();

// Sends one notification and waits (a few seconds at most) for the service's answer. An error when
// no bus is reachable, no notification service answers, or the call fails. The body is sent as
// plain text: characters the service could read as markup are escaped.
Status SendDesktopNotification(const std::string& summary, const std::string& body);

// What an exit code of ark's unattended run or arkctl means, in a sentence for the user.
std::string ExitCodeReason(int exitCode);

// The title and text of the notification for a run that ended with `exitCode`.
std::string FailureSummary(int exitCode);
std::string FailureBody(int exitCode, const std::string& reason, const std::string& logPath);

// Tells the desktop user that an unattended run ended with an exit code other than 0, giving the
// reason and the log's path. Silent for 0, without a reachable session bus, and when
// ARK_NOTIFY_VIA_UNIT is set (a scheduled unit reports through its own failure hook instead, so
// the user hears once). True when a notification was delivered.
bool NotifyUnattendedFailure(int exitCode, const std::string& reason, const std::string& logPath);

// Markup the Notifications body may carry (&, <, >) escaped, so text shows as it is.
std::string EscapeNotificationText(const std::string& text);

}  // namespace ark
