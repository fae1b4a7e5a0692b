#pragma once
// The shared temporary folders under the names the core tests use.
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::core::test {

using testsupport::make_temp_dir;
using testsupport::remove_temp_dir;
using testsupport::slurp;
using testsupport::TempDir;
using testsupport::TempDirTest;
using testsupport::write_file;

}  // namespace plimo::core::test
