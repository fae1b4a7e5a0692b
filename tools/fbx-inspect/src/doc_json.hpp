#pragma once
// The document view of fbx-inspect: the editable FBX document's node tree as pretty JSON. Arrays
// are shown as stored (code, count, encoding, byte length), never inflated.
#include <string>

#include "plimo/core/recording/fbx/binary.hpp"

namespace plimo::tools {

std::string fbx_doc_json(const core::FbxDoc& doc);

}  // namespace plimo::tools
