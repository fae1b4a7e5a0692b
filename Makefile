# The two commands a new user needs: `make run` and `make test`. Both set the machine up first.
JOBS ?= $(shell nproc)
BUILD ?= build
# Line tables without the full debug information: stack traces keep their file and line, and the
# build spends far less time writing and linking debug sections.
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' \
  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG'
# The builds that `make test` makes treat warnings as errors.
STRICT := -DPLIMO_WERROR=ON
# Sanitizer builds: unoptimised (more than twice as fast to compile as -O1 under the sanitizers,
# and the tests still run quickly); line tables are all the sanitizer reports need.
# The headers most sources include are precompiled once per library and test program.
SAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only' \
  '-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only' -DPLIMO_PCH=ON
# `make unit-test` builds apart from `build` with gcc, unoptimised and without debug information:
# it only has to compile, warn and run the tests. `make test` runs the same tests under the two
# sanitizer builds instead, which keeps a cold run on two cores within the CI budget.
TEST_BUILD := build-test
TEST_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0
# lld links the large test, fuzz and sanitizer programs several times faster than the default linker.
LINK_FLAGS := -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld
# The sanitizer builds' programs are a few hundred megabytes each and there are dozens of them:
# compressed line tables, and AddressSanitizer's programs without position-independent relocations,
# keep a whole `make test` about a third smaller on disk (ThreadSanitizer needs PIE).
SAN_LINK_FLAGS := '-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie -Wl,--compress-debug-sections=zlib' \
  '-DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -Wl,--compress-debug-sections=zlib' \
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld
TSAN_LINK_FLAGS := '-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--compress-debug-sections=zlib' \
  '-DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -Wl,--compress-debug-sections=zlib' \
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld

# One cache for every clone on this machine (objects are hashed relative to the source root).
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: setup build run test check-includes unit-test build-san asan-test build-tsan tsan-test fuzz-test format-check \
  bench clean

setup:
	@bash scripts/setup

# What `make run` builds: the program (with the window's toolkit module and the native solver it
# loads) and the character inspection tools; no test programs or benchmarks.
RUN_TARGETS := plimo fbx-inspect rig-inspect

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# A headless instance fed by the test signal, streaming to 127.0.0.1:39539 (scripts/run-demo).
run: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run-demo $(BUILD)

unit-test: setup
	@cmake -S . -B $(TEST_BUILD) -G Ninja $(TEST_FLAGS) $(LINK_FLAGS) $(STRICT) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# One clang build with AddressSanitizer, UndefinedBehaviorSanitizer and coverage for libFuzzer
# serves both the sanitizer pass of the unit tests and the fuzz targets.
build-san: setup
	@CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja $(SAN_FLAGS) $(SAN_LINK_FLAGS) $(STRICT) \
	  -DPLIMO_SANITIZE=ON -DPLIMO_BUILD_FUZZ=ON -DPLIMO_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-san -j $(JOBS)

# The unit tests once more under the sanitizers, one process per module (a sanitizer process per
# test case would cost far more than the tests).
asan-test: build-san
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/run-test-programs build-san $(JOBS)

fuzz-test: build-san
	@UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 bash scripts/run-fuzz build-san $(JOBS)

build-tsan: setup
	@CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja $(SAN_FLAGS) $(TSAN_LINK_FLAGS) $(STRICT) \
	  -DPLIMO_TSAN=ON -DPLIMO_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)

# The unit tests under ThreadSanitizer, one process per module. The suppressions file reaches the
# programs the tests start too (ONNX Runtime is not built with ThreadSanitizer).
tsan-test: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/testsupport/tsan-onnxruntime.supp \
	  bash scripts/run-test-programs build-tsan $(JOBS)

# Every tracked C++ file must be formatted as the root .clang-format says.
format-check: setup
	@bash scripts/format-check

# Every module includes only what its CMakeLists.txt declares; checked before anything is built.
check-includes:
	@bash scripts/check-includes

# The stages one after another, each build before its tests, with their times printed at the end.
# The setup comes first: the checks need its tools as much as the builds do.
test:
	@bash scripts/stage-times $(MAKE) setup check-includes format-check build-san asan-test fuzz-test build-tsan tsan-test

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-test build-san build-tsan build-asan build-fuzz
