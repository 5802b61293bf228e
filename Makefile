# Front door of the build. `make test` builds everything and runs every test;
# `make test SANITIZE=address,undefined` does the same under the sanitizers in its own
# build folder; `make test-tsan` runs the threaded layers under ThreadSanitizer.
BUILD    ?= build
SANITIZE ?=
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=
comma := ,

ifneq ($(SANITIZE),)
BUILD := build-$(subst $(comma),-,$(SANITIZE))
endif

.PHONY: all test test-tsan configure format format-check check-layers fuzz fuzz-long sweep-long soak bench bench-e2e bench-figures clean deps demo package

all: deps configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -DVELD_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# ThreadSanitizer where threads meet: the session, services and service tests and the
# integration tests, whose veldgate, kestra-sim and veld are instrumented as well (the
# tests fail on a report in their output). Only these targets are built, in build-thread.
TSAN_BUILD   := build-thread
TSAN_TARGETS := session_tests services_tests service_tests hall_tests fastftp_tests integration_tests
TSAN_TESTS   := ^(session_tests|services_tests|service_tests|hall_tests|fastftp_tests|integration_tests)\.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DVELD_SANITIZE=thread -DVELD_BENCH=OFF -DVELD_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -R '$(TSAN_TESTS)'

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVELD_FUZZ=ON -DVELD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	cd build-fuzz && ctest --output-on-failure -R '^fuzz\.' -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (one at a time) over its committed corpus in
# tests/fuzz/corpus/<target>/; prints the executions of each and fails on a crash.
FUZZ_SECONDS ?= 60
fuzz-long: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVELD_FUZZ=ON -DVELD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz-long.sh build-fuzz

# The crash and I/O-error sweeps at length: 1,000 kills during table saves (the CI run
# makes 60) besides the I/O-error sweeps, which always cover every call.
SWEEP_KILLS ?= 1000
sweep-long: all
	VELD_BIN_DIR=$(CURDIR)/$(BUILD)/bin VELD_SWEEP_KILLS=$(SWEEP_KILLS) $(BUILD)/bin/sweep_tests

# The soak and fault bench with its defaults (200 sessions, 5 minutes, a fault proxy
# between the gateway and kestra-sim); SOAK_ARGS passes options, e.g.
# SOAK_ARGS="--clients 50 --minutes 1".
SOAK_ARGS ?=
soak: all
	$(BUILD)/bin/soak $(SOAK_ARGS)

bench: all
	@ls $(BUILD)/bin/*_bench >/dev/null 2>&1 && for b in $(BUILD)/bin/*_bench; do $$b; done || echo "no benchmarks built"

# The end-to-end load run alone; E2E_ARGS passes options, e.g. E2E_ARGS="--sessions 16 --sign".
E2E_ARGS ?=
bench-e2e: all
	$(BUILD)/bin/e2e_bench $(E2E_ARGS)

# Every performance figure in one table from one run (a few minutes; FIGURES_ARGS=--quick).
bench-figures: all
	python3 bench/figures.py --bin $(BUILD)/bin $(FIGURES_ARGS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

# Each folder of src/ uses only the layers below it; tools/ use only their few (see the script).
check-layers:
	python3 scripts/check-layers.py

deps:
	@bash .ci/install-deps --if-missing

# The Debian package $(BUILD)/veldgate_<version>_<arch>.deb (CPack; packaging/check-deb.sh
# unpacks and checks it).
package: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target package-files
	cmake --build $(BUILD) --target package

# The demo builds only the four programs it runs (the tests and benchmarks are built by
# `make test`); KEEP=1 keeps its instance folder in /tmp.
DEMO_TARGETS := veldgate veldgate-setup kestra-sim veld
KEEP ?= 0
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	VELD_DEMO_KEEP=$(KEEP) bash scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-* 
