#pragma once
// Every plain global operator new of a test program is counted (the replacement comes with this
// library); a test reads the count before and after the path it checks.
namespace plimo::testsupport {

long allocation_count();

// False where the sanitizer runtime owns operator new (ThreadSanitizer links its own): nothing
// is counted there, so allocation tests skip.
bool allocation_counting();

}  // namespace plimo::testsupport

// First line of an allocation test.
#define PLIMO_REQUIRE_ALLOCATION_COUNTING()                                   \
  do {                                                                        \
    if (!::plimo::testsupport::allocation_counting())                         \
      GTEST_SKIP() << "this build's sanitizer runtime replaces operator new"; \
  } while (0)
