# The two entry points: `make run` and `make test`. Each installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DESKTOP_ENV := $(BUILD_DIR)/desktop.env

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# On a machine without a display, pelvane starts on a private virtual desktop that stays up until stopped.
run: build
	@bash scripts/run-pelvane $(BUILD_DIR)

test: build
	@bash scripts/test-desktop run ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@bash scripts/install-deps --bench
	@bash scripts/test-desktop run cmake --build $(BUILD_DIR) --target bench

clean:
	@rm -rf $(BUILD_DIR)
