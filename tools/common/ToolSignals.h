// The signals that end a tool. A tool blocks them in main before any thread
// starts (every thread inherits the mask), so that only the thread that waits
// for them takes them.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace TalixTools {

// The set of these signals.
sigset_t SignalSet(std::initializer_list<int> signals);

// Blocks set in the calling thread and in every thread it starts later.
void BlockSignals(const sigset_t& set);

// Waits until one of set (blocked) arrives; gives that signal.
int WaitForSignal(const sigset_t& set);

// Waits at most waitMs for one of set (blocked); true when one came.
bool SignalWithin(const sigset_t& set, long long waitMs);

}  // namespace TalixTools
