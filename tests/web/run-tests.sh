#!/bin/sh
# Runs the browser test files with Node's test runner. Node 20 takes a limit on files run at once;
# Node 18 (Debian's) runs them its own way. Without playwright-core (npm could not be reached when the
# machine was set up) the tests report themselves skipped.
cd "$(dirname "$0")" || exit 1
if [ ! -f node_modules/playwright-core/package.json ]; then
  echo "SKIP: playwright-core is not installed in tests/web (scripts/setup could not reach the npm registry)"
  exit 77
fi
if node --test-concurrency=3 -e 0 >/dev/null 2>&1; then
  run() { node --test --test-concurrency=3 "$@"; }
else
  run() { node --test "$@"; }
fi
run "$@"
