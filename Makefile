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

run: deps build
	@echo "The Kivo desktop window is not available yet; 'make test' builds and checks the parts that exist."

clean:
	rm -rf build
