#pragma once
// Every global operator new of this test program is counted (the replacement lives in one test
// file); a test reads the count before and after the path it checks.
long plimo_test_allocations();
