#!/bin/sh
# Runs the page tests in headless Chromium. playwright-core comes from the npm registry on first
# use (node_modules is not committed). The first argument is the folder for the screenshots.
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
TAVREL_UI_ARTEFACTS="${1:-${TMPDIR:-/tmp}/tavrel-ui-screenshots}"
export TAVREL_UI_ARTEFACTS
exec node --test --test-reporter=tap page.test.mjs
