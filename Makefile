BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test run clean sanitize tsan fuzz ci

# The sanitized suites (ASan and UBSan over everything, ThreadSanitizer over the
# unit tests) join `make test` on machines with at least 4 CPUs, where the whole
# run stays under 10 minutes; SANITIZE=1 forces them, 0 skips them.
SANITIZE ?= auto
FUZZ_SECONDS ?= 30
# Warnings fail the build (TARNWICK_WERROR); WERROR=OFF lets them pass.
WERROR ?= ON

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DTARNWICK_WERROR=$(WERROR)

build: setup $(BUILD)/build.ninja
	@grep -qx 'TARNWICK_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt || cmake $(BUILD) -DTARNWICK_WERROR=$(WERROR)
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

run: build
	$(BUILD)/tarnwick serve

clean:
	rm -rf $(BUILD)
