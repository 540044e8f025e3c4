# A thin layer over CMake: every target first installs the Debian packages it needs.
JOBS ?= $(shell nproc)
RELEASE := build/release
TEST64 := build/test-x86_64
TEST32 := build/test-i386
TSAN := build/test-tsan
BENCH := build/bench
CHECK := build/check
CMAKE_I386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake
DEBIAN_RELEASE := $(shell . /etc/os-release && echo $$VERSION_CODENAME)
VERSION := $(shell sed -n '1s/^korvane (\(.*\)).*/\1/p' debian/changelog)

# One target at a time: the package tests and the road share build/package, and every build is
# already given all the machine's cores.
.NOTPARALLEL:

# The targets that work as root (chroots, guests, packages) run whole in namespaces of their own
# (ci/run/contained), and only in a checkout of root's own: should their make be killed, SIGKILL
# included, nothing of them runs on or stays mounted. Their recipes below are read only in there.
ROOT_TARGETS := package package-and-guest-image package-check test-vm test-debian13 cross-debian13 test-unstable
ifndef KORVANE_CONTAINED
$(ROOT_TARGETS):
	exec ci/run/contained env KORVANE_CONTAINED=yes $(MAKE) $@
endif

SOURCES = tools/sources '*.cpp' '*.hpp'
TIDY_SOURCES = tools/sources 'rulewriter/*.cpp' 'watcher/*.cpp' 'app/*.cpp'
# The tree's own test builds keep a compiler cache between runs, as forge pipelines keep theirs; the
# packages are always built from scratch (their builds never see it), and so is make build.
CCACHE := -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# It serves a checkout wherever it is, as each CI run is a fresh clone: paths below the tree count
# as relative ones, and the build folder's own path not at all.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
CONFIGURE_TEST64 = cmake -S . -B $(TEST64) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON $(CCACHE)
# Says how long a step took, also in .ci/run's table.
TIMED := ci/run/timed

.PHONY: all build run screenshot check test test-machine cross-debian13 unit-cross window-cross test64 test-tsan test32 test-vm vm-test test-debian13 test-unstable format format-check tidy package package-and-guest-image package-test \
        package-check lint autopkgtest flags-test bench clean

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

# The strict build of everything and the fast tests (no toolkit, no display, no root), on any
# Debian architecture.
check:
	tools/install-deps check
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON $(CCACHE)
	cmake --build $(CHECK) -j $(JOBS)
	cd $(CHECK) && ctest --output-on-failure --no-tests=error -L unit -j $(JOBS)

# The 32-bit x86 tests and the amd64 guests need an x86-64 machine: elsewhere make test says so
# before it installs anything.
TEST_PARTS := format-check tidy test64 test-tsan test32 flags-test package-test vm-test
test: test-machine
	@for part in $(TEST_PARTS); do $(TIMED) "make $$part" $(MAKE) $$part || exit 1; done

test-machine:
	@[ "$$(dpkg --print-architecture)" = amd64 ] || { echo "make test needs an x86-64 (amd64) Debian machine: it runs \
	the 32-bit x86 tests and boots amd64 Debian guests; this one is $$(dpkg --print-architecture). \
	make check runs the tests that need no toolkit, display or root here."; exit 1; }

format:
	tools/install-deps test
	files=$$($(SOURCES)) && clang-format -i $$files

format-check:
	tools/install-deps test
	@files=$$($(SOURCES)) || exit 1; status=0; for f in $$files; do clang-format --dry-run --Werror "$$f" || status=1; done; \
	[ $$status = 0 ] || { echo "The files above differ from .clang-format (make format rewrites them)"; exit 1; }

# Reads the 64-bit test build's compile database; every finding is an error (.clang-tidy).
tidy:
	tools/install-deps test
	$(CONFIGURE_TEST64)
	@files=$$($(TIDY_SOURCES)) || exit 1; \
	{ clang-tidy -p $(TEST64) --quiet $$files 2>&1; echo $$? >$(TEST64)/tidy-status; } | \
	  grep -v 'warnings generated\.$$' || true
	@[ "$$(cat $(TEST64)/tidy-status)" = 0 ] || { echo "clang-tidy found the above (.clang-tidy lists the checks)"; exit 1; }

# 64-bit under AddressSanitizer and UndefinedBehaviorSanitizer.
test64:
	tools/install-deps test
	$(CONFIGURE_TEST64)
	cmake --build $(TEST64) -j $(JOBS)
	cd $(TEST64) && ctest --output-on-failure -j $(JOBS)

