#pragma once
// Ctrl+C (SIGINT) and SIGTERM. The signal handler itself only sets a flag and wakes the thread
// "plimo-signal", which runs the registered callbacks; so a callback may lock, log or allocate.
#include <functional>

namespace plimo::platform {

// Installs the handlers and starts the watching thread, once per process; false when either
// cannot be set up (a task then runs until it is ended from outside).
bool install_console_interrupt();
// The same, and adds a callback that runs on "plimo-signal" for every Ctrl+C or SIGTERM.
bool install_console_interrupt(std::function<void()> on_interrupt);
// True once Ctrl+C or SIGTERM has arrived since the handlers were installed.
bool console_interrupted();
// For tests: acts as if Ctrl+C arrived (the callbacks run too when the thread is up).
void raise_console_interrupt();

}  // namespace plimo::platform
