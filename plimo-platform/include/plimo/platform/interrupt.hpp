#pragma once
// Ctrl+C (SIGINT) and SIGTERM as a flag that a console task polls.
#include <atomic>

namespace plimo::platform {

// Installs the handlers once; false when they cannot be installed (the task then runs until it
// is ended from outside).
bool install_console_interrupt();
// True once Ctrl+C or SIGTERM has arrived since the handlers were installed.
bool console_interrupted();
// For tests: acts as if Ctrl+C arrived.
void raise_console_interrupt();

}  // namespace plimo::platform