# The toolkit-free parts' own tests under ThreadSanitizer: the outputs are written from the toolkit's
# threads too. (The toolkit itself is not built for it, so the window tests stay with test64.)
test-tsan:
	tools/install-deps test
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_TSAN=ON -DKORVANE_WERROR=ON -DKORVANE_DESKTOP_TESTS=OFF \
	  $(CCACHE)
	cmake --build $(TSAN) -j $(JOBS) --target rulewriter_tests logscanner_tests watchercore_tests
	for t in rulewriter_tests logscanner_tests watchercore_tests; do \
	  TSAN_OPTIONS=halt_on_error=1 setarch -R $(TSAN)/bin/$$t --gtest_brief=1 || exit 1; done

# The same sources and tests for 32-bit x86, run under qemu-i386.
test32:
	tools/install-deps test
	cmake -S . -B $(TEST32) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON $(CMAKE_I386) $(CCACHE)
	cmake --build $(TEST32) -j $(JOBS)
	cd $(TEST32) && ctest --output-on-failure -j $(JOBS)

# The toolkit-free tests and the rule writer's own (as root: in a private mount namespace), built
# for the Debian architecture HOST_ARCH with its cross compilers and run under qemu-user.
unit-cross:
	@[ -n "$(HOST_ARCH)" ] || { echo "usage: make unit-cross HOST_ARCH=arch"; exit 2; }
	tools/install-deps unit-cross $(HOST_ARCH)
	tools/configure-cross $(HOST_ARCH) build/unit-$(HOST_ARCH) -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON \
	  -DKORVANE_DESKTOP_TESTS=OFF $(CCACHE)
	cmake --build build/unit-$(HOST_ARCH) -j $(JOBS)
	cd build/unit-$(HOST_ARCH) && ctest --output-on-failure --no-tests=error -L 'unit|root' -j $(JOBS)

# What make run does on a machine of architecture HOST_ARCH: the window of make unit-cross's build
# opens, under qemu-user, on a private X server.
window-cross:
	@[ -n "$(HOST_ARCH)" ] || { echo "usage: make window-cross HOST_ARCH=arch"; exit 2; }
	tools/install-deps window-cross
	emulator=$$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' build/unit-$(HOST_ARCH)/CMakeCache.txt) && \
	tools/with-x-session tests/cross/window-opens build/unit-$(HOST_ARCH)/bin/korvane "$$emulator"

# Built as other distributions build it, with their default flags and install folders.
flags-test:
	tools/install-deps test
	for distribution in arch fedora ubuntu; do \
	  CMAKE_CXX_COMPILER_LAUNCHER=ccache tests/flags/build-with-distribution-flags $$distribution build/flags-$$distribution || exit 1; done

# The source package, and the amd64 and i386 packages built from it by sbuild in clean chroots of
# this machine's release, as Debian's buildds build them: all in build/package/ (as root). The jobs
# of make package, package-check, test-vm, test-debian13 and test-unstable are in ci/jobs, each to be
# run alone too (ci/README.md has their table).
ifdef KORVANE_CONTAINED
package:
	ci/jobs/packages
endif

# make package, and meanwhile the guest image of make test-vm: making it is mostly waiting on the
# archive and on one core, which the builds leave.
ifdef KORVANE_CONTAINED
package-and-guest-image:
	tools/install-deps vm
	ci/run/in-lanes build/package-lanes "$(MAKE) package" "ci/guest/guest-image $(DEBIAN_RELEASE) >/dev/null"
endif

# Building packages needs root (chroots); without it make test says so and goes on, but not in CI.
package-test:
	@if [ "$$(id -u)" -ne 0 ] && [ "$${CI:-}" != true ]; then \
	  echo "SKIPPED: building and checking the packages needs root (chroots, piuparts); CI runs it"; \
	else $(MAKE) package-and-guest-image package-check; fi

# The road of one event on a real Debian machine of this release under QEMU (tests/vm/road.py),
# with the amd64 package that make package built from the tree as it is now (built again when the
# tree changed since); screenshots in build/vm/ (as root).
ifdef KORVANE_CONTAINED
test-vm:
	tools/install-deps vm
	tests/ci/guest-image-sweep
	ci/jobs/road $(DEBIAN_RELEASE)
endif

# The guest's disk is made of root-owned files; without root make test says so and goes on, but not in CI.
vm-test:
	@if [ "$$(id -u)" -ne 0 ] && [ "$${CI:-}" != true ]; then \
	  echo "SKIPPED: the road test in a Debian guest needs root (its disk image holds root-owned files); CI runs it"; \
	else $(MAKE) test-vm; fi

# lintian and hardening-check on everything make package built, piuparts, and the checks of
# ci/jobs/package-checks (as root).
ifdef KORVANE_CONTAINED
package-check:
	ci/jobs/package-checks
endif

