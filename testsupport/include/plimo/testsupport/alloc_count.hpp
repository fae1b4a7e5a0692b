#pragma once
// Every plain global operator new of a test program is counted (the replacement comes with this
// library); a test reads the count before and after the path it checks.
namespace plimo::testsupport {

long allocation_count();

}  // namespace plimo::testsupport
