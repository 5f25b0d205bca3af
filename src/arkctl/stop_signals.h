#pragma once

#include <csignal>

namespace ark::ctl {

// SIGINT and SIGTERM turned into a request to stop, for the life of a job: the job is asked to stop
// at its next step (the file or object in hand finishes), so that it ends as a cancelled job that
// cleans up after itself instead of a process killed in the middle. The previous handlers come back
// with the object.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void (*previousInt_)(int) = SIG_DFL;
    void (*previousTerm_)(int) = SIG_DFL;
};

// Whether a stop signal came while a StopSignals was in place.
bool StopRequested();

}  // namespace ark::ctl
