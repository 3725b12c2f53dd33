BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test run clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD)

run: build
	$(BUILD)/tarnwick serve

clean:
	rm -rf $(BUILD)
