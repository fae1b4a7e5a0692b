#pragma once
// The shared allocation counter under the name the core tests use.
#include "plimo/testsupport/alloc_count.hpp"

inline long plimo_test_allocations() { return plimo::testsupport::allocation_count(); }
