# The two commands a new user needs: `make run` and `make test`. Both set the machine up first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup build run test check-includes unit-test asan-test fuzz-test bench clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/plimo-app/plimo test-signal

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, one process per
# module (a sanitizer process per test case would cost far more than the tests).
asan-test: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLIMO_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 bash scripts/run-test-programs build-asan $(JOBS)

fuzz-test: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPLIMO_BUILD_FUZZ=ON -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzz build-fuzz

# Every module includes only what its CMakeLists.txt declares; checked before anything is built.
check-includes:
	@bash scripts/check-includes

test: check-includes unit-test asan-test fuzz-test

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-fuzz
