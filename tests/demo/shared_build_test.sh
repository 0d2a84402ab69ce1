#!/usr/bin/env bash
# scripts/test and scripts/demo share one build: whichever runs second builds
# only what the first did not. Both run here, in a copy of the scripts, with
# stand-ins for the tools they call (cmake, xvfb-run, curl, dpkg-query, npm)
# that record what they are asked; the build's programs are stand-ins too.
#
#   shared_build_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

repo=$work/repo
mkdir -p "$repo/scripts" "$repo/resources" "$repo/node_modules" "$work/bin"
cp "$source_dir"/scripts/bootstrap "$source_dir"/scripts/test "$source_dir"/scripts/demo "$repo/scripts/"
cp "$source_dir/package-lock.json" "$repo/"
cp "$source_dir/package-lock.json" "$repo/node_modules/.pelivo-lock"  # the driver is in place
touch "$repo/resources/stealth.min.js"
# The format check and the Windows check are scripts of their own, not this
# test's subject: stand-ins that say they ran.
printf '#!/bin/sh\n' >"$repo/scripts/check-format"
printf '#!/bin/sh\necho test-windows >>"$CALLS"\n' >"$repo/scripts/test-windows"
chmod +x "$repo/scripts/check-format" "$repo/scripts/test-windows"

export CALLS=$work/calls
stand_in() {  # NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stand_in dpkg-query 'printf "install ok installed"'
stand_in npm 'echo "npm $*" >>"$CALLS"'
stand_in xvfb-run 'echo "xvfb-run $*" >>"$CALLS"'
# The sim answers once it has started (the demo polls it with curl).
stand_in curl 'for _ in $(seq 100); do grep -q pelivo-sim "$CALLS" && exit 0; sleep 0.05; done
exit 7'
# cmake --build leaves stand-ins for the programs where the preset's build
# directory (build/PRESET, as CMakePresets.json has it) keeps them.
stand_in cmake 'echo "cmake $*" >>"$CALLS"
if [ "$1" = --build ] && [ "$2" = --preset ]; then
  for program in tools/sim/pelivo-sim src/app/pelivo; do
    mkdir -p "build/$3/${program%/*}"
    printf "#!/bin/sh\necho \"run \$0\" >>\"\$CALLS\"\n" >"build/$3/$program"
    chmod +x "build/$3/$program"
  done
fi'

failures=0
check() {  # PRESET_SETTING EXPECTED_PRESET
  local setting=$1 preset=$2
  : >"$CALLS"
  rm -rf "$repo/build"
  env PATH="$work/bin:$PATH" PELIVO_PRESET="$setting" "$repo/scripts/test" >/dev/null
  env PATH="$work/bin:$PATH" PELIVO_PRESET="$setting" PELIVO_DEMO_CODE=ABC123 \
    PELIVO_DEMO_HOME="$work/home" "$repo/scripts/demo" >/dev/null
  local expected="cmake --preset $preset
cmake --build --preset $preset
xvfb-run -a -s -screen 0 1920x1080x24 -nolisten tcp ctest --preset $preset --output-on-failure --timeout 600
test-windows
cmake --preset $preset
cmake --build --preset $preset --target pelivo pelivo-sim
run build/$preset/tools/sim/pelivo-sim
run build/$preset/src/app/pelivo"
  if [ "$(cat "$CALLS")" != "$expected" ]; then
    echo "PELIVO_PRESET='$setting': expected"
    echo "$expected"
    echo "but the scripts did"
    cat "$CALLS"
    failures=$((failures + 1))
  fi
}

check "" ci
check asan asan
exit "$failures"
