# A thin layer over CMake: every target first installs the Debian packages it needs.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST64 := build/test-x86_64
TEST32 := build/test-i386
BENCH := build/bench
CHECK := build/check
CMAKE_I386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake

SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
TIDY_SOURCES = $(shell git ls-files 'rulewriter/*.cpp' 'watcher/*.cpp' 'app/*.cpp')
CONFIGURE_TEST64 = cmake -S . -B $(TEST64) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON

.PHONY: all build run screenshot check test test64 test32 test-debian13 format format-check tidy package package-test \
        package-check bench clean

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

# The fast tests: no toolkit, no X server, no root.
check:
	tools/install-deps test
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON
	cmake --build $(CHECK) -j $(JOBS)
	cd $(CHECK) && ctest --output-on-failure -L unit -j $(JOBS)

test: format-check tidy test64 test32 package-test

format:
	tools/install-deps test
	clang-format -i $(SOURCES)

format-check:
	tools/install-deps test
	@status=0; for f in $(SOURCES); do clang-format --dry-run --Werror "$$f" || status=1; done; \
	[ $$status = 0 ] || { echo "The files above differ from .clang-format (make format rewrites them)"; exit 1; }

# Reads the 64-bit test build's compile database; every finding is an error (.clang-tidy).
tidy:
	tools/install-deps test
	$(CONFIGURE_TEST64)
	@{ clang-tidy -p $(TEST64) --quiet $(TIDY_SOURCES) 2>&1; echo $$? >$(TEST64)/tidy-status; } | \
	  grep -v 'warnings generated\.$$' || true
	@[ "$$(cat $(TEST64)/tidy-status)" = 0 ] || { echo "clang-tidy found the above (.clang-tidy lists the checks)"; exit 1; }

# 64-bit under AddressSanitizer and UndefinedBehaviorSanitizer.
test64:
	tools/install-deps test
	$(CONFIGURE_TEST64)
	cmake --build $(TEST64) -j $(JOBS)
	cd $(TEST64) && ctest --output-on-failure -j 1 -LE package

# The same sources and tests for 32-bit x86, run under qemu-i386.
test32:
	tools/install-deps test
	cmake -S . -B $(TEST32) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON $(CMAKE_I386)
	cmake --build $(TEST32) -j $(JOBS)
	cd $(TEST32) && ctest --output-on-failure -j 1 -LE package

# Debian packages for amd64 and i386, in build/package-*/.
package:
	tools/install-deps package
	cmake -S . -B build/package-amd64 -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/package-amd64 -j $(JOBS)
	cd build/package-amd64 && cpack
	cmake -S . -B build/package-i386 -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_I386)
	cmake --build build/package-i386 -j $(JOBS)
	cd build/package-i386 && cpack

package-test: package package-check

# Installs the packages in build/package-*/ into this machine (as root), checks them, and removes
# them again.
package-check:
	tools/install-deps test
	$(CONFIGURE_TEST64)
	cd $(TEST64) && ctest --output-on-failure -L package

# The same suite in a clean Debian 13 chroot, with the packages built here, on the oldest release
# they support.
test-debian13: package
	tools/install-deps chroot
	tools/in-debian13 make format-check tidy test64 test32 package-check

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
