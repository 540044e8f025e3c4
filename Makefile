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

# The packages in build/package are of this very tree, or are built again.
PACKAGE_OF_THIS_TREE = [ "$$(cat build/package/tree-hash 2>/dev/null)" = "$$(tools/tree-hash)" ] || $(MAKE) package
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

# The source package, and the amd64 and i386 packages built from it by sbuild in unshare mode, in
# clean chroots of this machine's release, as Debian's buildds build them: all in build/package/
# (as root; sbuild runs as the build account, ci/sbuild/build-account). i386 is built
# natively where the kernel starts i386 programs, and cross-built where it cannot; where it was
# built natively, it is cross-built too, so that both paths stay proven.
ifdef KORVANE_CONTAINED
package:
	tools/install-deps package
	rm -rf build/package
	mkdir -p build/package
	tools/tree-hash >build/package/tree-hash.new
	tools/make-source-package build/package
	$(TIMED) "package: amd64" ci/package/build-for-debian --out build/package $(DEBIAN_RELEASE) amd64
	$(TIMED) "package: i386" ci/package/build-for-debian --out build/package $(DEBIAN_RELEASE) i386
	$(TIMED) "package: i386 by the other path" ci/package/check-other-build-path $(DEBIAN_RELEASE) i386 build/package
	mv build/package/tree-hash.new build/package/tree-hash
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
	$(PACKAGE_OF_THIS_TREE)
	/usr/bin/python3 tests/vm/road.py $(DEBIAN_RELEASE) build/package/korvane_$(VERSION)_amd64.deb build/vm/$(DEBIAN_RELEASE)
endif

# The guest's disk is made of root-owned files; without root make test says so and goes on, but not in CI.
vm-test:
	@if [ "$$(id -u)" -ne 0 ] && [ "$${CI:-}" != true ]; then \
	  echo "SKIPPED: the road test in a Debian guest needs root (its disk image holds root-owned files); CI runs it"; \
	else $(MAKE) test-vm; fi

# lintian and hardening-check on everything make package built (and proof that an info tag fails
# that check), then piuparts: install, remove and purge in a minimal system of this release.
ifdef KORVANE_CONTAINED
package-check:
	tools/install-deps package-check
	ci/package/lint-packages build/package/korvane_$(VERSION)_*.changes
	tests/package/lint-fails-on-planted-tag build/package/korvane_$(VERSION)_amd64.deb
	tests/package/executable-arch-is-checked build/package/korvane_$(VERSION)_amd64.deb build/package/korvane_$(VERSION)_i386.deb
	tests/package/rules-run-tests-in-parallel
	tests/package/rules-large-files-on-32-bit
	tests/package/orig-tarball-is-reproducible
	tests/ci/base-kill
	tests/ci/forge-checks-catch-faults $(DEBIAN_RELEASE)
	ci/package/piuparts-check $(DEBIAN_RELEASE) build/package/korvane_$(VERSION)_amd64.deb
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

# The suite chroots' bases hold what their make targets install (ci/chroot/debian-base), which those then
# find there: the 32-bit cross compilers stay out, as they take the place of the multilib ones.
SUITE_DEPS_TEST := tools/install-deps test && tools/install-deps autopkgtest
SUITE_DEPS_CHECK := tools/install-deps check && tools/install-deps autopkgtest
# The bases of make test-unstable, made where missing: with WITH_UNSTABLE_BASES=yes (as .ci/run
# asks), make test-debian13 makes them in its lanes, where they use what its builds leave of the
# machine.
UNSTABLE_SUITE_BASE := "ci/chroot/in-chroot --base-with check-deps '$(SUITE_DEPS_CHECK)' --base-only unstable amd64 suite"
UNSTABLE_BASES := "ci/package/build-for-debian --base-only unstable amd64" $(UNSTABLE_SUITE_BASE)

