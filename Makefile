# make run: set up, build and start the program. make test: set up, build and run every test.
# make ci: what CI runs (sanitized, warnings as errors, no ccache), in build-ci: run it before handing work in.
# make headers-alone: every header compiled alone without the precompiled header.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait (for child processes, sockets and timers), so four run per core; at most 32,
# which keeps the sanitized processes' memory within a small machine's.
TEST_JOBS ?= $(shell n=$$(( 4 * $(JOBS) )); [ $$n -gt 32 ] && n=32; echo $$n)

.PHONY: deps configure build build-program run test ci headers-alone bench clean

deps:
	@scripts/install-deps

configure: deps
	@CI=$${CI:-false} cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program and its resources only: the test programs are built by `make test`.
build-program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pellomarix

run: build-program
	$(BUILD)/bin/pellomarix

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300

# CI=true makes CI's build, whether or not ccache is found: test files in batches of 150 and every
# header compiled alone, so a name clash between two test files shows here as it would there. It
# compiles without the cache, as a clean machine would.
ci:
	@CI=true CCACHE_DISABLE=1 $(MAKE) --no-print-directory test BUILD=build-ci

# Every header compiled alone without any precompiled header, so a header that forgets even a
# standard include fails: run it after a change that touches includes.
headers-alone: configure
	@cmake --build $(BUILD) -j $(JOBS) --target headers_alone

bench: deps
	@CI=false cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPM_BUILD_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS) --target pm_benches pm_resources
	@for b in build-release/bin/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) build-ci build-release
