# The two commands of the project. Each one installs what is missing first.
#   make boot   build the host tree and boot the default board in the simulator
#   make test   build the host tree and both firmware images, and run every test
# SANITIZE=1 builds the host tree with AddressSanitizer and UBSan (in build-san/).
#   make fuzz   build the fuzz targets with clang's libFuzzer (in build-fuzz/) and run
#               each for FUZZ_TIME seconds (default 60)

SANITIZE ?= 0
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
ifeq ($(SANITIZE),1)
BUILD := build-san
CMAKE_FLAGS := -DSANITIZE=ON -DFIRMWARE=OFF
else
BUILD := build
CMAKE_FLAGS :=
endif

FUZZ_TIME ?= 60

.PHONY: boot test build setup clean fuzz

boot: build
	$(BUILD)/simboot

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@tools/setup.sh

fuzz:
	@tools/setup.sh fuzz
	cmake -S . -B build-fuzz -DFUZZ=ON -DFIRMWARE=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	tools/run_fuzz.sh build-fuzz $(FUZZ_TIME)

clean:
	rm -rf build build-san build-fuzz
