# People's front door to the CMake build. `make` builds the Release launcher;
# `make test` installs what is missing, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake g++ make libgtest-dev nlohmann-json3-dev iproute2 util-linux

DEMO_PACKAGES = python3

.PHONY: all deps configure build test demo clean

all: build

deps:
	@scripts/install-deps $(BUILD_PACKAGES)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: deps build
	@scripts/install-deps $(DEMO_PACKAGES)
	@scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
