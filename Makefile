# Everyday entry points. `make test` is what CI runs.
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test unit run clean

all: build

deps:
	bash scripts/install-deps.sh

configure:
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

# Every suite, inside the private headless desktop (X display, sound server, keyring). The
# integration and end-to-end tests time real audio and video on the one display, so they run
# after the CPU-heavy suites, one at a time.
test: deps build
	scripts/desktop-env.sh sh -c 'ctest --preset default -j $(JOBS) --output-on-failure -LE "integration|e2e" && \
	  ctest --preset default --output-on-failure -L "integration|e2e"'

# Only the tests that need no desktop.
unit: build
	ctest --preset default -j $(JOBS) -L unit

# Opens the Kivo window (build/bin/kivo); without a display the program says so.
run: deps build
	build/bin/kivo

clean:
	rm -rf build