# Debian 13: the amd64 package built in a clean chroot, with the packaging forge's build checks
# (clean tree, nocheck, --build=all and source) and built again with everything varied that must
# not matter (ci/package/check-reproducible), while the packages of every other release architecture are
# cross-built (make cross-debian13's lanes, three at a time: the varied build runs on one core); the suite, lintian on every package and autopkgtest in another,
# then 32-bit x86's unit tests under qemu-user (last: its cross compiler takes the place of the
# suite's multilib one; Debian 12 runs the rest of the 32-bit suite and the builds with other
# distributions' flags); what debian/rules asks of Debian 13's dpkg in a third; piuparts; the road
# of one event in a Debian 13 guest. blhc reads every build's log. Before the cross builds, a make
# cross-debian13 killed at its top process must leave nothing running or mounted.
ifdef KORVANE_CONTAINED
test-debian13:
	tools/install-deps chroot
	tools/install-deps vm
	$(PACKAGE_OF_THIS_TREE)
	rm -rf build/package/trixie build/package/unstable build/package/testing build/package/bookworm
	tools/install-deps package-check
	$(TIMED) "test-debian13: the builds' root is not the machine's" tests/ci/build-root-is-not-root trixie
	$(TIMED) "test-debian13: a killed make leaves nothing" env -u KORVANE_CONTAINED tests/ci/killed-make-leaves-nothing
	rm -rf build/debian13-lanes
	$(TIMED) "test-debian13: the builds, three at a time" ci/run/in-lanes --lanes 3 build/debian13-lanes \
	  "$(TIMED) 'test-debian13: amd64 build with the forge'\''s checks' \
	     ci/package/build-for-debian --forge-checks --out build/package/trixie trixie amd64 && \
	   $(TIMED) 'test-debian13: the varied amd64 build' ci/package/check-reproducible trixie amd64 build/package/trixie" \
	  $(DEBIAN13_CROSS_LANES) $(if $(filter yes,$(WITH_UNSTABLE_BASES)),$(UNSTABLE_BASES))
	$(TIMED) "test-debian13: the suite in a chroot" ci/chroot/in-chroot --base-with test-deps "$(SUITE_DEPS_TEST)" \
	  trixie amd64 suite make format-check tidy test64 lint \
	  autopkgtest unit-cross HOST_ARCH=i386 LINT_PACKAGES=build/package/trixie \
	  AUTOPKGTEST_DEB=build/package/trixie/korvane_$(VERSION)_amd64.deb
	$(TIMED) "test-debian13: debian/rules with Debian 13's dpkg" ci/chroot/in-chroot \
	  --base-with dpkg-dev "apt-get update -q && apt-get install -y -q --no-install-recommends dpkg-dev" trixie amd64 suite \
	  sh -c 'tests/package/rules-run-tests-in-parallel && tests/package/rules-large-files-on-32-bit'
	$(TIMED) "test-debian13: piuparts" ci/package/piuparts-check trixie build/package/trixie/korvane_$(VERSION)_amd64.deb
	$(TIMED) "test-debian13: the road in a guest" \
	  /usr/bin/python3 tests/vm/road.py trixie build/package/trixie/korvane_$(VERSION)_amd64.deb build/vm/trixie
endif

# The release architectures, in one place: each of the first three lists is built, and tested as
# named, in some release, or the run fails. The window opens under qemu-user on one ARM
# architecture: arm64's and armhf's builds of it differ only in what their unit tests run already.
WINDOW_ARCHS := arm64
UNIT_ARCHS := armhf s390x
CROSS_BUILD_ONLY_ARCHS := ppc64el riscv64
# Tried in Debian 13 on every run, with a NOTE where the archive says no: no release that the archive
# here serves can build armel (Debian 13 lacks files of it, unstable and testing no longer carry it,
# Debian 12's armel C library lags behind its amd64 one).
UNSERVED_ARCHS := armel
# Every other release architecture cross-built in Debian 13 (the source package of make package),
# each in a chroot of its own, with the tests named above under qemu-user; blhc reads their logs.
# Alongside, the bases that make test-debian13's suite and road use next are made where missing:
# three at a time, as making a base is mostly waiting on the archive and on one core.
DEBIAN13_CROSS_LANES = $(foreach arch,$(WINDOW_ARCHS),"ci/package/build-for-debian trixie $(arch) unit-cross window-cross") \
  $(foreach arch,$(UNIT_ARCHS),"ci/package/build-for-debian trixie $(arch) unit-cross") \
  "ci/chroot/in-chroot --base-with test-deps '$(SUITE_DEPS_TEST)' --base-only trixie amd64 suite" \
  $(foreach arch,$(CROSS_BUILD_ONLY_ARCHS),"ci/package/build-for-debian trixie $(arch)") \
  "ci/guest/guest-image trixie >/dev/null" \
  $(foreach arch,$(UNSERVED_ARCHS),"ci/package/build-for-debian --may-be-unserved trixie $(arch)")
ifdef KORVANE_CONTAINED
cross-debian13:
	tools/install-deps chroot
	tools/install-deps vm
	tools/install-deps package-check
	rm -rf build/cross-logs
	ci/run/in-lanes --lanes 3 build/cross-logs $(DEBIAN13_CROSS_LANES)
endif

# Debian unstable, where an upload is built: the amd64 package built as its buildds build it, with
# the unit tests (meanwhile, unstable's suite base is made where missing); then, in the release that
# built it, the strict build (every warning an error) with its compiler and the unit tests, lintian
# (on the other architectures it built too) and autopkgtest. Unstable gives way to testing only where it cannot install the build dependencies
# (ci/package/build-for-debian says so).
ifdef KORVANE_CONTAINED
test-unstable:
	tools/install-deps package-check
	$(PACKAGE_OF_THIS_TREE)
	rm -rf build/package/unstable/amd64 build/package/testing/amd64
	ci/run/in-lanes build/unstable-lanes "$(TIMED) 'test-unstable: amd64 build' ci/package/build-for-debian unstable amd64" \
	  $(UNSTABLE_SUITE_BASE)
	release=$$(cd build/package && ls -d unstable/amd64 testing/amd64 2>/dev/null | head -n 1 | cut -d/ -f1); \
	$(TIMED) "test-unstable: the suite in a chroot" ci/chroot/in-chroot --base-with check-deps "$(SUITE_DEPS_CHECK)" \
	  $$release amd64 suite make check lint autopkgtest \
	  LINT_PACKAGES=build/package/$$release AUTOPKGTEST_DEB=build/package/$$release/amd64/korvane_$(VERSION)_amd64.deb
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
