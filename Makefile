BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup setup-run build test run clean sanitize tsan fuzz ci

# The sanitized suites (ASan and UBSan over everything, ThreadSanitizer over the
# unit tests) join `make test` on machines with at least 4 CPUs, where the whole
# run stays under 10 minutes; SANITIZE=1 forces them, 0 skips them.
SANITIZE ?= auto
FUZZ_SECONDS ?= 30
# Warnings fail the build (TARNWICK_WERROR); WERROR=OFF lets them pass.
WERROR ?= ON

# $(call cache_set,OPTION,VALUE): gives a cached option of $(BUILD) that value
# unless it has it already (a no-op keeps the build as it is).
cache_set = grep -qx '$(1):BOOL=$(2)' $(BUILD)/CMakeCache.txt || cmake $(BUILD) -D$(1)=$(2)

# Everything that building and testing needs; setup-run only what building and
# running the executable needs.
setup:
	@scripts/setup --test

setup-run:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DTARNWICK_WERROR=$(WERROR) $(CONFIGURE_EXTRA)

# A build directory that `make run` made has no tests or benchmarks: they are
# turned on here.
build: setup $(BUILD)/build.ninja
	@$(call cache_set,TARNWICK_WERROR,$(WERROR))
	@$(call cache_set,TARNWICK_BUILD_TESTS,ON)
	@$(call cache_set,TARNWICK_BUILD_BENCH,ON)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD)
	@if [ "$(SANITIZE)" = 1 ] || { [ "$(SANITIZE)" = auto ] && [ "$$(nproc)" -ge 4 ]; }; then \
	  JOBS=$(JOBS) scripts/sanitize && JOBS=$(JOBS) scripts/sanitize --thread; \
	else \
	  echo "make test: sanitized suites skipped (fewer than 4 CPUs or SANITIZE=0); make sanitize and make tsan run them"; \
	fi

sanitize: setup
	JOBS=$(JOBS) scripts/sanitize

tsan: setup
	JOBS=$(JOBS) scripts/sanitize --thread

fuzz: setup
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

ci: test fuzz

# Only what `tarnwick serve` needs: the build packages and the one target; a new
# build directory is configured without the tests, whose packages may be missing.
run: CONFIGURE_EXTRA = -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF
run: setup-run $(BUILD)/build.ninja
	@$(call cache_set,TARNWICK_WERROR,$(WERROR))
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick
	$(BUILD)/tarnwick serve

clean:
	rm -rf $(BUILD)
