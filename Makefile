# Developer entry points. `make test` is the command CI runs.
BUILD_DIR ?= build/test
RELEASE_DIR ?= build/release
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on processes, sockets and peers: two more than the cores
# keep them busy (on two cores the suite took 465-500 s instead of 646). Twice the cores on eight
# (sixteen at once, the longest end-to-end tests together) loaded the machine past the bounds that
# tests keep for their peers.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

.PHONY: test build release bench deps clean format

deps:
	@scripts/install-deps

# The test build's compiler: clang compiles the sanitizer-instrumented build in about two thirds of
# g++'s time (see CONTRIBUTING.md); the release build keeps the system's g++.
TEST_CC ?= clang-19
TEST_CXX ?= clang++-19
SYMBOLIZER ?= /usr/lib/llvm-19/bin/llvm-symbolizer

# Installs missing packages, builds everything with AddressSanitizer, UndefinedBehaviorSanitizer and
# -Werror, and runs every test through CTest.
test: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DZVK_SANITIZE=ON -DZVK_WERROR=ON -DZVK_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# Optimised build of the programs and benchmarks.
release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVK_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build: release

# Runs every benchmark; fails when one misses its bound (see bench/run-all).
bench: release
	@bench/run-all $(RELEASE_DIR)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
