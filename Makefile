# Thin wrapper over CMake. `make demo` and `make test` work on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
BUILD_FUZZ ?= build/fuzz
BUILD_TIDY ?= build/tidy
DIST ?= build/dist
CTEST_ARGS ?=
NOTES ?=
# CTest slots: most end-to-end cases wait on the simulator's ticks and the slow ones on real time
# limits, so with two slots a core the cores stood idle most of the run; six a core keep them
# busy. Beyond 16 the run is held by its longest case (the soak) whatever the slots, and more
# cases at once would only load a large machine.
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 6 )); echo $$(( j < 16 ? j : 16 )))
# WERROR=ON (as CI builds) treats warnings as errors. Off by default so that a local test build
# keeps the compiler flags of the other local builds and shares their ccache objects.
WERROR ?= OFF
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps release-configure build dist dist-app test-configure test-build test unit e2e tidy tidy-changed format format-check demo demo-app bench fuzz clean

all: build

deps:
	@scripts/install-deps

# Configuring every time is cheap and picks up component folders that appeared since.
release-configure: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVANE_WERROR=$(WERROR) > /dev/null

build: release-configure
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# The release as the release server publishes it (scripts/dist), under $(DIST): the archive of
# the release build's driver with its start scripts, its checksum and version.json. The
# signature is the maker's to add.
dist: release-configure
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target morvane
	@scripts/dist $(BUILD_RELEASE)/driver/morvane $(DIST)

# The desktop application's release as its update feed serves it (scripts/dist-app), under
# $(DIST)/app: the package of the release build's application and driver with its first-install
# script and icons, its SHA-256 and the feed latest.json. The signatures are the maker's to add
# (NOTES="..." gives the release notes).
dist-app: release-configure
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target morvane-app morvane_app_icons
	@MORVANE_APP_NOTES="$(NOTES)" scripts/dist-app $(BUILD_RELEASE)/app $(DIST)/app

# The test build: AddressSanitizer and UndefinedBehaviorSanitizer.
test-configure: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON \
	  -DMORVANE_WERROR=$(WERROR) > /dev/null

test-build: test-configure
	cmake --build $(BUILD_TEST) -j $(JOBS)

# Every test: unit, e2e, slow and browser.
test: test-build
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# The unit test binaries alone.
unit: test-build
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(TEST_JOBS) -L '^unit$$' $(CTEST_ARGS)

# Everything but the unit tests: e2e, slow and browser.
e2e: test-build
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(TEST_JOBS) -LE '^unit$$' $(CTEST_ARGS)

# One format for every C++ source (.clang-format): `make format` rewrites the files in place,
# `make format-check` (run by CI) fails naming each file that differs.
CXX_SOURCES = git ls-files -z -- '*.cpp' '*.h'
format: deps
	$(CXX_SOURCES) | xargs -0 clang-format -i

format-check: deps
	$(CXX_SOURCES) | xargs -0 clang-format --dry-run --Werror

# clang-tidy's bug-finding checks (.clang-tidy) over every source of the test build; a finding
# fails it. Not part of `make test`: it takes longer than the build.
# It has a compile database of its own, configured as the test build but with each source
# compiled on its own: batched sources would list only the batch files, which tidy skips.
# Configuring writes the generated headers (settings.h, page_contract.h), so nothing needs
# building first; the dispatcher's builds against a changed page table, meant to fail, stay out.
# The tests set up their environment (setenv, strerror) before their threads start, so they
# run without concurrency-mt-unsafe.
TIDY_CONFIGURE = cmake -S . -B $(BUILD_TIDY) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON \
	  -DMORVANE_UNITY_TESTS=OFF -DMORVANE_UNITY_LIBS=OFF -DMORVANE_PAGE_CONTRACT_PROBES=OFF > /dev/null
tidy: deps
	$(TIDY_CONFIGURE)
	run-clang-tidy -p $(BUILD_TIDY) -j $(JOBS) -quiet '$(CURDIR)/(driver|tools|app)/(?!.*tests/)'
	run-clang-tidy -p $(BUILD_TIDY) -j $(JOBS) -quiet -checks=-concurrency-mt-unsafe \
	  '$(CURDIR)/(driver|tools|app)/(.*/)?tests/|$(CURDIR)/tests/'

# The short run CI makes: the same checks over the sources a change touched since TIDY_BASE (by
# default where the branch left main; on main, the commit before HEAD), scripts/tidy-changed.
tidy-changed: deps
	$(TIDY_CONFIGURE)
	@scripts/tidy-changed $(BUILD_TIDY) $(JOBS)

# The demos build only the programs they run (the driver and the simulator; for demo-app also the
# application with its page, its icons and the driver beside it, on which morvane-app depends),
# not the tests and benchmarks of the release tree (`make build` builds everything; `make test`
# builds and runs the tests in their own tree).
demo: release-configure
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target morvane morvane-devsim
	@scripts/demo $(BUILD_RELEASE)

# The desktop application against the simulator (under xvfb-run when there is no DISPLAY); it
# saves the window as app-window.png in the release build folder.
demo-app: release-configure
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target morvane-app morvane-devsim
	@scripts/demo-app $(BUILD_RELEASE)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@scripts/bench build/bench

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_all
	@scripts/fuzz $(BUILD_FUZZ)

clean:
	rm -rf build
