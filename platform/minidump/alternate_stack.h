// Alternate signal stacks, so that the crash handler still runs on a thread
// whose own stack has overflowed.
#pragma once

namespace platform::minidump {

// Gives the calling thread an alternate signal stack, unless it has one that
// is large enough (a sanitizer's, say).
//
// Every thread started through pthread_create gets one before its start
// routine runs: the program's own pthread_create stands in front of the C
// library's, and the libraries' threads (libcurl's resolver, the window
// system's) start through it as well. Not covered, so only with this call:
// the main thread; the threads that the C library starts on its own
// (SIGEV_THREAD timers, mq_notify, getaddrinfo_a), which never go through
// the exported pthread_create; threads made with clone directly; and, in
// builds with AddressSanitizer or ThreadSanitizer, every thread: their
// run-times stand in front of pthread_create themselves, so ours stands
// aside there (AddressSanitizer gives each thread a stack of its own,
// ThreadSanitizer does not).
void EnsureAlternateStack();

}  // namespace platform::minidump
