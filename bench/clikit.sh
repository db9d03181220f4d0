# Shared by the command-line benchmarks (sourced, not run, after $build is
# set): a scratch folder that goes at exit, a private installation copied
# from the build ($exe, with the build's curves and grids) and a clock.

work=$(mktemp -d -p "${TMPDIR:-/tmp}")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inst"
cp "$build/albimass" "$work/inst/"
cp -r "$build/data" "$work/inst/data"
exe="$work/inst/albimass"
now() { date +%s.%N; }
