#pragma once
// Sinks that keep what they are given, for tests to look at afterwards.
#include <utility>
#include <variant>
#include <vector>

#include "plimo/osc/osc.hpp"

namespace plimo::testsupport {

// Every datagram handed to an OSC sink, copied.
struct CollectDatagrams final : osc::DatagramSink {
  std::vector<osc::Bytes> datagrams;
  void send(osc::ByteView d) override { datagrams.emplace_back(d.begin(), d.end()); }
};

// Every event handed to a sink interface whose one method is `void send(Event&&)`, for event
// variants such as the sources' SourceEvent.
template <class Sink, class Event>
struct CollectEvents final : Sink {
  std::vector<Event> events;
  void send(Event&& e) override { events.push_back(std::move(e)); }
  // The events holding a T, in order.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
    }
    return out;
  }
};

}  // namespace plimo::testsupport
