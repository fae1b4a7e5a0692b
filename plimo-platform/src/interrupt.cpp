#include "plimo/platform/interrupt.hpp"

#include <csignal>

namespace plimo::platform {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

bool install_console_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = sigaction(SIGINT, &sa, nullptr) == 0;
  ok = sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
  return ok;
}

bool console_interrupted() { return g_interrupted != 0; }

void raise_console_interrupt() { g_interrupted = 1; }

}  // namespace plimo::platform
