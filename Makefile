# People's front door to the CMake build. `make` builds the Release launcher;
# `make test` installs what is missing, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake g++ make libgtest-dev nlohmann-json3-dev
TEST_PACKAGES = iproute2 util-linux python3 chromium
DEMO_PACKAGES = python3

.PHONY: all build-deps deps configure build test e2e bench demo install-host clean

all: build

build-deps:
	@scripts/install-deps $(BUILD_PACKAGES)

deps: build-deps
	@scripts/install-deps $(TEST_PACKAGES)
	@command -v node >/dev/null && command -v npm >/dev/null || scripts/install-deps nodejs npm
	@[ -d tests/e2e/node_modules/playwright-core ] || (cd tests/e2e && npm ci --no-audit --no-fund)

configure: build-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

e2e: deps build
	cd $(BUILD) && ctest --output-on-failure -L e2e

# Whole-process cost of each command against a static C floor; not a test.
bench: build
	$(BUILD)/bench/tolvane-bench $(BENCH_FLAGS)

install-host: build
	scripts/install-host --extension-id "$(EXTENSION_ID)" $(INSTALL_HOST_FLAGS)

demo: build
	@scripts/install-deps $(DEMO_PACKAGES)
	@scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
