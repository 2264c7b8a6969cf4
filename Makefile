# The two entry points: `make run` and `make test`. Each installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DESKTOP_ENV := $(BUILD_DIR)/desktop.env

# What `make install` and `make release` hand to their scripts, taken as typed: make would otherwise expand
# "$HOME" or "$(shell ...)" in a value given on its command line. Each becomes its own text, unexpanded, and
# reaches the script through the environment, never through the recipe's words.
PASSED_AS_TYPED := UPDATE_FEED_URL UPDATE_PUBLIC_KEY REPORT_URL REPORT_APP REPORT_KEY PREFIX \
  NOTES VERSION EXPIRES_DAYS KEY OUT
$(foreach name,$(PASSED_AS_TYPED),$(if $(filter undefined,$(origin $(name))),,\
  $(eval override $(name) := $$(value $(name)))$(eval export $(name))))

# The folder make was started in, where `make install` takes a relative PREFIX from: the shell's PWD, which make
# keeps as it was when -C changes its folder. Taken as typed as well; scripts/install, told make's process id,
# takes it only when it names the folder make runs in or make changed its folder.
$(if $(filter environment,$(origin PWD)),$(eval STARTED_IN := $$(value PWD)))

.PHONY: deps configure build run test test-asan bench clean install release

deps:
	@bash scripts/install-deps

# Builds the project's own version; only `make release VERSION=...` builds another. Every target shares this one
# configuration, so switching between them never recompiles the tree.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVANE_VERSION_NAME= >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# On a machine without a display, pelvane starts on a private virtual desktop that stays up until stopped.
# Only the program and what it links: tests and benchmarks are built by `make test` and `make bench`.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pelvane
	@bash scripts/run-pelvane $(BUILD_DIR)

test: build
	@bash scripts/test-desktop run ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# The tests built with AddressSanitizer and UBSan (with float-to-integer overflow, which GCC leaves out of
# "undefined"), in their own build folder; leaks inside third-party libraries are suppressed by
# Tests/Support/lsan.supp.
ASAN_DIR ?= build-asan
test-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVANE_SANITIZE=address,undefined,float-cast-overflow >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/Tests/Support/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/test-desktop run ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --timeout 900

# Installs for this user (PREFIX, default ~/.local; a relative one from the folder make was started in) in the
# layout the updater keeps current; UPDATE_FEED_URL and UPDATE_PUBLIC_KEY turn updates on, REPORT_URL, REPORT_APP
# and REPORT_KEY problem reports. See "Installing and updating" in the README.
install: export INSTALL_FROM = $(STARTED_IN)
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pelvane ed25519-point
	@INSTALL_MAKE=$$PPID bash scripts/install $(BUILD_DIR)

# Builds, packs and signs a release into OUT with the key file KEY, adding it to OUT/feed.json with NOTES.
# VERSION builds another version than the project's; the feed stays good for EXPIRES_DAYS days (28). The
# values reach the script as typed (see PASSED_AS_TYPED); relative KEY and OUT are taken from the folder make
# runs in.
release: configure
	@bash scripts/release --build-dir $(BUILD_DIR) --jobs $(JOBS) --key "$$KEY" --out "$$OUT" --notes "$$NOTES" \
	  --version "$$VERSION" --expires-days "$${EXPIRES_DAYS:-28}"

bench: build
	@bash scripts/install-deps --bench
	@bash scripts/test-desktop run cmake --build $(BUILD_DIR) --target bench

clean:
	@rm -rf $(BUILD_DIR)
