# Installs the npm packages the tests use (independent readers, MCP servers).
set -euo pipefail
cd "$KELTO_ROOT/tests/node"
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi
