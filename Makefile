# Wrapper around CMake.  Quick start on a fresh clone: `make demo`, `make test`.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build build-asan test test-fast demo install package clean fuzz fuzz-smoke fuzz-deps

all: build

# Install the build tools with apt-get, but only when one is missing.
deps:
	@missing=""; \
	command -v cmake >/dev/null 2>&1 || missing="$$missing cmake"; \
	command -v g++   >/dev/null 2>&1 || missing="$$missing g++"; \
	command -v pkg-config >/dev/null 2>&1 || missing="$$missing pkg-config"; \
	command -v man   >/dev/null 2>&1 || missing="$$missing man-db"; \
	command -v jq    >/dev/null 2>&1 || missing="$$missing jq"; \
	command -v python3 >/dev/null 2>&1 || missing="$$missing python3"; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBV_SANITIZE=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The whole suite, in the normal and in the sanitizer configuration.
test: build build-asan
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure
	$(MAKE) fuzz-smoke

# Fuzz targets, built with clang in build-fuzz: `make fuzz` runs each for
# FUZZ_SECONDS (default 180), `make fuzz-smoke` for 30 s (part of `make test`).
FUZZ_SECONDS ?= 180
fuzz: fuzz-deps
	./fuzz/run_fuzzers.sh $(FUZZ_SECONDS) build-fuzz

fuzz-smoke: fuzz-deps
	./fuzz/run_fuzzers.sh 30 build-fuzz

# clang with its libFuzzer runtime, installed only when missing.
fuzz-deps: deps
	@fuzzer_lib=$$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | head -n 1); \
	if ! command -v clang++ >/dev/null 2>&1 || [ -z "$$fuzzer_lib" ]; then \
	  echo "Installing: clang libclang-rt-dev"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-dev; \
	fi

# The normal configuration only, for a quick check while working.
test-fast: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

demo: build
	./scripts/demo.sh $(BUILD)

# Benchmarks (not part of `make test`): every program against copying or
# reading the same bytes, on generated areas in bench-out/, in a Release
# build of its own.  BENCH_LARGE=1 adds 1 000 000 messages; see bench/run_bench.sh.
.PHONY: bench
bench: deps bench-deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DBV_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target bench_tools
	./bench/run_bench.sh build-bench bench-out

# SQLite, for the comparison rows of `make bench` only, installed when missing.
.PHONY: bench-deps
bench-deps:
	@[ -f /usr/include/sqlite3.h ] || { echo "Installing: libsqlite3-dev"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y libsqlite3-dev; }

# The programs, the library (static and shared) with brevel.h, brevel.pc,
# the CMake package and the manual pages, below $(PREFIX).  Only what is
# installed is built; the tests are not needed for it.
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target bv_installables
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same, written to $(BUILD)/.
package: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target bv_installables
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
