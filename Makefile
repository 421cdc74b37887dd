# People's front door to the CMake build. `make` builds the Release launcher;
# `make test` installs what is missing, builds and runs every test.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
SANITIZE_BUILD ?= build-sanitize
DEMO_BUILD ?= build-demo
MACOS_BUILD ?= build-macos
DARWIN_BUILD ?= build-darwin
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake g++ make libgtest-dev nlohmann-json3-dev lld
TEST_PACKAGES = iproute2 util-linux strace python3 chromium firefox-esr openssl lsof
DEMO_PACKAGES = cmake g++ make nlohmann-json3-dev python3
HOST_PACKAGES = cmake g++ make nlohmann-json3-dev
CHECK_PACKAGES = clang libclang-rt-14-dev
DIST_PACKAGES = cmake g++ make nlohmann-json3-dev llvm g++-aarch64-linux-gnu
DIST_TEST_PACKAGES = llvm ruby python3 iproute2 util-linux

# What the suite runs, without the benchmark: the test executables and, through
# their dependencies, the launcher, tolvane-nm, the installer and the fixtures.
TEST_TARGETS = tolvane_tests port-guard

# No "Entering directory" lines from the build's own makes.
MAKEFLAGS += --no-print-directory

.PHONY: all build-deps deps ci-deps configure build test sweep check fuzz sanitize e2e bench demo install-host install-host-tools uninstall-host macos-check darwin-layer darwin-coverage dist dist-test clean

all: build

build-deps:
	@scripts/install-deps --for "the build (compiler, CMake, GoogleTest, JSON, lld)" $(BUILD_PACKAGES)

deps: build-deps
	@scripts/install-deps --for "the tests (namespaces, prlimit, strace, python3, the browsers, openssl, lsof)" $(TEST_PACKAGES)
	@command -v node >/dev/null && command -v npm >/dev/null || scripts/install-deps --for "the browser tests' drivers" nodejs npm
	@[ -d tests/e2e/node_modules/playwright-core ] && [ -d tests/e2e/node_modules/web-ext ] || { \
	  echo "deps: installing playwright-core and web-ext for the browser tests (npm ci)"; \
	  (cd tests/e2e && npm ci --no-audit --no-fund --silent); }

configure: build-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=ON $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# CTest names a skipped test without its reason; test-skips adds them.
test: deps build
	@rm -f $(BUILD)/Testing/ctest.log
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE sweep -O Testing/ctest.log; \
	  status=$$?; $(CURDIR)/scripts/test-skips .; exit $$status

# A failure in every system call of a run, one at a time; minutes long.
sweep: deps build
	@cd $(BUILD) && ctest --output-on-failure -L sweep

# What CI runs: every test, the fuzzers for a bounded time, and every test
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
check: test fuzz sanitize

# Every package that any step of CI needs, at once: CI runs its steps side by
# side, and two apt-gets at the same time would meet on dpkg's lock.
ci-deps: deps
	@scripts/install-deps --for "CI's other steps (the fuzzers, the cross-builds, the archives, the compiler cache)" \
	  $(CHECK_PACKAGES) $(DIST_PACKAGES) $(DIST_TEST_PACKAGES) googletest ccache

fuzz: deps
	@scripts/install-deps --for "the fuzzers (clang, its sanitizer runtime)" $(CHECK_PACKAGES)
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DTOLVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_message fuzz_reply fuzz_json
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The suite without the browser tests (make e2e runs those), the benchmark, and
# the test that builds the project in a folder of its own (own_build), whose
# build takes none of this one's flags.
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DTOLVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(TEST_TARGETS)
	cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'sweep|e2e|own_build'

e2e: deps build
	cd $(BUILD) && ctest --output-on-failure -L e2e

# Whole-process cost of each command against a static C floor, then the
# browser's round trip where Chromium is installed; not a test.
# A scenario over its target fails the bench, after the browsers' round trip
# has been measured too.
bench: build
	@status=0; $(BUILD)/bench/tolvane-bench $(BENCH_FLAGS) || status=$$?; \
	  TOLVANE_BUILD=$(BUILD) bench/browser-round-trip $(BROWSER_ROUNDS) || status=$$?; exit $$status

# Deploys and registers: make install-host EXTENSION_ID=... [INTO=DIR]
# [BROWSERS="chromium firefox"] [USER_DATA_DIR=DIR] [MANIFEST_DIR=DIR
# KIND=chromium|firefox]; several IDs, space-separated, such as an
# extension's and its Firefox add-on's; BROWSERS names browsers that may not
# have run yet; MANIFEST_DIR the manifest folder of a browser the installer
# does not know, KIND the kind of browser it is. The ID is asked for before
# anything is built.
# Builds only the launcher and the installer: a build folder made here has no
# tests (and needs no test framework) until `make test` configures it again.
install-host:
	@[ -n "$(EXTENSION_ID)" ] || { echo "make install-host: give the extension's ID: make install-host EXTENSION_ID=<32 letters a-p, from chrome://extensions, or the Firefox add-on ID, or both, space-separated> [INTO=<the launcher folder beside the server>]" >&2; exit 2; }
	@$(MAKE) --no-print-directory install-host-tools
	TOLVANE_INSTALL_HOST=$(BUILD)/tolvane-install-host scripts/install-host $(foreach id,$(EXTENSION_ID),--extension-id "$(id)") $(if $(INTO),--into "$(INTO)") $(HOST_WHERE) $(INSTALL_HOST_FLAGS)

