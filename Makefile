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

# Every suite, inside the private headless desktop (X display, sound server, keyring).
test: deps build
	scripts/desktop-env.sh ctest --preset default -j $(JOBS)

# Only the tests that need no desktop.
unit: build
	ctest --preset default -j $(JOBS) -L unit

# Opens the Kivo window (build/bin/kivo); without a display the program says so.
run: deps build
	@if [ -x build/bin/kivo ]; then build/bin/kivo; \
	else echo "build/bin/kivo was not built: the command dispatcher (app/src/commands) is not in this tree yet."; exit 1; fi

clean:
	rm -rf build
