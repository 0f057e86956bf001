# Wrapper around CMake.  Quick start on a fresh clone: `make demo`, `make test`.

BUILD      ?= build
ASAN_BUILD ?= build-asan
DEB_DIR    ?= $(BUILD)/deb
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# The normal configuration is a Release build with GCC, the sanitizer one a
# Debug build with clang, so that `make test` keeps both compiling and
# passing.  Warnings are errors in the project's own test builds only: a
# plain `cmake` configuration (a distribution's, or `make demo`'s and
# `make install`'s first one) leaves BV_WERROR off.
NORMAL_CONFIG := -DCMAKE_BUILD_TYPE=Release
ASAN_CONFIG   := -DCMAKE_BUILD_TYPE=Debug -DBV_SANITIZE=ON \
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all deps clang-deps package-deps build build-asan test test-fast demo install \
        package package-test readme-examples clean fuzz fuzz-smoke fuzz-deps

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

# clang with its sanitizer and libFuzzer runtimes, installed only when missing.
clang-deps: deps
	@fuzzer_lib=$$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | head -n 1); \
	if ! command -v clang++ >/dev/null 2>&1 || [ -z "$$fuzzer_lib" ]; then \
	  echo "Installing: clang libclang-rt-dev"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-dev; \
	fi

fuzz-deps: clang-deps

# What `make package` runs: dpkg-buildpackage, debhelper, ninja and lintian.
package-deps: deps
	@missing=""; \
	command -v dpkg-buildpackage >/dev/null 2>&1 || missing="$$missing dpkg-dev"; \
	command -v dh    >/dev/null 2>&1 || missing="$$missing debhelper"; \
	command -v ninja >/dev/null 2>&1 || missing="$$missing ninja-build"; \
	command -v lintian >/dev/null 2>&1 || missing="$$missing lintian"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) $(NORMAL_CONFIG)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Configured at every run: a sanitizer build left by an older Makefile
# (GCC) is turned into the clang one.
build-asan: clang-deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) $(ASAN_CONFIG) -DBV_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The whole suite, in the normal and in the sanitizer configuration, both
# with warnings as errors, then the fuzz smoke run and the packages.
test: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) $(NORMAL_CONFIG) -DBV_WERROR=ON
	$(MAKE) build build-asan
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure
	$(MAKE) fuzz-smoke
	$(MAKE) package-test

# Fuzz targets, built with clang in build-fuzz: `make fuzz` runs each for
# FUZZ_SECONDS (default 180), `make fuzz-smoke` for 30 s (part of `make test`).
FUZZ_SECONDS ?= 180
fuzz: fuzz-deps
	./fuzz/run_fuzzers.sh $(FUZZ_SECONDS) build-fuzz

fuzz-smoke: fuzz-deps
	./fuzz/run_fuzzers.sh 30 build-fuzz

# The normal configuration only, for a quick check while working.
test-fast: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The demo builds what it runs (the programs and the sample-area maker),
# not the tests.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target bv_demo
	./scripts/demo.sh $(BUILD)

# The README's example blocks rewritten from what the demo prints, for
# when a program's output changes on purpose (`make test` compares them).
readme-examples: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target bv_demo
	./scripts/readme_examples.sh update $(BUILD)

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

# Debian packages (libbrevel1, libbrevel-dev, brevel-tools and their
# -dbgsym packages), built with debhelper from a copy of the sources in
# $(DEB_DIR)/brevel and written to $(DEB_DIR); lintian must accept them
# without errors or warnings.  Copying keeps the package build's own
# directories and results out of the source tree.
package: package-deps
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/brevel
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -; \
	else \
	  tar -cf - --exclude='./build*' --exclude=./demo-out --exclude=./bench-out .; \
	fi | tar -xf - -C $(DEB_DIR)/brevel
	cd $(DEB_DIR)/brevel && dpkg-buildpackage -b --no-sign -j$(JOBS)
	lintian --fail-on error,warning -I $(DEB_DIR)/*.changes
	@ls -l $(DEB_DIR)/*.deb

# The packages unpacked into a scratch root, each program run from there
# and a program built against the unpacked library (part of `make test`).
package-test: package $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target package_test
	BV_DEB_DIR=$(abspath $(DEB_DIR)) $(BUILD)/tests/package/package_test

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
