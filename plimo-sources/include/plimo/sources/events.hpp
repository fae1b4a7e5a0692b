#pragma once
// The source event types live beside the engine that consumes them; sources use them under
// their own namespace.
#include "plimo/core/source_events.hpp"

namespace plimo::sources {
using namespace ::plimo::core::events;
}  // namespace plimo::sources
