/*
 * Sets dispositions for the watchdog, and undoes them in a forked child because ignored signals
 * and the blocked mask survive exec.
 */
#include "linux/signals.h"

#include <csignal>

void IgnoreSigterm() { signal(SIGTERM, SIG_IGN); }

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

void TakeBackSigchld() {
  signal(SIGCHLD, SIG_DFL);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

void RestoreSignalsForProgram() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  TakeBackSigchld();
  sigset_t none;
  sigemptyset(&none);
  // Replaces the whole mask, where TakeBackSigchld unblocks SIGCHLD alone.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
