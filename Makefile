# The two commands of the project. Each one installs what is missing first.
#   make boot   build the host tree and boot the default board in the simulator
#   make test   build the host tree and both firmware images, and run every test
# SANITIZE=1 builds the host tree with AddressSanitizer and UBSan (in build-san/).

SANITIZE ?= 0
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
ifeq ($(SANITIZE),1)
BUILD := build-san
CMAKE_FLAGS := -DSANITIZE=ON -DFIRMWARE=OFF
else
BUILD := build
CMAKE_FLAGS :=
endif

.PHONY: boot test build setup clean

boot: build
	$(BUILD)/simboot

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@tools/setup.sh

clean:
	rm -rf build build-san
