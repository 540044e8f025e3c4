# A thin layer over CMake: every target first installs the Debian packages it needs.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST64 := build/test-x86_64
TEST32 := build/test-i386
BENCH := build/bench
CMAKE_I386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake

.PHONY: all build run screenshot test test64 test32 package package-test bench clean

all: build

build:
	tools/install-deps build
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ]; then echo "no display to open the window on (DISPLAY is not set); try make screenshot"; exit 1; fi
	$(RELEASE)/bin/korvane

# A picture of the window, taken on a private X server.
screenshot: build
	tools/install-deps test
	tools/with-x-session /usr/bin/python3 tools/screenshot.py $(RELEASE)/bin/korvane docs/screenshot.png

test: test64 test32 package-test

# 64-bit under AddressSanitizer and UndefinedBehaviorSanitizer.
test64:
	tools/install-deps test
	cmake -S . -B $(TEST64) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON
	cmake --build $(TEST64) -j $(JOBS)
	cd $(TEST64) && ctest --output-on-failure -j 1

# The same sources and tests for 32-bit x86, run under qemu-i386.
test32:
	tools/install-deps test
	cmake -S . -B $(TEST32) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON $(CMAKE_I386)
	cmake --build $(TEST32) -j $(JOBS)
	cd $(TEST32) && ctest --output-on-failure -j 1

# Debian packages for amd64 and i386, in build/package-*/.
package:
	tools/install-deps package
	cmake -S . -B build/package-amd64 -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/package-amd64 -j $(JOBS)
	cd build/package-amd64 && cpack
	cmake -S . -B build/package-i386 -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_I386)
	cmake --build build/package-i386 -j $(JOBS)
	cd build/package-i386 && cpack

# Installs the packages into this machine (as root), checks them, and removes them again.
package-test: package
	tests/package/check-packages build/package-amd64 build/package-i386

bench:
	tools/install-deps bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	$(BENCH)/bin/rulewriter_startup_bench
	$(BENCH)/bin/scanstep_bench
	tools/with-x-session $(BENCH)/bin/activation_freeze_bench
	tools/with-x-session $(BENCH)/bin/window_idle_bench $(BENCH)/bin/korvane $(BENCH)/bin/minimal_window

clean:
	rm -rf build