# Removes the manifest again: make uninstall-host [BROWSERS=...] [USER_DATA_DIR=DIR]
# [MANIFEST_DIR=DIR KIND=...] [INSTALL_HOST_FLAGS="--stop-server"] (refused while the launcher's server
# runs, unless --stop-server stops it first).
uninstall-host:
	@[ -x $(BUILD)/tolvane-install-host ] || $(MAKE) --no-print-directory install-host-tools
	TOLVANE_INSTALL_HOST=$(BUILD)/tolvane-install-host scripts/install-host --uninstall $(HOST_WHERE) $(INSTALL_HOST_FLAGS)

# Which browsers, profile or manifest folder an install or uninstall is for;
# the installer refuses a MANIFEST_DIR without its KIND, and a KIND alone.
HOST_WHERE = $(foreach b,$(BROWSERS),--browser "$(b)") $(if $(USER_DATA_DIR),--user-data-dir "$(USER_DATA_DIR)") \
  $(if $(MANIFEST_DIR),--manifest-dir "$(MANIFEST_DIR)") $(if $(KIND),--kind "$(KIND)")

install-host-tools:
	@scripts/install-deps --for "the launcher and its installer" $(HOST_PACKAGES)
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tolvane-launcher tolvane-install-host

# Only what the demo needs: the launcher and tolvane-nm, no test framework.
demo:
	@scripts/install-deps --for "the demo" $(DEMO_PACKAGES)
	@scripts/demo $(DEMO_BUILD)

# The project cross-built for arm64 macOS 11 with zig from toolchains/zig (npm):
# every Apple branch compiled and linked with -Werror. Nothing of it runs here.
macos-check: build-deps
	@scripts/install-deps --for "the macOS cross-build's tests" libgtest-dev googletest
	scripts/macos-check $(MACOS_BUILD)

# The Apple sources themselves run here, against the Darwin layer's stand-ins
# for XNU (tests/darwin): the suite without the browser tests (and the test
# that builds a plain Linux one of its own, own_build), then the fault
# sweep over start and stop. It proves the Apple code's logic against XNU's
# rules as the layer reads them, not against XNU itself.
darwin-layer: deps
	@cmake -S . -B $(DARWIN_BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVANE_DARWIN_LAYER=ON > /dev/null
	@cmake --build $(DARWIN_BUILD) -j $(JOBS) --target $(TEST_TARGETS) tolvane_darwin_layer_tests
	@cd $(DARWIN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'sweep|e2e|own_build'
	$(DARWIN_BUILD)/tests/with-port tests/fault_sweep.py $(DARWIN_BUILD)/tolvane-launcher \
	  $(DARWIN_BUILD)/tests/fixture-server start stop

# The lines of the Apple sources that the Darwin layer's suite runs, per file.
darwin-coverage: deps
	scripts/darwin-coverage $(DARWIN_BUILD)-coverage

# The release archives and SHA256SUMS in dist/, and Formula/tolvane-launcher.rb
# (scripts/dist). On Linux the arm64 Mac half is the macos-check cross-build,
# reused: a no-op when `make macos-check` has just run.
dist:
	@scripts/install-deps --for "the release archives (llvm-lipo, the aarch64 cross compiler)" $(DIST_PACKAGES)
	@[ "$$(uname -s)" = Darwin ] || $(MAKE) macos-check
	JOBS=$(JOBS) scripts/dist dist

# The archives that make dist wrote, tested as a user gets them: the Linux one
# installed and run with no build tools in reach (inside a network namespace
# of its own, through the test build's with-port), the Mac one's load commands.
dist-test:
	@scripts/install-deps --for "the archives' tests (llvm-objdump, ruby -c)" $(DIST_TEST_PACKAGES)
	@[ -x $(BUILD)/tests/with-port ] || $(MAKE) build
	tests/scripts/dist_test.sh dist $(BUILD)/tests/with-port
	tests/scripts/dist_macos_test.sh dist

clean:
	rm -rf dist build-dist-include build-dist-macos-x86_64 build-dist-linux-x86_64 build-dist-linux-aarch64 build-dist-macos
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD) $(DEMO_BUILD) $(MACOS_BUILD) $(DARWIN_BUILD) $(DARWIN_BUILD)-coverage
