#pragma once
// The engine's side of the prop registry and uniform-size scale (public in
// plimo/core/engine/props.hpp, shared with the self-retarget runtime).
#include "plimo/core/engine/props.hpp"
