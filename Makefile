# Front doors: `make demo` and `make test` set up a fresh Debian machine
# (packages with apt-get), configure, build and run.
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo test bench clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake --preset release >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/tools/quarl-demo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf build
