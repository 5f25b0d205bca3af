/*
 * A handler for SIGINT and SIGTERM sets a flag that StopRequested reads; StopSignals installs it
 * and later restores the previous handlers.
 */
#include "arkctl/stop_signals.h"

namespace ark::ctl {

namespace {

// A volatile sig_atomic_t can be written from a signal handler; once set, it stays set for the
// process.
volatile std::sig_atomic_t gStop = 0;

void OnStopSignal(int) {
    gStop = 1;
}

}  // namespace

StopSignals::StopSignals() {
    previousInt_ = std::signal(SIGINT, OnStopSignal);
    previousTerm_ = std::signal(SIGTERM, OnStopSignal);
}

StopSignals::~StopSignals() {
    std::signal(SIGINT, previousInt_);
    std::signal(SIGTERM, previousTerm_);
}

bool StopRequested() {
    return gStop != 0;
}

}  // namespace ark::ctl
