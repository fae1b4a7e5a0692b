#pragma once
// Field descriptions of every configuration record: the one place that says which keys a record
// has, in which order, with which defaults and codecs. Every reader and writer of the
// configuration (text, owned value, borrowed value; compact, pretty, value) is made from these.
//
// One header per concern under records/; a source file that needs only one of them includes
// only that one. This header gathers them all.
#include "plimo/core/config/records/common.hpp"
#include "plimo/core/config/records/scene.hpp"
#include "plimo/core/config/records/settings.hpp"
#include "plimo/core/config/records/sources.hpp"
#include "plimo/core/config/records/state.hpp"