# lintian of this release on the packages in LINT_PACKAGES (folders; all of build/package/ unless
# told) and below.
LINT_PACKAGES ?= build/package
lint:
	tools/install-deps autopkgtest
	ci/package/lint-packages $$(find $(LINT_PACKAGES) -name '*.changes' | sort)

# The package's own tests (debian/tests) against AUTOPKGTEST_DEB with the autopkgtest runner, on
# this very system, which the tests may change: meant for a throw-away one, such as the Debian 13
# chroot of make test-debian13.
autopkgtest:
	tools/install-deps autopkgtest
	@[ -d /etc/udev/rules.d ] && echo yes >build/rules-dir-before || echo no >build/rules-dir-before
	autopkgtest --output-dir build/autopkgtest $(AUTOPKGTEST_DEB) build/package/korvane_$(VERSION).dsc -- null
	@before=$$(cat build/rules-dir-before); after=$$([ -d /etc/udev/rules.d ] && echo yes || echo no); \
	[ "$$before" = "$$after" ] || { echo "FAILED: /etc/udev/rules.d there before: $$before, after the tests: $$after"; exit 1; }

# Debian 13: the amd64 package built with the packaging forge's build checks and built again with
# everything varied that must not matter, while the packages of every other release architecture
# are cross-built (ci/architectures): the lanes of make cross-debian13, three at a time, with the
# bases and the guest image that the jobs after them use, made where missing (and unstable's, with
# WITH_UNSTABLE_BASES=yes, as .ci/run asks). Then the suite, lintian on every package and autopkgtest
# in a chroot; debian/rules with Debian 13's dpkg and piuparts; the road of one event in a Debian 13
# guest. Before the builds: the builds' root is not the machine's, and a make cross-debian13 killed
# at its top process leaves nothing running or mounted.
CROSS_ARCHS := $(shell sed -n 's/^\([a-z0-9]\{1,\}\).*/\1/p' ci/architectures)
# Making a base is mostly waiting on the archive and on one core: they start among the builds.
DEBIAN13_CROSS_LANES = $(foreach arch,$(wordlist 1,3,$(CROSS_ARCHS)),"ci/jobs/trixie-cross $(arch)") \
  "ci/jobs/trixie-suite --base-only" \
  $(foreach arch,$(wordlist 4,$(words $(CROSS_ARCHS)),$(CROSS_ARCHS)),"ci/jobs/trixie-cross $(arch)") \
  "ci/guest/guest-image trixie >/dev/null"
ifdef KORVANE_CONTAINED
test-debian13:
	tools/install-deps chroot
	tools/install-deps vm
	tools/install-deps package-check
	ci/run/package-of-this-tree
	rm -rf build/package/trixie build/package/unstable build/package/testing build/package/bookworm
	$(TIMED) "test-debian13: the builds' root is not the machine's" tests/ci/build-root-is-not-root trixie
	$(TIMED) "test-debian13: a killed make leaves nothing" env -u KORVANE_CONTAINED tests/ci/killed-make-leaves-nothing
	rm -rf build/debian13-lanes
	$(TIMED) "test-debian13: the builds, three at a time" ci/run/in-lanes --lanes 3 build/debian13-lanes \
	  ci/jobs/trixie-amd64 $(DEBIAN13_CROSS_LANES) \
	  $(if $(filter yes,$(WITH_UNSTABLE_BASES)),"ci/jobs/unstable-amd64 --base-only build" "ci/jobs/unstable-amd64 --base-only suite")
	$(TIMED) "test-debian13: the suite in a chroot" ci/jobs/trixie-suite
	ci/jobs/trixie-package-checks
	$(TIMED) "test-debian13: the road in a guest" ci/jobs/road trixie
endif

ifdef KORVANE_CONTAINED
cross-debian13:
	tools/install-deps chroot
	tools/install-deps vm
	tools/install-deps package-check
	ci/run/package-of-this-tree
	rm -rf build/cross-logs
	ci/run/in-lanes --lanes 3 build/cross-logs $(DEBIAN13_CROSS_LANES)
endif

# Debian unstable, where an upload is built, as its buildds build it (ci/jobs/unstable-amd64).
ifdef KORVANE_CONTAINED
test-unstable:
	ci/jobs/unstable-amd64
endif

bench:
	tools/install-deps bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	$(BENCH)/bin/rulewriter_startup_bench
	$(BENCH)/bin/scanstep_bench
	$(BENCH)/bin/message_hold_bench
	tools/with-x-session $(BENCH)/bin/activation_freeze_bench
	tools/with-x-session $(BENCH)/bin/window_idle_bench $(BENCH)/bin/korvane $(BENCH)/bin/minimal_window

clean:
	rm -rf build
